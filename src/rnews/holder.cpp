// The session holder: a logged-in posting session that outlives the RNEWS that opened
// it, so that a batch of articles, one RNEWS each, goes over one connection.
#include "holder.h"

#include "io.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The wire lines are wire.h's.
//
// No wait on the holder is unbounded: a holder that is stopped, swapped out or busy
// with another article costs its client at most silence, and the client then posts on
// a session of its own, with STAT first.
static const int silence = 1500; // ms a client waits on the holder's word

std::string holderpath(const std::string &key, std::string *why)
{
    const char *xdg = getenv("XDG_RUNTIME_DIR"), *tmp = getenv("TMPDIR");
    std::string base = xdg && *xdg == '/' ? std::string(xdg) + "/quorvel"
                                          : std::string(tmp && *tmp == '/' ? tmp : "/tmp") +
                                                "/quorvel-" + std::to_string(getuid());
    mkdir(base.c_str(), 0700);
    struct stat st;
    bool there = lstat(base.c_str(), &st) == 0;
    if (!there || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        if (why)
            *why = !there                 ? "cannot make " + base + ": " + strerror(errno)
                   : !S_ISDIR(st.st_mode) ? base + " is not a directory"
                   : st.st_uid != getuid()
                       ? base + " belongs to another user"
                       : base + " may be entered by other users (mode " +
                             std::to_string((st.st_mode >> 6 & 7) * 100 +
                                            (st.st_mode >> 3 & 7) * 10 + (st.st_mode & 7)) +
                             ")";
        return "";
    }
    // The holder binds its socket beside the name first, as "<name>.<pid>".
    std::string path = base + "/" + key;
    return path.size() + 12 < sizeof(sockaddr_un{}.sun_path) ? path : "";
}

bool address(const std::string &path, struct sockaddr_un &sa)
{
    sa = {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return false;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads the holder's answer, each wait bounded by ms; false when it did not come whole
// or says "retry".
static bool readanswer(int fd, int ms, int &status, std::string &said)
{
    std::string out;
    char buf[65536];
    int a;
    while ((a = parseanswer(out, status, said)) < 0) {
        if (!waitfd(fd, POLLIN, ms))
            return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0 || out.size() + n > 1 << 20)
            return false;
        out.append(buf, n);
    }
    return a == 1;
}

int reach(const std::string &path)
{
    struct sockaddr_un sa;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!address(path, sa) || connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool toholder(const std::string &path, const std::string &text, const std::string &id, bool stat,
              bool more, int &status, std::string &said, bool &sent)
{
    int fd = reach(path);
    sent = fd >= 0;
    if (fd < 0)
        return false;
    handrequest rq;
    rq.id = id;
    rq.length = text.size();
    rq.stat = stat;
    rq.more = more;
    std::string head = requestline(rq);
    bool ok = writeall(fd, head.data(), head.size(), silence) &&
              writeall(fd, text.data(), text.size(), silence) &&
              readanswer(fd, silence, status, said);
    close(fd);
    return ok;
}
