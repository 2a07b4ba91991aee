// Numbered test articles, and the checks of quorvel's promise on them: each article is
// either handed over and gone from the outbox, or still in it, whole, in its order.
#pragma once

#include "runner.h"

#include <map>
#include <set>

// Article n: from usern@example.net, subject "Subject n", to local.test, text "Body n".
std::string arthdr(long n);
std::string artbody(long n);

// Lays the articles ns out as pairs 0, 1, 2, ... of the outbox.
void layarticles(const scratch &s, const std::vector<long> &ns);

// Looks at the outbox between runs and gives what is wrong with it, or "":
// - nothing but pairs and the run record (or a half-written one) is there; without the
//   record each pair is whole, and the pairs keep their articles' order, so that the
//   next run, which walks every number there is, finds them all in it;
// - a header and a body under one number belong to one article, and no article is
//   there twice;
// - a body is its article's text and at most one signature (a first part of one only
//   while the record says a run was cut off);
// - every article in waiting, not yet handed over, is there with header and body.
std::string checkoutbox(const scratch &s, const std::string &sig, const std::set<long> &waiting);

// The articles of all that have not been handed over yet.
std::set<long> waiting(const scratch &s, const std::string &sig, const std::vector<long> &all);

// How often each article was handed over (its launch exited 0). bad gets a line for
// every body handed over that is not its article's text with one signature.
std::map<long, int> handedover(const scratch &s, const std::string &sig, std::string &bad);
