// The pairs quorvel handed over whose answer it never saw.
#include "sent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A first line that names the format, then a mark a line:
//   quorvel sent pairs 1
//   1234567 b1798855960.123456789
static const char head[] = "quorvel sent pairs 1\n", file[] = ".quorvel.sent",
                  aside[] = ".quorvel.sent.new";

// FNV-1a: a pair taken for a noted one by a collision is only asked for once more.
static uint64_t hashof(const std::string &mark)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : mark)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

static bool fail(std::string &err, const std::string &what, const outbox &ob, const char *name)
{
    err = "cannot " + what + " " + ob.path + "/" + name + ": " + strerror(errno);
    return false;
}

bool loadsent(const outbox &ob, sent &s, std::string &err)
{
    s = sent{};
    // Notes being written when a run was cut off: the ones in place are the last whole.
    unlinkat(ob.fd, aside, 0);
    int fd = openin(ob, file);
    if (fd < 0 && errno == ENOENT)
        return true;
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        s.unreadable = true;
        if (fd >= 0)
            close(fd);
        return fail(err, "read", ob, file);
    }
    char line[256];
    bool first = true, ok = true;
    while (fgets(line, sizeof line, f)) {
        std::string l = line;
        if (first && l != head)
            ok = false;
        else if (!first && l.size() > 1 && l.back() == '\n')
            s.marks.push_back(hashof(l.substr(0, l.size() - 1)));
        first = false;
    }
    bool read = !ferror(f);
    int e = errno;
    fclose(f);
    errno = e;
    if (!read || !ok || first) {
        s.unreadable = true;
        if (!read)
            return fail(err, "read", ob, file);
        err = "the notes " + ob.path + "/" + file + " are not of a format this release reads";
        return false;
    }
    std::sort(s.marks.begin(), s.marks.end());
    return true;
}

bool hasnote(const sent &s, const std::string &mark)
{
    return std::binary_search(s.marks.begin(), s.marks.end(), hashof(mark));
}

bool savesent(const outbox &ob, const std::function<bool(std::string &mark)> &next,
              std::string &err)
{
    std::string mark, text = head;
    int fd = -1;
    bool ok = true;
    while (ok && next(mark)) {
        if (fd < 0)
            fd = openat(ob.fd, aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(err, "write", ob, aside);
        text += mark + "\n";
        if (text.size() >= 65536) {
            ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
            text.clear();
        }
    }
    if (fd < 0) { // no note is left
        if (unlinkat(ob.fd, file, 0) < 0 && errno != ENOENT)
            return fail(err, "remove", ob, file);
        return true;
    }
    ok = ok && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || renameat(ob.fd, aside, ob.fd, file) < 0) {
        int e = errno;
        unlinkat(ob.fd, aside, 0);
        errno = e;
        return fail(err, "write", ob, file);
    }
    return syncdir(ob, err);
}
