// Putting the outbox back in order: renumbering the pairs that stayed, and finishing
// what a run that was cut off had left half done.
#include "settle.h"

#include "outbox.h"
#include "post.h"
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

static std::string pairname(long i)
{
    return "news" + std::to_string(i);
}

// A file's name without the outbox, for the notes.
static std::string base(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

settled compact(const std::string &outpath, record &rec, const std::vector<long> &present)
{
    settled st;
    std::string err;
    bool moves = false;
    for (size_t m = 0; m < present.size(); m++)
        moves = moves || present[m] != (long)m;
    // Once renumbering starts, the record's numbers no longer name the same pairs, so
    // the removals before it are flushed first and the record then says so.
    if (moves && rec.at != COMPACT) {
        record next;
        next.at = COMPACT;
        next.end = rec.end;
        if (!syncdir(outpath, err) || !saverecord(outpath, next, err)) {
            st.ok = false;
            st.errs.push_back(err + "; the pairs stay where they are until the next run");
            return st;
        }
        rec = next;
    }
    for (size_t m = 0; m < present.size(); m++) {
        long p = present[m];
        if (p == (long)m)
            continue;
        moved r = movepair(outpath, p, m, err);
        if (r == HALFWAY) {
            st.ok = false;
            st.errs.push_back(err + "; the pairs from " + std::to_string(p) +
                              " up are renumbered by the next run");
            return st;
        }
        if (r == UNMOVED) {
            st.reach = rec.end;
            st.stuck = err + "; the pairs from " + std::to_string(p) + " up stay where they are";
            return st;
        }
        st.notes.push_back("renumbered " + pairname(p) + " as " + pairname(m));
    }
    if (!droprecord(outpath, err)) {
        st.ok = false;
        st.errs.push_back(err);
    }
    return st;
}

// A walk removes a posted pair body first, so a header whose body has gone since the
// walk began belongs to an article that was posted. On a disk that keeps no order the
// header's removal may reach it while the body's does not: a body still as it was,
// signed or not, whose header has gone, was posted too. A body that grew since the walk
// began got the signature, whole or in part, and is cut back so that it is signed once.
// A pair that had no header then, or is there in both cases, is not this walk's.
static void finishwalk(const record &rec, const std::string &sig, std::vector<slot> &slots,
                       settled &st)
{
    std::string err;
    for (long j = 0; j < rec.end; j++) {
        slot &s = slots[j];
        if (rec.lens[j] == -2 || !s.twice.empty())
            continue;
        bool listed = std::find(rec.posted.begin(), rec.posted.end(), j) != rec.posted.end();
        bool headless = !s.dat && s.txt >= 0 && rec.lens[j] >= 0 && !listed;
        if (headless) {
            int same = signedas(s.txtpath, rec.lens[j], sig, err);
            if (same < 0) {
                st.ok = false;
                st.errs.push_back(err);
            }
            if (same != 1)
                continue; // not the body that was walked: left, and reported as a stray
        }
        if ((listed && (s.dat || s.txt != -1)) || (s.dat && s.txt == -1 && rec.lens[j] >= 0) ||
            headless) {
            std::vector<std::string> errs = removepair(s);
            if (!errs.empty()) {
                st.ok = false;
                for (const std::string &e : errs)
                    st.errs.push_back(e + "; its article was posted");
                continue;
            }
            st.notes.push_back("removed " + (headless ? base(s.txtpath) : pairname(j)) +
                               ", whose article was posted");
            s = slot{};
        } else if (s.dat && rec.lens[j] >= 0 && s.txt > rec.lens[j]) {
            cutstate c = cutsig(s.txtpath, rec.lens[j], sig, err);
            if (c == CUT)
                st.notes.push_back("took the signature off " + base(s.txtpath) + " again");
            if (c == FOREIGN)
                st.errs.push_back(s.txtpath + " has grown by bytes that are not the signature; "
                                              "it is left as it is");
            if (c == NOTCUT) {
                st.ok = false;
                st.errs.push_back(err);
            }
        }
    }
}

// Where the file system cannot rename without replacing, a move links and unlinks; a
// link that could be neither finished nor undone leaves a second name of a pair's file
// under the other number. The second names go, so that no article is there twice: of
// two names of one header, the one with the body stays, and of two whole pairs the
// lower, where the move was taking it.
static void dropnames(std::vector<slot> &slots, settled &st)
{
    for (size_t m = 0; m < slots.size(); m++) {
        for (size_t p = m + 1; p < slots.size(); p++) {
            slot &a = slots[m], &b = slots[p];
            if (!a.twice.empty() || !b.twice.empty())
                continue;
            bool sameh = a.dat && b.dat && a.datino == b.datino && a.datdev == b.datdev;
            bool sameb = a.txt >= 0 && b.txt >= 0 && a.txtino == b.txtino && a.txtdev == b.txtdev;
            if (!sameh && !(sameb && !b.dat))
                continue;
            size_t g = sameh && a.txt == -1 && b.txt >= 0 ? m : p;
            std::vector<std::string> names;
            if (sameh)
                names.push_back(slots[g].datpath);
            if (sameb)
                names.push_back(slots[g].txtpath);
            for (const std::string &name : names) {
                if (unlink(name.c_str()) < 0) {
                    st.ok = false;
                    st.errs.push_back("cannot remove " + name +
                                      ", a second name that a move left: " + strerror(errno));
                    return;
                }
                st.notes.push_back("removed " + name + ", a second name that a move left");
            }
            slots[g] = slot{};
        }
    }
}

// A move renames the header first and flushes it before the body follows, so a body
// with no header of its own, whose nearest header below has no body and nothing in
// between, is the other half of that move.
static void finishmove(const std::string &outpath, std::vector<slot> &slots, settled &st)
{
    dropnames(slots, st);
    if (!st.ok)
        return;
    for (long p = 0; p < (long)slots.size(); p++) {
        if (slots[p].dat || slots[p].txt == -1 || !slots[p].twice.empty())
            continue;
        long m = p - 1;
        while (m >= 0 && !slots[m].dat && slots[m].txt == -1 && slots[m].twice.empty())
            m--;
        if (m < 0 || !slots[m].dat || slots[m].txt != -1 || !slots[m].twice.empty())
            continue;
        std::string from = slots[p].txtpath, to = newsname(outpath, m, slots[p].txtext);
        if (noreplace(from, to) < 0) {
            st.ok = false;
            st.errs.push_back("cannot move " + from + " to " + to + ": " + strerror(errno));
            return;
        }
        st.notes.push_back("moved " + base(from) + " to its header, " + base(slots[m].datpath));
        slots[m].txt = slots[p].txt;
        slots[m].txtpath = to;
        slots[m].txtext = slots[p].txtext;
        slots[p] = slot{};
    }
}

// A body without a header, left after the work above, is posted by no run and removed
// by none: the user is told, every time, until it is gone.
static void strays(const std::vector<slot> &slots, settled &st)
{
    for (const slot &s : slots) {
        if (s.dat || s.txt == -1)
            continue;
        st.errs.push_back(!s.twice.empty()
                              ? s.twice
                              : s.txtpath + " has no header, and is no article that was posted; "
                                            "it is left as it is until it is removed");
    }
}

settled recover(const std::string &outpath, record &rec, const std::string &sig)
{
    settled st;
    std::string err;
    std::vector<slot> slots(rec.end);
    for (long j = 0; j < rec.end; j++) {
        if (!look(outpath, j, slots[j], err)) {
            st.ok = false;
            st.errs.push_back(err);
            return st;
        }
    }
    if (rec.at == WALK)
        finishwalk(rec, sig, slots, st);
    else
        finishmove(outpath, slots, st);
    if (!st.ok)
        return st;
    strays(slots, st);
    std::vector<long> present;
    for (long j = 0; j < rec.end; j++)
        if (slots[j].dat)
            present.push_back(j);
    settled c = compact(outpath, rec, present);
    st.ok = c.ok;
    st.reach = c.reach;
    st.stuck = c.stuck;
    st.notes.insert(st.notes.end(), c.notes.begin(), c.notes.end());
    st.errs.insert(st.errs.end(), c.errs.begin(), c.errs.end());
    return st;
}
