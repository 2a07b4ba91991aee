// Tests of a session's state: what each state lets go to the server, and where an
// article's exchange leaves it.
#include "session.h"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Whether fd has something to read, or its end closed, within two seconds.
static bool poll1(int fd)
{
    // poll reports a hangup even when only POLLIN is asked for, so a closed peer gives true as
    // well and the read that follows returns 0. A timeout or an error gives false.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

// Each case runs one offer over a socket pair against a scripted server thread, then checks the
// exit status, the state left behind and the exact bytes sent.
TEST(Session, EverySenderKeepsToTheState)
{
    const std::string text = "Subject: x\r\n\r\nbody\r\n.\r\n";
    struct {
        const char *what;
        sessionstate before;
        bool stat, more;
        // One entry may hold two reply lines: STAT and POST go out in one write, so "430 no" and
        // "340 go" come back together and two getreply calls take them apart.
        std::vector<const char *> replies; // the server's, one for each write it reads
        const char *sent;                  // all that goes to the server
        int status;
        sessionstate after;
    } cases[] = {
        {"a ready session posts",
         READY,
         false,
         false,
         {"340 go\r\n", "240 ok\r\n"},
         "POST\r\nSubject: x\r\n\r\nbody\r\n.\r\n",
         0,
         READY},
        {"a primed one sends the article at once",
         PRIMED,
         false,
         false,
         {"240 ok\r\n"},
         "Subject: x\r\n\r\nbody\r\n.\r\n",
         0,
         READY},
        {"a primed one cannot ask first: nothing goes, and it ends",
         PRIMED,
         true,
         false,
         {},
         "",
         75,
         STRANDED},
        {"a stranded one sends nothing", STRANDED, false, false, {"340 go\r\n"}, "", 75, STRANDED},
        {"the next POST with the article, answered 340: primed",
         READY,
         false,
         true,
         {"340 go\r\n", "240 ok\r\n340 go\r\n"},
         "POST\r\nSubject: x\r\n\r\nbody\r\n.\r\nPOST\r\n",
         0,
         PRIMED},
        {"the next POST refused: ready again",
         READY,
         false,
         true,
         {"340 go\r\n", "240 ok\r\n440 no\r\n"},
         "POST\r\nSubject: x\r\n\r\nbody\r\n.\r\nPOST\r\n",
         0,
         READY},
        {"the next POST unanswered: stranded",
         READY,
         false,
         true,
         {"340 go\r\n", "240 ok\r\n"},
         "POST\r\nSubject: x\r\n\r\nbody\r\n.\r\nPOST\r\n",
         0,
         STRANDED},
        {"STAT and POST together, the server holding it: stranded at the 340",
         READY,
         true,
         false,
         {"223 0 <a@x>\r\n340 go\r\n"},
         "STAT <a@x>\r\nPOST\r\n",
         0,
         STRANDED},
        {"STAT and POST together, not held: posted",
         READY,
         true,
         false,
         {"430 no\r\n340 go\r\n", "240 ok\r\n"},
         "STAT <a@x>\r\nPOST\r\nSubject: x\r\n\r\nbody\r\n.\r\n",
         0,
         READY},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        std::string sent;
        // The thread holds sent, fds and c by reference, so it must be joined before this pass of
        // the loop ends. Checks from here on are EXPECT, since returning with the thread unjoined
        // would terminate the program.
        std::thread server([&] {
            char buf[4096];
            size_t next = 0;
            for (ssize_t n; poll1(fds[1]) && (n = read(fds[1], buf, sizeof buf)) > 0;) {
                sent.append(buf, n);
                // Bytes read after the script runs out are still recorded, only not answered.
                if (next < c.replies.size() &&
                    write(fds[1], c.replies[next], strlen(c.replies[next])) < 0)
                    return;
                next++;
            }
        });
        session s;
        s.c.fd = fds[0];
        // The unanswered POST case waits out this second in nextpost, less than the two poll1
        // allows.
        s.c.timeout = 1;
        s.name = "news.test:119";
        s.state = c.before;
        std::string out;
        said = &out;
        EXPECT_EQ(offer(s, text, "<a@x>", c.stat, "", c.more), c.status) << out;
        // Reset before out goes out of scope, or the pointer would dangle.
        said = nullptr;
        EXPECT_EQ(s.state, c.after) << out;
        // Closed directly because quit would add a QUIT to sent on a READY session. The close also
        // ends the server's loop at once, and the join makes sent safe to read.
        close(fds[0]);
        server.join();
        close(fds[1]);
        EXPECT_EQ(sent, c.sent);
    }
}
