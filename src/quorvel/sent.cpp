// The pairs quorvel handed over whose answer it never saw.
#include "sent.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A first line that names the format, then a mark a line:
//   quorvel sent pairs 1
//   1234567 b1798855960.123456789
static const char head[] = "quorvel sent pairs 1\n", file[] = ".quorvel.sent",
                  aside[] = ".quorvel.sent.new";

static bool fail(std::string &err, const std::string &what, const outbox &ob, const char *name)
{
    err = "cannot " + what + " " + ob.path + "/" + name + ": " + strerror(errno);
    return false;
}

bool loadsent(const outbox &ob, sent &s, std::string &err)
{
    s = sent{};
    int fd = openin(ob, file);
    if (fd < 0 && errno == ENOENT)
        return true;
    std::string text;
    char buf[65536];
    ssize_t n = fd < 0 ? -1 : 0;
    while (fd >= 0 && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buf, n);
    int e = errno;
    if (fd >= 0)
        close(fd);
    errno = e;
    if (n < 0 || text.compare(0, sizeof head - 1, head) != 0) {
        s.unreadable = true;
        if (n < 0)
            return fail(err, "read", ob, file);
        err = "the notes " + ob.path + "/" + file + " are not of a format this release reads";
        return false;
    }
    for (size_t at = sizeof head - 1, end; (end = text.find('\n', at)) != std::string::npos;
         at = end + 1)
        if (end > at)
            s.marks.insert(text.substr(at, end - at));
    return true;
}

bool savesent(const outbox &ob, const sent &s, std::string &err)
{
    if (s.marks.empty()) {
        if (unlinkat(ob.fd, file, 0) < 0 && errno != ENOENT)
            return fail(err, "remove", ob, file);
        return true;
    }
    std::string text = head;
    for (const std::string &m : s.marks)
        text += m + "\n";
    int fd = openat(ob.fd, aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(err, "write", ob, aside);
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || renameat(ob.fd, aside, ob.fd, file) < 0) {
        int e = errno;
        unlinkat(ob.fd, aside, 0);
        errno = e;
        return fail(err, "write", ob, file);
    }
    return syncdir(ob, err);
}
