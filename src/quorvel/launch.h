// Handing an article to RNEWS: its launch, with an environment made for it, and the wait.
#pragma once

#include "outbox.h"

#include <csignal>
#include <string>
#include <vector>

// What one launch of RNEWS is given beyond the body: the header's fields as options,
// and three settings in its environment. RNEWS_MARK is what marks the pair, so that
// RNEWS makes its Message-ID of it; RNEWS_STAT 1 has RNEWS ask the server for the
// article first, since a copy may be there, and 2 under an earlier release's id too;
// RNEWS_MORE 1 says that another pair of the walk follows, for a kept session to ask
// for the next POST with this article.
struct request {
    orec outp;
    std::string mark;
    int stat = 0;
    bool more = false;
};

// RNEWS's environment for a request: env, the caller's own, without any value of the
// three, and then the three as the request has them. quorvel's own environment is
// never changed.
std::vector<std::string> rnewsenv(char *const *env, const request &rq);

enum handover {
    POSTED,     // RNEWS ran and exited with status 0
    REFUSED,    // it did not start, or failed with an answer that nothing was posted
    UNANSWERED, // it failed or was killed where the server may have taken the article
    UNKNOWN,    // it could not be waited for, so it was stopped; it may have read the body
    NOSERVER,   // nothing reached the server, which failed as it would for every article
};

// Opens the outbox's body file name, writes the launch line, starts RNEWS with the
// request's fields, its environment and the body as its standard input, and waits for
// it. The signals in restore get their defaults back in RNEWS. RNEWS is killed if
// quorvel dies first, so that nothing reads a body that a later run may change.
// handed, when given, gets what the body handed over is, for removepair.
handover postnews(const request &rq, const outbox &ob, const std::string &name,
                  const sigset_t &restore, std::string &err, struct statx *handed = nullptr);

// The name of a signal as a user knows it: SIGINT, SIGTERM.
std::string signame(int sig);
