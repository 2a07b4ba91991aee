// What marks a written file: its format, written and read in this one place.
#include "mark.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string formatmark(const mark &m)
{
    char text[80];
    if (m.hasino)
        snprintf(text, sizeof text, "%llu %c%lld.%09u", m.ino, m.kind, m.sec, m.nsec);
    else
        snprintf(text, sizeof text, "%c%lld.%09u", m.kind, m.sec, m.nsec);
    return text;
}

// Reads the decimal digits at p, with a sign where sign allows one; p is left after them.
static bool digits(const char *&p, bool sign, long long &n)
{
    const char *at = p + (sign && *p == '-');
    if (*at < '0' || *at > '9')
        return false;
    char *end;
    errno = 0;
    n = strtoll(p, &end, 10);
    p = end;
    return errno == 0;
}

bool parsemark(const std::string &text, mark &m)
{
    m = mark{};
    const char *p = text.c_str();
    long long n;
    if (*p >= '0' && *p <= '9') {
        errno = 0;
        char *end;
        m.ino = strtoull(p, &end, 10);
        if (errno != 0 || *end != ' ')
            return false;
        m.hasino = true;
        p = end + 1;
    }
    if (*p != 'b' && *p != 'm')
        return false;
    m.kind = *p++;
    if (!digits(p, true, m.sec) || *p++ != '.')
        return false;
    const char *nsec = p;
    if (*p == '-' || !digits(p, false, n) || p - nsec != 9)
        return false;
    m.nsec = (unsigned)n;
    return *p == '\0' && (size_t)(p - text.c_str()) == text.size();
}
