// Tests of removing a pair and of naming signals; launches are run end to end.
#include "post.h"
#include "box.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(Signame, Names)
{
    EXPECT_EQ(signame(SIGINT), "SIGINT");
    EXPECT_EQ(signame(SIGKILL), "SIGKILL");
    EXPECT_EQ(signame(0), "signal 0");
}

TEST(Removepair, BodyThenHeader)
{
    scratch s = makescratch();
    writefile(s.out + "/news2.dat", "h");
    writefile(s.out + "/news2.txt", "b");
    writefile(s.out + "/news3.dat", "h");
    writefile(s.out + "/news4.dat", "h");
    mkdir((s.out + "/news4.txt").c_str(), 0755);
    openbox b(s.out);
    auto pair = [&](long i) {
        slot sl;
        std::string err;
        EXPECT_TRUE(look(b.ob, i, sl, err)) << err;
        return sl;
    };
    // both files go
    EXPECT_TRUE(removepair(b.ob, pair(2)).empty());
    // a file already gone is no failure: what a cut-off run began is finished
    EXPECT_TRUE(removepair(b.ob, pair(3)).empty());
    // a body that cannot go is reported by name, and its header stays with it
    std::vector<std::string> want = {"cannot remove " + s.out + "/news4.txt: Is a directory"};
    EXPECT_EQ(removepair(b.ob, pair(4)), want);
    std::map<std::string, std::string> left = {{"news4.dat", "h"}, {"news4.txt", "<dir>"}};
    EXPECT_EQ(listdir(s.out), left);
    removescratch(s);
}
