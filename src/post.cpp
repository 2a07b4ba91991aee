// Handing an article to RNEWS, and removing its pair once it is handed over.
#include "post.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

sigset_t ignored;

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
static int openbody(const std::string &body, std::string &err)
{
    int fd = open(body.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = std::string("cannot open it: ") + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// Starts RNEWS on the search path with no shell in between, the body as its standard
// input, and the dispositions quorvel changed back at their defaults.
static pid_t launch(char *const argv[], int in, std::string &err)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &ignored);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int e = posix_spawnp(&pid, "RNEWS", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) {
        err = std::string("RNEWS could not be started: ") + strerror(e);
        return -1;
    }
    return pid;
}

static bool waitfor(pid_t pid, std::string &err)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            err = std::string("cannot wait for RNEWS: ") + strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    if (WIFEXITED(status))
        err = "RNEWS exited with status " + std::to_string(WEXITSTATUS(status));
    else
        err = "RNEWS was killed by " + signame(WTERMSIG(status));
    return false;
}

bool postnews(const orec &outp, const std::string &body, std::string &err)
{
    launchline(outp, body);
    int in = openbody(body, err);
    if (in < 0)
        return false;
    std::string f = "-f" + field(outp.from), s = "-s" + field(outp.title),
                n = "-n" + field(outp.to);
    char rnews[] = "RNEWS";
    char *argv[] = {rnews, &f[0], &s[0], &n[0], nullptr};
    pid_t pid = launch(argv, in, err);
    close(in);
    return pid > 0 && waitfor(pid, err);
}

std::vector<std::string> removepair(const std::string &outpath, long i)
{
    std::vector<std::string> errs;
    for (const char *ext : {"txt", "dat"}) {
        std::string path = newsname(outpath, i, ext);
        if (unlink(path.c_str()) < 0)
            errs.push_back("cannot remove " + path + ": " + strerror(errno));
    }
    return errs;
}
