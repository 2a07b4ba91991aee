// Tests of the holder's socket: published only once it listens, and removed only by
// the holder that made it, however holders and callers interleave.
#include "hold.h"
#include "rnews/holder.h"
#include "runner.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A socket bound at path, listening or not; -1 when it cannot be made.
static int bindat(const std::string &path, bool listening)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 || (listening && listen(fd, 8) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The pid of what listens at path, by its credentials on a connection; -1 for none.
static pid_t listener(const std::string &path)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    bool ok = connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
              getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : -1;
}

static ino_t inode(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A session that is a socket pair, to be left to a holder: the test holds the server's
// end, and closing it ends the holder.
struct heldsession {
    int server[2] = {-1, -1};
    session s;
    heldsession()
    {
        // non-blocking, as a dialled connection is
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, server);
        s.c.fd = server[0];
        s.name = "news.test:119";
    }
    ~heldsession()
    {
        close(server[0]);
        close(server[1]);
    }
    bool leave(const std::string &path)
    {
        return ::leave(s, path, 30, "<first@x>", "");
    }
    // Plays the server for one article: its POST answered 340, then the article 240.
    std::thread takeone()
    {
        return std::thread([fd = server[1]] {
            char buf[4096];
            struct pollfd p = {fd, POLLIN, 0};
            for (const char *reply : {"340 send it\r\n", "240 taken\r\n"})
                if (poll(&p, 1, 5000) != 1 || read(fd, buf, sizeof buf) <= 0 ||
                    write(fd, reply, strlen(reply)) < 0)
                    return;
        });
    }
    // Ends the holder, as its server closing would, and waits for it to be gone.
    void end(pid_t pid)
    {
        close(server[1]);
        server[1] = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

struct Holdersocket : testing::Test {
    scratch s = makescratch();
    std::string dir = s.dir + "/run", path = dir + "/key";
    Holdersocket()
    {
        mkdir(dir.c_str(), 0700);
    }
    ~Holdersocket() override
    {
        removescratch(s);
    }
};

TEST_F(Holdersocket, PublishedOnlyListening)
{
    // What stands at the name before a holder comes, and what the holder must do.
    enum before { NOTHING, DEAD, DEADLISTENED, LIVE };
    struct {
        const char *what;
        before there;
        bool held; // the new holder publishes its socket
    } cases[] = {
        {"a free name", NOTHING, true},
        {"a socket bound and never listened on, its holder gone", DEAD, true},
        {"a socket whose holder died after listening", DEADLISTENED, true},
        {"a holder that lives: it keeps its name", LIVE, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        int other = -1;
        if (c.there != NOTHING) {
            other = bindat(path, c.there != DEAD);
            ASSERT_GE(other, 0);
            if (c.there != LIVE) {
                close(other);
                other = -1;
            }
        }
        ino_t was = inode(path);
        heldsession ss;
        EXPECT_EQ(ss.leave(path), c.held);
        pid_t pid = listener(path);
        if (c.held) {
            // listening the moment hold gives true, and answering an article at once
            EXPECT_GT(pid, 0);
            EXPECT_NE(pid, getpid());
            int status = -1;
            std::string said;
            bool sent = false;
            std::thread server = ss.takeone();
            EXPECT_TRUE(toholder(path, "article\r\n", "<a@x>", false, false, status, said, sent));
            server.join();
            EXPECT_EQ(status, 0);
            EXPECT_EQ(said, "RNEWS: news.test:119 took <a@x>\n");
        } else {
            EXPECT_EQ(pid, getpid()); // the other's, untouched
            EXPECT_EQ(inode(path), was);
        }
        ss.end(c.held ? pid : -1);
        if (c.held) {
            EXPECT_EQ(inode(path), 0u) << "the holder left its socket";
        }
        if (other >= 0)
            close(other);
        // nothing written aside is left
        for (auto &f : listdir(dir))
            EXPECT_TRUE(f.first == "key" || f.first == "key.lock") << f.first;
    }
}

TEST_F(Holdersocket, RemovesOnlyItsOwn)
{
    // Another holder's socket came to stand under the name while this one lived (it
    // took this one for dead): this one ends and leaves it there.
    heldsession ss;
    ASSERT_TRUE(ss.leave(path));
    pid_t pid = listener(path);
    ASSERT_GT(pid, 0);
    std::string aside = dir + "/other";
    int other = bindat(aside, true);
    ASSERT_GE(other, 0);
    ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
    ino_t theirs = inode(path);
    ss.end(pid);
    EXPECT_EQ(inode(path), theirs);
    EXPECT_EQ(listener(path), getpid());
    close(other);
}

TEST_F(Holdersocket, LockHeldLongerThanTheWait)
{
    // A holder that cannot publish within its bound (another holds the name's lock, as a
    // stopped one might) is given up: the caller keeps its session, no socket is left.
    int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    heldsession ss;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_FALSE(ss.leave(path));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "the caller waited past its bound";
    close(lock);
    usleep(100000);
    EXPECT_EQ(inode(path), 0u);
    EXPECT_EQ(listener(path), -1);
}

TEST_F(Holdersocket, TwoRaceForOneName)
{
    // Two callers leave their sessions to holders at the same moment, again and again:
    // one holder publishes, the other gives its session back, and the socket under the
    // name is always the one that said so.
    for (int round = 0; round < 20; round++) {
        unlink(path.c_str());
        int go[2], said[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(said), 0);
        pid_t callers[2];
        for (pid_t &caller : callers) {
            caller = fork();
            if (caller == 0) {
                close(go[1]);
                char b;
                if (read(go[0], &b, 1) < 0)
                    _exit(3);
                heldsession ss;
                char held = ss.leave(path) ? '1' : '0';
                if (write(said[1], &held, 1) != 1)
                    _exit(3);
                // the caller stays until the test ends it: the holder's session ends
                // with it, as its server's end is here
                pause();
                _exit(0);
            }
        }
        close(go[0]);
        close(go[1]); // both start
        close(said[1]);
        std::string words;
        char b;
        while (words.size() < 2 && read(said[0], &b, 1) == 1)
            words += b;
        close(said[0]);
        std::sort(words.begin(), words.end());
        EXPECT_EQ(words, "01") << "round " << round;
        pid_t pid = listener(path);
        EXPECT_GT(pid, 0) << "round " << round << ": no holder listens";
        for (pid_t caller : callers) {
            kill(caller, SIGKILL);
            waitpid(caller, nullptr, 0);
        }
        // The holders had their sessions' ends in their callers, now gone: they end.
        for (int i = 0; i < 100 && inode(path) != 0; i++)
            usleep(20000);
        EXPECT_EQ(inode(path), 0u) << "round " << round << ": a socket outlived its holder";
    }
}
