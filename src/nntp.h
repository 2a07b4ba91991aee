// A connection to a news server: where it is, and one reply line at a time, with every
// wait bounded.
#pragma once

#include <string>

typedef struct ssl_st SSL;

enum tlsmode {
    PLAIN,    // a bare host[:port]
    IMPLICIT, // nntps://: TLS from the first byte
    OFFERED,  // nntp://: STARTTLS when the server offers it
    ALWAYS,   // STARTTLS whether or not it is offered
};

struct server {
    std::string host, port;
    tlsmode tls = PLAIN;
};

// Reads host, host:port, [v6addr] or [v6addr]:port, each also behind nntp:// or
// nntps://; the port defaults to 119, for nntps:// to 563.
bool parseserver(const std::string &addr, server &srv, std::string &err);

// The server as messages name it: host:port, a v6 address in brackets.
std::string servername(const server &srv);

struct conn {
    int fd = -1;
    int timeout = 30;   // seconds for the connect and for each reply
    std::string in;     // bytes received and not yet taken as a line
    SSL *ssl = nullptr; // set once TLS is up: all bytes go through it
};

bool dial(const server &srv, conn &c, std::string &err);
bool sendall(conn &c, const std::string &data, std::string &err);

// Reads one reply line, without its line end, and gives its three-digit code, or -1
// with err set when no line arrived in time or it has no code.
int getreply(conn &c, std::string &line, std::string &err);

// Reads the lines of a multi-line reply up to its dot line, undoing the dot-stuffing;
// the text keeps CRLF line ends.
bool getblock(conn &c, std::string &text, std::string &err);

// Runs the TLS handshake on the connection, verifying the server's certificate against
// the system's trust store (or SSL_CERT_FILE, SSL_CERT_DIR) and the host name.
bool starttls(conn &c, const std::string &host, std::string &err);

// Whether the connection goes to an address of this machine's loopback.
bool isloopback(const conn &c);

void hangup(conn &c);
