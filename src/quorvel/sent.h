// The pairs quorvel handed over whose answer it never saw: RNEWS may have posted them, so
// they are asked for on the server first when they go again, whatever became of RNEWS's
// own list of hand-overs.
#pragma once

#include "durable.h"
#include "outbox.h"

#include <cstdint>
#include <string>
#include <vector>

// Kept in the outbox, as .quorvel.sent, for as long as such a pair is there: each by
// what marks its header (markof's), so that renumbering changes nothing. The notes travel
// with the outbox: a home restored, a state directory on tmpfs, a second machine's cron
// on a shared outbox all see them. In memory a note is a hash of its mark, eight bytes.
struct sent {
    std::vector<uint64_t> marks; // sorted
    bool unreadable = false;     // the file could not be read: every pair counts as sent
    bool present = false;        // something stands under the notes' name
};

// Reads the outbox's notes; none there is an empty set. false with err when they cannot
// be read, or are not the user's own, or larger than any outbox's notes: then they are
// set aside, unread, and unreadable is set.
bool loadsent(const outbox &ob, sent &s, std::string &err);

// Whether the notes name the pair whose header has this mark.
bool hasnote(const sent &s, const std::string &mark);

// Writes the notes anew, a mark at a time, aside: putsent adds one, and gives false once
// the notes cannot be written; endsent flushes them and renames them into place, or
// removes the file where no mark was put. endsent gives false with err on a failure.
struct sentout {
    durable d;
    bool open = false; // the file aside, made at the first mark
    int failed = 0;    // errno of an open that failed
};
bool putsent(sentout &w, const outbox &ob, const std::string &mark);
bool endsent(sentout &w, const outbox &ob, std::string &err);

// Removes the notes, when no pair of the outbox needs them. false with err on a failure.
bool dropsent(const outbox &ob, std::string &err);
