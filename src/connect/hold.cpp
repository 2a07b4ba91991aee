// The session holder's side: the socket it publishes, the articles it takes on it, and
// its end.
#include "hold.h"

#include "rnews/holder.h"
#include "rnews/io.h"
#include "rnews/wire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>
#include <vector>

// A holder that finds its client gone posts nothing more of its article: the client has
// posted it itself, or was cut off, and its article is then asked for first when it
// comes again. No wait on a client is unbounded.
static const int readywait = 1000; // ms the holder waits on its client's bytes

std::string truststate()
{
    const char *file = getenv(X509_get_default_cert_file_env());
    const char *dirs = getenv(X509_get_default_cert_dir_env());
    std::vector<std::string> paths = {file ? file : X509_get_default_cert_file()};
    if (const char *conf = getenv("OPENSSL_CONF")) {
        paths.push_back(conf);
    } else if (char *conf = CONF_get1_default_config_file()) {
        paths.push_back(conf);
        OPENSSL_free(conf);
    }
    std::string d = dirs ? dirs : X509_get_default_cert_dir();
    for (size_t at = 0; at <= d.size();) {
        size_t end = std::min(d.find(':', at), d.size());
        paths.push_back(d.substr(at, end - at));
        at = end + 1;
    }
    std::string state;
    for (const std::string &p : paths) {
        struct stat st;
        state += p;
        if (stat(p.c_str(), &st) == 0)
            state += ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' +
                     std::to_string(st.st_size) + ' ' + std::to_string(st.st_ctim.tv_sec) + '.' +
                     std::to_string(st.st_ctim.tv_nsec);
        state += '\n';
    }
    return state;
}

// The Message-IDs a holder took, the last thousand: enough for any article handed
// over again within a batch, and a bound for a session that never ends. An older one
// handed over again is found by STAT, where the server answers it.
struct recent {
    std::set<std::string> ids;
    std::deque<std::string> order;
    void add(const std::string &id)
    {
        if (!ids.insert(id).second)
            return;
        order.push_back(id);
        if (order.size() > 1000) {
            ids.erase(order.front());
            order.pop_front();
        }
    }
};

// A session left to a holder, and what it needs to go on with it.
struct holding {
    session &s;
    std::string path; // its socket
    int idle;         // seconds without an article before it ends
    size_t maxsize;   // the largest article it takes
    // What decided that the server was trusted when the session began: a trust store
    // changed since might not vouch for it now.
    bool tls;
    std::string trust;
    // Some servers answer STAT only for what was there when the session began (sn) or
    // never for what they queued (leafnode): an article handed over again within the
    // session is known by the holder itself.
    recent posted;
};

// Posts one article a client handed over, telling client of each reply: gives the
// status, the messages to show, and whether the session can take another.
static int offerone(holding &h, const std::string &text, const std::string &id, bool stat,
                    bool more, int client, std::string &out, bool &usable)
{
    session &s = h.s;
    said = &out;
    usable = true;
    int status = EX_OK;
    if (h.posted.ids.count(id)) {
        fail(EX_OK, s.name + " took " + id + " in this session already; not posted again");
    } else {
        s.c.end = 0; // each article has the session bound of its own
        tickto(s.c, client);
        status = offer(s, text, id, stat, "", more);
        tickto(s.c, -1);
        usable = (status == EX_OK || status == EX_DATAERR) && s.state != STRANDED;
        if (status == EX_OK)
            h.posted.add(id);
    }
    said = nullptr;
    return status;
}

// Takes one article from a client and answers it. Gives whether the session goes on.
static bool serve(holding &h, int fd)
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
    if (h.tls && truststate() != h.trust) {
        writeall(fd, retryline, strlen(retryline), readywait);
        return false;
    }
    std::string said;
    bool usable = false;
    int status = offerone(h, in.substr(nl + 1, want), rq.id, rq.stat, rq.more, fd, said, usable);
    std::string reply = usable || status != 75 ? answerline(status, said) : retryline;
    writeall(fd, reply.data(), reply.size(), readywait);
    return usable;
}

// The holder's life: one client at a time, until it has been idle long enough, the
// server speaks unasked or closes, or a posting leaves the session unusable.
static bool serveall(holding &h, int listener)
{
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {h.s.c.fd, POLLIN, 0}};
        int n = poll(p, 2, h.idle * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) // idle long enough: a polite end
            return true;
        if (n < 0 || (p[1].revents && !quiet(h.s.c, h.s.err)))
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

static bool hold(holding &h)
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
    unsigned lo = std::min(listener, h.s.c.fd), hi = std::max(listener, h.s.c.fd);
    close_range(3, lo - 1, 0);
    close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
    bool polite = serveall(h, listener);
    // The socket goes first, so that no client waits on a holder that is ending.
    unpublish(h.path, own);
    close(listener);
    if (polite)
        quit(h.s);
    _exit(0);
}
bool leave(session &s, const std::string &path, int keep, const std::string &id,
           const std::string &trust)
{
    holding h{s, path, keep, maxsize(), s.c.ssl != nullptr, trust, {}};
    h.posted.add(id);
    return hold(h);
}
