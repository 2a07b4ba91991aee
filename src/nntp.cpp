// A connection to a news server: where it is, and one reply line at a time, with every
// wait bounded.
#include "nntp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Splits an address into host and port, connects, and exchanges lines over a non-blocking socket.
// dial comes first, as it sets the c.fd that sending and receiving use. An operation that would
// block goes to ready, which polls and leaves the reason for a failure in errno. Received bytes
// gather in c.in, where getline cuts off one line at a time, so getreply and getblock can follow
// each other without losing what arrived early.
bool parseserver(const std::string &addr, server &srv, std::string &err)
{
    srv = {addr, "119"};
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || (close + 1 < addr.size() && addr[close + 1] != ':')) {
            err = "\"" + addr + "\" is not a server address";
            return false;
        }
        // For "[::1]:563" close is 4: the host is the 3 characters from 1, and the port starts at
        // 6.
        srv.host = addr.substr(1, close - 1);
        if (close + 1 < addr.size())
            srv.port = addr.substr(close + 2);
    } else if (addr.find(':') != std::string::npos && addr.find(':') == addr.rfind(':')) {
        // Just one colon parts host and port; with more, as in "::1", the whole text stays the
        // host.
        srv.host = addr.substr(0, addr.find(':'));
        srv.port = addr.substr(addr.find(':') + 1);
    }
    if (srv.host.empty() || srv.port.empty() ||
        srv.port.find_first_not_of("0123456789") != std::string::npos) {
        err = "\"" + addr + "\" is not a server address";
        return false;
    }
    return true;
}

std::string servername(const server &srv)
{
    bool v6 = srv.host.find(':') != std::string::npos;
    return (v6 ? "[" + srv.host + "]" : srv.host) + ":" + srv.port;
}

// Waits until fd is ready for events, at most the connection's timeout.
static bool ready(const conn &c, short events)
{
    struct pollfd p = {c.fd, events, 0};
    int n;
    while ((n = poll(&p, 1, c.timeout * 1000)) < 0 && errno == EINTR)
        ;
    // poll sets no errno when time runs out, and the callers build their messages from it.
    if (n == 0)
        errno = ETIMEDOUT;
    return n > 0;
}

static bool tryconnect(conn &c, const struct addrinfo *ai)
{
    c.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (c.fd < 0)
        return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // After EINPROGRESS a writable socket only means the attempt has ended; SO_ERROR tells how,
    // and goes into errno for the failure path.
    if (connect(c.fd, ai->ai_addr, ai->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && ready(c, POLLOUT) &&
         getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && (errno = soerr) == 0)) {
        // Small commands go out at once rather than wait on the server's delayed ACK.
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    // close may change errno, which dial reads once no address has connected.
    int e = errno;
    close(c.fd);
    c.fd = -1;
    errno = e;
    return false;
}

bool dial(const server &srv, conn &c, std::string &err)
{
    struct addrinfo hints = {}, *res;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int e = getaddrinfo(srv.host.c_str(), srv.port.c_str(), &hints, &res);
    if (e != 0) {
        err = gai_strerror(e);
        return false;
    }
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next)
        if (tryconnect(c, ai))
            break;
    if (c.fd < 0)
        err = strerror(errno);
    freeaddrinfo(res);
    return c.fd >= 0;
}

bool sendall(conn &c, const std::string &data, std::string &err)
{
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(c.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            continue;
        }
        // EINTR retries at once, EAGAIN once the socket takes more; after a timeout errno is
        // ETIMEDOUT, so err says so.
        if (n < 0 && errno != EINTR && (errno != EAGAIN || !ready(c, POLLOUT))) {
            err = strerror(errno);
            return false;
        }
    }
    return true;
}

// Takes one line from the connection, waiting for more bytes as needed. A line longer
// than any NNTP line may be ends the wait rather than the memory.
static bool getline(conn &c, std::string &line, std::string &err)
{
    for (;;) {
        size_t nl = c.in.find('\n');
        if (nl != std::string::npos) {
            // For "ab\r\n" nl is 3 and the line is "ab"; testing nl > 0 keeps a lone LF from
            // indexing before the buffer.
            line = c.in.substr(0, nl > 0 && c.in[nl - 1] == '\r' ? nl - 1 : nl);
            c.in.erase(0, nl + 1);
            return true;
        }
        if (c.in.size() > 1 << 20) {
            err = "a reply line is too long";
            return false;
        }
        char buf[16384];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, n);
            continue;
        }
        if (n == 0) {
            err = "the server closed the connection";
            return false;
        }
        if (errno != EINTR && (errno != EAGAIN || !ready(c, POLLIN))) {
            err = errno == ETIMEDOUT ? "no reply within " + std::to_string(c.timeout) + " seconds"
                                     : strerror(errno);
            return false;
        }
    }
}

int getreply(conn &c, std::string &line, std::string &err)
{
    if (!getline(c, line, err))
        return -1;
    // A bare "200" passes, since npos is the largest size_t; "20 x" gives 2 and is refused.
    if (line.size() < 3 || line.find_first_not_of("0123456789") < 3) {
        err = "not an NNTP reply: \"" + line + "\"";
        return -1;
    }
    return std::stoi(line.substr(0, 3));
}

bool getblock(conn &c, std::string &text, std::string &err)
{
    text.clear();
    std::string line;
    while (getline(c, line, err)) {
        if (line == ".")
            return true;
        // An empty line needs no test: line[0] is then the terminating zero.
        text += (line[0] == '.' ? line.substr(1) : line) + "\r\n";
    }
    return false;
}

void hangup(conn &c)
{
    if (c.fd >= 0)
        close(c.fd);
    // A second hangup must not close a descriptor number that has since been reused.
    c.fd = -1;
}
