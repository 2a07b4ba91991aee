// Tests of the list of articles handed over.
#include "handed.h"
#include "runner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <utime.h>

struct Handed : testing::Test {
    scratch s = makescratch();
    std::string list;
    Handed()
    {
        setenv("XDG_STATE_HOME", (s.dir + "/state").c_str(), 1);
        list = handedpath();
    }
    ~Handed() override
    {
        unsetenv("XDG_STATE_HOME");
        removescratch(s);
    }
};

static const std::string a = keyof("news:119", "<a@x.org>");

// A line of the list, dated days from now.
static std::string dated(double days, char answer, const std::string &key)
{
    return std::to_string((long)(time(nullptr) + days * 86400)) + " " + answer + " " + key + "\n";
}

TEST_F(Handed, States)
{
    EXPECT_EQ(list, s.dir + "/state/quorvel/handed");
    std::string file = handedfile(a), nonce;
    EXPECT_EQ(file.substr(0, list.size() + 1), list + "/");
    EXPECT_EQ(file.size(), list.size() + 3);
    EXPECT_EQ(handover(a), FRESH);
    EXPECT_EQ(handover(a), MAYBE);                               // no answer was noted
    EXPECT_EQ(handover(keyof("other:119", "<a@x.org>")), FRESH); // another server
    settle(a, 't');
    EXPECT_EQ(handover(a), TAKEN);
    // an answer that the server does not hold it settles it too
    std::string b = keyof("news:119", "<b@x.org>");
    EXPECT_EQ(handover(b, "n1"), FRESH);
    EXPECT_EQ(peek(b, nonce), MAYBE);
    EXPECT_EQ(nonce, "n1"); // what the hand-over noted
    answered(b, EX_DATAERR, true);
    EXPECT_EQ(peek(b, nonce), FRESH);
    // a failure with no answer leaves it as it was; one before anything went settles it
    // only where no copy was thought to be there
    EXPECT_EQ(handover(b), FRESH);
    answered(b, EX_TEMPFAIL, false);
    answered(b, EX_UNAVAILABLE, true);
    EXPECT_EQ(peek(b, nonce), MAYBE);
    answered(b, EX_UNAVAILABLE, false);
    EXPECT_EQ(peek(b, nonce), FRESH);
    // bytes given by hand again after the server took them are a new hand-over, noted
    settle(b, 't');
    EXPECT_EQ(handover(b, "n2"), FRESH);
    EXPECT_EQ(peek(b, nonce), MAYBE);
    EXPECT_EQ(nonce, "n2");
    // the file names neither server nor id, and the list says its format
    std::string text = readfile(file);
    EXPECT_EQ(text.find("news"), std::string::npos);
    EXPECT_EQ(text.find("x.org"), std::string::npos);
    EXPECT_EQ(readfile(list + "/format").substr(0, 22), "quorvel handed list 2\n");
}

TEST_F(Handed, OnlySettledLinesAge)
{
    // A month's lines: an unanswered hand-over stays however old, and one dated ahead
    // of the clock (stepped back since) counts as one of now; a settled one goes after
    // a week, and an old one is gone also from a file nothing writes to.
    std::string b = keyof("news:119", "<b@x.org>"), c = keyof("news:119", "<c@x.org>"),
                d = keyof("news:119", "<d@x.org>"), nonce;
    EXPECT_EQ(handover(a), FRESH); // makes the list
    std::map<std::string, std::string> files;
    for (const std::string &l : {dated(-30, 'o', a), dated(-30, 'o', b), dated(-20, 't', b),
                                 dated(-10, 't', c), dated(1, 'o', d)})
        files[handedfile(l.substr(l.size() - 33, 32))] += l;
    for (auto &f : files)
        writefile(f.first, f.second);
    writefile(list + "/swept", "");
    struct utimbuf old = {time(nullptr) - 2 * 86400, time(nullptr) - 2 * 86400};
    utime((list + "/swept").c_str(), &old);
    EXPECT_EQ(peek(a, nonce), MAYBE);
    EXPECT_EQ(peek(b, nonce), TAKEN); // still there: nothing has looked the list over
    EXPECT_EQ(peek(d, nonce), MAYBE);
    handover(keyof("news:119", "<e@x.org>")); // a hand-over looks the whole list over
    EXPECT_EQ(peek(a, nonce), MAYBE);
    EXPECT_EQ(peek(b, nonce), FRESH);
    EXPECT_EQ(peek(c, nonce), FRESH);
    EXPECT_EQ(peek(d, nonce), MAYBE);
    if (handedfile(c) != handedfile(d) && handedfile(c) != handedfile(a)) {
        EXPECT_EQ(readfile(handedfile(c)), ""); // gone from a file nothing wrote to
    }
}

TEST_F(Handed, AFileStaysSmall)
{
    // Days of posting into one file: each key keeps its last line, the newest hundred
    // settled ones stay, and no unanswered one is dropped for room.
    EXPECT_EQ(handover(a), FRESH);
    std::string file = handedfile(a), lines;
    for (int i = 0; i < 400; i++) {
        std::string k = a.substr(0, 2) + std::string(22, 'f') + std::to_string(10000000 + i);
        lines += dated(-1, 'o', k) + dated(-1, i == 7 ? 'o' : 't', k);
    }
    lines += dated(-1, 'o', a);
    writefile(file, lines);
    EXPECT_EQ(handover(a), MAYBE);
    std::string text = readfile(file), nonce;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 102); // 100 settled, 7 and a
    EXPECT_EQ(peek(a.substr(0, 2) + std::string(22, 'f') + "10000007", nonce), MAYBE);
    EXPECT_EQ(peek(a.substr(0, 2) + std::string(22, 'f') + "10000399", nonce), TAKEN);
    EXPECT_EQ(peek(a.substr(0, 2) + std::string(22, 'f') + "10000000", nonce), FRESH);
}

TEST_F(Handed, Formats)
{
    std::string why, nonce;
    // An earlier release's list, with no format file, is read as it is, and goes on.
    mkdir((s.dir + "/state").c_str(), 0700);
    mkdir((s.dir + "/state/quorvel").c_str(), 0700);
    mkdir(list.c_str(), 0700);
    writefile(list + "/" + a.substr(0, 2), dated(-3, 'o', a));
    ASSERT_TRUE(listready(why)) << why;
    EXPECT_EQ(peek(a, nonce), MAYBE);
    // A later release's list is refused whole: nothing is read or written.
    writefile(list + "/format", "quorvel handed list 3\n");
    setenv("XDG_STATE_HOME", (s.dir + "/./state").c_str(), 1); // looked at anew
    list = s.dir + "/./state/quorvel/handed";
    EXPECT_FALSE(listready(why));
    EXPECT_EQ(why, list + " is of format 3, which a later release wrote and this one does "
                          "not read; it is left as it is");
    std::string before = readfile(list + "/" + a.substr(0, 2));
    EXPECT_EQ(handover(a), MAYBE);
    settle(a, 't');
    EXPECT_EQ(readfile(list + "/" + a.substr(0, 2)), before);
}

TEST(HandedWithout, ListAStateHomeCannotHold)
{
    // No list to be had: every article is asked for first, and the reason is given.
    std::string why;
    setenv("XDG_STATE_HOME", "/proc/none", 1);
    EXPECT_EQ(handover(a), MAYBE);
    EXPECT_FALSE(listready(why));
    EXPECT_EQ(why, "cannot make /proc/none/quorvel/handed: No such file or directory");
    unsetenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    std::string keep = home ? home : "";
    unsetenv("HOME");
    EXPECT_EQ(handedpath(), "");
    EXPECT_EQ(handover(a), MAYBE);
    EXPECT_FALSE(listready(why));
    EXPECT_EQ(why, "neither XDG_STATE_HOME nor HOME names a directory to keep it in");
    if (home)
        setenv("HOME", keep.c_str(), 1);
}
