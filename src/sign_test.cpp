// Tests of appending the signature to a body and taking it off again.
#include "runner.h"
#include "sign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

struct Sign : testing::Test {
    scratch s = makescratch();
    std::string body = s.out + "/news0.txt";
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
    } cases[] = {
        {"text\n", missing, "text\n"},          // missing signature: created empty
        {"text\n", "", "text\n"},               // empty signature
        {"text\n", "x", "text\nx"},             // one byte: the last byte goes across too
        {"text", "-- \nme\n", "text-- \nme\n"}, // no final line end: the signature joins its line
        {"text\x1a", "sig", "text\x1asig"},     // after an end-of-file mark, unchanged
        {"a\r\nb", "\r\nsig\r\n", "a\r\nb\r\nsig\r\n"}, // no line-end translation
        {"", "sig\n", "sig\n"},                         // empty body
    };
    for (auto &c : cases) {
        unlink(s.sig.c_str());
        writefile(body, c.body);
        if (c.sig != missing)
            writefile(s.sig, c.sig);
        signresult r = append(body, s.sig);
        EXPECT_EQ(r.state, SIGNED) << r.err;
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
    EXPECT_EQ(append(body, s.sig).state, SIGNED);
    EXPECT_EQ(readfile(body), "head\n" + sig);
}

TEST_F(Sign, ReadOnlySignatureIsRead)
{
    writefile(s.sig, "sig");
    chmod(s.sig.c_str(), 0444);
    writefile(body, "b");
    EXPECT_EQ(append(body, s.sig).state, SIGNED);
    EXPECT_EQ(readfile(body), "bsig");
}

TEST_F(Sign, MissingBodyLeavesSignatureAlone)
{
    signresult r = append(body, s.sig);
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
        signresult r = append(body, c.sig);
        EXPECT_EQ(r.state, UNSIGNED);
        EXPECT_EQ(r.err, "signature " + c.sig + " not appended: " + c.reason);
        EXPECT_EQ(readfile(body), "text\n");
    }
}

TEST_F(Sign, UnsignRestores)
{
    writefile(body, "text\n");
    writefile(s.sig, "-- \nsig\n");
    signresult r = append(body, s.sig);
    std::string err;
    ASSERT_TRUE(unsign(body, r.oldlen, err)) << err;
    EXPECT_EQ(readfile(body), "text\n");
    EXPECT_FALSE(unsign(s.out + "/news9.txt", 0, err));
    EXPECT_EQ(err,
              "cannot take the signature off " + s.out + "/news9.txt: No such file or directory");
}
