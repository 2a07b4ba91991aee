// What every RNEWS run needs before it talks to a server: its messages, the article
// read whole, the server it posts to and the key of a session kept for it.
#pragma once

#include "server.h"

#include <cstddef>
#include <string>

// Where a message goes instead of standard error: in the session holder, back to the
// RNEWS whose article it posts.
extern std::string *said;

// Says "RNEWS: msg" and gives status.
int fail(int status, const std::string &msg);

// Reads all of fd, and refuses more than max octets before any of it is sent, so
// that an endless input can never take all memory.
int readarticle(int fd, std::string &out, size_t max);

// The largest article RNEWS takes: RNEWS_MAXSIZE octets, 4 MiB unless set.
size_t maxsize();

// Seconds a holder keeps an idle session: RNEWS_KEEP, 5 unless set; 0 keeps none.
int keepfor();

// Whether another article follows this one on a kept session: quorvel says so in
// RNEWS_MORE=1 where its walk has another pair, and a session is kept.
bool morefollows();

// The line that says the server took the article: "<server> took <id>", which RNEWS
// says for each article taken unless RNEWS_QUIET=1 asks for silence.
std::string tookline(const std::string &server, const std::string &id);
bool quietasked();

// The first line of a file, without its line end; "" when it cannot be read.
std::string firstline(const std::string &path);

// The same, ending only at a line feed: a CR before it is the line end of a file from
// DOS, and any other CR or a NUL stays in the line, for the caller to refuse.
std::string rawline(const std::string &path);

// Where an RNEWS run posts, and how long it waits for each reply.
struct target {
    server srv;
    std::string name; // the server as messages name it
    int timeout = 30; // seconds: RNEWS_TIMEOUT
};

// The server: NNTPSERVER, else the first line of /etc/news/server, else this machine;
// NNTPPORT where no port is named. A bad address is said, and gives false.
bool chooseserver(target &t);

// The server as the list of hand-overs keys it: host and port, a v6 address without
// brackets, as every release made its keys. Messages name it as servername does.
std::string keyname(const target &t);

// What a session is, as far as reusing it goes: the user, the server and how it is
// reached, the login that would be used, and whatever changes how RNEWS talks to it.
// A holder serves only RNEWS runs of the same key.
std::string sessionkey(const target &t);

// Memory that cannot be had ends RNEWS with a message, never an abort.
void outofmemory();
