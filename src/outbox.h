// The outbox on disk: how article pairs are named, found, read and moved.
#pragma once

#include <string>

// The 450-byte header record another program writes as news<i>.dat. Each field is
// zero-terminated 8-bit text; a field whose 150 bytes hold no zero is used whole.
struct orec {
    char from[150];  // sender, handed to RNEWS as -f
    char title[150]; // subject, handed to RNEWS as -s
    char to[150];    // newsgroup, handed to RNEWS as -n
};
static_assert(sizeof(orec) == 450, "the header record is 450 bytes on disk");

// The text of one field: its bytes up to the first zero, or all 150 of them.
std::string field(const char (&f)[150]);

// The path of a file of pair i: outpath as typed, "/news", i, ".", ext.
std::string newsname(const std::string &outpath, long i, const char *ext);

// Whether path can be opened for reading. Never blocks, even on a FIFO.
bool exist(const std::string &path);

// What reading a header file found.
enum found {
    ABSENT, // it cannot be opened for reading: for the walk, the pair is not there
    BROKEN, // it is there, but not a regular file of 450 bytes or more; err says why
    HEADER, // outp holds its record
};

// Fills outp from the first 450 bytes of the header file at path. The open is the
// presence test of exist, so the walk needs only one. Unless HEADER is given, outp is
// left as it was.
found readheader(const std::string &path, orec &outp, std::string &err);

// Moves pair from to pair to (header first, then body) without ever replacing a file.
// A pair without its body file moves as its header alone. On failure nothing has
// moved and err says why.
bool movepair(const std::string &outpath, long from, long to, std::string &err);
