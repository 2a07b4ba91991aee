// The run record: what a run that is cut off leaves for the next one to put right.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Where a run stands. While it walks, pairs are signed, posted and removed in place;
// while it compacts, the pairs that stayed are being renumbered from 0.
enum phase {
    WALK,
    COMPACT,
};

// The record lives in the outbox as .quorvel while a run changes it, and is removed when
// the run ends by itself. It is replaced whole (written aside, synced, renamed), so the
// disk never holds half of one.
struct record {
    // The format it was written in. 2 is this release's; 1 is an earlier release's,
    // whose COMPACT record names no plan: recovery then follows the rule its moves kept.
    int format = 2;
    phase at = WALK;
    // The walk covers the pairs the outbox held when it began, numbers 0 to end-1, gaps
    // and all.
    long end = 0;
    std::vector<off_t> lens;  // WALK: each body's length then; -1 for none, -2 for no pair
    std::vector<long> posted; // WALK: pairs posted whose files could not all be removed
    // WALK: pairs handed over as they stand, unsigned again: a run cut off had grown
    // their bodies past lens by bytes that are not the signature.
    std::vector<long> asis;
    // COMPACT: the moves planned, pair plan[k] to number k where plan[k] > k (-1 or k:
    // nothing moves to k). Only what the plan names is ever joined into one pair again.
    std::vector<long> plan;
};

// The record's path in the outbox.
std::string recordname(const std::string &outpath);

enum loaded {
    NORECORD,  // no run was cut off
    BADRECORD, // there is one, but it cannot be read or makes no sense; err says why
    RECORD,    // rec holds it
};
loaded loadrecord(const std::string &outpath, record &rec, std::string &err);

// Makes rec the outbox's record, durably: once it returns true, a power cut leaves
// either this record or a later state.
bool saverecord(const std::string &outpath, const record &rec, std::string &err);

// Removes the record once every change it covers is on the disk.
bool droprecord(const std::string &outpath, std::string &err);

// Removes what a save cut off half way may have left. Gives false only on a real failure.
bool dropleftover(const std::string &outpath, std::string &err);

// Flushes the outbox directory, so that the renames and removals made in it so far
// survive a power cut.
bool syncdir(const std::string &outpath, std::string &err);

// The record as text, and back: for the tests and for a user who looks at it.
std::string formatrecord(const record &rec);
bool parserecord(const std::string &text, record &rec, std::string &err);
