// A news server's address: host, port and how TLS is used to reach it.
#pragma once

#include <string>

enum tlsmode {
    PLAIN,    // a bare host[:port]
    IMPLICIT, // nntps://: TLS from the first byte
    ALWAYS,   // nntp://: STARTTLS, whether or not the server offers it
};

struct server {
    std::string host, port;
    tlsmode tls = PLAIN;
};

// Reads host, host:port, [v6addr] or [v6addr]:port, each also behind nntp:// or
// nntps://; the port defaults to port, for nntps:// to 563.
bool parseserver(const std::string &addr, const std::string &port, server &srv, std::string &err);

// The server as messages name it: host:port, a v6 address in brackets.
std::string servername(const server &srv);
