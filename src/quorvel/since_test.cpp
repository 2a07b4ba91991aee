// Tests of the time this release first ran for the user, as its state directory keeps it.
#include "runner.h"
#include "since.h"
#include "state.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(Since, KeptOnceAndReadBack)
{
    // What stands in the file decides: a time of this format is kept as it is; nothing,
    // or anything else of the user's, is made anew with the time now; a later format is
    // left alone, and counts as none.
    const long long now = time(nullptr);
    struct {
        const char *what;
        const char *text; // nullptr for no file
        long long want;   // -2 for the time now
        bool rewritten;
    } cases[] = {
        {"none yet", nullptr, -2, true},
        {"a time kept", "quorvel first run 1\n1798855960\n", 1798855960, false},
        {"damaged", "quorvel first run 1\n17988", -2, true},
        {"not a number", "quorvel first run 1\nsoon\n", -2, true},
        {"another file", "hello\n", -2, true},
        {"a later format", "quorvel first run 2\nwhatever it keeps\n", -1, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s = makescratch();
        std::string file = s.dir + "/quorvel/since";
        setenv("XDG_STATE_HOME", s.dir.c_str(), 1);
        if (c.text) {
            mkdir((s.dir + "/quorvel").c_str(), 0700);
            writefile(file, c.text);
        }
        long long got = firstran();
        if (c.want == -2) {
            EXPECT_GE(got, now);
            EXPECT_LE(got, now + 5);
        } else {
            EXPECT_EQ(got, c.want);
        }
        if (c.rewritten)
            EXPECT_EQ(readfile(file), "quorvel first run 1\n" + std::to_string(got) + "\n");
        else
            EXPECT_EQ(readfile(file), c.text);
        EXPECT_EQ(firstran(), got) << "a second run reads what the first kept";
        removescratch(s);
    }
    unsetenv("XDG_STATE_HOME");
}

TEST(Since, NoneWhereNoneCanBeKept)
{
    // No state directory named, or one that cannot be made: no time, and so no pair
    // counts as an earlier release's.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    EXPECT_EQ(statedir(), "");
    EXPECT_EQ(firstran(), -1);
    setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(statedir(), "");
    setenv("XDG_STATE_HOME", "/proc/none", 1);
    EXPECT_EQ(statedir(), "/proc/none/quorvel");
    EXPECT_EQ(firstran(), -1);
    unsetenv("XDG_STATE_HOME");
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
}
