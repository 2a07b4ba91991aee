// Tests of appending the signature to a body and taking it off again.
#include "box.h"
#include "runner.h"
#include "sign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

struct Sign : testing::Test {
    scratch s = makescratch();
    std::string body = s.out + "/news0.txt";
    openbox b{s.out};
    ~Sign() override
    {
        removescratch(s);
    }
};

TEST_F(Sign, Appends)
{
    const std::string missing = "\x01missing";
    struct {
        std::string body, sig, want;
        signstate state;
    } cases[] = {
        {"text\n", missing, "text\n", ALREADY},         // missing signature: created empty
        {"text\n", "", "text\n", ALREADY},              // empty signature
        {"text\n", "x", "text\nx", SIGNED},             // one byte: the last byte goes across too
        {"text", "-- \nme\n", "text-- \nme\n", SIGNED}, // no final line end: it joins the line
        {"text\x1a", "sig", "text\x1asig", SIGNED},     // after an end-of-file mark, unchanged
        {"a\r\nb", "\r\nsig\r\n", "a\r\nb\r\nsig\r\n", SIGNED},         // no line-end translation
        {"", "sig\n", "sig\n", SIGNED},                                 // empty body
        {"text\n-- \nme\n", "-- \nme\n", "text\n-- \nme\n", ALREADY},   // signed already: not again
        {"-- \nme\n", "-- \nme\n", "-- \nme\n", ALREADY},               // the body is the signature
        {"text\n-- \nm", "-- \nme\n", "text\n-- \nm-- \nme\n", SIGNED}, // a part is not the whole
        {"me\n", "-- \nme\n", "me\n-- \nme\n", SIGNED}, // a body shorter than the signature
    };
    for (auto &c : cases) {
        unlink(s.sig.c_str());
        writefile(body, c.body);
        if (c.sig != missing)
            writefile(s.sig, c.sig);
        signresult r = append(b.ob, "news0.txt", s.sig);
        EXPECT_EQ(r.state, c.state) << c.body << r.err;
        EXPECT_EQ(r.oldlen, (off_t)c.body.size());
        EXPECT_EQ(readfile(body), c.want);
        struct stat st;
        ASSERT_EQ(stat(s.sig.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST_F(Sign, BigSignatureWhole)
{
    std::string sig(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < sig.size(); i++)
        sig[i] = (char)(i * 7 + i / 4096);
    writefile(s.sig, sig);
    writefile(body, "head\n");
    EXPECT_EQ(append(b.ob, "news0.txt", s.sig).state, SIGNED);
    EXPECT_EQ(readfile(body), "head\n" + sig);
    // compared block by block, the whole of it is found again
    EXPECT_EQ(append(b.ob, "news0.txt", s.sig).state, ALREADY);
    EXPECT_EQ(readfile(body), "head\n" + sig);
}

TEST_F(Sign, CutsWhatACutOffRunAppended)
{
    std::string sig = "-- \nA. Writer\n";
    struct {
        std::string body; // as the cut-off run left it; it was "text\n" before
        cutstate state;
        std::string want;
    } cases[] = {
        {"text\n" + sig, CUT, "text\n"},                       // the whole signature
        {"text\n-- \nA.", CUT, "text\n"},                      // a first part of it
        {"text\n", ASWAS, "text\n"},                           // nothing appended yet
        {"text\nmore\n", FOREIGN, "text\nmore\n"},             // not the signature: left alone
        {"text\n" + sig + "x", FOREIGN, "text\n" + sig + "x"}, // longer than the signature
    };
    writefile(s.sig, sig);
    for (auto &c : cases) {
        writefile(body, c.body);
        std::string err;
        EXPECT_EQ(cutsig(b.ob, "news0.txt", 5, s.sig, err), c.state) << c.body << err;
        EXPECT_EQ(readfile(body), c.want);
    }
    std::string err;
    EXPECT_EQ(cutsig(b.ob, "news9.txt", 5, s.sig, err), NOTCUT);
}

TEST_F(Sign, ReadOnlySignatureIsRead)
{
    writefile(s.sig, "sig");
    chmod(s.sig.c_str(), 0444);
    writefile(body, "b");
    EXPECT_EQ(append(b.ob, "news0.txt", s.sig).state, SIGNED);
    EXPECT_EQ(readfile(body), "bsig");
}

TEST_F(Sign, MissingBodyLeavesSignatureAlone)
{
    signresult r = append(b.ob, "news0.txt", s.sig);
    EXPECT_EQ(r.state, NOBODY);
    struct stat st;
    EXPECT_NE(stat(s.sig.c_str(), &st), 0); // not created by this call
}

TEST_F(Sign, RefusesOddSignatures)
{
    std::string dir = s.dir + "/sigdir", fifo = s.dir + "/sigfifo";
    mkdir(dir.c_str(), 0755);
    mkfifo(fifo.c_str(), 0644);
    struct {
        std::string sig, reason;
    } cases[] = {
        {"/dev/zero", "not a regular file"}, // a device would never reach its end
        {fifo, "not a regular file"},        // a FIFO would block the run
        {dir, "Is a directory"},             // a directory cannot be read
    };
    for (auto &c : cases) {
        writefile(body, "text\n");
        signresult r = append(b.ob, "news0.txt", c.sig);
        EXPECT_EQ(r.state, UNSIGNED);
        EXPECT_EQ(r.err, "signature " + c.sig + " not appended to " + body + ": " + c.reason);
        EXPECT_EQ(readfile(body), "text\n");
    }
}

TEST_F(Sign, UnsignRestores)
{
    writefile(body, "text\n");
    writefile(s.sig, "-- \nsig\n");
    signresult r = append(b.ob, "news0.txt", s.sig);
    std::string err;
    ASSERT_TRUE(unsign(b.ob, "news0.txt", r.oldlen, err)) << err;
    EXPECT_EQ(readfile(body), "text\n");
    EXPECT_FALSE(unsign(b.ob, "news9.txt", 0, err));
    EXPECT_EQ(err,
              "cannot take the signature off " + s.out + "/news9.txt: No such file or directory");
}
