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
#include <vector>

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

// Holds an advisory lock on the outbox directory until the process ends, so that two
// runs never walk the same outbox. No lock file is left behind. An outbox that does not
// exist needs no lock: the walk finds nothing in it. Gives false when the run must not
// go on.
static bool lockoutbox(const std::string &outpath)
{
    int fd = open(outpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return true;
    if (fd < 0) {
        report("cannot lock the outbox " + outpath + ": " + strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        report("the outbox " + outpath + " is in use by another run");
        close(fd);
        return false;
    }
    return true;
}

// Signs, posts and removes pair i, whose header is in outp. Gives whether the pair
// stays in the outbox: as it was, when it was not handed over.
static bool article(const std::string &outpath, long i, const std::string &pathtosig,
                    const orec &outp)
{
    std::string txt = newsname(outpath, i, "txt"), err;
    signresult s = append(txt, pathtosig);
    if (s.state == DAMAGED) {
        report(s.err + "; the pair stays in the outbox");
        return true;
    }
    if (s.state == UNSIGNED)
        report(s.err + "; posting it unsigned");
    if (!postnews(outp, txt, err)) {
        report(txt + " not posted: " + err + "; the pair stays in the outbox");
        if (s.state == SIGNED && !unsign(txt, s.oldlen, err))
            report(err);
        return true;
    }
    std::vector<std::string> errs = removepair(outpath, i);
    for (const std::string &e : errs)
        report(e);
    return !errs.empty() && exist(newsname(outpath, i, "dat"));
}

// The pairs that stay after the walk: those it kept, in their order, then the ones from
// number from up to end that it did not reach.
struct staying {
    std::vector<long> kept;
    long from = 0, end = 0;
};

// Walks the pairs from 0 up to the first missing header. After a stop request no
// further article is started, but the walk's range is still measured.
static staying walk(const std::string &outpath, const std::string &pathtosig)
{
    staying st;
    orec outp;
    std::string err;
    long i = 0;
    for (; !stopsig; i++) {
        std::string dat = newsname(outpath, i, "dat");
        found f = readheader(dat, outp, err);
        if (f == ABSENT)
            break;
        if (f == BROKEN)
            report("cannot read header " + dat + ": " + err + "; the pair stays in the outbox");
        if (f == BROKEN || article(outpath, i, pathtosig, outp))
            st.kept.push_back(i);
    }
    st.from = st.end = i;
    while (stopsig && exist(newsname(outpath, st.end, "dat")))
        st.end++;
    return st;
}

// Moves the pairs that stayed down to 0, 1, 2, ... in their order, so that the next
// run, which starts at 0 and stops at the first gap, finds every one of them.
static void compact(const std::string &outpath, const staying &st)
{
    long next = 0;
    std::string err;
    auto place = [&](long i) {
        if (i != next && !movepair(outpath, i, next, err)) {
            report(err + "; the pairs from " + std::to_string(i) + " up stay where they are");
            return false;
        }
        next++;
        return true;
    };
    for (long i : st.kept)
        if (!place(i))
            return;
    for (long i = st.from; i < st.end; i++)
        if (!place(i))
            return;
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
    if (!lockoutbox(outpath)) {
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
