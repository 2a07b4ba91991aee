// The article RNEWS posts: checking its fields and writing it as it goes on the wire.
#pragma once

#include <string>

struct article {
    std::string from, subject, newsgroups, body;
};

// Why the fields cannot make headers, or "" when they can: a CR, LF or NUL would end a
// header early; the newsgroups must be a comma-separated list of group names in lower
// case (RFC 5536 3.1.4); sender, subject and body must not be empty.
std::string badfields(const article &a);

// Whether the bytes are valid UTF-8.
bool isutf8(const std::string &s);

// The text in UTF-8: as it is when it is valid UTF-8, else converted from charset.
// Gives false when the conversion cannot be done.
bool toutf8(const std::string &s, const std::string &charset, std::string &out);

// A header field's text in UTF-8, as the writer's reader showed it: converted like
// toutf8, and the code page's control bytes as their picture characters (0x01 is
// U+263A), since a header must not hold control bytes.
bool fieldtext(const std::string &s, const std::string &charset, std::string &out);

// The sender as an address and a display name (or comment), from "Name <a@b>",
// "a@b (Name)" or "a@b". An address without a domain is completed with domain when
// one is given. Gives false with err when there is no address with a dotted domain.
struct mailbox {
    std::string name, addr;
    bool comment = false; // the name came as a comment after the address
};
bool parsefrom(const std::string &from, const std::string &domain, mailbox &m, std::string &err);

// The Message-ID of the article: a SHA-256 of its fields, of what tells this written
// article from another with the same bytes (mark), and of its body, at domain. A second
// attempt at the same article carries the same id.
std::string messageid(const article &a, const std::string &mark, const std::string &domain);

// The id that releases before 1.1.0 gave the article: the same without a mark. Such a
// release may have handed it over under that id, and the server may hold it so.
std::string earlierid(const article &a, const std::string &domain);

// The Date for t seconds after 1970, in UTC as RFC 5322 writes it. It is worked out
// here: the C library's calendar reads the time zone first, which UTC does not need.
std::string rfcdate(long long t);

// The domain of an address, "" when it has none with a dot in it.
std::string domainof(const std::string &addr);

// What the body's wire form needs declared.
struct bodyform {
    bool eightbit = false; // it holds 8-bit text, UTF-8
    bool qp = false;       // a line was longer than 998 octets: it is quoted-printable
};

// The body as it goes after POST: each line that is not UTF-8 converted from charset,
// each line end (LF, CRLF or a bare CR) as CRLF, a final line end where the body lacks
// one, a dot doubled at the start of a line, and the terminating dot line. A NUL byte
// or a line that cannot be converted gives false and err, naming the line.
bool wirebody(const std::string &body, const std::string &charset, std::string &out, bodyform &form,
              std::string &err);

// What goes before the body: the header fields, in US-ASCII as RFC 5536 wants them,
// text that is not ASCII as RFC 2047 encoded-words, folded to lines of at most 78
// octets; then the blank line. The fields must pass badfields and be UTF-8;
// organization may be empty.
std::string headers(const article &a, const mailbox &from, const bodyform &form,
                    const std::string &date, const std::string &id, const std::string &organization,
                    const std::string &agent);
