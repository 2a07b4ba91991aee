// What this user's RNEWS runs handed over, server by server: an article handed over
// before without an answer seen may be on the server already, and is asked for with
// STAT before it is posted, however long ago that was; one the server took is not sent
// again; any other goes with POST alone, a round trip sooner.
#pragma once

#include <string>

enum handed {
    FRESH, // not handed over to this server, or its last hand-over was answered: not held
    MAYBE, // handed over without an answer seen, or the list cannot be had: STAT first
    TAKEN, // the server took it, or said it held it
};

// Where the list is: the directory $XDG_STATE_HOME/quorvel/handed, else
// ~/.local/state/quorvel/handed; "" when neither can be named.
std::string handedpath();

// Whether the list can be kept, made ready for this run: the directory there, and its
// format one this release reads. Gives false with why set (naming the directory)
// otherwise; every call below then gives MAYBE, and notes nothing.
bool listready(std::string &why);

// The key of an article in the list: the start of a SHA-256 of the server and its id,
// so that the list names neither.
std::string keyof(const std::string &server, const std::string &id);

// The file of the list where the key's lines go.
std::string handedfile(const std::string &key);

// What the list knows of key, noting nothing; nonce gets what its last hand-over noted,
// and when, where given, the time its last line was written. A file of the list that
// cannot be read gives MAYBE, and unread, where given, says why.
handed peek(const std::string &key, std::string &nonce, std::string *unread = nullptr,
            long *when = nullptr);

// Looks key up, and notes it as handed over now, with nonce, before any of it is sent,
// so that an RNEWS cut off from here on leaves it asked for next time. A key with a
// nonce is bytes given by hand: taken before, they are a new article, FRESH.
handed handover(const std::string &key, const std::string &nonce = "",
                std::string *unread = nullptr);

// Notes the answer that settles key's hand-over: 't' the server took or holds it, 'n'
// it does not hold it (it refused it, or never got it).
void settle(const std::string &key, char answer);

// Settles each of the keys (separated by commas) as RNEWS's exit status tells: the
// server took or holds the article (0), or answered that it does not (a refusal, 65);
// where no copy was thought to be there (asked is false), also when it never got this
// one (the server takes no posts, 69, or no login, 77). Anything else leaves the
// hand-over unanswered.
void answered(const std::string &keys, int status, bool asked);
