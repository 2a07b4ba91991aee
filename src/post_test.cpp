// Tests of removing a pair and of naming signals; launches are run end to end.
#include "post.h"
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
    // both files go
    EXPECT_TRUE(removepair(s.out, 2).empty());
    // a missing file is reported by name; the header still goes
    std::vector<std::string> want = {"cannot remove " + s.out +
                                     "/news3.txt: No such file or directory"};
    EXPECT_EQ(removepair(s.out, 3), want);
    EXPECT_TRUE(listdir(s.out).empty());
    removescratch(s);
}
