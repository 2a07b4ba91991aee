// Tests of the notes of pairs handed over without an answer: what is read back, and
// what is set aside unread.
#include "box.h"
#include "outbox.h"
#include "runner.h"
#include "sent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

struct Sent : testing::Test {
    scratch s = makescratch();
    outbox ob;
    void SetUp() override
    {
        ASSERT_TRUE(openoutbox(s.out, ob));
    }
    ~Sent() override
    {
        closeoutbox(ob);
        removescratch(s);
    }
    std::string notes()
    {
        return s.out + "/.quorvel.sent";
    }
};

TEST_F(Sent, WrittenAndReadBack)
{
    std::vector<std::string> marks = {"1234567 b1798855960.123456789", "m-5.000000001",
                                      "b1798855960.000000000"};
    std::string err;
    sentout w;
    for (const std::string &m : marks)
        ASSERT_TRUE(putsent(w, ob, m));
    ASSERT_TRUE(endsent(w, ob, err)) << err;
    sent n;
    ASSERT_TRUE(loadsent(ob, n, err)) << err;
    EXPECT_TRUE(n.present);
    EXPECT_FALSE(n.unreadable);
    for (const std::string &m : marks)
        EXPECT_TRUE(hasnote(n, m)) << m;
    EXPECT_FALSE(hasnote(n, "1234567 b1798855960.123456780"));
    // None left: the file goes.
    sentout none;
    ASSERT_TRUE(endsent(none, ob, err)) << err;
    EXPECT_NE(access(notes().c_str(), F_OK), 0);
    ASSERT_TRUE(loadsent(ob, n, err));
    EXPECT_FALSE(n.present);
}

TEST_F(Sent, PlantedNotesAreSetAside)
{
    // Whatever stands under the notes' name that this release did not write is read no
    // further than a line, or not at all, and counts as notes that cannot be read: every
    // pair is then asked for first. None of it costs more than a few bytes of memory.
    const std::string head = "quorvel sent pairs 1\n";
    struct {
        const char *what;
        std::function<void(const std::string &)> plant;
        std::string err;
    } cases[] = {
        {"garbage", [](const std::string &p) { writefile(p, "hello\nworld\n"); },
         "are not of a format this release reads"},
        {"a line that is no mark",
         [&](const std::string &p) { writefile(p, head + "1 b1.000000000\nrm -rf\n"); },
         "are not of a format this release reads"},
        {"one endless line", [](const std::string &p) { writefile(p, std::string(1 << 20, 'x')); },
         "are not of a format this release reads"},
        {"lines of two bytes",
         [](const std::string &p) {
             std::string two;
             for (int i = 0; i < 100000; i++)
                 two += "1\n";
             writefile(p, two);
         },
         "are not of a format this release reads"},
        {"larger than any outbox's notes",
         [](const std::string &p) {
             ASSERT_EQ(truncate((writefile(p, ""), p).c_str(), 1L << 30), 0);
         },
         "are larger than the notes of any outbox"},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); },
         "are not a file of this user's own"},
        {"a link to /dev/zero",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "are not a file of this user's own"},
        {"a fifo", [](const std::string &p) { mkfifo(p.c_str(), 0644); },
         "are not a file of this user's own"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(notes());
        sent n;
        std::string err;
        EXPECT_FALSE(loadsent(ob, n, err));
        EXPECT_TRUE(n.unreadable);
        EXPECT_TRUE(n.present);
        EXPECT_TRUE(n.marks.empty());
        EXPECT_EQ(err, "the notes " + s.out + "/.quorvel.sent " + c.err);
        // Written anew, or removed, whatever stood there.
        std::string mark = "7 b1.000000000";
        sentout w;
        EXPECT_TRUE(putsent(w, ob, mark));
        EXPECT_TRUE(endsent(w, ob, err)) << err;
        EXPECT_EQ(readfile(notes()), head + mark + "\n");
        EXPECT_TRUE(dropsent(ob, err)) << err;
        c.plant(notes());
        EXPECT_TRUE(dropsent(ob, err)) << err;
        struct stat st;
        EXPECT_NE(lstat(notes().c_str(), &st), 0);
    }
}

TEST_F(Sent, AnotherUsersNotesAreSetAside)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    writefile(notes(), "quorvel sent pairs 1\n1 b1.000000000\n");
    ASSERT_EQ(chown(notes().c_str(), 65534, 65534), 0);
    sent n;
    std::string err;
    EXPECT_FALSE(loadsent(ob, n, err));
    EXPECT_TRUE(n.unreadable);
    EXPECT_EQ(err, "the notes " + s.out + "/.quorvel.sent are not a file of this user's own");
}
