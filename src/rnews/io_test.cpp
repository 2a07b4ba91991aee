// Tests of writing and waiting on descriptors, every wait bounded.
#include "io.h"

#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static double since(const struct timespec &t0)
{
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
}

TEST(Writeall, BoundedByItsWait)
{
    // A peer that reads nothing fills the socket's buffers: the write gives up once a
    // wait for room has lasted its bound, and a peer that is gone is a failure, never a
    // SIGPIPE.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    std::string big(8 << 20, 'x');
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_FALSE(writeall(sv[0], big.data(), big.size(), 200));
    EXPECT_LT(since(t0), 5.0);
    EXPECT_TRUE(writeall(sv[0], "", 0, 200)); // nothing to write is done at once
    close(sv[1]);
    EXPECT_FALSE(writeall(sv[0], "x", 1, 200));
    close(sv[0]);
    // A descriptor that is no socket is written all the same.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(writeall(p[1], "hello", 5, 200));
    char buf[8];
    EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
    close(p[0]);
    close(p[1]);
}

TEST(Hungup, SeesThePeerGo)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_FALSE(hungup(sv[0]));
    EXPECT_FALSE(waitfd(sv[0], POLLIN, 50)); // nothing to read: the wait ends at its bound
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_TRUE(waitfd(sv[0], POLLIN, 50));
    EXPECT_FALSE(hungup(sv[0])) << "data waiting is no hang-up";
    close(sv[1]);
    EXPECT_TRUE(hungup(sv[0]));
    close(sv[0]);
}
