// What this user's RNEWS runs handed over lately, server by server: an article handed
// over before without an answer seen may be on the server already, and is asked for
// with STAT before it is posted; one the server took is not sent again; any other goes
// with POST alone, a round trip sooner.
#pragma once

#include <string>

enum handed {
    FRESH, // not handed over to this server in the last day
    MAYBE, // handed over without an answer seen, or the list cannot be had: STAT first
    TAKEN, // the server took it, or said it held it
};

// Where the list is: the directory $XDG_STATE_HOME/quorvel/handed, else
// ~/.local/state/quorvel/handed; "" when neither can be named.
std::string handedpath();

// The file of the list where the article's lines go.
std::string handedfile(const std::string &server, const std::string &id);

// Looks the article up for the server, and notes it as handed over now, before any of
// it is sent, so that an RNEWS cut off from here on leaves it asked for next time.
handed handout(const std::string &server, const std::string &id);

// Looks the article up for the server, noting nothing.
handed peek(const std::string &server, const std::string &id);

// Notes that the server took the article, or holds it.
void taken(const std::string &server, const std::string &id);
