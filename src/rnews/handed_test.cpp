// Tests of the list of articles handed over lately.
#include "handed.h"
#include "runner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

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

TEST_F(Handed, States)
{
    EXPECT_EQ(list, s.dir + "/state/quorvel/handed");
    std::string file = handedfile("news:119", "<a@x.org>");
    EXPECT_EQ(file.substr(0, list.size() + 1), list + "/");
    EXPECT_EQ(file.size(), list.size() + 3);
    EXPECT_EQ(handout("news:119", "<a@x.org>"), FRESH);
    EXPECT_EQ(handout("news:119", "<a@x.org>"), MAYBE);  // no answer was noted
    EXPECT_EQ(handout("other:119", "<a@x.org>"), FRESH); // another server
    taken("news:119", "<a@x.org>");
    EXPECT_EQ(handout("news:119", "<a@x.org>"), TAKEN);
    EXPECT_EQ(handout("news:119", "<b@x.org>"), FRESH);
    // the file names neither server nor id
    std::string text = readfile(file);
    EXPECT_EQ(text.find("news"), std::string::npos);
    EXPECT_EQ(text.find("x.org"), std::string::npos);
}

TEST_F(Handed, ADayAndAHundredLinesAFile)
{
    // A line older than a day no longer counts.
    ASSERT_EQ(handout("news:119", "<old@x.org>"), FRESH);
    taken("news:119", "<old@x.org>");
    std::string file = handedfile("news:119", "<old@x.org>");
    std::string text = readfile(file), day = std::to_string((long)time(nullptr) - 24 * 3600 - 5);
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
        text.replace(at, text.find(' ', at) - at, day);
    writefile(file, text);
    EXPECT_EQ(handout("news:119", "<old@x.org>"), FRESH);

    // A file grown past its bound keeps its last hundred lines, the newest.
    file = handedfile("news:119", "<new@x.org>");
    std::string now = std::to_string((long)time(nullptr)), lines;
    for (int i = 0; i < 160; i++)
        lines += now + " t " + std::string(24, 'f') + std::to_string(10000000 + i) + "\n";
    writefile(file, lines);
    EXPECT_EQ(handout("news:119", "<new@x.org>"), FRESH);
    text = readfile(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
    EXPECT_EQ(handout("news:119", "<new@x.org>"), MAYBE); // the newest line was kept
}

TEST(HandedWithout, ListAStateHomeCannotHold)
{
    // No list to be had: every article is asked for first.
    setenv("XDG_STATE_HOME", "/proc/none", 1);
    EXPECT_EQ(handout("news:119", "<a@x.org>"), MAYBE);
    unsetenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    std::string keep = home ? home : "";
    unsetenv("HOME");
    EXPECT_EQ(handedpath(), "");
    EXPECT_EQ(handout("news:119", "<a@x.org>"), MAYBE);
    if (home)
        setenv("HOME", keep.c_str(), 1);
}
