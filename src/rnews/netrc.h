// The user's netrc file, where RNEWS finds the login for a news server.
#pragma once

#include <string>

struct credentials {
    std::string login, password;
    bool haspassword = false; // the entry names a password, even an empty one
    std::string entry;        // which entry it is, for messages: "machine news.x in ~/.netrc"
};

enum netrcfound {
    NOENTRY,  // no entry for the host, or no file that may be read; err says why
    UNUSABLE, // the entry's login or password holds a CR, LF or NUL; err says which entry
    ENTRY,    // cr holds the entry
};

// Finds the entry for host in $NETRC, else ~/.netrc, read as curl reads the file: its
// first "machine" entry for the host in any case, else its first "default" entry. A file
// that another user owns, or that others may read or write, is refused, as the password
// in it would not be secret. The password found is blanked in every message from then on.
netrcfound findnetrc(const std::string &host, credentials &cr, std::string &err);

// The same, from the text of a netrc file; entry is cr.entry without the file.
netrcfound parsenetrc(const std::string &text, const std::string &host, credentials &cr);

// The text with every password that findnetrc found blanked, for anything shown to the
// user: a server may quote a password back.
std::string blanked(const std::string &text);
