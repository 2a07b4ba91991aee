// The pairs quorvel handed over whose answer it never saw: RNEWS may have posted them, so
// they are asked for on the server first when they go again, whatever became of RNEWS's
// own list of hand-overs.
#pragma once

#include "outbox.h"

#include <set>
#include <string>

// Kept in the outbox, as .quorvel.sent, for as long as such a pair is there: each by
// what marks its header (markof's), so that renumbering changes nothing. The notes travel
// with the outbox: a home restored, a state directory on tmpfs, a second machine's cron
// on a shared outbox all see them.
struct sent {
    std::set<std::string> marks;
    bool unreadable = false; // the file could not be read: every pair counts as sent
};

// Reads the outbox's notes; none there is an empty set. false with err when they cannot
// be read, and then unreadable is set.
bool loadsent(const outbox &ob, sent &s, std::string &err);

// Writes the notes aside, flushed, and renames them into place; removes the file when
// none is left. false with err on a failure.
bool savesent(const outbox &ob, const sent &s, std::string &err);
