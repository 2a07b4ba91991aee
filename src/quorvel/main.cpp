// quorvel: empties a news outbox, handing each article pair to RNEWS in number order.
// Here are the arguments, the signals, the outbox's lock and the messages; walk.cpp has
// the run.
#include "launch.h"
#include "outbox.h"
#include "walk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <unistd.h>

static bool failed;                   // a "quorvel:ERROR! " line was written
static volatile sig_atomic_t stopsig; // the signal that asked the run to stop
static sigset_t changed;              // signals whose disposition quorvel changed

void put(const std::string &text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

void report(const std::string &what)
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
// SIGIO is what breaks a read lease, which the run holds for a moment to tell a file
// that is being written: a writer opening it then must not end the run.
// SIGCHLD ignored on entry (some daemons leave it so) would make every wait for RNEWS
// fail, so it is set back to its default.
static void catchsignals()
{
    struct sigaction sa {
    };
    sigemptyset(&changed);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN)
            continue;
        sa.sa_handler = notestop;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
        sigaddset(&changed, sig);
    }
    for (int sig : {SIGPIPE, SIGXFSZ, SIGIO}) {
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != SIG_DFL)
            continue;
        sa.sa_handler = SIG_IGN;
        sigaction(sig, &sa, nullptr);
        sigaddset(&changed, sig);
    }
    signal(SIGCHLD, SIG_DFL);
}

// Out of memory is said, with status 1, never an abort: a run stopped here leaves its
// record for the next one to finish. What was put out so far goes first.
static void outofmemory()
{
    static const char msg[] = "quorvel:ERROR! out of memory; the run stops here\n";
    fflush(stdout);
    if (write(1, msg, sizeof msg - 1) < 0)
        _exit(1);
    _exit(1);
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
// runs never walk the same outbox. No lock file is left behind. An outbox that is not
// there, or not a directory, is a mistyped path or a missing mount: said, with status 1,
// on every run, since a run from cron that found nothing to post would otherwise never
// be seen to fail. Gives false when the run must not go on.
// The directory is opened once: the run works on the one it locked, by its descriptor,
// whatever comes to stand at the path meanwhile.
static bool lockoutbox(const std::string &outpath, outbox &ob)
{
    if (!openoutbox(outpath, ob)) {
        report("cannot open the outbox " + outpath + ": " + strerror(errno) +
               "; nothing is posted");
        return false;
    }
    if (flock(ob.fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            report("the outbox " + outpath + " is in use by another run");
        else
            report("cannot lock the outbox " + outpath + ": " + strerror(errno));
        closeoutbox(ob);
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    opennull();
    catchsignals();
    std::set_new_handler(outofmemory);
    // Which release this is, alone on its line, as users of a Debian command expect; the
    // banner keeps its words, which logs and scripts of the first release look for.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        put("quorvel " QUORVEL_VERSION "\n");
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }
    put("quorvel v1.0 - by Tavrenok\n\n");
    // Asked for, the usage is an answer, not an error: the options are words no outbox
    // run can be given, as a run always has two arguments.
    bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    if (help || argc != 3) {
        if (!help) {
            put("quorvel:ERROR! Must specify path to \"outbox\" directory, and\n");
            put("        path+filename to a SIG file.\n");
        }
        put(help ? "" : "\n"); // the banner's empty line is the one before it
        put("Usage : QUORVEL <path> <path+filename for SIG>\n");
        if (help)
            put("\nPosts each article of the outbox <path> through RNEWS, the signature file\n"
                "appended, and removes it. quorvel --version says the release. See quorvel(1).\n");
        if (fflush(stdout) != 0 || ferror(stdout))
            return help ? 1 : 2;
        return help ? 0 : 2;
    }
    std::string outpath = argv[1];
    outbox ob;
    run r;
    r.ob = &ob;
    r.sig = argv[2];
    r.stop = &stopsig;
    r.restore = &changed;
    // A caller may ask RNEWS to look first for every article itself.
    const char *asked = getenv("RNEWS_STAT");
    if (asked && (!strcmp(asked, "1") || !strcmp(asked, "2")))
        r.statfloor = asked[0] - '0';
    put("quorvel:processing news in " + outpath + "\n");
    if (!lockoutbox(outpath, ob) || !runoutbox(r)) {
        fflush(stdout);
        return 1;
    }
    if (stopsig)
        put("quorvel:interrupted by " + signame(stopsig) +
            "; the articles not posted stay in the outbox\n");
    else
        put("quorvel:processing completed.\n");
    if (fflush(stdout) != 0 || ferror(stdout))
        failed = true;
    return failed || stopsig ? 1 : 0;
}
