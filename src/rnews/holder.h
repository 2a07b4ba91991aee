// The session holder: a logged-in posting session that outlives the RNEWS that opened
// it, so that a batch of articles, one RNEWS each, goes over one connection.
#pragma once

#include <functional>
#include <string>

// The holder's socket for a session key, in a directory only this user may enter:
// $XDG_RUNTIME_DIR/quorvel, else quorvel-UID in $TMPDIR or /tmp, made 0700 when missing
// and its owner and mode checked. Gives "" when there is no such directory to be had,
// and why, when asked, says what is wrong with it.
std::string holderpath(const std::string &key, std::string *why = nullptr);

// Hands the article to the holder at path, which says a word at least every half second
// until it answers; a holder silent for a second and a half is given up. stat asks for
// STAT before POST. Gives true, with RNEWS's exit status and the messages to show, when
// the holder settled the article; false when there is no holder, it is busy or stuck,
// or it could not finish: then the caller posts the article itself, and sent says
// whether the holder may have got it.
bool handoff(const std::string &path, const std::string &text, const std::string &id, bool stat,
             bool more, int &status, std::string &said, bool &sent);

// What the holder does with one article: post it on the session (asking for it with
// STAT first where stat says a copy may be there), telling client of each reply, give
// the status and the messages, and say whether the session can take another.
typedef std::function<int(const std::string &text, const std::string &id, bool stat, bool more,
                          int client, std::string &said, bool &usable)>
    offerfn;

struct holding {
    std::string path;
    int server = -1;             // the session's connection, kept across the fork
    int idle = 5;                // seconds without an article before it ends
    size_t maxsize = 0;          // the largest article it takes
    offerfn offer;               // posts one article
    std::function<bool()> quiet; // whether the server has said nothing unasked
    // whether what decides if the server is trusted is as it was when the session began
    std::function<bool()> trusted;
    std::function<void()> quit; // ends the session politely
};

// Leaves the session to a holder in the background and gives true; false when none
// can be made (another holds the socket already, say), and the caller ends the session.
bool hold(const holding &h);
