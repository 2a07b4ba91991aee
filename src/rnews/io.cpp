// Writing and waiting on descriptors, every wait bounded where the caller says so.
#include "io.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool waitfd(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int n;
    while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR)
        ;
    // A hang-up or error on fd counts as ready too, so the caller's next read or send meets it.
    return n > 0;
}

bool hungup(int fd)
{
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool writeall(int fd, const char *p, size_t n, int ms)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        // The memfd that handon fills is no socket: send fails on it and write does the work.
        if (w < 0 && errno == ENOTSOCK)
            w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // When the wait runs out, w is still -1 and the next test gives up.
        if (w < 0 && errno == EAGAIN && waitfd(fd, POLLOUT, ms))
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}
