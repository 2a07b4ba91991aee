// A news server's address: host, port and how TLS is used to reach it.
#include "server.h"

#include <cstring>

bool parseserver(const std::string &url, const std::string &port, server &srv, std::string &err)
{
    std::string addr = url;
    srv = {addr, port, PLAIN};
    for (const char *scheme : {"nntp://", "nntps://"}) {
        if (addr.rfind(scheme, 0) == 0) {
            srv.tls = scheme[4] == 's' ? IMPLICIT : ALWAYS;
            addr = addr.substr(strlen(scheme));
            if (!addr.empty() && addr.back() == '/')
                addr.pop_back();
            srv = {addr, srv.tls == IMPLICIT ? "563" : port, srv.tls};
        }
    }
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos || (close + 1 < addr.size() && addr[close + 1] != ':')) {
            err = "\"" + url + "\" is not a server address";
            return false;
        }
        srv.host = addr.substr(1, close - 1);
        if (close + 1 < addr.size())
            srv.port = addr.substr(close + 2);
    } else if (addr.find(':') != std::string::npos && addr.find(':') == addr.rfind(':')) {
        // Exactly one colon marks a port; a bare "::1" has more and stays whole as the host.
        srv.host = addr.substr(0, addr.find(':'));
        srv.port = addr.substr(addr.find(':') + 1);
    }
    if (srv.host.empty() || srv.port.empty() ||
        srv.port.find_first_not_of("0123456789") != std::string::npos) {
        err = "\"" + url + "\" is not a server address";
        return false;
    }
    return true;
}

std::string servername(const server &srv)
{
    bool v6 = srv.host.find(':') != std::string::npos;
    return (v6 ? "[" + srv.host + "]" : srv.host) + ":" + srv.port;
}
