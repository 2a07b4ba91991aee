// A connection to a news server: where it is, and one reply line at a time, with every
// wait bounded.
#include "nntp.h"

#include "rnews/netrc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// How often a holder's caller hears "+" while the server keeps it waiting, in ms.
static const long long tickevery = 500;

static long long now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void arm(conn &c)
{
    c.deadline = now() + c.timeout * 1000LL;
    if (c.end == 0)
        c.end = now() + c.timeout * 10000LL;
}

// Waits until fd is ready for events, and gives the events it is ready for, or 0 with
// errno set: a read until the reply's deadline, a write at most the timeout, neither past
// the session's end.
static short awaitio(conn &c, short events)
{
    long long until = events & POLLOUT ? now() + c.timeout * 1000LL : c.deadline;
    until = std::min(until, c.end);
    struct pollfd p = {c.fd, events, 0};
    int n = 0;
    for (long long left; (left = until - now()) > 0;) {
        long long slice = std::min(left, 60000LL);
        if (c.tick >= 0)
            slice = std::max(0LL, std::min(slice, c.ticked + tickevery - now()));
        n = poll(&p, 1, (int)slice);
        if (n == 0 && c.tick >= 0 && now() >= c.ticked + tickevery) {
            send(c.tick, "+", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            c.ticked = now();
            continue;
        }
        if (n > 0 || (n < 0 && errno != EINTR))
            break;
    }
    if (n == 0)
        errno = ETIMEDOUT;
    return n > 0 ? p.revents : 0;
}

// One attempt at one of the server's addresses.
struct attempt {
    const struct addrinfo *ai;
    int fd = -1;
    std::string what = ""; // how it ended, for the message when none connects
};

// The address as a message names it.
static std::string addressof(const struct addrinfo *ai)
{
    char host[INET6_ADDRSTRLEN] = "?";
    const void *a = ai->ai_family == AF_INET6
                        ? (const void *)&((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr
                        : (const void *)&((const struct sockaddr_in *)ai->ai_addr)->sin_addr;
    inet_ntop(ai->ai_family, a, host, sizeof host);
    return ai->ai_family == AF_INET6 ? std::string("[") + host + "]" : host;
}

static std::string why(int e)
{
    return e == ECONNREFUSED                       ? "refused"
           : e == ENETUNREACH || e == EHOSTUNREACH ? "unreachable"
                                                   : strerror(e);
}

// Starts a connection to the attempt's address without waiting for it. False when it
// ended at once, as a refusal on this machine does.
static bool start(attempt &t)
{
    t.fd = socket(t.ai->ai_family, t.ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  t.ai->ai_protocol);
    if (t.fd >= 0 && (connect(t.fd, t.ai->ai_addr, t.ai->ai_addrlen) == 0 || errno == EINPROGRESS))
        return true;
    t.what = why(errno);
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    return false;
}

// The addresses in the order to try them: the resolver's, the families taking turns
// from the first one's (RFC 8305 4).
static std::vector<attempt> interleaved(const struct addrinfo *res)
{
    std::vector<const struct addrinfo *> first, other;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next)
        (ai->ai_family == res->ai_family ? first : other).push_back(ai);
    std::vector<attempt> order;
    for (size_t i = 0; i < first.size() || i < other.size(); i++) {
        if (i < first.size())
            order.push_back({first[i]});
        if (i < other.size())
            order.push_back({other[i]});
    }
    return order;
}

// Connects as RFC 8305 has it: a new attempt 250 ms after the last one if none has
// connected, or at once when one fails; the first that connects wins and the others
// are closed; the whole of it within the timeout. Gives the winner's descriptor, or -1
// with err naming each address and what it gave.
static int race(std::vector<attempt> &all, int timeout, std::string &err)
{
    const long long stagger = 250, until = now() + timeout * 1000LL;
    size_t next = 0;
    long long nextat = now();
    int won = -1;
    while (won < 0 && now() < until) {
        if (next < all.size() && now() >= nextat) {
            nextat = start(all[next++]) ? now() + stagger : now();
            continue;
        }
        std::vector<struct pollfd> p;
        std::vector<attempt *> of;
        for (attempt &t : all)
            if (t.fd >= 0) {
                p.push_back({t.fd, POLLOUT, 0});
                of.push_back(&t);
            }
        if (p.empty() && next == all.size())
            break;
        long long wake = next < all.size() ? std::min(nextat, until) : until;
        int n = poll(p.data(), p.size(), (int)std::max(0LL, wake - now()));
        for (size_t i = 0; n > 0 && i < p.size(); i++) {
            if (!p[i].revents)
                continue;
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(of[i]->fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr == 0 && won < 0) {
                won = of[i]->fd;
                of[i]->fd = -1;
                continue;
            }
            of[i]->what = why(soerr ? soerr : EIO);
            close(of[i]->fd);
            of[i]->fd = -1;
            nextat = now(); // a failure moves on at once
        }
    }
    err.clear();
    for (attempt &t : all) {
        if (t.fd >= 0) {
            close(t.fd);
            t.what = "no answer within " + std::to_string(timeout) + " s";
        }
        if (won < 0)
            err += (err.empty() ? "" : "; ") + addressof(t.ai) + ": " +
                   (t.what.empty() ? "not tried within " + std::to_string(timeout) + " s" : t.what);
    }
    return won;
}

void tickto(conn &c, int fd)
{
    c.tick = fd;
    c.ticked = now();
}

bool dial(const server &srv, conn &c, std::string &err)
{
    arm(c);
    struct addrinfo hints = {}, *res;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int e = getaddrinfo(srv.host.c_str(), srv.port.c_str(), &hints, &res);
    if (e != 0) {
        // A name that does not resolve is most often mistyped, or the network is down:
        // glibc's words for it ("Temporary failure ...") would say it may pass by itself.
        if (e == EAI_NONAME || e == EAI_NODATA || e == EAI_AGAIN || e == EAI_FAIL)
            err = "the name " + srv.host +
                  (e == EAI_AGAIN || e == EAI_FAIL ? " cannot be looked up (no name server answers)"
                                                   : " does not resolve") +
                  "; check NNTPSERVER (or /etc/news/server), and the network";
        else
            err = gai_strerror(e);
        return false;
    }
    std::vector<attempt> all = interleaved(res);
    c.fd = race(all, c.timeout, err);
    freeaddrinfo(res);
    if (c.fd < 0)
        return false;
    // Small commands go out at once rather than wait on the server's delayed ACK.
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The greeting's wait is counted from the connection that carries it.
    c.deadline = now() + c.timeout * 1000LL;
    return true;
}

// Moves bytes through TLS or the plain socket, waiting for it as needed. Gives the
// count, 0 at the end of the stream, or -1 with errno set (ETIMEDOUT, EPROTO for TLS;
// EAGAIN when a write waits for room and the server sends something meanwhile).
static ssize_t io(conn &c, char *buf, size_t len, bool out)
{
    for (;;) {
        short want = out ? POLLOUT : POLLIN;
        if (c.ssl) {
            ERR_clear_error();
            errno = 0;
            int n = out ? SSL_write(c.ssl, buf, len) : SSL_read(c.ssl, buf, len);
            if (n > 0)
                return n;
            int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
                return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                if (e != SSL_ERROR_SYSCALL)
                    errno = EPROTO;
                return -1;
            }
            want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            ssize_t n = out ? send(c.fd, buf, len, MSG_NOSIGNAL) : recv(c.fd, buf, len, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return -1;
        }
        // A server that answers early may stop reading what is left: its reply must be
        // seen then rather than the write wait out the timeout.
        bool room = out && want == POLLOUT;
        short got = awaitio(c, room ? POLLOUT | POLLIN : want);
        if (!got)
            return -1;
        if (room && !(got & POLLOUT)) {
            errno = EAGAIN;
            return -1;
        }
    }
}

static std::string ioerror(const conn &c)
{
    if (errno != ETIMEDOUT)
        return strerror(errno);
    if (now() >= c.end)
        return "the session took longer than " + std::to_string(c.timeout * 10) + " seconds";
    return "no reply within " + std::to_string(c.timeout) + " seconds";
}

bool quiet(conn &c, std::string &err)
{
    // Up to a reply line of what came is kept to be shown.
    char b[512];
    ssize_t n = 0;
    if (c.in.empty() && c.ssl) {
        ERR_clear_error();
        errno = 0;
        n = SSL_read(c.ssl, b, sizeof b);
        int e = SSL_get_error(c.ssl, n);
        if (n <= 0 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE))
            return true;
        if (n < 0 && errno == 0)
            errno = EPROTO;
    } else if (c.in.empty()) {
        n = recv(c.fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
    }
    if (c.in.empty() && n <= 0) {
        err = n == 0 ? "the server closed the connection" : strerror(errno);
        return false;
    }
    err = "protocol error: the server sent \"" + shown(c.in.empty() ? std::string(b, n) : c.in) +
          "\" before it was asked";
    return false;
}

bool sendall(conn &c, const std::string &data, std::string &err)
{
    for (size_t done = 0; done < data.size();) {
        if (!quiet(c, err))
            return false;
        // A large article goes in pieces, so that a reply sent early is seen early.
        size_t piece = std::min(data.size() - done, (size_t)65536);
        ssize_t n = io(c, const_cast<char *>(data.data()) + done, piece, true);
        if (n < 0 && errno == EAGAIN)
            continue; // quiet() looks at what came; TLS retries the same write after it
        if (n <= 0) {
            err = n == 0 ? "the server closed the connection" : ioerror(c);
            return false;
        }
        done += n;
    }
    arm(c);
    return true;
}

// Takes one line from the connection, waiting for more bytes as needed, of at most max
// octets with its line end.
static bool getline(conn &c, std::string &line, size_t max, std::string &err)
{
    for (size_t seen = 0;;) {
        size_t nl = c.in.find('\n', seen);
        if (nl != std::string::npos && nl < max) {
            line = c.in.substr(0, nl > 0 && c.in[nl - 1] == '\r' ? nl - 1 : nl);
            c.in.erase(0, nl + 1);
            return true;
        }
        if (nl != std::string::npos || c.in.size() >= max) {
            err = "protocol error: a line longer than " + std::to_string(max) + " octets";
            return false;
        }
        seen = c.in.size();
        char buf[4096];
        ssize_t n = io(c, buf, std::min(sizeof buf, max - c.in.size()), false);
        if (n > 0) {
            c.in.append(buf, n);
            continue;
        }
        err = n == 0 ? "the server closed the connection" : ioerror(c);
        return false;
    }
}

int getreply(conn &c, std::string &line, std::string &err)
{
    // A server that writes two replies to pipelined commands in two pieces holds the
    // second back (Nagle) until the first is acknowledged: the acknowledgement goes at
    // once rather than after the usual delay. The kernel forgets this after a while,
    // so it is asked anew for each reply.
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    if (!getline(c, line, 512, err))
        return -1;
    bool digits = line.size() >= 3 && isdigit((unsigned char)line[0]) &&
                  isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]);
    if (!digits || (line.size() > 3 && line[3] != ' ') || line.find('\0') != std::string::npos) {
        err = "protocol error: not an NNTP reply: \"" + shown(line) + "\"";
        return -1;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool getblock(conn &c, std::string &text, std::string &err, size_t max)
{
    text.clear();
    std::string line;
    while (getline(c, line, 1 << 20, err)) {
        if (line == ".")
            return true;
        text += (line[0] == '.' ? line.substr(1) : line) + "\r\n";
        if (text.size() > max) {
            err = "protocol error: a reply of more than " + std::to_string(max) + " octets";
            return false;
        }
    }
    return false;
}

std::string shown(const std::string &said)
{
    static const char hex[] = "0123456789abcdef";
    std::string out, text = blanked(said);
    for (size_t i = 0; i < text.size() && out.size() < 200; i++) {
        unsigned char ch = text[i];
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += (char)ch;
            continue;
        }
        out += "\\x";
        out += hex[ch >> 4];
        out += hex[ch & 15];
    }
    return out.size() >= 200 ? out + "..." : out;
}

// The verdicts that mean the certificate's CA is not in the trust store: a server
// with a CA of its own, one a user must name.
static bool unknownca(long v)
{
    return v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           v == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Why the handshake failed: the certificate check's verdict where there is one, with
// what fixes it where the user can, else the library's reason.
static std::string tlserror(SSL *ssl)
{
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK)
        return std::string("certificate not accepted: ") + X509_verify_cert_error_string(v) +
               (unknownca(v) ? " (a server whose certificate comes from a CA of its own needs "
                               "that CA's file in SSL_CERT_FILE, or its directory in "
                               "SSL_CERT_DIR)"
                             : "");
    unsigned long e = ERR_get_error();
    const char *why = e ? ERR_reason_error_string(e) : nullptr;
    return why ? why : errno ? strerror(errno) : "the handshake failed";
}

// The trust store the user named must be there to be read: OpenSSL passes over a
// file or directory it cannot read, and a mistyped name would then read as a server
// nobody trusts.
static bool trustreadable(std::string &err)
{
    const char *file = getenv("SSL_CERT_FILE"), *dirs = getenv("SSL_CERT_DIR");
    struct stat st;
    if (file && *file) {
        int e = stat(file, &st) < 0      ? errno
                : S_ISDIR(st.st_mode)    ? EISDIR
                : access(file, R_OK) < 0 ? errno
                                         : 0;
        if (e) {
            err = std::string("the trust file in SSL_CERT_FILE, ") + file +
                  ", cannot be read: " + strerror(e);
            return false;
        }
    }
    for (std::string left = dirs ? dirs : ""; !left.empty();) {
        size_t colon = left.find(':');
        std::string dir = left.substr(0, colon);
        left = colon == std::string::npos ? "" : left.substr(colon + 1);
        int e = dir.empty()                            ? 0
                : stat(dir.c_str(), &st) < 0           ? errno
                : !S_ISDIR(st.st_mode)                 ? ENOTDIR
                : access(dir.c_str(), R_OK | X_OK) < 0 ? errno
                                                       : 0;
        if (e) {
            err =
                "the trust directory in SSL_CERT_DIR, " + dir + ", cannot be read: " + strerror(e);
            return false;
        }
    }
    return true;
}

// A session that checks the server's certificate against the trust store and the name
// the user gave. Every step is checked: one that the library refuses (a name it will
// not take, say) ends it, so that no session goes on without the check.
static SSL *tlssession(int fd, const std::string &host, std::string &err)
{
    if (!trustreadable(err))
        return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_default_verify_paths(ctx) == 1;
    SSL *ssl = ok ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx); // the session holds its own reference
    if (!ssl) {
        err = "cannot set up TLS";
        return nullptr;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    unsigned char ip[16];
    bool literal =
        inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    // The name is given with its length, so that one with a NUL in it is refused, not cut.
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                 : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1 &&
                       SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!ok) {
        err = "the name " + shown(host) + " cannot be checked against a certificate";
        SSL_free(ssl);
        return nullptr;
    }
    if (SSL_set_fd(ssl, fd) != 1) {
        err = "cannot set up TLS";
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool starttls(conn &c, const std::string &host, std::string &err)
{
    ERR_clear_error();
    SSL *ssl = tlssession(c.fd, host, err);
    if (!ssl)
        return false;
    // Bytes that came before the handshake were not protected by it: none are kept.
    c.in.clear();
    arm(c);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_connect(ssl);
        if (n == 1) {
            c.ssl = ssl;
            arm(c); // what follows, as the greeting of nntps, has a wait of its own
            return true;
        }
        int e = SSL_get_error(ssl, n);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
            !awaitio(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
            err = errno == ETIMEDOUT ? ioerror(c) : tlserror(ssl);
            SSL_free(ssl);
            return false;
        }
    }
}

bool isloopback(const conn &c)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(c.fd, (struct sockaddr *)&ss, &len) < 0)
        return false;
    if (ss.ss_family == AF_INET)
        return (ntohl(((struct sockaddr_in *)&ss)->sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family != AF_INET6)
        return false;
    const struct in6_addr *a = &((struct sockaddr_in6 *)&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
}

void hangup(conn &c)
{
    if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

void release(conn &c)
{
    if (c.ssl) {
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}
