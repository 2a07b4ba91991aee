// Tests of the one writer of kept files: a file is replaced whole or not at all.
#include "durable.h"
#include "runner.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

struct Durable : testing::Test {
    scratch s = makescratch();
    int dir = open(s.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ~Durable() override
    {
        close(dir);
        removescratch(s);
    }
};

TEST_F(Durable, ReplacedWholeOrNotAtAll)
{
    // Each step that can fail leaves the file as it was and nothing aside, and says which
    // step it was: the file aside cannot be made, a write fails (a file size limit), the
    // rename fails (a directory stands at the name).
    std::string big(200 << 10, 'x'); // more than one piece is written before the commit
    struct {
        const char *what;
        std::function<void()> before, after;
        bool opens;
        durablestep step;
    } cases[] = {
        {"all goes well", [] {}, [] {}, true, WRITTEN},
        {"the file aside cannot be made", [&] { mkdir((s.out + "/f.new").c_str(), 0755); },
         [&] { rmdir((s.out + "/f.new").c_str()); }, false, ASIDE},
        {"a write fails",
         [] {
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit rl;
             getrlimit(RLIMIT_FSIZE, &rl);
             rl.rlim_cur = 4096;
             setrlimit(RLIMIT_FSIZE, &rl);
         },
         [] {
             struct rlimit rl;
             getrlimit(RLIMIT_FSIZE, &rl);
             rl.rlim_cur = rl.rlim_max;
             setrlimit(RLIMIT_FSIZE, &rl);
             signal(SIGXFSZ, SIG_DFL);
         },
         true, ASIDE},
        {"the rename fails",
         [&] {
             unlink((s.out + "/f").c_str());
             mkdir((s.out + "/f").c_str(), 0755);
             writefile(s.out + "/f/inside", "x");
         },
         [&] {
             unlink((s.out + "/f/inside").c_str());
             rmdir((s.out + "/f").c_str());
             writefile(s.out + "/f", "before\n");
         },
         true, ASIDE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        writefile(s.out + "/f", "before\n");
        c.before();
        durable d;
        bool opened = openaside(d, dir, "f", "f.new", 0644);
        EXPECT_EQ(opened, c.opens);
        durablestep step = ASIDE;
        if (opened) {
            add(d, "now\n");
            add(d, big);
            step = commit(d);
        }
        int e = errno;
        c.after();
        EXPECT_EQ(step, c.step);
        struct stat st;
        EXPECT_NE(lstat((s.out + "/f.new").c_str(), &st), 0) << "something was left aside";
        if (c.step == WRITTEN) {
            EXPECT_EQ(readfile(s.out + "/f"), "now\n" + big);
        } else {
            EXPECT_NE(e, 0);
            EXPECT_EQ(readfile(s.out + "/f"), "before\n");
        }
    }
}

TEST_F(Durable, Abandoned)
{
    writefile(s.out + "/f", "before\n");
    durable d;
    ASSERT_TRUE(openaside(d, dir, "f", "f.new", 0600));
    add(d, "half of it");
    abandon(d);
    EXPECT_EQ(readfile(s.out + "/f"), "before\n");
    EXPECT_NE(access((s.out + "/f.new").c_str(), F_OK), 0);
}

TEST(Fnv, KnownValues)
{
    // FNV-1a's published 64-bit values: the run record's check depends on them.
    EXPECT_EQ(fnv(fnvstart, ""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv(fnvstart, "a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv(fnvstart, "foobar"), 0x85944171f73967e8ull);
    EXPECT_EQ(fnv(fnv(fnvstart, "foo"), "bar"), fnv(fnvstart, "foobar"));
}
