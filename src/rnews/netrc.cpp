// The user's netrc file, where RNEWS finds the login for a news server.
#include "netrc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

bool parsenetrc(const std::string &text, const std::string &host, credentials &cr)
{
    std::istringstream in(text);
    std::string word, value;
    enum { NONE, MATCH, DEFAULT, OTHER } entry = NONE;
    bool found = false, hasdefault = false;
    credentials fallback;
    while (in >> word) {
        if (word == "machine" || word == "default") {
            if (entry == MATCH)
                break;
            if (word == "default") {
                entry = hasdefault ? OTHER : DEFAULT;
                hasdefault = true;
            } else {
                found = (in >> value) && strcasecmp(value.c_str(), host.c_str()) == 0;
                entry = found ? MATCH : OTHER;
            }
            continue;
        }
        credentials *into = entry == MATCH ? &cr : entry == DEFAULT ? &fallback : nullptr;
        if ((word == "login" || word == "password" || word == "account") && in >> value && into) {
            if (word == "login")
                into->login = value;
            else if (word == "password")
                into->password = value;
        }
    }
    if (!found && hasdefault)
        cr = fallback;
    return found || hasdefault;
}

static std::string netrcpath()
{
    const char *env = getenv("NETRC");
    if (env && *env)
        return env;
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "";
    }
    return std::string(home) + "/.netrc";
}

bool findnetrc(const std::string &host, credentials &cr, std::string &err)
{
    std::string path = netrcpath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        err = path + " may be read by others than its owner; refusing it (chmod 600 " + path + ")";
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    bool ok = parsenetrc(text, host, cr);
    std::fill(text.begin(), text.end(), '\0');
    if (!ok)
        err = "no entry for " + host + " in " + path;
    return ok;
}
