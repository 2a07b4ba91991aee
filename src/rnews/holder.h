// The session holder, as RNEWS meets it: a logged-in posting session that outlives the
// rnews-connect that opened it (connect/hold.h), so that a batch of articles, one RNEWS
// each, goes over one connection. Here are its socket's name and the hand-over.
#pragma once

#include <string>
#include <sys/un.h>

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
bool toholder(const std::string &path, const std::string &text, const std::string &id, bool stat,
              bool more, int &status, std::string &said, bool &sent);

// The socket's address for path; false for a path too long for one.
bool address(const std::string &path, struct sockaddr_un &sa);

// Connects to the socket at path without waiting: a holder that is there takes the
// connection into its queue at once, and a full queue is refused at once (EAGAIN).
// Gives the descriptor, or -1 with errno set.
int reach(const std::string &path);
