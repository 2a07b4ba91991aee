// The session holder's side: a logged-in posting session left, after its first article,
// to a process in the background that takes the next RNEWS's articles over a Unix
// socket, so that a batch, one RNEWS an article, goes over one connection. RNEWS's side,
// the socket's name and the hand-over, is rnews/holder.h's.
#pragma once

#include "session.h"

#include <string>

// What decides whether a server's certificate is trusted: the trust store's file and
// directories and OpenSSL's configuration file, as the environment or the defaults name
// them. Each is known by its device, inode, size and change time, so that a store
// narrowed in place, under the same name, shows as a change.
std::string truststate();

// Leaves the session, ready for the next article, to a holder at the socket path, which
// ends it after keep seconds without an article; id is the article this RNEWS posted on
// it, trust what truststate gave when it began. Gives true once the holder's socket is
// there to be found; false when none can be made (another holds the socket already,
// say), and the caller ends the session.
bool leave(session &s, const std::string &path, int keep, const std::string &id,
           const std::string &trust);
