// Tests of RNEWS's environment and of naming signals; launches are run end to end.
#include "launch.h"

#include <gtest/gtest.h>

TEST(Signame, Names)
{
    EXPECT_EQ(signame(SIGINT), "SIGINT");
    EXPECT_EQ(signame(SIGKILL), "SIGKILL");
    EXPECT_EQ(signame(0), "signal 0");
}

TEST(Rnewsenv, TheThreeSetAndTheCallersKept)
{
    // The caller's environment goes through as it is, in its order, but for any value of
    // the three that quorvel sets for each pair, which come last with the request's.
    struct {
        const char *what;
        std::vector<std::string> env;
        request rq;
        std::vector<std::string> want;
    } cases[] = {
        {"none of the three given",
         {"PATH=/usr/bin:/bin", "NNTPSERVER=nntps://news.x", "HOME=/home/ada"},
         {{}, "12 b1798855960.123456789", 0, true},
         {"PATH=/usr/bin:/bin", "NNTPSERVER=nntps://news.x", "HOME=/home/ada",
          "RNEWS_MARK=12 b1798855960.123456789", "RNEWS_STAT=0", "RNEWS_MORE=1"}},
        {"the caller's, and a second of one, replaced",
         {"RNEWS_STAT=1", "A=1", "RNEWS_MARK=old", "RNEWS_MORE=1", "RNEWS_STAT=2"},
         {{}, "b5.000000000", 2, false},
         {"A=1", "RNEWS_MARK=b5.000000000", "RNEWS_STAT=2", "RNEWS_MORE=0"}},
        {"names that only begin like them are kept",
         {"RNEWS_MARKED=x", "RNEWS_STATE=y", "RNEWS_MOREOVER=z", "XRNEWS_STAT=1"},
         {{}, "", 1, false},
         {"RNEWS_MARKED=x", "RNEWS_STATE=y", "RNEWS_MOREOVER=z", "XRNEWS_STAT=1",
          "RNEWS_MARK=", "RNEWS_STAT=1", "RNEWS_MORE=0"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char *> env;
        for (std::string &e : c.env)
            env.push_back(&e[0]);
        env.push_back(nullptr);
        EXPECT_EQ(rnewsenv(env.data(), c.rq), c.want);
    }
}
