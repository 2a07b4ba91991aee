// Tests of reading replies and of the connection.
#include "nntp.h"
#include "runner.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(Getreply, LinesAndTimeout)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0); // as dial leaves it
    conn c;
    c.fd = sv[0];
    // One second keeps the timeout case below quick, and the number shows in its message.
    c.timeout = 1;
    arm(c);
    // The lone dot closes the block after "..dot", which leaves "short" for the getreply that must
    // refuse it.
    std::string data = "200 hello\r\n340 go\n220 0 <a@b>\r\nx\r\n..dot\r\n.\r\nshort\r\n";
    ASSERT_EQ(write(sv[1], data.data(), data.size()), (ssize_t)data.size());
    std::string line, err, text;
    EXPECT_EQ(getreply(c, line, err), 200);
    EXPECT_EQ(line, "200 hello");
    EXPECT_EQ(getreply(c, line, err), 340); // a bare LF ends a line too
    EXPECT_EQ(getreply(c, line, err), 220);
    ASSERT_TRUE(getblock(c, text, err));
    EXPECT_EQ(text, "x\r\n.dot\r\n"); // un-stuffed
    EXPECT_EQ(getreply(c, line, err), -1);
    EXPECT_EQ(err, "protocol error: not an NNTP reply: \"short\"");
    // nothing more arrives: the wait ends
    EXPECT_EQ(getreply(c, line, err), -1);
    EXPECT_EQ(err, "no reply within 1 seconds");
    // With the peer closed and nothing buffered, recv gives 0, which is told apart from a timeout.
    close(sv[1]);
    EXPECT_EQ(getreply(c, line, err), -1);
    EXPECT_EQ(err, "the server closed the connection");
    EXPECT_FALSE(isloopback(c)); // a local socket is no loopback address
    hangup(c);
}

TEST(Isloopback, Addresses)
{
    // Connections to 127.0.0.1 are to this machine's loopback.
    std::string port;
    int l = loopback(port);
    ASSERT_GE(l, 0);
    // No accept is needed: the kernel completes the handshake from the backlog while this thread
    // is still in dial.
    ASSERT_EQ(listen(l, 1), 0);
    server srv{"127.0.0.1", port, PLAIN};
    conn c;
    std::string err;
    ASSERT_TRUE(dial(srv, c, err)) << err;
    EXPECT_TRUE(isloopback(c));
    hangup(c);
    close(l);
}

TEST(Starttls, FailsClosed)
{
    // A step of setting up TLS that does not succeed ends it before a byte goes out: no
    // session without the name's check, and no trust store other than the one named.
    scratch s = makescratch();
    writefile(s.dir + "/file", "");
    struct {
        const char *what;
        std::string host, env, value, err;
    } cases[] = {
        // (the name as messages show it: cut short, escaped, any password blanked)
        {"a name longer than TLS carries", std::string(300, 'a') + ".example.net", "", "",
         "the name " + shown(std::string(300, 'a') + ".example.net") +
             " cannot be checked against a certificate"},
        {"a name with a NUL in it, which would be checked cut short",
         std::string("news.example.net\0.evil.example", 30), "", "",
         "the name " + shown(std::string("news.example.net\0.evil.example", 30)) +
             " cannot be checked against a certificate"},
        {"a trust file that is not there", "news.example.net", "SSL_CERT_FILE", s.dir + "/none",
         "the trust file in SSL_CERT_FILE, " + s.dir +
             "/none, cannot be read: No such file or directory"},
        {"a trust file that is a directory", "news.example.net", "SSL_CERT_FILE", s.dir,
         "the trust file in SSL_CERT_FILE, " + s.dir + ", cannot be read: Is a directory"},
        {"a trust directory that is a file", "news.example.net", "SSL_CERT_DIR",
         "/etc/ssl/certs:" + s.dir + "/file",
         "the trust directory in SSL_CERT_DIR, " + s.dir +
             "/file, cannot be read: Not a directory"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        if (!c.env.empty())
            setenv(c.env.c_str(), c.value.c_str(), 1);
        conn cn;
        cn.fd = sv[0];
        cn.timeout = 1;
        std::string err;
        EXPECT_FALSE(starttls(cn, c.host, err));
        EXPECT_EQ(err, c.err);
        char b;
        EXPECT_EQ(recv(sv[1], &b, 1, 0), -1) << "a byte went out";
        EXPECT_EQ(errno, EAGAIN);
        if (!c.env.empty())
            unsetenv(c.env.c_str());
        hangup(cn);
        close(sv[1]);
    }
    removescratch(s);
}
