// A connection to a news server: where it is, and one reply line at a time, with every
// wait bounded.
#pragma once

#include "rnews/server.h"

#include <string>

typedef struct ssl_st SSL;

// Every wait is bounded twice: each reply must come whole within timeout seconds of
// the command it answers (the greeting, of the connect; the handshake, of its start),
// however the server paces its bytes, and the whole session ends at the latest after
// ten times timeout. A write may wait timeout seconds for the server to take more.
struct conn {
    int fd = -1;
    int timeout = 30;       // seconds
    long long deadline = 0; // when the wait for the current reply ends, in ms of CLOCK_MONOTONIC
    long long end = 0;      // when the session ends
    std::string in;         // bytes received and not yet taken as a line
    SSL *ssl = nullptr;     // set once TLS is up: all bytes go through it
    // Where an RNEWS waits whose article a holder posts on this connection: it hears a
    // "+" every half second that the server keeps the holder waiting (ticked: when it
    // last did), so that a silence of a second and more means the holder is stuck.
    int tick = -1;
    long long ticked = 0;
};

bool dial(const server &srv, conn &c, std::string &err);

// Has the connection say "+" to fd every half second it waits on the server, from now
// on, as tick says; -1 stops it.
void tickto(conn &c, int fd);

// Starts the clock for a reply, and for the session when it has none yet.
void arm(conn &c);

// Sends a command, or an article, and starts the clock for its reply. The server must
// have nothing to say before it or while it goes out: any byte waiting then is not a
// reply to it, and ends the exchange as a protocol error.
bool sendall(conn &c, const std::string &data, std::string &err);

// Whether the server has sent nothing that was not asked for, and is still there. Under
// TLS a record that carries no data (a session ticket, say) is taken in passing.
bool quiet(conn &c, std::string &err);

// Reads one reply line, without its line end, and gives its code, or -1 with err set
// when no line arrived in time or it is not a reply: a reply is three digits followed
// by a blank or the line end, its line at most 512 octets with no NUL (RFC 3977 3.1).
int getreply(conn &c, std::string &line, std::string &err);

// Reads the lines of a multi-line reply up to its dot line, undoing the dot-stuffing;
// the text keeps CRLF line ends. More than max octets end it with an error.
bool getblock(conn &c, std::string &text, std::string &err, size_t max = 64 << 20);

// Runs the TLS handshake on the connection, verifying the server's certificate against
// the system's trust store (or SSL_CERT_FILE, SSL_CERT_DIR) and the host name.
bool starttls(conn &c, const std::string &host, std::string &err);

// The server's text as a message may show it: control and 8-bit bytes escaped, cut to
// a sensible length.
std::string shown(const std::string &text);

// Whether the connection goes to an address of this machine's loopback.
bool isloopback(const conn &c);

void hangup(conn &c);

// Lets go of the connection without ending the session, which another process holds
// now: nothing is sent, not even TLS's close_notify.
void release(conn &c);
