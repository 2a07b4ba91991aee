// Tests of the article's checks, its conversion to UTF-8, its id and its wire form.
#include "article.h"

#include <gtest/gtest.h>

TEST(Wirebody, Lines)
{
    struct {
        std::string body, want;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n.\r\n"},                  // LF line ends become CRLF
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},              // CRLF stays CRLF, never doubled
        {"a\nb", "a\r\nb\r\n.\r\n"},                    // a final line end is added
        {".a\n..b\n.\n", "..a\r\n...b\r\n..\r\n.\r\n"}, // a leading dot is doubled
        {"a.b\n", "a.b\r\n.\r\n"},                      // a dot within a line is not
        {"a\r\n.b", "a\r\n..b\r\n.\r\n"},               // a dot after CRLF starts a line too
        {"a\rb\n", "a\rb\r\n.\r\n"},                    // a lone CR is a byte of the line
        {"", ".\r\n"},                                  // an empty body is just the end
        {"\n\n", "\r\n\r\n.\r\n"},                      // empty lines are kept
        {"\x80\xff\n", "\x80\xff\r\n.\r\n"},            // other bytes go as they are
    };
    for (auto &c : cases)
        EXPECT_EQ(wirebody(c.body), c.want) << c.body;
}

TEST(Badfields, Checks)
{
    struct {
        article a;
        std::string want;
    } cases[] = {
        {{"a@b", "s", "local.test", ""}, ""},           // plain
        {{"a@b", "s", "a.b, c-d,e_f+g", ""}, ""},       // a list, blanks around commas
        {{"a@b", "s\r\nApproved: x", "local.test", ""}, // a header smuggled in
         "the subject holds a line break or a NUL byte"},
        {{"a@b\n", "s", "local.test", ""}, "the sender holds a line break or a NUL byte"},
        {{"a@b", std::string("s\0t", 3), "g", ""}, "the subject holds a line break or a NUL byte"},
        {{"a@b", "s", "", ""}, "no newsgroup is given"},
        {{"a@b", "s", "  ", ""}, "no newsgroup is given"},
        {{"a@b", "s", "a,,b", ""}, "\"a,,b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a..b", ""}, "\"a..b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a b", ""}, "\"a b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a.*", ""}, "\"a.*\" is not a comma-separated list of group names"},
    };
    for (auto &c : cases)
        EXPECT_EQ(badfields(c.a), c.want) << c.a.subject << " " << c.a.newsgroups;
}

TEST(Utf8, Conversion)
{
    struct {
        std::string in;
        bool utf8;
        std::string cp437;
    } cases[] = {
        {"plain", true, "plain"},                            // ASCII
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},                // valid UTF-8 passes unchanged
        {"caf\x82", false, "caf\xc3\xa9"},                   // CP437 e-acute
        {"\xc3", false, "\xe2\x94\x9c"},                     // a cut-off sequence is 8-bit text
        {"\xc0\xaf", false, "\xe2\x94\x94\xc2\xbb"},         // an overlong form is not UTF-8
        {"\xed\xa0\x80", false, "\xcf\x86\xc3\xa1\xc3\x87"}, // nor a surrogate
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},      // four bytes
    };
    for (auto &c : cases) {
        EXPECT_EQ(isutf8(c.in), c.utf8) << c.in;
        std::string out;
        ASSERT_TRUE(toutf8(c.in, "CP437", out));
        EXPECT_EQ(out, c.cp437) << c.in;
    }
    std::string out;
    EXPECT_FALSE(toutf8("\x82", "NO-SUCH-CHARSET", out));
}

TEST(Messageid, StableAndWellFormed)
{
    article a{"Jo <jo@mail.example.org>", "s", "local.test", "body\n"};
    std::string id = messageid(a, "host");
    // the same article gives the same id; any change gives another
    EXPECT_EQ(id, messageid(a, "host"));
    article b = a;
    b.body += "x";
    EXPECT_NE(id, messageid(b, "host"));
    ASSERT_EQ(id.size(), 1 + 64 + 1 + 16 + 1);
    EXPECT_EQ(id.substr(65), "@mail.example.org>");
    // a sender without a usable domain gives the host's name
    a.from = "nobody";
    EXPECT_EQ(messageid(a, "host").substr(65), "@host>");
    a.from = "x@bad domain>";
    EXPECT_EQ(messageid(a, "host").substr(65), "@bad>");
    a.from = "x@[1.2.3.4]";
    EXPECT_EQ(messageid(a, "host").substr(65), "@host>");
}

TEST(Wire, Headers)
{
    article a{"a@b", "Hi", "x.y , z", "caf\xc3\xa9\n"};
    EXPECT_EQ(wire(a, "Tue, 22 Dec 2026 14:26:11 +0000", "<id@b>"),
              "From: a@b\r\nNewsgroups: x.y,z\r\nSubject: Hi\r\n"
              "Date: Tue, 22 Dec 2026 14:26:11 +0000\r\nMessage-ID: <id@b>\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xc3\xa9\r\n.\r\n");
    a.body = "plain";
    EXPECT_EQ(wire(a, "D", "<i@b>"), "From: a@b\r\nNewsgroups: x.y,z\r\nSubject: Hi\r\n"
                                     "Date: D\r\nMessage-ID: <i@b>\r\n\r\nplain\r\n.\r\n");
}
