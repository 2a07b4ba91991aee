// quorvel: empties a news outbox, handing each article pair to RNEWS in number order.
#include "launch.h"
#include "outbox.h"
#include "record.h"
#include "sent.h"
#include "settle.h"
#include "since.h"
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static bool failed;                   // a "quorvel:ERROR! " line was written
static volatile sig_atomic_t stopsig; // the signal that asked the run to stop
static sigset_t changed;              // signals whose disposition quorvel changed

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

// The pairs handed over without an answer seen, as the outbox's notes have them, and the
// least RNEWS_STAT of the run: 1 or 2 where it finishes a run that was cut off.
static sent notes;
static int statfloor;
// When this release first ran for the user, in seconds: a pair written before may have
// been handed over by the release before it, under the id that one gave it; -1 for none.
static long long since = -1;
// The pairs of the walk, by number, that stay with a note: handed over without an answer
// now or before, and not posted since.
static numbers stillsent;

// Whether the header whose mark this is was made before the time given, in seconds: the
// seconds follow the mark's b or m.
static bool olderthan(const std::string &mark, long long when)
{
    size_t t = mark.find_first_of("bm");
    return when >= 0 && t != std::string::npos && atoll(mark.c_str() + t + 1) < when;
}

// What became of one pair in the walk.
enum fate {
    GONE, // posted and removed
    KEPT, // not handed over: it stays, as it was before signing where that could be done
    BUSY, // written anew while it was posted: it stays where it is, and so do those above
    HALT, // the walk must stop here, and the pair stays
};

// The length pair i had before a run cut off grew it, where it is one to hand over as
// it stands, not signed again; -1 for any other pair.
static off_t asitstands(const record &rec, long i)
{
    auto at = std::lower_bound(rec.asis.begin(), rec.asis.end(), std::make_pair(i, (off_t)-1));
    return at != rec.asis.end() && at->first == i ? at->second : -1;
}

// Names the pairs of the walk from i on, which stay when the walk stops at pair i, in
// the case of the header's extension ext.
static std::string staying(const record &rec, long i, const char *ext)
{
    long last = i;
    for (long n = i; (n = nextnum(rec.pairs, n + 1)) >= 0;)
        last = n;
    std::string name = newsfile(i, ext), lastname = newsfile(last, ext);
    name.erase(name.rfind('.'));
    if (last == i)
        return name + " stays for the next run";
    return name + " to " + lastname.substr(0, lastname.rfind('.')) + " stay for the next run";
}

// Signs, posts and removes pair i, whose header is in outp and whose files s names. A
// pair that was posted but cannot be removed is named in the record, so that no later
// run posts it again.
static fate article(const outbox &ob, long i, const std::string &pathtosig, const orec &outp,
                    const std::string &mark, const slot &s, const struct statx &dat, record &rec,
                    bool was)
{
    const std::string &txt = s.txtpath;
    std::string err;
    signresult sg{ASIS, -1, "", false};
    off_t before = asitstands(rec, i);
    if (before < 0)
        sg = append(ob, s.txtname, pathtosig);
    // A mistyped path would otherwise have every article go unsigned without a word.
    if (sg.made)
        put("quorvel:the signature file " + pathtosig +
            " did not exist; it was made empty, and the articles go unsigned\n");
    if (sg.state == DAMAGED) {
        report(sg.err + "; the pair stays in the outbox");
        return KEPT;
    }
    if (sg.state == UNSIGNED)
        report(sg.err + "; posting it unsigned");
    // RNEWS makes the Message-ID of what marks the pair, so that a second article with
    // the same text is one of its own while this one handed over again is not. One that
    // an earlier run handed over without an answer may be on the server.
    request rq;
    rq.outp = outp;
    rq.mark = mark;
    rq.stat = std::max(olderthan(s.datmark, since) ? 2 : was ? 1 : 0, statfloor);
    rq.more = nextnum(rec.pairs, i + 1) >= 0 && !stopsig;
    struct statx body {
    };
    handover h = postnews(rq, ob, s.txtname, changed, err, &body);
    const struct statx *handed = body.stx_mask ? &body : nullptr; // what went, as it went
    if (h == UNANSWERED || h == UNKNOWN) // one noted before keeps its note: see walk
        addnum(stillsent, i);
    if (h == UNKNOWN) {
        report(txt + " not posted: " + err +
               "; the pair stays in the outbox, signed, and the run stops here");
        return HALT;
    }
    if (h == REFUSED || h == UNANSWERED || h == NOSERVER) {
        report(txt + " not posted: " + err + "; " +
               (h == NOSERVER ? staying(rec, i, s.datext) : "the pair stays in the outbox"));
        if (sg.state == SIGNED && !unsign(ob, s.txtname, sg.oldlen, err, handed))
            report(err + "; it stays signed, and is not signed again");
        if (before >= 0)
            report(txt +
                   " keeps the bytes a run that was cut off appended; the next run signs it "
                   "again unless they are cut off (to " +
                   std::to_string(before) + " bytes)");
        return h == NOSERVER ? HALT : KEPT;
    }
    // Only what was posted is removed: a file saved anew over it meanwhile is not.
    std::string changed;
    std::vector<std::string> errs = removepair(ob, s, &dat, handed, &changed);
    if (!changed.empty()) {
        dropnum(stillsent, i);
        report(ob.path + "/" + changed +
               " was replaced while its article was posted: the article went as it was, and "
               "the new " +
               (changed == s.txtname ? "text" : "header") +
               " stays in the outbox for the next run");
        return BUSY;
    }
    if (errs.empty())
        return GONE;
    rec.posted.push_back(i);
    std::string what = "; the article was posted: the run stops here, and the next one removes it";
    if (!saverecord(ob, rec, err))
        what = "; the article was posted, and " + err +
               ": remove the pair by hand, or it is posted again";
    for (const std::string &e : errs)
        report(e + what);
    return HALT;
}

// How long a run waits for pairs being written, in tenths of a second: for one at most,
// and for all of them, so that a run among many young pairs waits a few seconds in all.
static const int waitone = 20;
static int waitleft = 40;

// Whether a pair looked at is whole, as sight tells, and not a header that changed
// within the last minute and still waits for its body.
static bool ready(const slot &s, const sight &w, bool quiet)
{
    return !w.open && quiet && (s.txt != -1 || w.age >= 60);
}

// What the walk finds a pair to be.
enum state {
    WHOLE,   // to be taken as s has it now
    WRITTEN, // still being written: left for the next run
    UNSEEN,  // it could not be looked at; err says why
};

// Waits a moment for a pair's writer. A pair that no one has touched for a few seconds
// is taken at once; one that is being written is looked at again every tenth of a
// second, and taken once no one holds its files open and neither has changed for a
// second, by the outbox's clock or, where none tells (a share's, a file dated ahead of
// it), by looks that saw no change. A pair waited for is taken as it is then.
static state whole(const outbox &ob, long i, slot &s, std::string &err)
{
    sight was = lookat(ob, s);
    if (ready(s, was, was.quiet))
        return WHOLE;
    for (int tenths = 0, same = 0; tenths < waitone && waitleft > 0 && !stopsig;
         tenths++, waitleft--) {
        usleep(100000);
        slot again;
        if (!look(ob, i, again, err))
            return UNSEEN;
        sight now = lookat(ob, again);
        same = now.stamp == was.stamp ? same + 1 : 0;
        was = now;
        if (!again.dat || ready(again, now, now.quiet || same >= 10)) {
            s = again; // a header gone meanwhile is found so by the reading
            return WHOLE;
        }
    }
    return WRITTEN;
}

// Pins the pairs from number i up where they are: a writer may be writing pair i.
static void pin(long &pinned, long i)
{
    if (pinned < 0 || i < pinned)
        pinned = i;
}

// Walks the pairs that were there when the run began, in number order over any gaps.
// After a stop request no further article is started. Gives the pairs that stay. A pair
// being written stays where it is, and so do the pairs above it, so that no writer
// finds its header moved away from the body it is writing: pinned gets its number.
static numbers walk(const outbox &ob, const std::string &pathtosig, record &rec, long &pinned,
                    bool &all)
{
    numbers kept;
    orec outp;
    std::string err, mark;
    long i = 0;
    for (; (i = nextnum(rec.pairs, i)) >= 0 && !stopsig; i++) {
        slot s;
        // An outbox removed from every path is no one's outbox any more: what is left
        // in it is not posted.
        if (!stillthere(ob, err)) {
            report(err.empty() ? "the outbox " + ob.path +
                                     " was removed while the run went on; nothing more of it "
                                     "is posted"
                               : err + "; " + staying(rec, i, "dat"));
            all = false;
            break;
        }
        if (!look(ob, i, s, err)) {
            report(err + "; the pair stays in the outbox");
            addnum(kept, i);
            continue;
        }
        if (!s.twice.empty()) {
            report(s.twice);
            addnum(kept, i);
            continue;
        }
        // Whatever becomes of it, a pair that stays keeps its note.
        bool was = notes.unreadable || hasnote(notes, s.datmark);
        if (was)
            addnum(stillsent, i);
        // Not yet an article of the outbox: said, but no failure.
        state st = whole(ob, i, s, err);
        if (st == UNSEEN)
            report(err + "; the pair stays in the outbox");
        if (st == WRITTEN)
            put("quorvel:" + base(s.datpath).substr(0, base(s.datpath).rfind('.')) +
                " is being written; left for the next run\n");
        if (st == WRITTEN)
            pin(pinned, i);
        if (st != WHOLE) {
            addnum(kept, i);
            continue;
        }
        struct statx dat {
        };
        found f = readheader(ob, s.datname, outp, err, &mark, &dat);
        if (f == ABSENT) // gone since the walk began: nothing of it to keep
            continue;
        fate t = KEPT;
        if (f == BROKEN)
            report("cannot read header " + s.datpath + ": " + err +
                   "; the pair stays in the outbox");
        else
            t = article(ob, i, pathtosig, outp, mark, s, dat, rec, was);
        if (t == GONE)
            dropnum(stillsent, i);
        if (t != GONE)
            addnum(kept, i);
        if (t == BUSY)
            pin(pinned, i);
        if (t == HALT) {
            i++;
            all = false;
            break;
        }
    }
    if (stopsig)
        all = false;
    for (; i >= 0 && (i = nextnum(rec.pairs, i)) >= 0; i++)
        addnum(kept, i);
    return kept;
}

// Notes what putting the outbox in order did, and reports what it could not do.
static bool tell(const settled &st, bool notes)
{
    if (notes)
        for (const std::string &n : st.notes)
            put("quorvel:" + n + "\n");
    for (const std::string &e : st.errs)
        report(e);
    return st.ok;
}

// Finishes the work of a run that was cut off, if one was. Gives false when the outbox
// is not in order, and nothing may be posted; asis gets the pairs whose bodies are to
// go as they stand.
static bool recoverfirst(const outbox &ob, const std::string &pathtosig,
                         std::vector<std::pair<long, off_t>> &asis)
{
    record rec;
    std::string err;
    if (!dropleftover(ob, err))
        report(err);
    switch (loadrecord(ob, rec, err)) {
    case NORECORD:
        return true;
    case BADRECORD:
        report(err + "; nothing is posted");
        return false;
    case RECORD:
        break;
    }
    put("quorvel:a run was cut off in " + ob.path + "; finishing its work\n");
    // Articles of that run may have reached the server without a word back, and a power
    // cut may have taken what RNEWS noted of them: RNEWS is asked to look first. An
    // earlier release's run gave its articles ids of that release's: RNEWS looks for
    // those too.
    statfloor = std::max(statfloor, rec.format == 1 ? 2 : 1);
    settled st = recover(ob, rec, pathtosig);
    if (!st.stuck.empty())
        put("quorvel:" + st.stuck + ", and are posted there\n");
    asis = st.asis;
    if (tell(st, true))
        return true;
    report("the outbox is not in order; nothing is posted");
    return false;
}

// Notes which pairs the walk will cover and each body's length, durably, before the
// first change, so that a run cut off at any point can be put right by the next one.
// Every pair of the outbox's listing is walked, gaps or none. What no walk can post, a
// body without its header or a number too high, is reported on every run that sees it.
// Each number of the listing is looked at as its line of the record is written, so that
// no length is held; a number that holds no pair after all is dropped from the walk.
static bool begin(const outbox &ob, const std::vector<std::pair<long, off_t>> &asis, record &rec,
                  long &pinned)
{
    std::string err, lookerr;
    std::vector<std::string> above;
    if (!scan(ob, rec.pairs, above, err)) {
        report(err + "; nothing is posted");
        return false;
    }
    for (const std::string &name : above)
        report(name + " is numbered above " + std::to_string(maxpair) +
               ", where no walk goes; it is left as it is");
    rec.end = endnum(rec.pairs);
    lengthof len = [&](long i) -> noted {
        slot s;
        if (!look(ob, i, s, lookerr))
            return -3;
        if (!s.dat) {
            dropnum(rec.pairs, i);
            // Not merely gone since the listing: a body whose header may still come (it
            // is being written, or was within the last minute) is no failure yet, and
            // nothing above it moves, so that its header finds it where it is.
            sight w;
            if (!s.twice.empty()) {
                report(s.twice);
            } else if (s.txt != -1 && ((w = lookat(ob, s)).open || w.age < 60)) {
                put("quorvel:" + base(s.txtpath) +
                    " has no header yet; it is left for the next run\n");
                pin(pinned, i);
            } else if (s.txt != -1)
                report(s.txtpath +
                       " has no header: it was not posted, and is left as it is; put "
                       "its header beside it as " +
                       base(s.datpath) + " to have it posted");
            return -2;
        }
        off_t now = s.txt >= 0 ? s.txt : -1;
        // What marks the pair's files, so that recovery never takes a pair written later
        // at this number for this one.
        std::string dat = s.datmark, txt = s.txt >= 0 ? s.txtmark : "";
        // A body that a cut-off run grew by bytes that are not the signature goes as it
        // stands; the record notes the length it had before, so that a second cut gives
        // the same bytes.
        for (auto &a : asis)
            if (a.first == i && now > a.second) {
                rec.asis.push_back(a);
                return noted(a.second, dat, txt);
            }
        return noted(now, dat, txt);
    };
    if (rec.end > 0 && !saverecord(ob, rec, err, len)) {
        if (!lookerr.empty())
            report(lookerr + "; nothing is posted");
        else
            report(err + "; the outbox cannot be changed, so nothing is posted");
        return false;
    }
    return true;
}

// Writes the notes anew, before the record goes: the pairs that stay with a note, and
// where the walk stopped short, those it did not reach whose pairs the old notes name.
// A walk that went over every pair drops the notes of pairs it no longer found.
static void keepnotes(const outbox &ob, const numbers &kept, bool all)
{
    if (!notes.present && countnum(stillsent) == 0)
        return; // none there, and none to be: the file is not touched
    long i = 0;
    std::string err;
    auto next = [&](std::string &mark) {
        for (slot s; (i = nextnum(kept, i)) >= 0;) {
            long at = i++;
            if (!hasnum(stillsent, at) && all)
                continue;
            if (!look(ob, at, s, err) || !s.dat)
                continue;
            // where the notes could not be read, a pair the walk did not reach keeps one
            if (hasnum(stillsent, at) || hasnote(notes, s.datmark) || notes.unreadable) {
                mark = s.datmark;
                return true;
            }
        }
        return false;
    };
    if (!savesent(ob, next, err))
        report(err + "; an article not answered may go again unasked for");
}

// Gives false when the outbox could not be walked at all.
static bool run(outbox &ob, const std::string &pathtosig)
{
    record rec;
    std::vector<std::pair<long, off_t>> asis;
    long pinned = -1;
    if (!recoverfirst(ob, pathtosig, asis) || !begin(ob, asis, rec, pinned))
        return false;
    std::string err;
    if (rec.end == 0) { // no pair needs the notes
        if (!dropsent(ob, err))
            report(err);
        return true;
    }
    // The record was just written: its change time is the outbox's clock.
    setclock(ob, recordfile);
    since = firstran();
    if (!loadsent(ob, notes, err))
        report(err + "; every article is asked for on the server first");
    bool all = true;
    numbers kept = walk(ob, pathtosig, rec, pinned, all);
    keepnotes(ob, kept, all);
    for (long i = pinned; i >= 0 && (i = nextnum(kept, i)) >= 0; i++)
        dropnum(kept, i);
    // A pair posted but not removed needs the same care as after a cut-off run.
    settled st =
        rec.posted.empty() ? compact(ob, rec, std::move(kept), false) : recover(ob, rec, pathtosig);
    if (!st.stuck.empty())
        report(st.stuck + ", and the next run posts them there");
    tell(st, false);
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
    std::string outpath = argv[1], pathtosig = argv[2];
    // A caller may ask RNEWS to look first for every article itself.
    const char *asked = getenv("RNEWS_STAT");
    if (asked && (!strcmp(asked, "1") || !strcmp(asked, "2")))
        statfloor = asked[0] - '0';
    put("quorvel:processing news in " + outpath + "\n");
    outbox ob;
    if (!lockoutbox(outpath, ob) || !run(ob, pathtosig)) {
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
