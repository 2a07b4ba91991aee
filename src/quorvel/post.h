// Handing an article to RNEWS, and removing its pair once it is handed over.
#pragma once

#include "outbox.h"

#include <csignal>
#include <string>
#include <vector>

// Signals whose disposition quorvel changed; RNEWS gets them back at their defaults.
extern sigset_t changed;

enum handover {
    POSTED,     // RNEWS ran and exited with status 0
    REFUSED,    // it did not start, or failed with an answer that nothing was posted
    UNANSWERED, // it failed or was killed where the server may have taken the article
    UNKNOWN,    // it could not be waited for, so it was stopped; it may have read the body
    NOSERVER,   // nothing reached the server, which failed as it would for every article
};

// Opens the outbox's body file name, writes the launch line, starts RNEWS with the
// article's fields and the body as its standard input, and waits for it. RNEWS is
// killed if quorvel dies first, so that nothing reads a body that a later run may change.
// handed, when given, gets what the body handed over is, for removepair.
handover postnews(const orec &outp, const outbox &ob, const std::string &name, std::string &err,
                  struct statx *handed = nullptr);

// Deletes the body file of the pair look found, then its header file. Gives one message
// per file that could not be deleted; after a failed body the header is left alone, so
// that the body is never left without it. Where dat and txt say what was posted, a file
// that no longer is that (an editor saved a new version over it meanwhile) is not
// removed, and changed gets its name: a new body keeps its header beside it.
std::vector<std::string> removepair(const outbox &ob, const slot &s,
                                    const struct statx *dat = nullptr,
                                    const struct statx *txt = nullptr,
                                    std::string *changed = nullptr);

// The name of a signal as a user knows it: SIGINT, SIGTERM.
std::string signame(int sig);
