// quorvel: empties a news outbox, handing each article pair to RNEWS in number order.
#include "outbox.h"
#include "post.h"
#include "sign.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

static bool failed;                   // a "quorvel:ERROR! " line was written
static volatile sig_atomic_t stopsig; // the signal that asked the run to stop

static void put(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

static void report(const std::string &what)
{
    put("quorvel:ERROR! " + what + "\n");
    failed = true;
}

static void notestop(int sig)
{
    stopsig = sig;
}

// A stop request lets the article in hand finish. Signals ignored on entry stay ignored,
// as a background job expects; SIGPIPE and SIGXFSZ become errors of the write they hit,
// so that a closed console or a full quota never ends the run half way through an article.
static void catchsignals()
{
    struct sigaction sa {
    };
    sigemptyset(&ignored);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN)
            continue;
        sa.sa_handler = notestop;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != SIG_DFL)
            continue;
        sa.sa_handler = SIG_IGN;
        sigaction(sig, &sa, nullptr);
        sigaddset(&ignored, sig);
    }
}

// A closed standard descriptor would be taken by the next file opened, and console
// output would then land in an article.
static void opennull()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0)
            return;
}

enum lockstate { LOCKED, NOOUTBOX, INUSE };

// Holds an advisory lock on the outbox directory until the process ends, so that two
// runs never walk the same outbox. No lock file is left behind.
static lockstate lockoutbox(const std::string &outpath)
{
    int fd = open(outpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return NOOUTBOX;
    if (fd < 0) {
        report("cannot lock the outbox " + outpath + ": " + strerror(errno));
        return INUSE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        report("the outbox " + outpath + " is in use by another run");
        close(fd);
        return INUSE;
    }
    return LOCKED;
}

// Signs, posts and removes pair i. A pair that is not handed over stays as it was.
static void article(const std::string &outpath, long i, const std::string &pathtosig, orec &outp)
{
    std::string dat = newsname(outpath, i, "dat"), txt = newsname(outpath, i, "txt"), err;
    if (!readheader(dat, outp, err)) {
        report("cannot read header " + dat + ": " + err + "; the pair stays in the outbox");
        return;
    }
    signresult s = append(txt, pathtosig);
    if (s.state == DAMAGED) {
        report(s.err + "; the pair stays in the outbox");
        return;
    }
    if (s.state == UNSIGNED)
        report(s.err + "; posting it unsigned");
    if (!postnews(outp, txt, err)) {
        report(txt + " not posted: " + err + "; the pair stays in the outbox");
        if (s.state == SIGNED && !unsign(txt, s.oldlen, err))
            report(err);
        return;
    }
    for (const std::string &e : removepair(outpath, i))
        report(e);
}

// Walks the pairs from 0 up to the first missing header and gives that number. After a
// stop request no further article is started, but the walk's range is still measured.
static long walk(const std::string &outpath, const std::string &pathtosig)
{
    orec outp;
    long i = 0;
    for (; !stopsig && exist(newsname(outpath, i, "dat")); i++)
        article(outpath, i, pathtosig, outp);
    while (exist(newsname(outpath, i, "dat")))
        i++;
    return i;
}

// Moves the pairs that stayed below end down to 0, 1, 2, ... in their order, so that
// the next run, which starts at 0 and stops at the first gap, finds every one of them.
static void compact(const std::string &outpath, long end)
{
    long next = 0;
    std::string err;
    for (long i = 0; i < end; i++) {
        if (!exist(newsname(outpath, i, "dat")))
            continue;
        if (i != next && !movepair(outpath, i, next, err)) {
            report(err + "; the pairs from " + std::to_string(i) + " up stay where they are");
            return;
        }
        next++;
    }
}

int main(int argc, char **argv)
{
    opennull();
    catchsignals();
    put("quorvel v1.0 - by Tavrenok\n\n");
    if (argc != 3) {
        put("quorvel:ERROR! Must specify path to \"outbox\" directory, and\n");
        put("        path+filename to a SIG file.\n");
        put("\nUsage : QUORVEL <path> <path+filename for SIG>\n");
        fflush(stdout);
        return 2;
    }
    std::string outpath = argv[1], pathtosig = argv[2];
    put("quorvel:processing news in " + outpath + "\n");
    if (lockoutbox(outpath) == INUSE) {
        fflush(stdout);
        return 1;
    }
    compact(outpath, walk(outpath, pathtosig));
    if (stopsig)
        put("quorvel:interrupted by " + signame(stopsig) +
            "; the articles not posted stay in the outbox\n");
    else
        put("quorvel:processing completed.\n");
    if (fflush(stdout) != 0 || ferror(stdout))
        failed = true;
    return failed || stopsig ? 1 : 0;
}
