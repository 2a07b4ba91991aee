// Putting the outbox back in order: renumbering the pairs that stayed, and finishing
// what a run that was cut off had left half done.
#include "settle.h"

#include "outbox.h"
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static std::string pairname(long i)
{
    return "news" + std::to_string(i);
}

// The number a pair of the walk has now, after the moves to numbers below done.
static long follow(const numbers &stay, long done, long p)
{
    long r = hasnum(stay, p) ? ranknum(stay, p) : p;
    return r < done ? r : p;
}

// Moves each pair of rec.stay to its number. A number that an earlier move of the plan
// left is flushed before a header arrives there, so that a disk which keeps no order
// never holds one pair's header with another's body.
static void renumber(const outbox &ob, record &rec, bool telling, settled &st)
{
    const numbers &stay = rec.stay;
    std::string err;
    // The plan's moves in order: pair p to number m. lp is the pair of the left-th move,
    // the first that came from a number not below m.
    long m = 0, left = 0, lp = nextnum(stay, 0), synced = 0;
    for (long p = 0; (p = nextnum(stay, p)) >= 0; p++, m++) {
        if (p == m)
            continue;
        while (left < m && lp < m) {
            left++;
            lp = nextnum(stay, lp + 1);
        }
        if (left < m && lp == m && left >= synced) {
            if (!syncdir(ob, err)) {
                st.stuck =
                    err + "; the pairs from " + std::to_string(p) + " up stay where they are";
                break;
            }
            synced = m;
        }
        moved r = movepair(ob, p, m, err);
        if (r == HALFWAY) {
            st.ok = false;
            st.errs.push_back(err + "; the pairs from " + std::to_string(p) +
                              " up are renumbered by the next run");
            return;
        }
        if (r == UNMOVED) {
            st.stuck = err + "; the pairs from " + std::to_string(p) + " up stay where they are";
            break;
        }
        if (telling)
            st.told.push_back("renumbered " + pairname(p) + " as " + pairname(m));
    }
    for (auto &a : st.asis)
        a.first = follow(stay, m, a.first);
    if (!droprecord(ob, err)) {
        st.ok = false;
        st.errs.push_back(err);
    }
}

// Plans the moves, records the plan, and carries it out.
static void plan(const outbox &ob, record &rec, numbers present, bool telling, settled &st)
{
    std::string err;
    // Nothing moves when the pairs are 0, 1, 2, ... already.
    if (countnum(present) == endnum(present)) {
        if (!droprecord(ob, err)) {
            st.ok = false;
            st.errs.push_back(err);
        }
        return;
    }
    // Once renumbering starts, the record's numbers no longer name the same pairs, so
    // the removals before it are flushed first and the record then names each move.
    record next;
    next.at = COMPACT;
    next.end = rec.end;
    next.stay = std::move(present);
    if (!syncdir(ob, err) || !saverecord(ob, next, err)) {
        st.ok = false;
        st.errs.push_back(err + "; the pairs stay where they are until the next run");
        return;
    }
    rec = std::move(next);
    renumber(ob, rec, telling, st);
}

settled compact(const outbox &ob, record &rec, numbers present, bool telling)
{
    settled st;
    plan(ob, rec, std::move(present), telling, st);
    return st;
}

// Whether the pair at a number is the one the walk noted there, by what marked its
// header then, or where it has none, its body: a reader that fills the first free
// number may have written a pair of its own there since, which is walked like any other.
// Where the record notes no mark (an earlier release's, a body whose birth the file
// system does not keep), the number and the lengths are all there is to go by.
static bool walked(const slot &s, const noted &n)
{
    if (s.dat && !n.dat.empty())
        return s.datmark == n.dat;
    if (!s.dat && s.txt >= 0 && !n.txt.empty())
        return s.txtmark == n.txt;
    return true;
}

// A walk removes a posted pair body first, so a header whose body has gone since the
// walk began belongs to an article that was posted. On a disk that keeps no order the
// header's removal may reach it while the body's does not: a body still as it was,
// signed or not, whose header has gone, was posted too. A body that grew since the walk
// began got the signature, whole or in part, and is cut back so that it is signed once.
// A pair there in both cases is not this walk's. len is what the record notes of pair
// j's body.
static void finishwalk(const outbox &ob, const record &rec, const std::string &sig, long j,
                       const noted &n, slot &s, settled &st)
{
    std::string err;
    off_t len = n.len;
    if (!s.twice.empty() || !walked(s, n))
        return;
    bool listed = std::find(rec.posted.begin(), rec.posted.end(), j) != rec.posted.end();
    bool headless = !s.dat && s.txt >= 0 && len >= 0 && !listed;
    if (headless) {
        int same = signedas(ob, s.txtname, len, sig, err);
        if (same < 0) {
            st.ok = false;
            st.errs.push_back(err);
        }
        if (same != 1)
            return; // not the body that was walked: left, and reported as a stray
    }
    if ((listed && (s.dat || s.txt != -1)) || (s.dat && s.txt == -1 && len >= 0) || headless) {
        std::vector<std::string> errs = removepair(ob, s);
        if (!errs.empty()) {
            st.ok = false;
            for (const std::string &e : errs)
                st.errs.push_back(e + "; its article was posted");
            return;
        }
        st.told.push_back("removed " + (headless ? base(s.txtpath) : pairname(j)) +
                          ", whose article was posted");
        s = slot{};
    } else if (s.dat && len >= 0 && s.txt > len) {
        cutstate c = cutsig(ob, s.txtname, len, sig, err);
        if (c == CUT)
            st.told.push_back("took the signature off " + base(s.txtpath) + " again");
        // Not the signature as it is now: another signature file, or the same one
        // changed since, gave those bytes, and RNEWS may have them on the server.
        // Signed again they would be another article.
        if (c == FOREIGN) {
            st.told.push_back(base(s.txtpath) +
                              " has grown by bytes that are not the signature; it is handed "
                              "over as it stands, not signed again");
            st.asis.push_back({j, len});
        }
        if (c == NOTCUT) {
            st.ok = false;
            st.errs.push_back(err);
        }
    }
}

// Where the file system cannot rename without replacing, a move links and unlinks; a
// link that could be neither finished nor undone leaves a second name of a pair's file
// under the other number. The second name goes, so that no article is there twice: of
// two names of one header, the one with the body stays, and of two whole pairs the
// lower, where the move was taking it.
static bool dropnames(const outbox &ob, slot &to, slot &from, settled &st)
{
    bool sameh = to.dat && from.dat && samefile(to.datst, from.datst);
    bool sameb = to.txt >= 0 && from.txt >= 0 && samefile(to.txtst, from.txtst);
    if (!sameh && !(sameb && !from.dat))
        return true;
    slot &g = sameh && to.txt == -1 && from.txt >= 0 ? to : from;
    std::vector<std::string> names;
    if (sameh)
        names.push_back(g.datname);
    if (sameb)
        names.push_back(g.txtname);
    for (const std::string &name : names) {
        std::string path = ob.path + "/" + name;
        if (unlinkat(ob.fd, name.c_str(), 0) < 0) {
            st.ok = false;
            st.errs.push_back("cannot remove " + path +
                              ", a second name that a move left: " + strerror(errno));
            return false;
        }
        st.told.push_back("removed " + path + ", a second name that a move left");
    }
    g = slot{};
    return true;
}

// A move renames the header, flushes it, then renames the body. So where the plan moves
// pair p to m, a header at m without a body and a body at p without a header are that
// pair, cut off between its two renames; nothing else is ever joined, whatever lies
// where. Gives false when the work must stop.
static bool finishone(const outbox &ob, long m, long p, settled &st)
{
    std::string err;
    slot to, from;
    if (!look(ob, m, to, err) || !look(ob, p, from, err)) {
        st.ok = false;
        st.errs.push_back(err);
        return false;
    }
    if (!to.twice.empty() || !from.twice.empty())
        return true;
    if (!dropnames(ob, to, from, st))
        return false;
    if (!to.dat || to.txt != -1 || from.dat || from.txt == -1)
        return true;
    std::string body = newsfile(m, from.txtext);
    if (noreplace(ob, from.txtname, body) < 0) {
        st.ok = false;
        st.errs.push_back("cannot move " + from.txtpath + " to " + ob.path + "/" + body + ": " +
                          strerror(errno));
        return false;
    }
    st.told.push_back("moved " + base(from.txtpath) + " to its header, " + base(to.datpath));
    return true;
}

static void finishmove(const outbox &ob, const record &rec, settled &st)
{
    long m = 0;
    for (long p = 0; (p = nextnum(rec.stay, p)) >= 0; p++, m++)
        if (p > m && !finishone(ob, m, p, st))
            return;
}

// A COMPACT record of format 1 may name no plan: the releases that wrote it moved the
// pairs that stayed, in their order, to 0, 1, 2, ..., each header before its body. So
// a move cut off left a header without its body and, at the next number that holds
// anything, the body without its header (or a second name of the header, where a move
// linked): that is the move the plan gets, as those releases' own recovery joined it.
// What else such moves leave on a disk that keeps no order cannot be told from what
// pairs look like: a body that joins no header, or a header without a body below a
// whole pair, which may be a later header on this one's body. Then nothing is joined
// or posted, and the user is told what to look at.
static bool earlierplan(const outbox &ob, const record &rec, settled &st)
{
    std::vector<std::pair<long, long>> moves; // few: a move cut off, a second name
    slot prev, s;
    long at = -1; // the number prev stands for; -1 for none that may join
    std::string err, unsure, names, upto;
    for (long j = 0; j < rec.end; j++) {
        if (!look(ob, j, s, err)) {
            st.ok = false;
            st.errs.push_back(err);
            return false;
        }
        if (!s.dat && s.txt == -1)
            continue;
        // The files up to the last that is not whole: moves go down, so any of them may
        // be the one that goes with it.
        names += (s.dat ? ", " + s.datname : "") + (s.txt != -1 ? ", " + s.txtname : "");
        if (!s.dat || s.txt == -1)
            upto = names;
        bool bodyless = at >= 0 && prev.dat && prev.txt == -1 && prev.twice.empty();
        bool half = !s.dat && s.twice.empty();
        bool second = s.dat && bodyless && samefile(s.datst, prev.datst);
        if (bodyless && s.twice.empty() && (half || second)) {
            moves.push_back({at, j});
            at = -1;
            continue;
        }
        if (half)
            unsure += ", " + base(s.txtpath) + " has no header";
        else if (bodyless && s.txt != -1)
            unsure += ", " + base(prev.datpath) + " has no body below " + pairname(j);
        prev = s;
        at = j;
    }
    if (unsure.empty()) {
        for (auto &mv : moves)
            if (!finishone(ob, mv.first, mv.second, st))
                return false;
        return true;
    }
    st.ok = false;
    st.errs.push_back("an earlier release was cut off renumbering " + ob.path +
                      ", and which body goes with which header cannot be told (" +
                      unsure.substr(2) + "); " + upto.substr(2) +
                      " are left as they are: put each header with its body, then remove " +
                      recordname(ob.path) + " for runs to go on");
    return false;
}

settled recover(const outbox &ob, record &rec, const std::string &sig)
{
    settled st;
    std::string err;
    if (rec.at == COMPACT && rec.format == 1 && countnum(rec.stay) == 0) {
        if (!earlierplan(ob, rec, st))
            return st;
    } else if (rec.at == COMPACT) {
        finishmove(ob, rec, st);
    }
    if (!st.ok)
        return st;
    // Each number once, in order, the record's lengths read beside it as a stream.
    bodies b;
    if (rec.at == WALK && !openbodies(ob, b, err)) {
        st.ok = false;
        st.errs.push_back(err);
        return st;
    }
    numbers present;
    for (long j = 0; j < rec.end && st.ok; j++) {
        slot s;
        if (!look(ob, j, s, err)) {
            st.ok = false;
            st.errs.push_back(err);
            break;
        }
        if (rec.at == WALK && hasnum(rec.pairs, j))
            finishwalk(ob, rec, sig, j, bodyof(b, j), s, st);
        if (s.dat)
            addnum(present, j);
    }
    closebodies(b);
    if (!st.ok)
        return st;
    plan(ob, rec, std::move(present), true, st);
    return st;
}
