// Tests of server addresses as NNTPSERVER gives them.
#include "server.h"

#include <gtest/gtest.h>

// Runs parseserver over a table of addresses, with "119" as the port to fall back on, and checks
// the host, port and TLS mode it fills in. Each accepted result then goes through servername,
// which must give the port even where the address had none and put a v6 host back in brackets.
TEST(Parseserver, Forms)
{
    struct {
        std::string addr;
        bool ok;
        std::string host, port;
        tlsmode tls;
        std::string name;
    } cases[] = {
        {"news.example.net", true, "news.example.net", "119", PLAIN, "news.example.net:119"},
        {"localhost:1119", true, "localhost", "1119", PLAIN, "localhost:1119"},
        {"[::1]:563", true, "::1", "563", PLAIN, "[::1]:563"},
        {"[::1]", true, "::1", "119", PLAIN, "[::1]:119"},
        {"::1", true, "::1", "119", PLAIN, "[::1]:119"}, // a bare v6 address has no port
        {"nntp://news.x", true, "news.x", "119", ALWAYS, "news.x:119"},
        {"nntps://news.x", true, "news.x", "563", IMPLICIT, "news.x:563"}, // NNTPS's own port
        {"nntps://news.x:1563/", true, "news.x", "1563", IMPLICIT, "news.x:1563"},
        {"nntps://[::1]:1563", true, "::1", "1563", IMPLICIT, "[::1]:1563"},
        {"host:", false, "", "", PLAIN, ""},
        {"host:abc", false, "", "", PLAIN, ""},
        {"[::1", false, "", "", PLAIN, ""},
        {"[::1]x", false, "", "", PLAIN, ""},
        {"nntps://", false, "", "", PLAIN, ""},
        {"", false, "", "", PLAIN, ""},
    };
    for (auto &c : cases) {
        // Fresh for each row, so that nothing an earlier address left behind can pass for this
        // one's result.
        server srv;
        std::string err;
        ASSERT_EQ(parseserver(c.addr, "119", srv, err), c.ok) << c.addr;
        // A refused address has only its message to check: what srv holds then is not looked at.
        if (!c.ok) {
            EXPECT_EQ(err, "\"" + c.addr + "\" is not a server address");
            continue;
        }
        EXPECT_EQ(srv.host, c.host);
        EXPECT_EQ(srv.port, c.port);
        EXPECT_EQ(srv.tls, c.tls) << c.addr;
        EXPECT_EQ(servername(srv), c.name);
    }
}
