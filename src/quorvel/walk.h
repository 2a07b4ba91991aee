// The run of one outbox: a cut-off run's work finished first, the record written, each
// pair signed, posted and removed in number order, the notes kept, and the pairs that
// stay renumbered.
#pragma once

#include "numbers.h"
#include "outbox.h"
#include "record.h"
#include "sent.h"

#include <csignal>
#include <string>

// What one run holds as it goes.
struct run {
    outbox *ob = nullptr; // the outbox, opened and locked
    std::string sig;      // the signature file's path
    record rec;           // the run record, as this run wrote it
    sent notes;           // the pairs handed over without an answer, as the notes have them
    numbers kept;         // the pairs of the walk that stay
    // The pairs of the walk that stay with a note: handed over without an answer now or
    // before, and not posted since.
    numbers stillsent;
    // The least RNEWS_STAT of the run: a caller's 1 or 2, or 1 or 2 where it finishes a
    // run that was cut off.
    int statfloor = 0;
    // When this release first ran for the user, in seconds: a pair written before may
    // have been handed over by the release before it, under the id that one gave it; -1
    // for none.
    long long since = -1;
    // The lowest number a writer may be writing: it and the pairs above stay where they
    // are. -1 for none.
    long pinned = -1;
    // Tenths of a second the run may still wait for pairs being written, all told.
    int waitleft = 40;
    bool all = true;                             // the walk went over every pair
    const volatile sig_atomic_t *stop = nullptr; // the signal that asked the run to stop
    const sigset_t *restore = nullptr;           // signals RNEWS gets back at their defaults
};

// Runs the outbox. Gives false when it could not be walked at all.
bool runoutbox(run &r);

// quorvel's two message functions: a line of its own, and a "quorvel:ERROR! " line,
// after which the run ends with status 1.
void put(const std::string &text);
void report(const std::string &what);
