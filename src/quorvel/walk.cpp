// The run of one outbox: a cut-off run's work finished first, the record written, each
// pair signed, posted and removed in number order, the notes kept, and the pairs that
// stay renumbered.
#include "walk.h"

#include "launch.h"
#include "mark.h"
#include "settle.h"
#include "since.h"
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Whether the header whose mark this is was made before the time given, in seconds.
static bool olderthan(const std::string &text, long long when)
{
    mark m;
    return when >= 0 && parsemark(text, m) && m.sec < when;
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
static fate article(run &r, long i, const orec &outp, const std::string &mark, const slot &s,
                    const struct statx &dat, bool was)
{
    const outbox &ob = *r.ob;
    record &rec = r.rec;
    const std::string &txt = s.txtpath;
    std::string err;
    signresult sg{ALREADY, -1, "", false};
    off_t before = asitstands(rec, i);
    if (before < 0)
        sg = append(ob, s.txtname, r.sig);
    // A mistyped path would otherwise have every article go unsigned without a word.
    if (sg.made)
        put("quorvel:the signature file " + r.sig +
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
    rq.stat = std::max(olderthan(s.datmark, r.since) ? 2 : was ? 1 : 0, r.statfloor);
    rq.more = nextnum(rec.pairs, i + 1) >= 0 && !*r.stop;
    struct statx body {
    };
    handover h = postnews(rq, ob, s.txtname, *r.restore, err, &body);
    const struct statx *handed = body.stx_mask ? &body : nullptr; // what went, as it went
    if (h == UNANSWERED || h == UNKNOWN) // one noted before keeps its note: see walk
        addnum(r.stillsent, i);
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
        dropnum(r.stillsent, i);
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

// What the walk finds a pair to be.
enum state {
    WHOLE,   // to be taken as s has it now
    WRITING, // still being written: left for the next run
    UNSEEN,  // it could not be looked at; err says why
};

// Waits a moment for a pair's writer. A pair that no one has touched for a few seconds
// is taken at once; one that is being written is looked at again every tenth of a
// second, and taken once no one holds its files open and neither has changed for a
// second, by the outbox's clock or, where none tells (a share's, a file dated ahead of
// it), by looks that saw no change. A pair waited for is taken as it is then.
static state whole(run &r, long i, slot &s, std::string &err)
{
    const outbox &ob = *r.ob;
    sight was = lookat(ob, s);
    if (was.is == QUIET)
        return WHOLE;
    for (int tenths = 0, same = 0; tenths < waitone && r.waitleft > 0 && !*r.stop;
         tenths++, r.waitleft--) {
        usleep(100000);
        slot again;
        if (!look(ob, i, again, err))
            return UNSEEN;
        sight now = lookat(ob, again);
        same = now.stamp == was.stamp ? same + 1 : 0;
        was = now;
        // where no clock tells, looks that saw no change for a second do
        if (!again.dat || now.is == QUIET || (now.is == UNSETTLED && same >= 10)) {
            s = again; // a header gone meanwhile is found so by the reading
            return WHOLE;
        }
    }
    return WRITING;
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
static void walk(run &r)
{
    const outbox &ob = *r.ob;
    record &rec = r.rec;
    numbers &kept = r.kept;
    orec outp;
    std::string err, mark;
    long i = 0;
    for (; (i = nextnum(rec.pairs, i)) >= 0 && !*r.stop; i++) {
        slot s;
        // An outbox removed from every path is no one's outbox any more: what is left
        // in it is not posted.
        if (!stillthere(ob, err)) {
            report(err.empty() ? "the outbox " + ob.path +
                                     " was removed while the run went on; nothing more of it "
                                     "is posted"
                               : err + "; " + staying(rec, i, "dat"));
            r.all = false;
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
        bool was = r.notes.unreadable || hasnote(r.notes, s.datmark);
        if (was)
            addnum(r.stillsent, i);
        // Not yet an article of the outbox: said, but no failure.
        state st = whole(r, i, s, err);
        if (st == UNSEEN)
            report(err + "; the pair stays in the outbox");
        if (st == WRITING)
            put("quorvel:" + base(s.datpath).substr(0, base(s.datpath).rfind('.')) +
                " is being written; left for the next run\n");
        if (st == WRITING)
            pin(r.pinned, i);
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
            t = article(r, i, outp, mark, s, dat, was);
        if (t == GONE)
            dropnum(r.stillsent, i);
        if (t != GONE)
            addnum(kept, i);
        if (t == BUSY)
            pin(r.pinned, i);
        if (t == HALT) {
            i++;
            r.all = false;
            break;
        }
    }
    if (*r.stop)
        r.all = false;
    for (; i >= 0 && (i = nextnum(rec.pairs, i)) >= 0; i++)
        addnum(kept, i);
}

// Notes what putting the outbox in order did, and reports what it could not do.
static bool tell(const settled &st, bool said)
{
    if (said)
        for (const std::string &n : st.told)
            put("quorvel:" + n + "\n");
    for (const std::string &e : st.errs)
        report(e);
    return st.ok;
}

// Finishes the work of a run that was cut off, if one was. Gives false when the outbox
// is not in order, and nothing may be posted; asis gets the pairs whose bodies are to
// go as they stand.
static bool recoverfirst(run &r, std::vector<std::pair<long, off_t>> &asis)
{
    const outbox &ob = *r.ob;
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
    r.statfloor = std::max(r.statfloor, rec.format == 1 ? 2 : 1);
    settled st = recover(ob, rec, r.sig);
    if (!st.stuck.empty())
        put("quorvel:" + st.stuck + ", and are posted there\n");
    asis = st.asis;
    if (tell(st, true))
        return true;
    report("the outbox is not in order; nothing is posted");
    return false;
}

// Says what becomes of a body without its header, which the walk does not cover. Not
// merely gone since the listing: a body whose header may still come (it is being
// written, or was within the last minute) is no failure yet, and nothing above it moves,
// so that its header finds it where it is.
static void nobody(run &r, const slot &s, long i)
{
    if (!s.twice.empty()) {
        report(s.twice);
        return;
    }
    if (s.txt == -1)
        return; // gone since the listing
    stillness is = lookat(*r.ob, s).is;
    if (is == HELD || is == YOUNG) {
        put("quorvel:" + base(s.txtpath) + " has no header yet; it is left for the next run\n");
        pin(r.pinned, i);
    } else {
        report(s.txtpath +
               " has no header: it was not posted, and is left as it is; put its header beside "
               "it as " +
               base(s.datpath) + " to have it posted");
    }
}

// Notes which pairs the walk will cover and each body's length, durably, before the
// first change, so that a run cut off at any point can be put right by the next one.
// Every pair of the outbox's listing is walked, gaps or none. What no walk can post, a
// body without its header or a number too high, is reported on every run that sees it.
// Each number of the listing is looked at as its line of the record is written, so that
// no length is held; a number that holds no pair after all is dropped from the walk.
static bool begin(run &r, const std::vector<std::pair<long, off_t>> &asis)
{
    const outbox &ob = *r.ob;
    record &rec = r.rec;
    std::string err;
    std::vector<std::string> above;
    if (!scan(ob, rec.pairs, above, err)) {
        report(err + "; nothing is posted");
        return false;
    }
    for (const std::string &name : above)
        report(name + " is numbered above " + std::to_string(maxpair) +
               ", where no walk goes; it is left as it is");
    rec.end = endnum(rec.pairs);
    if (rec.end == 0)
        return true;
    recordout w;
    if (!startrecord(w, ob, rec, err)) {
        report(err + "; the outbox cannot be changed, so nothing is posted");
        return false;
    }
    for (long i = 0; (i = nextnum(rec.pairs, i)) >= 0; i++) {
        slot s;
        if (!look(ob, i, s, err)) {
            giveuprecord(w);
            report(err + "; nothing is posted");
            return false;
        }
        if (!s.dat) {
            dropnum(rec.pairs, i);
            nobody(r, s, i);
            continue;
        }
        off_t now = s.txt >= 0 ? s.txt : -1;
        // What marks the pair's files, so that recovery never takes a pair written later
        // at this number for this one.
        noted n(now, s.datmark, s.txt >= 0 ? s.txtmark : "");
        // A body that a cut-off run grew by bytes that are not the signature goes as it
        // stands; the record notes the length it had before, so that a second cut gives
        // the same bytes.
        for (auto &a : asis)
            if (a.first == i && now > a.second)
                rec.asis.push_back(a);
        notebody(w, i, n);
    }
    if (!endrecord(w, ob, err)) {
        report(err + "; the outbox cannot be changed, so nothing is posted");
        return false;
    }
    return true;
}

// Writes the notes anew, before the record goes: the pairs that stay with a note, and
// where the walk stopped short, those it did not reach whose pairs the old notes name.
// A walk that went over every pair drops the notes of pairs it no longer found.
static void keepnotes(run &r)
{
    const outbox &ob = *r.ob;
    const numbers &kept = r.kept;
    const sent &notes = r.notes;
    const numbers &stillsent = r.stillsent;
    bool all = r.all;
    if (!notes.present && countnum(stillsent) == 0)
        return; // none there, and none to be: the file is not touched
    std::string err;
    sentout w;
    slot s;
    for (long i = 0; (i = nextnum(kept, i)) >= 0; i++) {
        if (!hasnum(stillsent, i) && all)
            continue;
        if (!look(ob, i, s, err) || !s.dat)
            continue;
        // where the notes could not be read, a pair the walk did not reach keeps one
        if ((hasnum(stillsent, i) || hasnote(notes, s.datmark) || notes.unreadable) &&
            !putsent(w, ob, s.datmark))
            break;
    }
    if (!endsent(w, ob, err))
        report(err + "; an article not answered may go again unasked for");
}

bool runoutbox(run &r)
{
    const outbox &ob = *r.ob;
    std::vector<std::pair<long, off_t>> asis;
    if (!recoverfirst(r, asis) || !begin(r, asis))
        return false;
    std::string err;
    if (r.rec.end == 0) { // no pair needs the notes
        if (!dropsent(ob, err))
            report(err);
        return true;
    }
    // The record was just written: its change time is the outbox's clock.
    setclock(*r.ob, recordfile);
    r.since = firstran();
    if (!loadsent(ob, r.notes, err))
        report(err + "; every article is asked for on the server first");
    walk(r);
    keepnotes(r);
    for (long i = r.pinned; i >= 0 && (i = nextnum(r.kept, i)) >= 0; i++)
        dropnum(r.kept, i);
    // A pair posted but not removed needs the same care as after a cut-off run.
    settled st = r.rec.posted.empty() ? compact(ob, r.rec, std::move(r.kept), false)
                                      : recover(ob, r.rec, r.sig);
    if (!st.stuck.empty())
        report(st.stuck + ", and the next run posts them there");
    tell(st, false);
    return true;
}
