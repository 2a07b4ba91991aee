// The run record: what a run that is cut off leaves for the next one to put right.
#pragma once

#include "durable.h"
#include "numbers.h"
#include "outbox.h"

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Where a run stands. While it walks, pairs are signed, posted and removed in place;
// while it compacts, the pairs that stayed are being renumbered from 0.
enum phase {
    WALK,
    COMPACT,
};

// The record lives in the outbox as .quorvel while a run changes it, and is removed when
// the run ends by itself. It is replaced whole (written aside, synced, renamed), so the
// disk never holds half of one. In memory it holds no more than a bit a number: each
// body's length stays in the file, read again as a stream where it is needed.
struct record {
    // The format it was written in. 3 is this release's; 2 is 1.1.0's, which notes no
    // marks, so that its pairs are known by their numbers alone; 1 is an earlier
    // release's, whose COMPACT record names no plan either: recovery then follows the
    // rule its moves kept.
    int format = 3;
    phase at = WALK;
    // The walk covers the pairs the outbox held when it began, numbers 0 to end-1, gaps
    // and all.
    long end = 0;
    numbers pairs;            // WALK: the numbers that held a pair then
    std::vector<long> posted; // WALK: pairs posted whose files could not all be removed
    // WALK: pairs handed over as they stand, unsigned again: a run cut off had grown
    // their bodies by bytes that are not the signature. Each with its body's length
    // before that run, which is what the record notes for it.
    std::vector<std::pair<long, off_t>> asis;
    // COMPACT: the plan, the pairs that stay, each moved in their order to 0, 1, 2, ...
    // Only what the plan moves is ever joined into one pair again.
    numbers stay;
};

// What the record notes of pair i of the walk: its body's length when the walk began
// (-1 for a header without a body, -2 where i holds no pair after all, -3 when it
// cannot be told), and what marked its header and its body then (markof's, "" where
// nothing does), so that a pair written since at that number is never taken for it.
struct noted {
    off_t len;
    std::string dat, txt;
    noted(off_t l = -2, std::string d = "", std::string t = "")
        : len(l), dat(std::move(d)), txt(std::move(t))
    {
    }
};

bool operator==(const noted &a, const noted &b);

// Reads the body lines of the outbox's record again, in rising order.
struct bodies {
    FILE *f = nullptr;
    int format = 0; // the record's, from its first line
    long at = -1;   // the number of the line read last
    noted n;        // what it notes
};
bool openbodies(const outbox &ob, bodies &b, std::string &err);
// What the record notes for pair i; a length of -2 for no pair. Asked for in rising order.
noted bodyof(bodies &b, long i);
void closebodies(bodies &b);

// The record's file name in the outbox.
extern const char recordfile[];

// The record's path in the outbox, as messages show it.
std::string recordname(const std::string &outpath);

enum loaded {
    NORECORD,  // no run was cut off
    BADRECORD, // there is one, but it cannot be read or makes no sense; err says why
    RECORD,    // rec holds it
};
loaded loadrecord(const outbox &ob, record &rec, std::string &err);

// Writes rec as the outbox's record a line at a time, so that one of many pairs is never
// held whole: the walk looks at each pair of a WALK record as it notes it. startrecord
// writes the head aside, notebody a pair's line, in rising order and only for pairs of
// rec.pairs, and endrecord the rest, putting the record in place durably: once it
// returns true, a power cut leaves either this record or a later state. A record given
// up, or one whose end fails, leaves the one before in place.
struct recordout {
    const record *rec = nullptr;
    durable d;
    std::string *text = nullptr; // where formatrecord's lines go instead of a file
    uint64_t h = fnvstart;
};
bool startrecord(recordout &w, const outbox &ob, const record &rec, std::string &err);
void notebody(recordout &w, long i, const noted &n);
bool endrecord(recordout &w, const outbox &ob, std::string &err);
void giveuprecord(recordout &w);

// Makes rec the outbox's record, each body's line copied from the record there is.
bool saverecord(const outbox &ob, const record &rec, std::string &err);
// The same with what is noted by number (a length of -2 for no pair): for the tests.
bool saverecord(const outbox &ob, const record &rec, std::string &err,
                const std::vector<noted> &lens);

// Removes the record once every change it covers is on the disk.
bool droprecord(const outbox &ob, std::string &err);

// Removes what a save cut off half way may have left. Gives false only on a real failure.
bool dropleftover(const outbox &ob, std::string &err);

// The record as text, and back, what it notes by number (a length of -2 for no pair):
// for the tests and for a user who looks at it.
std::string formatrecord(const record &rec, const std::vector<noted> &lens = {});
bool parserecord(const std::string &text, record &rec, std::string &err,
                 std::vector<noted> *lens = nullptr);
