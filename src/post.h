// Handing an article to RNEWS, and removing its pair once it is handed over.
#pragma once

#include "outbox.h"

#include <csignal>
#include <string>
#include <vector>

// Signals that quorvel set to be ignored itself; RNEWS gets them back at their defaults.
extern sigset_t ignored;

// Writes the launch line, starts RNEWS with the article's fields and the body file as
// its standard input, and waits for it. The article counts as handed over only when
// RNEWS ran and exited with status 0; otherwise err says what happened.
bool postnews(const orec &outp, const std::string &body, std::string &err);

// Deletes the body file of pair i, then its header file. Gives one message per file
// that could not be deleted.
std::vector<std::string> removepair(const std::string &outpath, long i);

// The name of a signal as a user knows it: SIGINT, SIGTERM.
std::string signame(int sig);
