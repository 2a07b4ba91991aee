// Tests of the article's checks, its conversion to UTF-8, its id and its wire form.
#include "article.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <ctime>
#include <random>

static std::string body(const std::string &raw, bodyform &form, std::string &err)
{
    std::string out;
    return wirebody(raw, "CP437", out, form, err) ? out : "<refused>";
}

TEST(Wirebody, Lines)
{
    std::string long1200(1200, 'l');
    struct {
        std::string body, want;
        bool eightbit = false, qp = false;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n.\r\n"},                     // LF line ends become CRLF
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},                 // CRLF stays CRLF, never doubled
        {"a\nb", "a\r\nb\r\n.\r\n"},                       // a final line end is added
        {".a\n..b\n.\n", "..a\r\n...b\r\n..\r\n.\r\n"},    // a leading dot is doubled
        {"a.b\n", "a.b\r\n.\r\n"},                         // a dot within a line is not
        {"a\r\n.b", "a\r\n..b\r\n.\r\n"},                  // a dot after CRLF starts a line too
        {"a\rb\n", "a\r\nb\r\n.\r\n"},                     // a bare CR ends a line
        {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},               // and so does the CRLF after it
        {"", ".\r\n"},                                     // an empty body is just the end
        {"\n\n", "\r\n\r\n.\r\n"},                         // empty lines are kept
        {"\x80\xff\n", "\xc3\x87\xc2\xa0\r\n.\r\n", true}, // 8-bit lines are the code page's
        // a UTF-8 line stays, as when a UTF-8 signature follows a CP437 body
        {"K\x94ln\n-- \nJ\xc3\xbcrgen\n", "K\xc3\xb6ln\r\n-- \r\nJ\xc3\xbcrgen\r\n.\r\n", true},
        // a line over 998 octets makes the body quoted-printable, soft-broken at 76
        {"x=1\n" + long1200 + "\n", "x=3D1\r\n" + std::string(75, 'l') + "=\r\n", false, true},
    };
    for (auto &c : cases) {
        bodyform form;
        std::string err, got = body(c.body, form, err);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body.substr(0, 40) << err;
        EXPECT_EQ(form.eightbit, c.eightbit) << c.body.substr(0, 40);
        EXPECT_EQ(form.qp, c.qp) << c.body.substr(0, 40);
    }
    // the quoted-printable lines give the long line back, and none is over 76 octets
    bodyform form;
    std::string err, qp = body(long1200 + "\n", form, err), back;
    for (size_t at = 0; at + 3 < qp.size();) {
        size_t end = qp.find("\r\n", at);
        std::string line = qp.substr(at, end - at);
        EXPECT_LE(line.size(), 76u);
        back += line.back() == '=' ? line.substr(0, line.size() - 1) : line + "\n";
        at = end + 2;
    }
    EXPECT_EQ(back, long1200 + "\n");
    // a NUL is refused, naming its line
    EXPECT_EQ(body(std::string("a\nb\0c\n", 6), form, err), "<refused>");
    EXPECT_EQ(err, "line 2 of the article holds a NUL byte");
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
        {{"a@b", "s", "", ""}, "the newsgroups is empty"},
        {{"a@b", "s", "  ", ""}, "the newsgroups is empty"},
        {{"a@b", "", "g", ""}, "the subject is empty"},
        {{" ", "s", "g", ""}, "the sender is empty"},
        {{"a@b", "s", "a,,b", ""}, "\"a,,b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a..b", ""}, "\"a..b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a b", ""}, "\"a b\" is not a comma-separated list of group names"},
        {{"a@b", "s", "a.*", ""}, "\"a.*\" is not a comma-separated list of group names"},
        {{"a@b", "s", "Test.Quorvel", ""}, "the group name \"Test.Quorvel\" is not in lower case"},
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
    // in a field, control bytes are the pictures the reader showed
    ASSERT_TRUE(fieldtext("\x01 hi\x7f", "CP437", out));
    EXPECT_EQ(out, "\xe2\x98\xba hi\xe2\x8c\x82");
}

TEST(Parsefrom, Forms)
{
    struct {
        std::string from, domain;
        bool ok;
        std::string name = "", addr = "";
        bool comment = false;
    } cases[] = {
        {"ada@example.org", "", true, "", "ada@example.org"}, // an address alone
        {"Ada Lovelace <ada@example.org>", "", true, "Ada Lovelace", "ada@example.org"},
        {"\"Lovelace, Ada\" <ada@example.org>", "", true, "Lovelace, Ada", "ada@example.org"},
        {"ada@example.org (Ada)", "", true, "Ada", "ada@example.org", true}, // a comment
        {"<ada@example.org>", "", true, "", "ada@example.org"},
        {"ada", "example.org", true, "", "ada@example.org"}, // completed from the domain given
        {"ada", "", false},                                  // no domain to complete it with
        {"ada@vm", "", false},                               // a domain without a dot
        {"Ada <a b@example.org>", "", false},                // not an address
        {"Ada Lovelace", "example.org", false},              // a bare display name
    };
    for (auto &c : cases) {
        mailbox m;
        std::string err;
        ASSERT_EQ(parsefrom(c.from, c.domain, m, err), c.ok) << c.from << err;
        if (!c.ok) {
            EXPECT_NE(err.find("is not an address"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(m.name, c.name) << c.from;
        EXPECT_EQ(m.addr, c.addr) << c.from;
        EXPECT_EQ(m.comment, c.comment) << c.from;
    }
}

TEST(Messageid, StableAndWellFormed)
{
    article a{"Jo <jo@mail.example.org>", "s", "local.test", "body\n"};
    std::string id = messageid(a, "mark 12 b1.5", "mail.example.org");
    // the same article gives the same id; any change, to its bytes or its mark, another
    EXPECT_EQ(id, messageid(a, "mark 12 b1.5", "mail.example.org"));
    article b = a;
    b.body += "x";
    EXPECT_NE(id, messageid(b, "mark 12 b1.5", "mail.example.org"));
    EXPECT_NE(id, messageid(a, "mark 13 b1.5", "mail.example.org"));
    // the id's form: the SHA-256 of the fields and the mark, each ended by a zero, and
    // the body (the sum sha256sum gives of those bytes)
    EXPECT_EQ(id, "<00d05b80334b1159a3469c635abbff5dd90dc35b57cabed88cf237f8a9f8e050"
                  "@mail.example.org>");
    EXPECT_EQ(domainof("jo@mail.example.org"), "mail.example.org");
    EXPECT_EQ(domainof("jo@vm"), ""); // a bare host name is no domain
    EXPECT_EQ(domainof("x@[1.2.3.4]"), "");
}

// One header field of the article, its lines checked: ASCII, at most 78 octets.
static std::string headerof(const article &a, const mailbox &m, const std::string &name,
                            std::string &bad)
{
    std::string h = headers(a, m, bodyform{}, "D", "<i@example.net>", "", "RNEWS/1.0");
    size_t at = h.find(name + ": ");
    size_t end = at;
    while ((end = h.find("\r\n", end + 1)) != std::string::npos && h[end + 2] == ' ')
        ;
    std::string v = h.substr(at + name.size() + 2, end - at - name.size() - 2);
    for (size_t l = at; l < end;) {
        size_t e = h.find("\r\n", l);
        if (e - l > 78)
            bad += "a line of " + std::to_string(e - l) + " octets\n";
        for (size_t i = l; i < e; i++)
            if ((unsigned char)h[i] >= 0x80)
                bad += "an 8-bit byte\n";
        l = e + 2;
    }
    return v;
}

TEST(Headers, EncodedAndFolded)
{
    std::string long437 = longcp437();
    struct {
        const char *what;
        std::string from, subject, field;
        std::string raw = "";  // the field as it must stand, when it is ASCII
        std::string text = ""; // else its decoded text
    } cases[] = {
        {"an ASCII subject stays byte for byte", "a@example.net", "Re: plain (words) here",
         "Subject", "Re: plain (words) here"},
        {"a 149-character CP437 subject", "a@example.net", long437, "Subject", "", ""},
        {"Re: stays plain before encoded words", "a@example.net",
         "Re: Gr\x81\xe1"
         "e",
         "Subject", "",
         "Re: Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"a control byte is its picture", "a@example.net", "a\x01z", "Subject", "",
         "a\xe2\x98\xbaz"},
        {"a display name with umlauts", "J\x81rgen M\x81ller <j@example.net>", "s", "From", "",
         "J\xc3\xbcrgen M\xc3\xbcller <j@example.net>"},
        {"a display name with a comma is quoted", "Doe, John <j@example.net>", "s", "From",
         "\"Doe, John\" <j@example.net>"},
        {"a comment keeps its parentheses outside the encoded-word", "j@example.net (J\x81rgen)",
         "s", "From", "j@example.net (=?UTF-8?Q?J=C3=BCrgen?=)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        article a{"", "", "local.test", ""};
        mailbox m;
        std::string err, bad;
        ASSERT_TRUE(fieldtext(c.from, "CP437", a.from));
        ASSERT_TRUE(fieldtext(c.subject, "CP437", a.subject));
        ASSERT_TRUE(parsefrom(a.from, "", m, err)) << err;
        std::string v = headerof(a, m, c.field, bad);
        EXPECT_EQ(bad, "");
        if (!c.raw.empty()) {
            EXPECT_EQ(v, c.raw);
            continue;
        }
        std::string want = c.text.empty() ? a.subject : c.text;
        EXPECT_EQ(decoded(v, bad), want) << v;
        EXPECT_EQ(bad, "") << v;
        if (c.field == std::string("From")) { // the address itself is never encoded
            EXPECT_NE(v.find("j@example.net"), std::string::npos) << v;
        }
    }
}

TEST(Headers, Fields)
{
    article a{"a@example.net", "Hi", "x.y , z", ""};
    mailbox m;
    std::string err;
    ASSERT_TRUE(parsefrom(a.from, "", m, err));
    bodyform eight;
    eight.eightbit = true;
    EXPECT_EQ(headers(a, m, eight, "Tue, 22 Dec 2026 14:26:11 +0000", "<id@example.net>",
                      "Caf\xc3\xa9 Org", "RNEWS/1.0 (quorvel)"),
              "From: a@example.net\r\nNewsgroups: x.y,z\r\nSubject: Hi\r\n"
              "Date: Tue, 22 Dec 2026 14:26:11 +0000\r\nMessage-ID: <id@example.net>\r\n"
              "Organization: =?UTF-8?B?Q2Fmw6k=?= Org\r\nUser-Agent: RNEWS/1.0 (quorvel)\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n\r\n");
    EXPECT_EQ(headers(a, m, bodyform{}, "D", "<i@b.c>", "", "U"),
              "From: a@example.net\r\nNewsgroups: x.y,z\r\nSubject: Hi\r\n"
              "Date: D\r\nMessage-ID: <i@b.c>\r\nUser-Agent: U\r\n\r\n");
}

// The whole header block RNEWS writes for these fields.
static std::string block(const std::string &from, const std::string &subject,
                         const std::string &org, const std::string &domain = "")
{
    article a{"", "", "local.test", ""};
    mailbox m;
    std::string err, o;
    if (!fieldtext(from, "CP437", a.from) || !fieldtext(subject, "CP437", a.subject) ||
        !fieldtext(org, "CP437", o) || !parsefrom(a.from, domain, m, err))
        return "";
    return headers(a, m, bodyform{}, "Thu, 24 Dec 2026 12:00:00 +0000", "<i@example.net>", o,
                   "RNEWS/1.0 (quorvel)");
}

TEST(Headers, FromAsEveryReaderDecodesIt)
{
    // Each form of sender, decoded by Python's email package into its display name,
    // comment and address.
    struct {
        std::string from, name, comment, addr;
    } cases[] = {
        {"a@example.org", "", "", "a@example.org"},
        {"Ada Lovelace <a@example.org>", "Ada Lovelace", "", "a@example.org"},
        {"\"Lovelace, Ada\" <a@example.org>", "Lovelace, Ada", "", "a@example.org"},
        {"a@example.org (Ada)", "", "Ada", "a@example.org"},
        {"a@example.org (J\x81rgen)", "", "J\u00fcrgen", "a@example.org"},
        {"a@example.org (C:\\NEWS)", "", "C:\\NEWS", "a@example.org"},
        {"a@example.org (smile :-))", "", "smile :-)", "a@example.org"},
        {"a@example.org (x (y) z)", "", "x (y) z", "a@example.org"},
        {"a@example.org (open ( only)", "", "open ( only", "a@example.org"},
        {"a@example.org (Gr\x81\xe1"
         "e (aus) K\x94ln)",
         "", "Gr\u00fc\u00dfe (aus) K\u00f6ln", "a@example.org"},
        {"Hans, M\x81ller <a@example.org>", "Hans, M\u00fcller", "", "a@example.org"},
        {"Re: M\x81ller <a@example.org>", "Re: M\u00fcller", "", "a@example.org"},
        {"J\x81rgen (Jay) <a@example.org>", "J\u00fcrgen (Jay)", "", "a@example.org"},
        {"\"Hans, M\x81ller\" <a@example.org>", "Hans, M\u00fcller", "", "a@example.org"},
        {"Name <news=?x@example.org>", "Name", "", "news=?x@example.org"},
        {"\"Doe \\\"JD\\\" \\\\ John\" <j@example.net>", "Doe \"JD\" \\ John", "", "j@example.net"},
        {"Ada\tLovelace <a@example.org>", "Ada\tLovelace", "", "a@example.org"},
        {"Ada  Lovelace <a@example.org>", "Ada  Lovelace", "", "a@example.org"},
        {"=?UTF-8?Q?x?= <a@example.org>", "=?UTF-8?Q?x?=", "", "a@example.org"},
        {"Smile \x01 Club <a@example.org>", "Smile \u263a Club", "", "a@example.org"},
        {std::string(60, 'x') + ". " + std::string(60, 'y') + " <a@example.org>",
         std::string(60, 'x') + ". " + std::string(60, 'y'), "", "a@example.org"},
    };
    std::string records;
    for (auto &c : cases) {
        std::string wire = block(c.from, "s", "");
        ASSERT_NE(wire, "") << c.from;
        std::vector<want> wants = {{"From", "addr", c.addr}};
        if (!c.name.empty())
            wants.push_back({"From", "name", c.name});
        if (!c.comment.empty())
            wants.push_back({"From", "comment", c.comment});
        records += decoderecord(c.from, wire, wants);
    }
    EXPECT_EQ(pydecode(records), "checked " + std::to_string(std::size(cases)) + "\n");
}

// Random text for a field, as a user of a DOS reader or of a Unix one could write it:
// the bytes RNEWS gets, and the UTF-8 it must decode to.
struct gentext {
    std::string in, want;
};

static gentext gen(std::mt19937 &rng, bool cp437, size_t max)
{
    // Each piece as CP437 bytes, as UTF-8, and its decoded text; "" where a code page
    // has no such piece.
    static const struct {
        const char *cp437, *utf8, *text;
    } pieces[] = {
        {"\x81", "\xc3\xbc", "\xc3\xbc"},
        {"\xe1", "\xc3\x9f", "\xc3\x9f"},
        {"\x82", "\xc3\xa9", "\xc3\xa9"},
        {"\x99", "\xc3\x96", "\xc3\x96"},
        {"", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"\x01", "\x01", "\xe2\x98\xba"},
        {",", ",", ","},
        {":", ":", ":"},
        {";", ";", ";"},
        {"(", "(", "("},
        {")", ")", ")"},
        {"<", "<", "<"},
        {"@", "@", "@"},
        {".", ".", "."},
        {"[", "[", "["},
        {"]", "]", "]"},
        {"\"", "\"", "\""},
        {"\\", "\\", "\\"},
        {"=?", "=?", "=?"},
        {"?=", "?=", "?="},
        {"=?UTF-8?Q?x?=", "=?UTF-8?Q?x?=", "=?UTF-8?Q?x?="},
        {"_", "_", "_"},
        {" ", " ", " "},
        {"  ", "  ", "  "},
        {"\t", "\t", "\t"},
    };
    gentext g;
    if (cp437) // a byte no UTF-8 can hold where it stands: the field is CP437 for sure
        g = {"a\x84", "a\xc3\xa4"};
    std::uniform_int_distribution<int> kind(0, 9), len(1, 12), piece(0, std::size(pieces) - 1);
    while (g.in.size() < max) {
        std::string in, text;
        int k = kind(rng);
        if (k < 4 || (k == 9 && rng() % 4)) { // a word, now and then one too long to fold
            int n = k == 9 ? 60 + rng() % 60 : len(rng);
            for (int i = 0; i < n; i++)
                in += (char)('a' + rng() % 26);
            text = in;
        } else {
            auto &p = pieces[piece(rng)];
            in = cp437 ? p.cp437 : p.utf8;
            text = in.empty() ? "" : p.text;
        }
        if (g.in.size() + in.size() > max)
            break;
        g.in += in;
        g.want += text;
    }
    return g;
}

// Takes blanks off both ends, which a reader drops from any field.
static void trimmed(gentext &g)
{
    auto trim = [](std::string &s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
    };
    trim(g.in);
    trim(g.want);
}

TEST(Headers, EveryFieldDecodesAsWritten)
{
    // Fields from a fixed seed, in every form of sender and with every kind of text,
    // up to the 149 characters of the header record: Python's email package gives back
    // what the user wrote, converted to UTF-8.
    std::mt19937 rng(20261224);
    std::string records;
    int n = 0;
    for (; n < 1500; n++) {
        bool cp437 = rng() % 2;
        int form = rng() % 4;
        std::string local;
        static const char atext[] = "abcxyz019!#$%&'*+-/=?^_`{|}~";
        for (int i = 1 + rng() % 8; i > 0; i--)
            local += atext[rng() % (sizeof atext - 1)];
        std::string addr = local + "@example.org";
        gentext name = gen(rng, cp437, 149 - addr.size() - 5);
        trimmed(name);
        if (name.want.empty())
            name = {"n", "n"};
        if (name.in.front() == '"') // a name in quotes would be taken for a quoted one
            name = {"n" + name.in, "n" + name.want};
        std::string from = addr;
        std::vector<want> wants = {{"From", "addr", addr}};
        if (form == 1) {
            from = name.in + " <" + addr + ">";
            wants.push_back({"From", "name", name.want});
        } else if (form == 2) {
            from = addr + " (" + name.in + ")";
            wants.push_back({"From", "comment", name.want});
        } else if (form == 3) {
            std::string q;
            for (char c : name.in)
                q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            from = "\"" + q + "\" <" + addr + ">";
            wants.push_back({"From", "name", name.want});
        }
        gentext subject = gen(rng, cp437, 149), org = gen(rng, rng() % 2, 149);
        trimmed(subject);
        trimmed(org);
        if (subject.want.empty())
            subject = {"s", "s"};
        wants.push_back({"Subject", "text", subject.want});
        if (!org.want.empty())
            wants.push_back({"Organization", "text", org.want});
        std::string wire = block(from, subject.in, org.in);
        ASSERT_NE(wire, "") << from;
        records += decoderecord("case " + std::to_string(n) + ": " + from, wire, wants);
    }
    EXPECT_EQ(pydecode(records), "checked " + std::to_string(n) + "\n");
}

TEST(Rfcdate, AsTheCLibraryWritesIt)
{
    // Days from 1970 to 2100, leap days among them, against gmtime and strftime.
    std::mt19937 rng(20261224);
    std::vector<long long> times = {0, 951782400, 951868800, 1709164800, 4102444799LL};
    for (int i = 0; i < 2000; i++)
        times.push_back(std::uniform_int_distribution<long long>(0, 4102444799LL)(rng));
    for (long long t : times) {
        time_t x = t;
        struct tm tm;
        char want[64];
        gmtime_r(&x, &tm);
        strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S +0000", &tm);
        ASSERT_EQ(rfcdate(t), want) << t;
    }
}
