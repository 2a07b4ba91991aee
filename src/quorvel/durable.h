// Files replaced whole: written aside, flushed, renamed into place and the directory
// flushed, so that a power cut leaves the file as it was or as it is now, never a part
// of one. The run record, the notes and the first-run time are written so.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Where a commit failed: before the rename, when the file in place is still the one
// before, or at the directory's flush, when the new one is in place but a power cut may
// still take the rename.
enum durablestep {
    WRITTEN, // all went well
    ASIDE,   // writing, flushing or renaming the file aside failed; it is gone
    DIRSYNC, // the directory could not be flushed
};

struct durable {
    int dir = -1;
    std::string name, aside;
    int fd = -1;
    std::string buf; // what is put and not yet written
    int error = 0;   // errno of the first write that failed
};

// Opens aside in the directory dir, empty, with mode, to take name's place. false with
// errno set.
bool openaside(durable &d, int dir, const std::string &name, const std::string &aside, mode_t mode);

// Adds text to the file; it is written out in large pieces. Once a write failed, error
// says so, and nothing more is added.
void add(durable &d, const std::string &text);

// Writes what is left, flushes it, renames it over name and flushes the directory. Gives
// the step that failed, with errno set; after ASIDE nothing of the new file is left.
durablestep commit(durable &d);

// Gives the file aside up, and removes it.
void abandon(durable &d);

// FNV-1a of text, going on from h: a check of the run record's lines, and the notes'
// hash of a mark.
const uint64_t fnvstart = 14695981039346656037ull;
uint64_t fnv(uint64_t h, const std::string &text);
