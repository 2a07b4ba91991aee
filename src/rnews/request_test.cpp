// Tests of what every RNEWS run reads from its environment before it talks to a server.
#include "request.h"
#include "runner.h"

#include <cstdlib>
#include <gtest/gtest.h>

// Sets the environment of a row, none of the settings but its own, and unsets them again
// when the row ends.
struct setting {
    // Only the names the row itself set, for the destructor to unset.
    std::vector<std::string> names;
    explicit setting(const std::vector<std::pair<std::string, std::string>> &env)
    {
        // Cleared first, so that a value exported by the shell that runs the tests cannot change a
        // row's result. NETRC and HOME are not among them: a test that depends on those passes
        // them in env.
        for (const char *v : {"NNTPSERVER", "NNTPPORT", "RNEWS_STARTTLS", "RNEWS_TIMEOUT",
                              "RNEWS_KEEP", "RNEWS_MORE", "RNEWS_MAXSIZE", "RNEWS_QUIET"})
            unsetenv(v);
        for (auto &e : env) {
            setenv(e.first.c_str(), e.second.c_str(), 1);
            names.push_back(e.first);
        }
    }
    ~setting()
    {
        // The variables are unset, not put back to what they were, so a HOME given in env is gone
        // for the tests that run later in the same process.
        for (auto &n : names)
            unsetenv(n.c_str());
    }
};

TEST(Chooseserver, FromTheEnvironment)
{
    struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> env;
        // Where ok is false, the name, tls and timeout of the row are fillers that are not
        // compared.
        bool ok;
        std::string name;
        tlsmode tls;
        int timeout;
    } cases[] = {
        {"a bare name", {{"NNTPSERVER", "news.x"}}, true, "news.x:119", PLAIN, 30},
        {"NNTPPORT where the name has none",
         {{"NNTPSERVER", "news.x"}, {"NNTPPORT", "1119"}},
         true,
         "news.x:1119",
         PLAIN,
         30},
        {"a port in the name wins",
         {{"NNTPSERVER", "news.x:2119"}, {"NNTPPORT", "1119"}},
         true,
         "news.x:2119",
         PLAIN,
         30},
        {"nntps:// keeps its own port",
         {{"NNTPSERVER", "nntps://news.x"}, {"NNTPPORT", "1119"}},
         true,
         "news.x:563",
         IMPLICIT,
         30},
        {"RNEWS_STARTTLS on a bare name",
         {{"NNTPSERVER", "news.x"}, {"RNEWS_STARTTLS", "1"}},
         true,
         "news.x:119",
         ALWAYS,
         30},
        {"RNEWS_STARTTLS leaves nntps:// as it is",
         {{"NNTPSERVER", "nntps://news.x"}, {"RNEWS_STARTTLS", "1"}},
         true,
         "news.x:563",
         IMPLICIT,
         30},
        {"RNEWS_TIMEOUT",
         {{"NNTPSERVER", "news.x"}, {"RNEWS_TIMEOUT", "7"}},
         true,
         "news.x:119",
         PLAIN,
         7},
        {"a timeout that is no number keeps 30",
         {{"NNTPSERVER", "news.x"}, {"RNEWS_TIMEOUT", "soon"}},
         true,
         "news.x:119",
         PLAIN,
         30},
        {"plain text to the port of NNTP over TLS",
         {{"NNTPSERVER", "news.x:563"}},
         false,
         "",
         PLAIN,
         0},
        {"an address that cannot be read", {{"NNTPSERVER", "news.x:abc"}}, false, "", PLAIN, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Lives to the end of this turn of the loop, also when continue leaves it early, so the
        // next row starts without these variables.
        setting s(c.env);
        // A new target for each row, because chooseserver leaves timeout alone when RNEWS_TIMEOUT
        // is no positive number: a reused one would carry the 7 of one row into the "soon" row,
        // which expects 30.
        target t;
        ASSERT_EQ(chooseserver(t), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.srv.tls, c.tls);
        EXPECT_EQ(t.timeout, c.timeout);
        EXPECT_EQ(keyname(t), t.srv.host + ":" + t.srv.port);
    }
}

TEST(Settings, FromTheEnvironment)
{
    // Each setting's default, and what a value that means nothing gives.
    {
        setting s({});
        EXPECT_EQ(keepfor(), 5);
        EXPECT_EQ(maxsize(), 4u << 20);
        EXPECT_FALSE(morefollows());
        EXPECT_FALSE(quietasked());
    }
    {
        // RNEWS_KEEP=0 wins over RNEWS_MORE=1, as morefollows also asks keepfor for more than 0.
        setting s({{"RNEWS_KEEP", "0"},
                   {"RNEWS_MORE", "1"},
                   {"RNEWS_MAXSIZE", "1000"},
                   {"RNEWS_QUIET", "1"}});
        EXPECT_EQ(keepfor(), 0);
        EXPECT_FALSE(morefollows()) << "no session is kept for the next article";
        EXPECT_EQ(maxsize(), 1000u);
        EXPECT_TRUE(quietasked());
    }
    {
        // Out of range or not exactly "1": -3 is raised to 0, -1 gives the default size, and "yes"
        // counts as not set for both switches.
        setting s({{"RNEWS_KEEP", "-3"},
                   {"RNEWS_MORE", "yes"},
                   {"RNEWS_MAXSIZE", "-1"},
                   {"RNEWS_QUIET", "yes"}});
        EXPECT_EQ(keepfor(), 0);
        EXPECT_FALSE(morefollows());
        EXPECT_EQ(maxsize(), 4u << 20);
        EXPECT_FALSE(quietasked());
    }
    {
        setting s({{"RNEWS_MORE", "1"}, {"RNEWS_KEEP", "5"}});
        EXPECT_TRUE(morefollows());
    }
    EXPECT_EQ(tookline("news.x:563", "<a@b>"), "news.x:563 took <a@b>");
}

TEST(Sessionkey, WhatMakesASessionAnother)
{
    // The same server and settings are one session; another login file, trust store or
    // timeout is another.
    setting base(
        {{"NNTPSERVER", "news.x"}, {"NETRC", "/nonexistent/netrc"}, {"HOME", "/nonexistent"}});
    target t;
    ASSERT_TRUE(chooseserver(t));
    // The netrc named above cannot be opened, so this key holds no login, only the variables'
    // values and the target's fields.
    std::string key = sessionkey(t);
    EXPECT_EQ(sessionkey(t), key);
    // sessionkey hashes the values of these variables as text, so a path that does not exist still
    // changes the key.
    for (const char *v : {"NETRC", "SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF"}) {
        SCOPED_TRACE(v);
        // Copied into a string, since setenv may make the pointer from getenv invalid.
        std::string was = getenv(v) ? getenv(v) : "";
        setenv(v, "/elsewhere", 1);
        EXPECT_NE(sessionkey(t), key);
        // An empty value is unset here instead of restored, which leaves the key the same:
        // sessionkey adds the same text for an unset variable as for an empty one.
        if (was.empty())
            unsetenv(v);
        else
            setenv(v, was.c_str(), 1);
    }
    // Shows that the loop put everything back; otherwise the check of the timeout below could pass
    // because of a leftover variable.
    EXPECT_EQ(sessionkey(t), key);
    // Set on the target, as sessionkey takes the timeout from there and does not read
    // RNEWS_TIMEOUT.
    t.timeout = 7;
    EXPECT_NE(sessionkey(t), key);
}

TEST(Firstline, AsAFileHasIt)
{
    scratch s = makescratch();
    struct {
        // What the file holds, then what rawline and firstline should give. The row with a NUL
        // passes lengths, as a plain literal would end at "news".
        std::string bytes, raw, first;
    } cases[] = {
        {"news.x\n", "news.x", "news.x"},
        {"news.x\r\nmore\n", "news.x", "news.x"}, // a DOS line end
        {"news.x", "news.x", "news.x"},           // no line end at all
        {std::string("news\0x\n", 7), std::string("news\0x", 6), "news"},
        {"a\rb\n", "a\rb", "a"}, // a CR inside the line stays in the raw line
        {"", "", ""},
    };
    for (auto &c : cases) {
        writefile(s.dir + "/f", c.bytes);
        EXPECT_EQ(rawline(s.dir + "/f"), c.raw);
        EXPECT_EQ(firstline(s.dir + "/f"), c.first);
    }
    // A file that cannot be opened gives the same "" as an empty one, so callers cannot tell the
    // two apart.
    EXPECT_EQ(firstline(s.dir + "/none"), "");
    // Reached even after a mismatch, because the checks above are EXPECT and not ASSERT, which
    // would return before the directory is removed.
    removescratch(s);
}
