// The user's netrc file, where RNEWS finds the login for a news server.
#pragma once

#include <string>

struct credentials {
    std::string login, password;
};

// Finds the entry for host in $NETRC, else ~/.netrc: its "machine" entry, else its
// "default" one. A file that anyone but its owner may read is refused, as the password
// in it would not be secret. On failure err says why.
bool findnetrc(const std::string &host, credentials &cr, std::string &err);

// The same, from the text of a netrc file.
bool parsenetrc(const std::string &text, const std::string &host, credentials &cr);
