// The article RNEWS posts: checking its fields and writing it as it goes on the wire.
#pragma once

#include <string>

struct article {
    std::string from, subject, newsgroups, body;
};

// Why the fields cannot make headers, or "" when they can: a CR, LF or NUL would end a
// header early, and the newsgroups must be a comma-separated list of group names.
std::string badfields(const article &a);

// Whether the bytes are valid UTF-8.
bool isutf8(const std::string &s);

// The text in UTF-8: as it is when it is valid UTF-8, else converted from charset.
// Gives false when the conversion cannot be done.
bool toutf8(const std::string &s, const std::string &charset, std::string &out);

// The Message-ID of the article: a SHA-256 of its fields and body, so that a second
// attempt at the same article carries the same id. domain is the sender's address's,
// else host.
std::string messageid(const article &a, const std::string &host);

// The body as NNTP carries it: CRLF line ends, a dot doubled at the start of a line, a
// final line end where the body lacks one, and the terminating dot line.
std::string wirebody(const std::string &body);

// The whole article as sent after POST: headers, a blank line, the wire body. The
// fields must pass badfields and be UTF-8; date and id are header values.
std::string wire(const article &a, const std::string &date, const std::string &id);
