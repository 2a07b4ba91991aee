// Handing an article to RNEWS: its launch, with an environment made for it, and the wait.
#include "launch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::string signame(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The launch as it would be typed at a shell, written out byte for byte: nothing in a
// field is taken as a format.
static void launchline(const orec &outp, const std::string &body)
{
    std::string line = "RNEWS -f" + field(outp.from) + " -s\"" + field(outp.title) + "\" -n" +
                       field(outp.to) + " < " + body + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// Opens the body for RNEWS's standard input. O_NONBLOCK keeps a FIFO in its place from
// hanging the run; on the regular file that is taken it has no effect.
static int openinput(const outbox &ob, const std::string &name, std::string &err)
{
    int fd = openin(ob, name);
    if (fd < 0) {
        err = errno == ELOOP ? "not a regular file: " + whynot(errno)
                             : std::string("cannot open it: ") + strerror(errno);
        return -1;
    }
    if (!isregular(fd, err)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Finds RNEWS on the search path as a shell would, so that a launch that cannot start
// is known before its line is shown.
static bool findrnews(std::string &prog, std::string &err)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    int e = ENOENT;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = std::min(dirs.find(':', at), dirs.size());
        std::string dir = dirs.substr(at, end - at);
        std::string f = (dir.empty() ? "." : dir) + "/RNEWS";
        struct stat st;
        if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(f.c_str(), X_OK) == 0) {
                prog = f;
                return true;
            }
            e = EACCES;
        }
        at = end + 1;
    }
    err = std::string("RNEWS could not be started: ") + strerror(e);
    return false;
}

std::vector<std::string> rnewsenv(char *const *env, const request &rq)
{
    static const char *const ours[] = {"RNEWS_MARK=", "RNEWS_STAT=", "RNEWS_MORE="};
    std::vector<std::string> out;
    for (char *const *e = env; e && *e; e++) {
        bool set = false;
        for (const char *o : ours)
            set = set || strncmp(*e, o, strlen(o)) == 0;
        if (!set)
            out.push_back(*e);
    }
    out.push_back(ours[0] + rq.mark);
    out.push_back(ours[1] + std::to_string(rq.stat));
    out.push_back(ours[2] + std::string(rq.more ? "1" : "0"));
    return out;
}

// Starts prog with no shell in between, the environment envp, and the body as its
// standard input. vfork shares quorvel's memory until the exec, so every signal stays
// blocked in between and no handler of quorvel's can run there; the signals in restore
// go back to their defaults. The death signal ends RNEWS with quorvel.
static pid_t launch(const std::string &prog, char *const argv[], char *const envp[], int in,
                    const sigset_t &restore, std::string &err)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t parent = getpid();
    volatile int childerr = 0;
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    pid_t pid = vfork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; sig++)
            if (sigismember(&restore, sig) == 1)
                sigaction(sig, &dfl, nullptr);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent && dup2(in, 0) == 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            execve(prog.c_str(), argv, envp);
        }
        childerr = errno ? errno : ESRCH;
        _exit(127);
    }
    int e = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0 || childerr != 0) {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        err = std::string("RNEWS could not be started: ") + strerror(pid < 0 ? e : childerr);
        return -1;
    }
    return pid;
}

// A wait that fails leaves RNEWS's fate open: it is stopped, and reaped if it can be.
static handover waitfor(pid_t pid, std::string &err)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        err = std::string("cannot wait for RNEWS: ") + strerror(errno) + "; it was stopped";
        kill(pid, SIGKILL);
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return POSTED;
        return UNKNOWN;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return POSTED;
    if (WIFEXITED(status))
        err = "RNEWS exited with status " + std::to_string(WEXITSTATUS(status));
    else
        err = "RNEWS was killed by " + signame(WTERMSIG(status));
    // RNEWS's statuses that say nothing of the article reached the server, which would
    // meet the next article the same way: no server to be named (64), none reached or
    // none that greeted (68), no posting there or no TLS (69), no login (77).
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const char *why = code == 64   ? "no news server can be named from NNTPSERVER"
                      : code == 68 ? "the server cannot be reached"
                      : code == 69
                          ? "the server takes no posts from this setup, or TLS with it failed"
                      : code == 77 ? "the server refused the login, which is not tried again "
                                     "for the other articles"
                                   : nullptr;
    if (why) {
        err += std::string(": ") + why;
        return NOSERVER;
    }
    // Refused or malformed (65), unreadable (74): nothing reached the server as this
    // article. Any other failure may have come after the article went.
    return code == 65 || code == 74 ? REFUSED : UNANSWERED;
}

handover postnews(const request &rq, const outbox &ob, const std::string &name,
                  const sigset_t &restore, std::string &err, struct statx *handed)
{
    const orec &outp = rq.outp;
    std::string body = ob.path + "/" + name;
    // Where RNEWS was found is kept for the run, as a shell keeps it, and looked up
    // again when it is no longer there.
    static std::string prog;
    struct stat st;
    int in = openinput(ob, name, err);
    if (in < 0)
        return REFUSED;
    if (handed && statx(in, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, handed) < 0) {
        err = std::string("cannot look at it: ") + strerror(errno);
        close(in);
        return REFUSED;
    }
    if ((prog.empty() || stat(prog.c_str(), &st) < 0) && !findrnews(prog, err)) {
        prog.clear();
        close(in);
        return REFUSED;
    }
    launchline(outp, body);
    std::string f = "-f" + field(outp.from), s = "-s" + field(outp.title),
                n = "-n" + field(outp.to);
    char rnews[] = "RNEWS";
    char *argv[] = {rnews, &f[0], &s[0], &n[0], nullptr};
    std::vector<std::string> env = rnewsenv(environ, rq);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = launch(prog, argv, envp.data(), in, restore, err);
    close(in);
    if (pid < 0)
        prog.clear();
    return pid > 0 ? waitfor(pid, err) : REFUSED;
}
