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
// a session of its own, with STAT first. A holder that finds its client gone posts
// nothing more of its article: the client has posted it itself, or was cut off, and
// its article is then asked for first when it comes again.
static const int readywait = 1000; // ms the holder waits on its client's bytes
static const int silence = 1500;   // ms a client waits on the holder's word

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

static bool address(const std::string &path, struct sockaddr_un &sa)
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

// Connects to the socket at path without waiting: a holder that is there takes the
// connection into its queue at once, and a full queue is refused at once (EAGAIN).
// Gives the descriptor, or -1 with errno set.
static int reach(const std::string &path)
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

bool handoff(const std::string &path, const std::string &text, const std::string &id, bool stat,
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

// Takes one article from a client and answers it. Gives whether the session goes on.
static bool serve(const holding &h, int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    // Only the user who owns the session may post on it.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || cred.uid != getuid())
        return true;
    // "POST <id> <length>\n", then the article, each read within a bounded wait.
    std::string in;
    char buf[65536];
    size_t nl;
    handrequest rq;
    auto more = [&]() {
        ssize_t r = waitfd(fd, POLLIN, readywait) ? read(fd, buf, sizeof buf) : -1;
        if (r > 0)
            in.append(buf, r);
        return r > 0;
    };
    while ((nl = in.find('\n')) == std::string::npos)
        if (in.size() > 512 + 32 || !more())
            return true;
    if (!parserequest(in.substr(0, nl), rq) || rq.length == 0 || rq.length > h.maxsize)
        return true;
    const unsigned long want = rq.length;
    while (in.size() < nl + 1 + want)
        if (!more())
            return true;
    if (hungup(fd) || !writeall(fd, "+", 1, readywait))
        return true;
    // A trust store changed since the session began might not vouch for the server now.
    if (!h.trusted()) {
        writeall(fd, retryline, strlen(retryline), readywait);
        return false;
    }
    std::string said;
    bool usable = false;
    int status = h.offer(in.substr(nl + 1, want), rq.id, rq.stat, rq.more, fd, said, usable);
    std::string reply = usable || status != 75 ? answerline(status, said) : retryline;
    writeall(fd, reply.data(), reply.size(), readywait);
    return usable;
}

// The holder's life: one client at a time, until it has been idle long enough, the
// server speaks unasked or closes, or a posting leaves the session unusable.
static bool serveall(const holding &h, int listener)
{
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {h.server, POLLIN, 0}};
        int n = poll(p, 2, h.idle * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) // idle long enough: a polite end
            return true;
        if (n < 0 || (p[1].revents && !h.quiet()))
            return false;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        bool goon = serve(h, fd);
        close(fd);
        if (!goon)
            return false;
    }
}

// The holders of one session key agree through a lock beside its socket: a socket is
// published, a dead one taken over and one's own removed under it, so that no two of
// them decide on one name at once. Gives the lock's descriptor, or -1.
static int lockfor(const std::string &path)
{
    int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket the holder made, as the file system knows it.
struct published {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Makes the holder's socket and gives it its name only once it listens, so that a
// socket under the name that nothing answers on is always a dead holder's: that one is
// replaced; one whose holder is stopped or busy is left to it, and the probe never
// waits on it. The holder itself listens, so that its clients learn its own pid.
// Gives the listening descriptor, or -1.
static int listenat(const std::string &path, published &own)
{
    std::string aside = path + "." + std::to_string(getpid());
    struct sockaddr_un sa;
    struct stat st;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(aside.c_str()); // a leftover of a holder of this pid that died
    if (!address(aside, sa) || bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
        listen(fd, 8) < 0 || lstat(aside.c_str(), &st) < 0) {
        unlink(aside.c_str());
        close(fd);
        return -1;
    }
    own = {st.st_dev, st.st_ino};
    int lock = lockfor(path), probe = -1;
    bool free = lock >= 0 && (lstat(path.c_str(), &st) < 0 ||
                              ((probe = reach(path)) < 0 && errno == ECONNREFUSED));
    if (probe >= 0)
        close(probe);
    if (!free || rename(aside.c_str(), path.c_str()) < 0) {
        unlink(aside.c_str());
        close(fd);
        fd = -1;
    }
    if (lock >= 0)
        close(lock);
    return fd;
}

// Removes the holder's socket, unless another holder's stands under its name now.
static void unpublish(const std::string &path, const published &own)
{
    int lock = lockfor(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == own.dev && st.st_ino == own.ino)
        unlink(path.c_str());
    if (lock >= 0)
        close(lock);
}

// How long the caller waits for its holder to say that its socket is published, in ms.
static const int publishwait = 2000;

bool hold(const holding &h)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (pid > 0) {
        // The session is the holder's once its socket is there to be found; until then,
        // or when it cannot be, it is the caller's, which ends it.
        close(ready[1]);
        char word = 0;
        bool held =
            waitfd(ready[0], POLLIN, publishwait) && read(ready[0], &word, 1) == 1 && word == '1';
        close(ready[0]);
        if (!held)
            kill(pid, SIGKILL); // a holder not yet published posts nothing
        return held;
    }
    // Detached: a session of its own, so the caller's terminal signals never reach it,
    // no descriptor of the caller's, so that a pipe reading the caller's output ends with
    // the caller, and not its working directory, so that the outbox's file system can be
    // unmounted. It says nothing: its messages go back to the RNEWS it serves.
    close(ready[0]);
    setsid();
    if (chdir("/") < 0)
        _exit(0);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    published own;
    int listener = listenat(h.path, own);
    bool told = writeall(ready[1], listener >= 0 ? "1" : "0", 1, publishwait);
    if (listener < 0 || !told) {
        if (listener >= 0)
            unpublish(h.path, own);
        _exit(0); // the session stays the caller's: nothing of it is touched here
    }
    unsigned lo = std::min(listener, h.server), hi = std::max(listener, h.server);
    close_range(3, lo - 1, 0);
    close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
    bool polite = serveall(h, listener);
    // The socket goes first, so that no client waits on a holder that is ending.
    unpublish(h.path, own);
    close(listener);
    if (polite)
        h.quit();
    _exit(0);
}
