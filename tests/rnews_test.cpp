// The built RNEWS against a scripted server on a loopback port: what it sends, and
// the status each reply gives.
#include "box.h"
#include "record.h"
#include "rnews/article.h"
#include "runner.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// A server that answers one connection with the replies of a script, in turn: the
// first is the greeting, each further one answers a command (after a 340, the whole
// article), "<close>" hangs up, and "<accept>" takes the next connection, whose greeting
// follows, leaving the one before open and unread. Every line the client sent is kept, the article
// as one. In a reply, {id} stands for the Message-ID of the last STAT, and a reply may begin with
// one form that says how it goes out:
//   <raw>TEXT      TEXT as it is, with no line end added
//   <drip>TEXT     a byte every 200 ms
//   <endless>TEXT  TEXT, then "X" without a line end until the client is gone
//   <silent>       nothing at all: the command is never answered
// and a reply may hold <after:N>: what follows goes out once N octets of what the
// client sends next (the article, after a 340) came and the client had a moment to fill
// the buffers with more, and then nothing more is read until the client is gone. The
// window is kept small for such a script, so that a large article cannot all go into
// the kernel's buffers unread: the client is left waiting for room when the reply comes.
struct scripted {
    int listener = -1;
    std::string port;
    std::vector<std::string> got;
    std::thread th;

    explicit scripted(std::vector<std::string> replies, const std::string &at = "") : port(at)
    {
        listener = loopback(port);
        for (const std::string &r : replies)
            if (r.find("<after:") != std::string::npos) {
                int small = 65536; // inherited by the accepted connection
                setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
        listen(listener, 1);
        th = std::thread([this, replies] { serve(replies); });
    }
    // Stops waiting for a connection that never came, and gives what was sent.
    std::vector<std::string> finish()
    {
        shutdown(listener, SHUT_RDWR);
        if (th.joinable())
            th.join();
        return got;
    }
    ~scripted()
    {
        finish();
        close(listener);
    }
    static bool form(std::string &r, const char *f)
    {
        if (r.rfind(f, 0) != 0)
            return false;
        r.erase(0, strlen(f));
        return true;
    }
    // Sends one reply as its form says; false when the client is gone.
    bool reply(int fd, std::string r, const std::string &id, std::string &in)
    {
        for (size_t at; (at = r.find("{id}")) != std::string::npos;)
            r.replace(at, 4, id);
        if (form(r, "<raw>"))
            return send(fd, r.data(), r.size(), MSG_NOSIGNAL) >= 0;
        if (form(r, "<silent>"))
            return true;
        if (form(r, "<drip>")) {
            r += "\r\n";
            for (char ch : r) {
                if (send(fd, &ch, 1, MSG_NOSIGNAL) < 0)
                    return false;
                usleep(200000);
            }
            return true;
        }
        if (form(r, "<endless>")) {
            for (std::string more(4096, 'X'); send(fd, r.data(), r.size(), MSG_NOSIGNAL) >= 0;)
                r = more;
            return false;
        }
        size_t after = r.find("<after:");
        if (after != std::string::npos) {
            std::string first = r.substr(0, after) + "\r\n";
            size_t n = atol(r.c_str() + after + 7);
            r.erase(0, r.find('>', after) + 1);
            if (send(fd, first.data(), first.size(), MSG_NOSIGNAL) < 0)
                return false;
            char buf[65536];
            for (ssize_t k; in.size() < n && (k = recv(fd, buf, sizeof buf, 0)) > 0;)
                in.append(buf, k);
            usleep(300000);
        }
        r += "\r\n";
        if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0)
            return false;
        if (after != std::string::npos) {
            struct pollfd p = {fd, POLLRDHUP, 0};
            poll(&p, 1, 30000);
        }
        return true;
    }
    void serve(const std::vector<std::string> &replies)
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::vector<int> before;
        std::string in, id;
        bool article = false;
        for (size_t i = 0;; i++) {
            if (i < replies.size() && replies[i] == "<close>")
                break;
            if (i < replies.size() && replies[i] == "<accept>") {
                before.push_back(fd);
                if ((fd = accept(listener, nullptr, nullptr)) < 0)
                    break;
                in.clear();
                continue;
            }
            if (i < replies.size()) {
                if (!reply(fd, replies[i], id, in))
                    break;
                std::string r = replies[i];
                article =
                    r.substr(r.rfind('>') == std::string::npos ? 0 : r.rfind('>') + 1, 3) == "340";
                if (i + 1 < replies.size() && replies[i + 1] == "<accept>")
                    continue;
            }
            // The next command, or the article up to its dot line.
            const char *end = article ? "\r\n.\r\n" : "\r\n";
            size_t at;
            char buf[65536];
            ssize_t n = 1;
            while ((at = in.find(end)) == std::string::npos &&
                   (n = recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, n);
            if (at == std::string::npos)
                break;
            got.push_back(in.substr(0, at + strlen(end) - 2));
            in.erase(0, at + strlen(end));
            if (got.back().rfind("STAT ", 0) == 0)
                id = got.back().substr(5);
        }
        for (int b : before)
            close(b);
        if (fd >= 0)
            close(fd);
    }
};

struct rnewsrun {
    int status;
    std::string err;
    double seconds; // how long it ran
    long maxrss;    // its peak memory, KiB
};

// Runs the built RNEWS with the body (or the file input names) as its standard input.
static rnewsrun rnews(const std::vector<std::string> &args, const std::string &port,
                      const std::string &body, std::vector<std::string> env = {},
                      const std::string &input = "", std::vector<std::string> wrap = {},
                      std::string bin = RNEWS_BIN)
{
    scratch s = makescratch();
    writefile(s.dir + "/in", body);
    std::string in = input.empty() ? s.dir + "/in" : input;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (s.dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    env.push_back("NNTPSERVER=127.0.0.1:" + port);
    env.push_back("NETRC=/nonexistent/netrc"); // never the user's own; getenv takes the first, so a
                                               // caller's wins
    env.push_back("RNEWS_TIMEOUT=5");
    env.push_back("RNEWS_KEEP=0"); // one session an article, unless a row asks otherwise
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto &w : wrap)
        argv.push_back(&w[0]);
    argv.push_back(&bin[0]);
    for (auto &x : a)
        argv.push_back(&x[0]);
    argv.push_back(nullptr);
    pid_t pid;
    int st = -1;
    struct rusage ru = {};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0)
        wait4(pid, &st, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    posix_spawn_file_actions_destroy(&fa);
    rnewsrun r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, readfile(s.dir + "/err"),
               (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, ru.ru_maxrss};
    removescratch(s);
    return r;
}

static const std::vector<std::string> post = {"-fa@example.net", "-sHi", "-nlocal.test"};

TEST(Rnews, Replies)
{
    // Larger than the most the kernel buffers for a sender, so that it is still going
    // out when the server that stopped reading answers.
    long wmax = 0;
    sscanf(readfile("/proc/sys/net/ipv4/tcp_wmem").c_str(), "%*d %*d %ld", &wmax);
    std::string big(std::max(wmax, 4L << 20) + (2 << 20), 'x');
    for (size_t i = 100; i < big.size(); i += 101)
        big[i] = '\n';
    std::string bigmax = "RNEWS_MAXSIZE=" + std::to_string(big.size() * 2);
    struct {
        const char *what;
        std::vector<std::string> replies;
        int status;
        std::vector<std::string> sent; // commands, "<article>" for the article; "?" not looked at
        std::string err;               // what standard error must hold
        std::string body = "body\n";
        std::vector<std::string> env = {};
    } cases[] = {
        {"posted",
         {"200 hi", "200 reader", "430 no", "340 go", "240 ok"},
         0,
         {"MODE READER", "STAT", "POST", "<article>", "QUIT"},
         ""},
        {"the server holds the id already: not posted again, and the POST sent with STAT is "
         "ended by closing the connection",
         {"200 hi", "200 reader", "223 0 {id}", "340 go"},
         0,
         {"MODE READER", "STAT", "POST"},
         "already"},
        {"refused as a duplicate, and STAT finds it: posted",
         {"200 hi", "200 reader", "430 no", "340 go", "441 435 Duplicate", "223 0 {id}"},
         0,
         {"MODE READER", "STAT", "POST", "<article>", "STAT", "QUIT"},
         "but holds it"},
        {"a refusal that says duplicate is still a refusal when STAT does not find it",
         {"200 hi", "200 reader", "430 no", "340 go",
          "441 Duplicate content: spam filter rejected this body", "430 no"},
         65,
         {"MODE READER", "STAT", "POST", "<article>", "STAT", "QUIT"},
         "\"441 Duplicate content: spam filter rejected this body\""},
        {"a bare 441",
         {"200 hi", "200 reader", "430 no", "340 go", "441", "430 no"},
         65,
         {"MODE READER", "STAT", "POST", "<article>", "STAT", "QUIT"},
         "refused the article: \"441\""},
        {"refused article",
         {"200 hi", "200 reader", "430 no", "340 go", "441 No valid newsgroups", "430 no"},
         65,
         {"MODE READER", "STAT", "POST", "<article>", "STAT", "QUIT"},
         "\"441 No valid newsgroups\""},
        {"no posting: 201 is not final, 440 to POST is",
         {"201 no posting", "201 read only", "430 no", "440 no posting"},
         69,
         {"MODE READER", "STAT", "POST", "QUIT"},
         "\"440 no posting\""},
        {"a login wanted",
         {"200 hi", "200 reader", "430 no", "480 login"},
         77,
         {"MODE READER", "STAT", "POST", "QUIT"},
         "wants a login: cannot read /nonexistent/netrc"},
        {"a server out of service", {"400 later"}, 68, {"QUIT"}, "\"400 later\""},
        {"a temporary refusal of the article",
         {"200 hi", "200 reader", "430 no", "340 go", "436 try later"},
         75,
         {"MODE READER", "STAT", "POST", "<article>", "QUIT"},
         "\"436 try later\""},
        {"the connection drops",
         {"200 hi", "<close>"},
         68,
         {"MODE READER"},
         "closed the connection"},
        {"replies sent ahead at connect answer nothing: not even MODE READER goes out",
         {"200 hi\r\n200 reader\r\n223 0 <other@id> exists"},
         68,
         {},
         "protocol error: the server sent \"200 reader\\x0d\\x0a223 0 <other@id> exists"},
        {"a 240 at connect", {"200 hi\r\n240 posted"}, 68, {}, "before it was asked"},
        {"340 and 240 together: the article is not sent",
         {"200 hi", "200 reader", "430 no", "<raw>340 go\r\n240 ok\r\n"},
         75,
         {"MODE READER", "STAT", "POST"},
         "\"240 ok\\x0d\\x0a\" before it was asked"},
        {"a 240 while a large article is still going out",
         {"200 hi", "200 reader", "430 no", "340 go<after:65536>240 ok"},
         75,
         {"?"},
         "\"240 ok\\x0d\\x0a\" before it was asked",
         big,
         {bigmax}},
        {"a server that speaks TLS from the first byte, reached in plain text",
         {"<raw>\x15\x03\x03\x00\x02\x02\x46"},
         69,
         {},
         "answers in TLS, not in plain NNTP: name it as nntps://127.0.0.1:"},
        {"a four-digit code",
         {"200 hi", "200 reader", "430 no", "340 go", "2400 posted"},
         75,
         {"?"},
         "not an NNTP reply: \"2400 posted\""},
        {"NUL bytes in a reply",
         {"200 hi", "200 reader", "430 no", "340 go", std::string("240\0\0 posted\0", 13)},
         75,
         {"?"},
         "not an NNTP reply: \"240\\x00\\x00 posted\\x00\""},
        {"a 223 for another article",
         {"200 hi", "200 reader", "223 0 <other@example.net>", "340 go"},
         76,
         {"MODE READER", "STAT", "POST"},
         "answered STAT"},
        {"escape bytes in a refusal are shown, not sent to the terminal",
         {"200 hi", "200 reader", "430 no", "340 go", "441 \x1b[31mred\x07", "430 no"},
         65,
         {"?"},
         "\"441 \\x1b[31mred\\x07\""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        rnewsrun r = rnews(post, srv.port, c.body, c.env);
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        if (c.sent == std::vector<std::string>{"?"})
            continue;
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            std::string head = got[i].substr(0, c.sent[i].size());
            if (c.sent[i] == "<article>")
                EXPECT_EQ(got[i].substr(0, 17), "From: a@example.n");
            else
                EXPECT_EQ(head, c.sent[i]);
        }
    }
}

TEST(Rnews, EveryWaitBounded)
{
    // A server that drips a reply a byte at a time never keeps RNEWS past the deadline
    // of the command it answers, whichever step it is.
    std::string drip = "<drip>200 this reply takes its time to come";
    // Before the article went, nothing of it reached the server (68); after, it may have.
    struct {
        const char *what;
        std::vector<std::string> replies;
        int status = 68;
    } cases[] = {
        {"the greeting", {drip}},
        {"MODE READER's reply", {"200 hi", drip}},
        {"STAT's reply", {"200 hi", "200 reader", drip}},
        {"POST's reply", {"200 hi", "200 reader", "430 no", "<drip>340 go on, at leisure"}},
        {"the article's reply",
         {"200 hi", "200 reader", "430 no", "340 go", "<drip>240 posted, eventually"},
         75},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        rnewsrun r = rnews(post, srv.port, "body\n", {"RNEWS_TIMEOUT=2"});
        srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("no reply within 2 seconds"), std::string::npos) << r.err;
        EXPECT_LT(r.seconds, 4.0); // about the timeout, not the server's pace
    }
}

TEST(Rnews, HandshakeBounded)
{
    // A TLS server that drips its first record: the handshake has one deadline too.
    std::string port;
    int l = loopback(port);
    ASSERT_EQ(listen(l, 1), 0);
    std::thread th([l] {
        int fd = accept(l, nullptr, nullptr);
        char hello[4096];
        if (fd < 0 || recv(fd, hello, sizeof hello, 0) <= 0)
            return;
        const char record[] = "\x16\x03\x03\x40\x00";
        for (int i = 0; i < 40; i++) {
            char ch = i < 5 ? record[i] : 'x';
            if (send(fd, &ch, 1, MSG_NOSIGNAL) < 0)
                break;
            usleep(200000);
        }
        close(fd);
    });
    rnewsrun r =
        rnews(post, port, "body\n", {"RNEWS_TIMEOUT=2", "NNTPSERVER=nntps://127.0.0.1:" + port});
    th.join();
    close(l);
    EXPECT_EQ(r.status, 69) << r.err;
    EXPECT_NE(r.err.find("no reply within 2 seconds"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 4.0);
}

TEST(Rnews, MemoryBounded)
{
    // Endless input from the server or on standard input ends cleanly, its peak memory
    // bounded (measured by the kernel, not timed).
    scripted flood({"200 hi", "<endless>200 reader"});
    rnewsrun r = rnews(post, flood.port, "body\n");
    flood.finish();
    EXPECT_EQ(r.status, 68) << r.err; // before the article went
    EXPECT_NE(r.err.find("protocol error: a line longer than 512 octets"), std::string::npos)
        << r.err;
    EXPECT_LT(r.maxrss, 32 * 1024);

    scripted zero({"200 hi", "200 reader"});
    r = rnews(post, zero.port, "", {}, "/dev/zero");
    zero.finish();
    EXPECT_EQ(r.status, 65) << r.err;
    EXPECT_NE(r.err.find("larger than 4194304 octets"), std::string::npos) << r.err;
    EXPECT_LT(r.maxrss, 32 * 1024);

    // An article costs about twice its size: above what a small one costs, a 4 MiB one
    // with 8-bit lines to convert costs less than 2.5 times 4 MiB.
    std::string big;
    while (big.size() < (4 << 20) - 200)
        big += "caf\x82 au lait, \x94 la m\x82thode\n";
    long small = 0;
    for (const std::string &b : {std::string("body\n"), big}) {
        scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
        r = rnews(post, srv.port, b);
        srv.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        if (b.size() < 10)
            small = r.maxrss;
    }
#ifdef __SANITIZE_ADDRESS__
    (void)small; // the sanitizer's own memory would be counted
#else
    EXPECT_LT(r.maxrss - small, 10 * 1024) << "KiB above a small article's " << small;
#endif
}

TEST(Rnews, Login)
{
    scratch s = makescratch();
    std::string good = s.dir + "/netrc", open = s.dir + "/open", none = s.dir + "/none",
                nopass = s.dir + "/nopass", broken = s.dir + "/broken";
    writefile(nopass, "machine 127.0.0.1 login tester # password s3cret\n");
    writefile(broken, "machine 127.0.0.1 login tester password \"s3\\ncret\"\n");
    chmod(nopass.c_str(), 0600);
    chmod(broken.c_str(), 0600);
    writefile(good, "machine other login x password y\nmachine 127.0.0.1\n login tester\n"
                    " password s3cret\n");
    writefile(open, "machine 127.0.0.1 login tester password s3cret\n");
    writefile(none, "machine other login x password y\n");
    chmod(good.c_str(), 0600);
    chmod(open.c_str(), 0644);
    chmod(none.c_str(), 0600);
    std::vector<std::string> login = {"MODE READER", "AUTHINFO USER tester",
                                      "AUTHINFO PASS s3cret"};
    struct {
        const char *what;
        std::string netrc;
        std::vector<std::string> replies;
        int status;
        std::vector<std::string> sent; // after MODE READER and the login, where given
        std::string err;
        bool early = true; // the login comes right after MODE READER
    } cases[] = {
        {"a netrc entry: the login comes first, and no 480 costs a round trip",
         good,
         {"200 hi", "200 reader", "381 more", "281 ok", "430 no", "340 go", "240 ok"},
         0,
         {"STAT", "POST", "<article>", "QUIT"},
         ""},
        {"a server that takes no posts without a login (201) gets it likewise",
         good,
         {"201 hi", "201 reader", "381 more", "281 ok", "430 no", "340 go", "240 ok"},
         0,
         {"STAT", "POST", "<article>", "QUIT"},
         ""},
        {"a wrong password",
         good,
         {"200 hi", "200 reader", "381 more", "481 no"},
         77,
         {"QUIT"},
         "refused the login \"tester\" of the entry machine 127.0.0.1 in " + good + ": \"481 no\""},
        {"a login asked for again after one was taken is not given twice",
         good,
         {"200 hi", "200 reader", "381 more", "281 ok", "430 no", "480 again"},
         77,
         {"STAT", "POST", "QUIT"},
         "asked for a login again after it took one: \"480 again\""},
        {"no entry for the server: a 480 ends it",
         none,
         {"200 hi", "200 reader", "430 no", "480 login"},
         77,
         {"MODE READER", "STAT", "POST", "QUIT"},
         "no entry for 127.0.0.1",
         false},
        {"a netrc others may read is refused",
         open,
         {"200 hi", "200 reader", "430 no", "480 login"},
         77,
         {"MODE READER", "STAT", "POST", "QUIT"},
         "has mode 0644, which lets others than its owner at it (the bits 044)",
         false},
        // A server may quote the password back: no message shows it.
        {"the password quoted back in a 481",
         good,
         {"200 hi", "200 reader", "381 more", "481 no login for tester with password s3cret"},
         77,
         {"QUIT"},
         "refused the login \"tester\" of the entry machine 127.0.0.1 in " + good +
             ": \"481 no login for tester with password ********\""},
        {"the password quoted back in a 502",
         good,
         {"200 hi", "200 reader", "381 more", "281 ok", "430 no", "502 s3cret is not welcome here"},
         69,
         {"STAT", "POST", "QUIT"},
         "\"502 ******** is not welcome here\""},
        {"the password quoted back in the greeting",
         good,
         {"400 s3cret: down for the night"},
         68,
         {"QUIT"},
         "\"400 ********: down for the night\"",
         false},
        {"an entry without a password: the server that asks for one is told nothing more",
         nopass,
         {"200 hi", "200 reader", "381 more"},
         77,
         {"MODE READER", "AUTHINFO USER tester", "QUIT"},
         " wants a password, and the entry machine 127.0.0.1 in " + nopass + " has none",
         false},
        {"a line feed in the password: the entry is never sent",
         broken,
         {"200 hi", "200 reader"},
         77,
         {"MODE READER", "QUIT"},
         "the entry machine 127.0.0.1 in " + broken +
             " holds a line break or a NUL byte in its login or password; it is not used; "
             "nothing sent",
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        rnewsrun r = rnews(post, srv.port, "body\n", {"NETRC=" + c.netrc});
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the password was shown";
        std::vector<std::string> sent = c.early ? login : std::vector<std::string>{};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            std::string want = sent[i] == "<article>" ? "From: a@example.net" : sent[i];
            EXPECT_EQ(got[i].substr(0, want.size()), want);
        }
    }
    removescratch(s);
}

TEST(Rnews, Starttls)
{
    // nntp:// and RNEWS_STARTTLS=1 ask for STARTTLS whether or not it is offered (RFC
    // 8143 3.4), and a refusal never falls back to the clear; a bare address is plain.
    struct {
        const char *what;
        std::string scheme;
        std::vector<std::string> replies, env;
        int status;
        std::vector<std::string> sent;
    } cases[] = {
        {"nntp:// refused STARTTLS",
         "nntp://",
         {"200 hi", "200 reader", "580 cannot"},
         {},
         69,
         {"MODE READER", "STARTTLS", "QUIT"}},
        {"RNEWS_STARTTLS=1 on a bare address",
         "",
         {"200 hi", "200 reader", "580 cannot"},
         {"RNEWS_STARTTLS=1"},
         69,
         {"MODE READER", "STARTTLS", "QUIT"}},
        {"a bare address stays plain",
         "",
         {"200 hi", "200 reader", "430 no", "340 go", "240 ok"},
         {},
         0,
         {"MODE READER", "STAT", "POST", "From:", "QUIT"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        std::vector<std::string> env = c.env;
        env.push_back("NNTPSERVER=" + c.scheme + "127.0.0.1:" + srv.port);
        rnewsrun r = rnews(post, srv.port, "body\n", env);
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].substr(0, c.sent[i].size()), c.sent[i]);
    }
}

TEST(Rnews, BadInputSendsNothing)
{
    // Refused before any connection, with a message that names what is wrong.
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string body = "body\n";
    } cases[] = {
        {{"-fa@b.org", "-sx\r\nApproved: y", "-nlocal.test"}, 65, "line break"}, // smuggled header
        {{"-fa@b.org", "-sx", "-n"}, 65, "the newsgroups is empty"},             // empty list
        {{"-fa@b.org", "-sx", "-nbad group"}, 65, "not a comma-separated list"}, // bad name
        {{"-fa@b.org", "-sx", "-nLocal.Test"}, 65, "is not in lower case"},      // upper case
        {{"-f", "-sx", "-nlocal.test"}, 65, "the sender is empty"},              // empty sender
        {{"-fa@b.org", "-s", "-nlocal.test"}, 65, "the subject is empty"},       // empty subject
        {{"-fada", "-sx", "-nlocal.test"}, 65, "is not an address"},             // no domain
        {{"-fada@vm", "-sx", "-nlocal.test"}, 65, "is not an address"},          // a bare host
        {{"-fa@b.org", "-sx", "-nlocal.test"}, 65, "the article is empty", " \n\n"}, // no text
        {{"-fa@b.org", "-sx", "-nlocal.test"},
         65,
         "line 2 of the article holds a NUL byte",
         std::string("a\nb\0\n", 5)},
        {{"-fa@b.org", "-sx"}, 64, "all needed"},                             // missing option
        {{"-fa@b.org", "-sx", "-nlocal.test", "-q"}, 64, "unknown argument"}, // unknown option
    };
    for (auto &c : cases) {
        scripted srv({"200 hi"});
        rnewsrun r = rnews(c.args, srv.port, c.body);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(srv.finish().empty()) << "something was sent";
    }
}

TEST(Rnews, OptionValuesAsNextWord)
{
    // Values as separate words; a bare name is completed from RNEWS_DOMAIN.
    scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
    rnewsrun r = rnews({"-f", "ada", "-s", "two words", "-n", "local.test"}, srv.port, "b\n",
                       {"RNEWS_DOMAIN=example.org"});
    std::vector<std::string> got = srv.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(
        got[3].find("From: ada@example.org\r\nNewsgroups: local.test\r\nSubject: two words\r\n"),
        0u)
        << got[3];
}

TEST(Rnews, ArticlesAsReceived)
{
    // What the server receives: header lines in ASCII of at most 78 octets (but for the
    // Message-ID and Newsgroups, which are never folded), text that
    // is not ASCII as encoded-words that give it back, the body converted line by line.
    std::string long437 = longcp437();
    std::string utf437;
    ASSERT_TRUE(fieldtext(long437, "CP437", utf437));
    scratch sc = makescratch();
    writefile(sc.dir + "/org", "Quorvel Readers\nsecond line\n");
    struct {
        const char *what;
        std::vector<std::string> args, env;
        std::string body;
        std::vector<std::string> fields; // "Name: decoded text"
        std::string inbody;              // what the wire body must hold
    } cases[] = {
        {"a 149-character CP437 subject",
         {"-fa@example.net", "-s" + long437, "-nlocal.test"},
         {},
         "b\n",
         {"Subject: " + utf437},
         "b\r\n"},
        {"an ASCII subject byte for byte",
         {"-fa@example.net", "-sRe: a \"plain\" one", "-nlocal.test"},
         {},
         "b\n",
         {"Subject: Re: a \"plain\" one"},
         "b\r\n"},
        {"a control byte in a subject",
         {"-fa@example.net", "-sa\x01z", "-nlocal.test"},
         {},
         "b\n",
         {"Subject: a\xe2\x98\xbaz"},
         "b\r\n"},
        {"a display name with umlauts",
         {"-fJ\x81rgen M\x81ller <j@example.net>", "-sx", "-nlocal.test"},
         {},
         "b\n",
         {"From: J\xc3\xbcrgen M\xc3\xbcller <j@example.net>"},
         "b\r\n"},
        {"a display name with a comma",
         {"-fDoe, Jo <j@example.net>", "-sx", "-nlocal.test"},
         {},
         "b\n",
         {"From: \"Doe, Jo\" <j@example.net>"},
         "b\r\n"},
        {"a CP437 body with a UTF-8 signature",
         {"-fa@example.net", "-sx", "-nlocal.test"},
         {},
         "K\x94ln\n-- \nJ\xc3\xbcrgen M\xc3\xbcller\n",
         {"Content-Transfer-Encoding: 8bit"},
         "K\xc3\xb6ln\r\n-- \r\nJ\xc3\xbcrgen M\xc3\xbcller\r\n"},
        {"a 1200-octet line",
         {"-fa@example.net", "-sx", "-nlocal.test"},
         {},
         std::string(1200, 'z') + "\n",
         {"Content-Transfer-Encoding: quoted-printable"},
         std::string(75, 'z') + "=\r\n"},
        {"the organization from a file, and the user agent",
         {"-fa@example.net", "-sx", "-nlocal.test,local.other"},
         {"ORGANIZATION=" + sc.dir + "/org"},
         "b\n",
         {"Organization: Quorvel Readers", "User-Agent: RNEWS/" QUORVEL_VERSION " (quorvel)"},
         "b\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
        rnewsrun r = rnews(c.args, srv.port, c.body, c.env);
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(got.size(), 5u);
        std::string art = got[3], bad;
        size_t split = art.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        std::string head = art.substr(0, split + 2);
        for (size_t at = 0; at < head.size();) {
            size_t end = head.find("\r\n", at);
            bool unfoldable = head.compare(at, 12, "Message-ID: ") == 0 ||
                              head.compare(at, 12, "Newsgroups: ") == 0;
            if (end - at > 78 && !unfoldable)
                bad += "a line of " + std::to_string(end - at) + " octets\n";
            for (size_t i = at; i < end; i++)
                if ((unsigned char)head[i] >= 0x80)
                    bad += "an 8-bit byte\n";
            at = end + 2;
        }
        EXPECT_EQ(bad, "") << head;
        for (const std::string &f : c.fields) {
            std::string name = f.substr(0, f.find(": ") + 2);
            size_t at = head.find(name);
            ASSERT_NE(at, std::string::npos) << name << head;
            size_t end = at;
            while ((end = head.find("\r\n", end + 1)) != std::string::npos && head[end + 2] == ' ')
                ;
            EXPECT_EQ(name + decoded(head.substr(at + name.size(), end - at - name.size()), bad),
                      f);
            EXPECT_EQ(bad, "");
        }
        EXPECT_NE(art.find("\r\n\r\n" + c.inbody), std::string::npos) << art.substr(split);
    }
    // a cross-post without Followup-To is warned of
    scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
    rnewsrun r = rnews({"-fa@example.net", "-sx", "-nlocal.a,local.b"}, srv.port, "b\n");
    srv.finish();
    EXPECT_NE(r.err.find("warning: a cross-post"), std::string::npos) << r.err;
    removescratch(sc);
}

// The header block of the article a scripted server received, or "" when none came.
static std::string headblock(const std::vector<std::string> &got)
{
    if (got.size() != 5)
        return "";
    size_t split = got[3].find("\r\n\r\n");
    return split == std::string::npos ? "" : got[3].substr(0, split + 4);
}

TEST(Rnews, SenderAndOrganizationAsDecoded)
{
    // What goes on the wire, decoded by Python's email package; what would put a line
    // break in a header is refused before anything is sent.
    scratch sc = makescratch();
    writefile(sc.dir + "/org437", "K\x94lner Leser\r\nsecond line\r\n");
    writefile(sc.dir + "/orgcr", "Org\rX-Injected: yes\n");
    std::string root = sc.dir + "/root";
    struct {
        const char *what;
        std::string from;
        std::vector<std::string> env;
        int status;
        std::vector<want> wants; // or, when refused, what the message says
        std::string says;
    } cases[] = {
        {"a CP437 organization",
         "a@example.org",
         {"ORGANIZATION=\x8erger GmbH"},
         0,
         {{"Organization", "text", "\xc3\x84rger GmbH"}},
         ""},
        {"a control byte in the organization",
         "a@example.org",
         {"ORGANIZATION=Smile \x01 Club"},
         0,
         {{"Organization", "text", "Smile \xe2\x98\xba Club"}},
         ""},
        {"a tab in the organization",
         "a@example.org",
         {"ORGANIZATION=Tab\there"},
         0,
         {{"Organization", "text", "Tab\there"}},
         ""},
        {"the organization file's CP437 first line, ended DOS-wise",
         "a@example.org",
         {"ORGANIZATION=" + sc.dir + "/org437"},
         0,
         {{"Organization", "text", "K\xc3\xb6lner Leser"}},
         ""},
        {"a CR LF in ORGANIZATION",
         "a@example.org",
         {"ORGANIZATION=Org\r\nX-Injected: yes"},
         65,
         {},
         "the organization in ORGANIZATION holds a line break or a NUL byte; nothing sent"},
        {"an LF in ORGANIZATION",
         "a@example.org",
         {"ORGANIZATION=Org\nX-Injected: yes"},
         65,
         {},
         "the organization in ORGANIZATION holds a line break"},
        {"a CR in the organization file's first line",
         "a@example.org",
         {"ORGANIZATION=" + sc.dir + "/orgcr"},
         65,
         {},
         "the organization in " + sc.dir + "/orgcr holds a line break"},
        {"a comment that is not ASCII",
         "a@example.org (J\x81rgen)",
         {},
         0,
         {{"From", "addr", "a@example.org"}, {"From", "comment", "J\xc3\xbcrgen"}},
         ""},
        {"a display name with a comma and an umlaut",
         "Hans, M\x81ller <a@example.org>",
         {},
         0,
         {{"From", "addr", "a@example.org"}, {"From", "name", "Hans, M\xc3\xbcller"}},
         ""},
        {"an address that looks like an encoded-word",
         "Name <news=?x@example.org>",
         {},
         0,
         {{"From", "addr", "news=?x@example.org"}, {"From", "name", "Name"}},
         ""},
        {"a quoted local part, which is no plain address",
         "Ada <\"a b\"@example.org>",
         {},
         65,
         {},
         "the sender \"Ada <\"a b\"@example.org>\" is not an address"},
    };
    std::string records;
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
        rnewsrun r = rnews({"-f" + c.from, "-sx", "-nlocal.test"}, srv.port, "body\n", c.env);
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(got.empty()) << "sent " << got.size() << " lines";
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            continue;
        }
        std::string head = headblock(got);
        ASSERT_NE(head, "");
        EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
        records += decoderecord(c.what, head, c.wants);
        n++;
    }
    EXPECT_EQ(pydecode(records), "checked " + std::to_string(n) + "\n");
    removescratch(sc);
}

TEST(Rnews, SenderDomainFromMailname)
{
    // A bare sender name is completed from RNEWS_DOMAIN, else from the dotted domain in
    // /etc/mailname, here one of a private mount namespace's own.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    struct {
        std::string mailname, domain;
        int status;
        std::string addr;
    } cases[] = {
        {"news.example.com", "", 0, "ada@news.example.com"},
        {" example.com \r", "", 0, "ada@example.com"},
        {"vm", "", 65, ""},
        {"news.example.com", "example.org", 0, "ada@example.org"},
    };
    std::string records;
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.mailname);
        scratch sc = makescratch();
        std::string up = sc.dir + "/up", work = sc.dir + "/work";
        mkdir(up.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        writefile(up + "/mailname", c.mailname + "\n");
        std::vector<std::string> wrap = {
            "/usr/bin/timeout",
            "20",
            "/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + up + ",workdir=" + work +
                " /etc && exec \"$0\" \"$@\""};
        std::vector<std::string> env;
        if (!c.domain.empty())
            env.push_back("RNEWS_DOMAIN=" + c.domain);
        scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
        rnewsrun r = rnews({"-fada", "-sx", "-nlocal.test"}, srv.port, "body\n", env, "", wrap);
        std::vector<std::string> got = srv.finish();
        removescratch(sc);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("is not an address with a domain"), std::string::npos) << r.err;
            continue;
        }
        std::string head = headblock(got);
        ASSERT_NE(head, "");
        records += decoderecord(c.mailname, head, {{"From", "addr", c.addr}});
        n++;
    }
    EXPECT_EQ(pydecode(records), "checked " + std::to_string(n) + "\n");
}

// The commands a scripted server got, by their first word ("From:" for the article).
static std::vector<std::string> verbs(const std::vector<std::string> &got)
{
    std::vector<std::string> v;
    for (const std::string &g : got)
        v.push_back(g.substr(0, g.find(' ')));
    return v;
}

// The Message-ID in an article as the server got it.
static std::string idin(const std::string &text)
{
    size_t at = text.find("\r\nMessage-ID: ");
    return at == std::string::npos ? "" : text.substr(at + 14, text.find('\r', at + 2) - at - 14);
}

TEST(Rnews, StatOnlyWhereACopyMayBe)
{
    // An article handed over for the first time goes with POST alone; one handed over
    // before without an answer seen is asked for with STAT first, and found there. One
    // the server took is not sent again when quorvel's mark says it is the same pair;
    // without a mark, the same bytes again are a new article, with an id of its own.
    struct {
        const char *what;
        std::vector<std::string> first; // the first hand-over's replies
        std::vector<std::string> wrap;  // around it: a kill
        int status;                     // its status
    } cases[] = {
        {"the server took it", {"200 hi", "200 reader", "340 go", "240 ok"}, {}, 0},
        {"no answer to the article in time",
         {"200 hi", "200 reader", "340 go", "<drip>240 too late to count"},
         {},
         75},
        {"the connection lost after the article went",
         {"200 hi", "200 reader", "340 go", "<close>"},
         {},
         75},
        {"RNEWS killed while it waited for the answer",
         {"200 hi", "200 reader", "340 go", "<drip>240 too late to count"},
         {"/usr/bin/timeout", "-s", "KILL", "1"},
         -1},
    };
    for (auto &c : cases) {
        for (bool marked : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (marked ? ", a pair of quorvel's" : ", by hand"));
            scratch sc = makescratch();
            std::vector<std::string> env = {"XDG_STATE_HOME=" + sc.dir + "/state",
                                            "RNEWS_TIMEOUT=2"};
            if (marked)
                env.push_back("RNEWS_MARK=12 b1766620800.000000005");
            std::string port;
            rnewsrun r;
            std::vector<std::string> got;
            {
                scripted srv(c.first);
                port = srv.port;
                r = rnews(post, port, "body\n", env, "", c.wrap);
                got = srv.finish();
            }
            EXPECT_EQ(r.status, c.status) << r.err;
            std::vector<std::string> first = {"MODE", "POST", "From:"};
            if (c.status == 0)
                first.push_back("QUIT");
            EXPECT_EQ(verbs(got), first);
            std::string id = got.size() > 2 ? idin(got[2]) : "";

            bool taken = c.status == 0;
            // Handed over again to the same server: it is asked first and holds the
            // article; one the server took is not sent; the same bytes by hand, after
            // a copy was taken, go as a new article.
            scripted again(
                taken && !marked
                    ? std::vector<std::string>{"200 hi", "200 reader", "340 go", "240 ok"}
                    : std::vector<std::string>{"200 hi", "200 reader", "223 0 {id}", "340 go"},
                port);
            r = rnews(post, again.port, "body\n", env);
            got = again.finish();
            EXPECT_EQ(r.status, 0) << r.err;
            if (taken && marked) {
                EXPECT_TRUE(got.empty()) << "connected for an article the server took";
                EXPECT_NE(r.err.find("took " + id + " already"), std::string::npos) << r.err;
            } else if (taken) {
                EXPECT_EQ(verbs(got), first);
                ASSERT_GT(got.size(), 2u);
                EXPECT_NE(idin(got[2]), id) << "a new article under the first one's id";
                EXPECT_NE(idin(got[2]), "");
            } else {
                std::vector<std::string> asked = {"MODE", "STAT", "POST"};
                EXPECT_EQ(verbs(got), asked);
                EXPECT_EQ(got.size() > 1 ? got[1] : "", "STAT " + id);
            }
            removescratch(sc);
        }
    }

    // Where the list cannot be had, RNEWS says so and why, and every article is asked for
    // first; the same text given by hand again is a new article, posted under an id of
    // its own.
    std::string ids[2];
    for (std::string &id : ids) {
        scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
        rnewsrun r = rnews(post, srv.port, "body\n", {"HOME=/proc/none"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("RNEWS: cannot keep the list of articles handed over: cannot make "
                             "/proc/none/.local/state/quorvel/handed: No such file or directory; "
                             "every article is asked for with STAT first"),
                  std::string::npos)
            << r.err;
        std::vector<std::string> got = srv.finish(),
                                 asked = {"MODE", "STAT", "POST", "From:", "QUIT"};
        EXPECT_EQ(verbs(got), asked);
        id = got.size() > 2 ? idin(got[3]) : "";
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], "");
}

TEST(Rnews, AfterACutOffRunAsksFirst)
{
    // quorvel finishing a run that was cut off has RNEWS ask for each article first,
    // though the list of articles handed over knows none of them: a power cut may have
    // taken its last lines.
    scratch s = makescratch();
    writefile(s.sig, "-- \nsig\n");
    writefile(s.out + "/news0.dat", hdr("a@example.net", "cut off", "local.test"));
    writefile(s.out + "/news0.txt", "body\n");
    record rec;
    rec.end = 1;
    addnum(rec.pairs, 0);
    std::string err;
    openbox b(s.out);
    ASSERT_TRUE(saverecord(b.ob, rec, err, {5})) << err;
    scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
    runopts o;
    std::string dir = RNEWS_BIN;
    o.path = dir.erase(dir.rfind('/')) + ":/usr/bin:/bin";
    o.args = {s.out, s.sig};
    o.env = {"NNTPSERVER=127.0.0.1:" + srv.port, "RNEWS_KEEP=0", "NETRC=/nonexistent/netrc",
             "XDG_STATE_HOME=" + s.dir + "/state"};
    ranbefore(s.dir + "/state");
    runresult r = run(s, o);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> asked = {"MODE", "STAT", "POST", "From:", "QUIT"};
    EXPECT_EQ(verbs(srv.finish()), asked);
    removescratch(s);
}

TEST(Rnews, ListThatFailsCountsAsMaybe)
{
    // A hand-over whose answer was lost is noted in a file of the list; the next RNEWS
    // cannot read that file (an I/O error), or cannot flush it rewritten: either way
    // the note is not lost, and the article is asked for first.
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    scratch s = makescratch();
    std::string list = s.dir + "/state/quorvel/handed";
    std::vector<std::string> env = {"XDG_STATE_HOME=" + s.dir + "/state", "RNEWS_MARK=7 b1.0",
                                    "ASAN_OPTIONS=detect_leaks=0"}; // no leak check under ptrace
    std::string port; // one server throughout, as the list knows articles by server
    {
        scripted lost({"200 hi", "200 reader", "340 go", "<close>"});
        port = lost.port;
        EXPECT_EQ(rnews(post, port, "body\n", env).status, 75);
    }
    std::string file;
    for (auto &f : listdir(list)) // the file that notes it, not the earlier id's
        if (f.first.size() == 2 && f.second.find(" o ") != std::string::npos)
            file = list + "/" + f.first;
    ASSERT_FALSE(file.empty());
    // An old settled line of another key, which a look over the list drops.
    std::string old = "1 t " + file.substr(file.size() - 2) + std::string(30, '0') + "\n",
                noted = readfile(file);
    struct {
        const char *what;
        std::vector<std::string> wrap;
        std::string err; // what standard error holds
    } cases[] = {
        {"the file cannot be read",
         {"/usr/bin/strace", "-o", "/dev/null", "-P", file, "-e", "inject=pread64:error=EIO"},
         "RNEWS: cannot read the list of articles handed over (" + file +
             ": Input/output error); the article is asked for with STAT first\n"},
        {"the file rewritten cannot be flushed: it is not put in place",
         {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=fsync:error=EIO"},
         ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        writefile(file, old + noted);
        unlink((list + "/swept").c_str()); // the next hand-over looks the list over
        // held already: the POST that went with the STAT is ended by hanging up
        scripted srv({"200 hi", "200 reader", "223 0 {id}", "340 go"}, port);
        rnewsrun r = rnews(post, port, "body\n", env, "", c.wrap);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(verbs(srv.finish()), (std::vector<std::string>{"MODE", "STAT", "POST"}));
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(readfile(file).substr(0, old.size()), old) << "the file was rewritten";
        EXPECT_EQ(listdir(list).count(file.substr(list.size() + 1) + ".new"), 0u);
    }
    removescratch(s);
}

TEST(Rnews, NextPostWithTheArticle)
{
    // Where another article follows on a kept session, the next POST goes in the same
    // write as the article (RFC 3977 3.5), and its reply is read after the article's.
    // Nothing is fed to a POST that nothing follows: the kept session, idle, ends without
    // QUIT, which the server would take for the article's text. With the next POST sent,
    // nothing more goes on the session until that POST is answered: a refused article is
    // asked for by STAT on a session of its own, and keeps its status. The next POST's
    // reply has a wait of its own. Where a second article follows, it is handed over to
    // the holder the first left.
    struct {
        const char *what;
        std::vector<std::string> replies;
        int status;
        std::vector<std::string> sent;
        std::vector<std::string> env = {};
        int second = -1; // the status of a second article, where one follows
    } cases[] = {
        {"the next POST answered 340: the session waits for its article",
         {"200 hi", "200 reader", "340 go", "240 ok", "340 go"},
         0,
         {"MODE", "POST", "From:", "POST"}},
        {"the next POST refused: the session goes on as today, and ends with QUIT",
         {"200 hi", "200 reader", "340 go", "240 ok", "440 no more"},
         0,
         {"MODE", "POST", "From:", "POST", "QUIT"}},
        {"a refused article with the next POST answered: asked for apart, not held",
         {"200 hi", "200 reader", "340 go", "441 no", "340 go", "<accept>", "200 hi", "200 reader",
          "430 no"},
         65,
         {"MODE", "POST", "From:", "POST", "MODE", "STAT", "QUIT"}},
        {"a refused article with the next POST answered: asked for apart, and held",
         {"200 hi", "200 reader", "340 go", "441 435 Duplicate", "340 go", "<accept>", "200 hi",
          "200 reader", "223 0 {id}"},
         0,
         {"MODE", "POST", "From:", "POST", "MODE", "STAT", "QUIT"}},
        {"a refused article with the next POST unanswered: nothing more on that session",
         {"200 hi", "200 reader", "340 go", "441 no", "<silent>", "<accept>", "200 hi",
          "200 reader", "430 no"},
         65,
         {"MODE", "POST", "From:", "POST", "MODE", "STAT", "QUIT"},
         {"RNEWS_TIMEOUT=2"}},
        {"the next POST answered late, within its own wait: the session is kept",
         {"200 hi", "200 reader", "340 go", "<drip>240 ok ok", "<drip>340 go go", "240 ok"},
         0,
         {"MODE", "POST", "From:", "POST", "From:", "QUIT"},
         {"RNEWS_TIMEOUT=4"},
         0},
        {"an article asked for first: no POST goes with it",
         {"200 hi", "200 reader", "430 no", "340 go", "240 ok"},
         0,
         {"MODE", "STAT", "POST", "From:", "QUIT"},
         {"RNEWS_STAT=1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s = makescratch();
        mkdir((s.dir + "/run").c_str(), 0700);
        scripted srv(c.replies);
        std::vector<std::string> env = c.env;
        env.insert(env.end(), {"RNEWS_MORE=1", "RNEWS_KEEP=1", "XDG_RUNTIME_DIR=" + s.dir + "/run",
                               "XDG_STATE_HOME=" + s.dir + "/state"});
        rnewsrun r = rnews(post, srv.port, "body\n", env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.second >= 0) {
            env.insert(env.begin(), "RNEWS_MORE=0");
            rnewsrun again = rnews(post, srv.port, "second\n", env);
            EXPECT_EQ(again.status, c.second) << again.err;
        }
        EXPECT_EQ(verbs(srv.finish()), c.sent);
        removescratch(s);
    }
}

TEST(Rnews, ServerChoice)
{
    // NNTPPORT applies where NNTPSERVER names no port.
    scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
    rnewsrun r = rnews(post, srv.port, "b\n", {"NNTPSERVER=127.0.0.1", "NNTPPORT=" + srv.port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.finish().size(), 5u);
    // The port of NNTP over TLS named for plain NNTP is said at once, with what to write.
    r = rnews(post, srv.port, "b\n", {"NNTPSERVER=news.example.net:563"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "RNEWS: the news server news.example.net:563 is on the port of NNTP over "
                     "TLS: name it as nntps://news.example.net\n");
}

TEST(Rnews, CheckPostsNothing)
{
    // RNEWS --check goes as far as a POST, which a server answers 340 where it would take
    // an article, and sends no article: not even QUIT follows the 340, which the server
    // would take for the article's text. Each failure is said as a post would say it.
    std::string none;
    int closed = loopback(none); // bound, never listening: the port refuses
    struct {
        const char *what;
        std::vector<std::string> replies; // empty: the port refuses
        int status;
        std::string said;
        std::vector<std::string> sent;
    } cases[] = {
        {"a server that takes posts",
         {"200 hi", "200 reader", "340 go"},
         0,
         " would take a post: in plain NNTP, with no login; nothing was posted\n",
         {"MODE", "POST"}},
        {"a server that takes none",
         {"201 read only", "201 reader", "440 no"},
         69,
         " does not take posts: \"440 no\"\n",
         {"MODE", "POST", "QUIT"}},
        {"a server that wants a login none is given for",
         {"200 hi", "200 reader", "480 who are you"},
         77,
         " wants a login: ",
         {"MODE", "POST", "QUIT"}},
        {"a port that refuses", {}, 68, "cannot connect to ", {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<scripted> srv;
        if (!c.replies.empty())
            srv.reset(new scripted(c.replies));
        rnewsrun r = rnews({"--check"}, srv ? srv->port : none, "");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (srv) {
            EXPECT_EQ(verbs(srv->finish()), c.sent);
        }
    }
    close(closed);
}

TEST(Rnews, HelpAndVersion)
{
    struct {
        std::string arg, starts; // what standard output begins with
    } cases[] = {
        {"--help", "usage: RNEWS -f<from> -s<subject> -n<newsgroups> < article\n"},
        {"-h", "usage: RNEWS -f<from> -s<subject> -n<newsgroups> < article\n"},
        {"--version", "RNEWS (quorvel) " QUORVEL_VERSION "\n"},
    };
    for (auto &c : cases) {
        FILE *p = popen((std::string(RNEWS_BIN) + " " + c.arg + " </dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        std::string out(buf, fread(buf, 1, sizeof buf, p));
        EXPECT_EQ(pclose(p), 0) << c.arg; // exit status 0
        EXPECT_EQ(out.substr(0, c.starts.size()), c.starts) << out;
    }
}

// A news server for the session holder's rows: any number of connections, each in a
// thread of its own, answering as a server that takes every article. It counts the
// connections and every article it was sent, by Message-ID, and can hold back its
// answer to one article for a while.
struct newsserver {
    int listener = -1;
    std::string port;
    std::mutex mu;
    std::vector<std::thread> conns;
    std::vector<int> fds;
    std::map<std::string, int> got; // Message-ID -> times the article came
    int quits = 0;
    std::string stall;      // a subject whose 240 comes only after a second
    bool forgetful = false; // STAT never finds an article, as leafnode's does not

    newsserver()
    {
        listener = loopback(port);
        listen(listener, 16);
        conns.emplace_back([this] {
            for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) {
                std::lock_guard<std::mutex> l(mu);
                fds.push_back(fd);
                conns.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~newsserver()
    {
        shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> l(mu);
            for (int fd : fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (size_t i = 0; i < conns.size(); i++) {
            std::thread t;
            {
                std::lock_guard<std::mutex> l(mu);
                t.swap(conns[i]);
            }
            t.join();
        }
        close(listener);
    }
    int connections()
    {
        std::lock_guard<std::mutex> l(mu);
        return fds.size();
    }
    void hangupall()
    {
        std::lock_guard<std::mutex> l(mu);
        for (int fd : fds)
            shutdown(fd, SHUT_RDWR);
    }
    void say(int fd, const std::string &r)
    {
        std::string line = r + "\r\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    void serve(int fd)
    {
        std::string in;
        bool article = false;
        say(fd, "200 hi");
        for (;;) {
            const char *end = article ? "\r\n.\r\n" : "\r\n";
            size_t at;
            char buf[65536];
            ssize_t n = 1;
            while ((at = in.find(end)) == std::string::npos &&
                   (n = recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, n);
            if (at == std::string::npos)
                break;
            std::string cmd = in.substr(0, at);
            in.erase(0, at + strlen(end));
            if (article) {
                article = false;
                size_t m = cmd.find("Message-ID: "), s = cmd.find("Subject: ");
                std::string id = cmd.substr(m + 12, cmd.find("\r\n", m) - m - 12);
                std::string subject = cmd.substr(s + 9, cmd.find("\r\n", s) - s - 9);
                {
                    std::lock_guard<std::mutex> l(mu);
                    got[id]++;
                }
                if (subject == stall)
                    sleep(1);
                say(fd, "240 posted");
            } else if (cmd.rfind("STAT ", 0) == 0) {
                std::lock_guard<std::mutex> l(mu);
                say(fd,
                    got.count(cmd.substr(5)) && !forgetful ? "223 0 " + cmd.substr(5) : "430 no");
            } else if (cmd == "POST") {
                article = true;
                say(fd, "340 go");
            } else if (cmd == "QUIT") {
                std::lock_guard<std::mutex> l(mu);
                quits++;
                say(fd, "205 bye");
                break;
            } else {
                say(fd, "200 reader");
            }
        }
        close(fd);
    }
};

struct Holder : testing::Test {
    scratch s = makescratch();
    newsserver srv;
    std::string runtime = s.dir + "/run";
    Holder()
    {
        mkdir(runtime.c_str(), 0700);
    }
    ~Holder() override
    {
        // The holders of these rows end with their server; nothing else uses them.
        removescratch(s);
    }
    rnewsrun post(int n, std::vector<std::string> env = {}, const std::string &server = "")
    {
        env.push_back("RNEWS_KEEP=5");
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (!server.empty())
            env.insert(env.begin(), "NNTPSERVER=" + server);
        return rnews({"-fa@example.net", "-sArticle " + std::to_string(n), "-nlocal.test"},
                     srv.port, "body " + std::to_string(n) + "\n", env);
    }
    // The holder's pid, from its socket (the only one in this row's directory).
    pid_t holder()
    {
        for (auto &f : listdir(runtime + "/quorvel")) {
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            std::string path = runtime + "/quorvel/" + f.first;
            memcpy(sa.sun_path, path.c_str(), path.size() + 1);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct ucred cred = {};
            socklen_t len = sizeof cred;
            bool ok = connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
                      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
            close(fd);
            if (ok)
                return cred.pid;
        }
        return -1;
    }
    void postedonce(int count)
    {
        std::lock_guard<std::mutex> l(srv.mu);
        EXPECT_EQ(srv.got.size(), (size_t)count);
        for (auto &g : srv.got)
            EXPECT_EQ(g.second, 1) << g.first << " came more than once";
    }
};

TEST_F(Holder, OneConnectionForABatch)
{
    for (int n = 0; n < 20; n++)
        ASSERT_EQ(post(n).status, 0);
    EXPECT_EQ(srv.connections(), 1);
    postedonce(20);
}

TEST_F(Holder, SaysWhatTheServerTook)
{
    // Each article taken is one line on standard error, with the server and its
    // Message-ID, whether RNEWS posted it on a session of its own or handed it to the
    // holder; RNEWS_QUIET=1 keeps the line back, on either path, and nothing else.
    for (bool quiet : {false, true}) {
        for (int n = 0; n < 2; n++) { // the first opens the session, the second is handed over
            SCOPED_TRACE(std::string(quiet ? "quiet, " : "") + (n ? "handed over" : "its own"));
            std::vector<std::string> env = {"XDG_STATE_HOME=" + s.dir + "/state"};
            if (quiet)
                env.push_back("RNEWS_QUIET=1");
            if (quiet && n == 0) // the holder is there: this one goes on a session of its own
                env.push_back("RNEWS_KEEP=0");
            rnewsrun r = post(n + (quiet ? 2 : 0), env);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string id;
            {
                std::lock_guard<std::mutex> l(srv.mu);
                for (auto &g : srv.got)
                    if (r.err.find(g.first) != std::string::npos)
                        id = g.first;
            }
            if (quiet)
                EXPECT_EQ(r.err, "");
            else
                EXPECT_EQ(r.err, "RNEWS: 127.0.0.1:" + srv.port + " took " + id + "\n");
        }
    }
    EXPECT_EQ(srv.connections(), 2);
    postedonce(4);
}

TEST_F(Holder, KnowsWhatItPosted)
{
    // A server whose STAT never finds what it took: an article handed over again in the
    // same session is still not posted twice.
    srv.forgetful = true;
    for (int n : {0, 1, 0, 1})
        ASSERT_EQ(post(n, {"RNEWS_MARK=" + std::to_string(n) + " b1.0"}).status, 0);
    EXPECT_EQ(srv.connections(), 1);
    postedonce(2);
}

TEST_F(Holder, NoneWhereOthersMayEnter)
{
    // A directory for the holder that others may enter (made first by another user, or
    // opened up since): no session is kept there, and each RNEWS says so and what to do.
    mkdir((runtime + "/quorvel").c_str(), 0755);
    chmod((runtime + "/quorvel").c_str(), 0755);
    for (int n = 0; n < 2; n++) {
        rnewsrun r = post(n);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("RNEWS: no session is kept for the next article: " + runtime +
                             "/quorvel may be entered by other users (mode 755); remove it, or "
                             "set XDG_RUNTIME_DIR to a directory of this user's alone"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(srv.connections(), 2);
    postedonce(2);
}

TEST_F(Holder, NoneWhenKeepIsZero)
{
    for (int n = 0; n < 5; n++)
        ASSERT_EQ(post(n, {"RNEWS_KEEP=0"}).status, 0);
    EXPECT_EQ(srv.connections(), 5);
    postedonce(5);
    EXPECT_EQ(srv.quits, 5);
}

TEST_F(Holder, EndsWhenIdle)
{
    ASSERT_EQ(post(0, {"RNEWS_KEEP=1"}).status, 0);
    EXPECT_GT(holder(), 0);
    sleep(3);
    EXPECT_EQ(holder(), -1);
    std::lock_guard<std::mutex> l(srv.mu);
    EXPECT_EQ(srv.quits, 1); // it said goodbye
}

TEST_F(Holder, EndsWhenTheServerCloses)
{
    ASSERT_EQ(post(0).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    srv.hangupall();
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++, usleep(100000))
        gone = kill(h, 0) < 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the holder outlived its server";
    if (!gone)
        kill(h, SIGKILL);
    ASSERT_EQ(post(1).status, 0); // a new session takes the next one
    postedonce(2);
}

TEST_F(Holder, KilledBetweenArticles)
{
    ASSERT_EQ(post(0).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    kill(h, SIGKILL);
    usleep(100000);
    for (int n = 1; n < 3; n++)
        EXPECT_EQ(post(n).status, 0);
    EXPECT_EQ(srv.connections(), 2); // the dead holder's, and a new one
    postedonce(3);
}

TEST_F(Holder, BatchAtOneRoundTripAnArticle)
{
    // quorvel says another article follows (RNEWS_MORE=1): each article's text goes with
    // the next POST, and the next article at once on its 340. One connection, each
    // article once; the last goes as today. The holder killed with a POST answered and
    // its article not yet there, the next one goes on a session of its own, once.
    for (int n = 0; n < 5; n++)
        ASSERT_EQ(post(n, {"RNEWS_MORE=" + std::string(n < 4 ? "1" : "0")}).status, 0);
    EXPECT_EQ(srv.connections(), 1);
    postedonce(5);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    ASSERT_EQ(post(5, {"RNEWS_MORE=1"}).status, 0); // primes the session
    kill(h, SIGKILL);
    usleep(100000);
    EXPECT_EQ(post(6, {"RNEWS_MORE=0"}).status, 0);
    EXPECT_EQ(srv.connections(), 2);
    postedonce(7);
}

TEST_F(Holder, KilledInTheMiddleOfAnArticle)
{
    ASSERT_EQ(post(0).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    srv.stall = "Article 1";
    std::thread killer([h] {
        usleep(400000); // the article is with the server, its 240 held back
        kill(h, SIGKILL);
    });
    rnewsrun r = post(1); // falls back to a session of its own, whose STAT finds it
    killer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    postedonce(2);
}

TEST_F(Holder, KilledInTheMiddleOfAFreshArticle)
{
    // With the list of articles handed over, a fresh one goes to the holder with POST
    // alone; the holder dies after taking it, and the caller's own session asks with
    // STAT first, since the holder may have got it through.
    std::vector<std::string> env = {"XDG_STATE_HOME=" + s.dir + "/state"};
    ASSERT_EQ(post(0, env).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    srv.stall = "Article 1";
    std::thread killer([h] {
        usleep(400000);
        kill(h, SIGKILL);
    });
    rnewsrun r = post(1, env);
    killer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    postedonce(2);
}

TEST_F(Holder, OtherUserPostsOnItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user";
    ASSERT_EQ(post(0).status, 0);
    ASSERT_GT(holder(), 0);
    // nobody is pointed at root's directory: it is not nobody's, so it is not used. RNEWS
    // and rnews-connect run from copies where nobody may reach them.
    std::string bin = s.dir + "/bin", dir = RNEWS_BIN;
    dir.erase(dir.rfind('/'));
    mkdir(bin.c_str(), 0755);
    chmod(s.dir.c_str(), 0755);
    ASSERT_EQ(system(("cp " + dir + "/RNEWS " + dir + "/rnews-connect " + bin).c_str()), 0);
    std::vector<std::string> env = {"RNEWS_KEEP=5", "XDG_RUNTIME_DIR=" + runtime};
    rnewsrun r = rnews(
        {"-fa@example.net", "-sArticle 1", "-nlocal.test"}, srv.port, "body 1\n", env, "",
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, bin + "/RNEWS");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.connections(), 2);
    postedonce(2);
}

TEST_F(Holder, AnotherServerAnotherSession)
{
    ASSERT_EQ(post(0).status, 0);
    ASSERT_EQ(post(1, {}, "localhost:" + srv.port).status, 0); // the same server, named otherwise
    EXPECT_EQ(srv.connections(), 2);
    ASSERT_EQ(post(2).status, 0);
    EXPECT_EQ(srv.connections(), 2);
    postedonce(3);
}

TEST_F(Holder, KeepsNoneOfItsCallersDescriptors)
{
    // A pipe that reads RNEWS's output ends when RNEWS ends, though the holder lives on.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::string server = "NNTPSERVER=127.0.0.1:" + srv.port, run = "XDG_RUNTIME_DIR=" + runtime;
        char *env[] = {&server[0], &run[0], (char *)"RNEWS_KEEP=30", nullptr};
        int in = open("/dev/null", O_RDONLY);
        (void)in;
        execle("/bin/sh", "sh", "-c",
               ("echo body | " RNEWS_BIN " -fa@example.net -sx -nlocal.test"), nullptr, env);
        _exit(127);
    }
    close(p[1]);
    char buf[512];
    struct pollfd pf = {p[0], POLLIN, 0};
    bool eof = false;
    for (int i = 0; i < 100 && !eof; i++) // at most 10 s: the holder stays 30
        if (poll(&pf, 1, 100) > 0)
            eof = read(p[0], buf, sizeof buf) <= 0;
    close(p[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(eof) << "the pipe stayed open";
    pid_t h = holder();
    EXPECT_GT(h, 0);
    if (h > 0)
        kill(h, SIGKILL);
}

TEST_F(Holder, HandingOverLoadsNoTls)
{
    // Only the RNEWS that opens the session loads OpenSSL, in rnews-connect; those that
    // hand their article over start without it.
    rnewsrun first = post(0, {"LD_DEBUG=libs"}), second = post(1, {"LD_DEBUG=libs"});
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(second.status, 0);
    for (const char *lib : {"libssl.so", "libcrypto.so"}) {
        EXPECT_NE(first.err.find(lib), std::string::npos) << first.err;
        EXPECT_EQ(second.err.find(lib), std::string::npos) << second.err;
    }
    EXPECT_EQ(srv.connections(), 1);
    postedonce(2);
}

TEST(Rnews, WithoutItsConnector)
{
    // An RNEWS that cannot start rnews-connect says so and fails; quorvel keeps the
    // article. Here RNEWS sits alone in a directory of its own.
    struct stat st;
    if (stat(QUORVEL_LIBEXEC "/rnews-connect", &st) == 0)
        GTEST_SKIP() << "an installed rnews-connect would be found";
    scratch s = makescratch();
    std::string bin = s.dir + "/RNEWS";
    ASSERT_EQ(system(("cp " RNEWS_BIN " " + bin).c_str()), 0);
    FILE *p = popen(("echo body | NNTPSERVER=127.0.0.1:9 RNEWS_KEEP=0 " + bin +
                     " -fa@example.net -sx -nlocal.test 2>&1")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out(buf, fread(buf, 1, sizeof buf, p));
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 71) << out;
    EXPECT_NE(out.find("RNEWS: cannot start " QUORVEL_LIBEXEC "/rnews-connect"), std::string::npos)
        << out;
    removescratch(s);
}

TEST(Rnews, InstalledUnderAPrefix)
{
    // Installed as users install from source, under a prefix given at install time and
    // not the configured one: that RNEWS starts its own rnews-connect, and posts.
    scratch s = makescratch();
    std::string prefix = s.dir + "/prefix";
    ASSERT_EQ(system(("cmake --install " BUILD_DIR " --prefix " + prefix + " >/dev/null").c_str()),
              0);
    struct stat st;
    ASSERT_EQ(stat((prefix + "/libexec/quorvel/rnews-connect").c_str(), &st), 0);
    scripted srv({"200 hi", "200 reader", "340 go", "240 ok"});
    rnewsrun r = rnews(post, srv.port, "body\n", {"XDG_STATE_HOME=" + s.dir + "/state"}, "", {},
                       prefix + "/bin/RNEWS");
    std::vector<std::string> got = srv.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verbs(got), (std::vector<std::string>{"MODE", "POST", "From:", "QUIT"}));
    removescratch(s);
}

TEST_F(Holder, TwoRunsAtOnce)
{
    // Two quorvel runs on outboxes of their own, at once, to one server: the holder takes
    // one article at a time, and an RNEWS that finds it busy posts on a session of its
    // own. Every article goes once, and both outboxes end empty.
    scratch a = makescratch(), b = makescratch();
    std::string dir = RNEWS_BIN;
    dir.erase(dir.rfind('/'));
    runopts o;
    o.path = dir + ":/usr/bin:/bin";
    o.env = {"NNTPSERVER=127.0.0.1:" + srv.port, "RNEWS_KEEP=5", "XDG_RUNTIME_DIR=" + runtime,
             "NETRC=/nonexistent/netrc", "RNEWS_TIMEOUT=5"};
    for (auto run : {std::make_pair(&a, "A"), std::make_pair(&b, "B")}) {
        writefile(run.first->sig, "-- \nsig\n");
        for (int n = 0; n < 10; n++) {
            std::string pair = run.first->out + "/news" + std::to_string(n);
            writefile(pair + ".dat", hdr("a@example.net",
                                         std::string("Run ") + run.second + " " + std::to_string(n),
                                         "local.test"));
            writefile(pair + ".txt", "body\n");
        }
    }
    runopts oa = o, ob = o;
    oa.args = {a.out, a.sig};
    ob.args = {b.out, b.sig};
    runresult second;
    oa.meanwhile = [&](pid_t) { second = run(b, ob); };
    runresult first = run(a, oa);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(listdir(a.out).empty());
    EXPECT_TRUE(listdir(b.out).empty());
    postedonce(20);
    removescratch(a);
    removescratch(b);
}

// A holder stopped by SIGSTOP for as long as a row runs, as one swapped out, stuck or
// under a debugger looks to its callers; it goes on and is killed at the end.
struct stopped {
    pid_t pid;
    explicit stopped(pid_t p) : pid(p)
    {
        kill(pid, SIGSTOP);
    }
    ~stopped()
    {
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
    }
};

// quorvel runs with the built RNEWS against the row's server, its sessions kept under
// the key of post's with the same timeout.
static runopts chainopts(const std::string &port, const std::string &runtime,
                         const std::string &timeout = "2")
{
    std::string dir = RNEWS_BIN;
    dir.erase(dir.rfind('/'));
    runopts o;
    o.path = dir + ":/usr/bin:/bin";
    o.env = {"NNTPSERVER=127.0.0.1:" + port, "RNEWS_KEEP=5", "XDG_RUNTIME_DIR=" + runtime,
             "NETRC=/nonexistent/netrc", "RNEWS_TIMEOUT=" + timeout};
    o.timeout = 90;
    return o;
}

static void layrun(const scratch &s, const std::string &name, int count)
{
    writefile(s.sig, "-- \nsig\n");
    for (int n = 0; n < count; n++) {
        std::string pair = s.out + "/news" + std::to_string(n);
        writefile(pair + ".dat",
                  hdr("a@example.net", "Run " + name + " " + std::to_string(n), "local.test"));
        writefile(pair + ".txt", "body\n");
    }
}

TEST_F(Holder, StoppedHolderIsPassedBy)
{
    // Twenty articles behind a stopped holder, more than its listen queue holds: each
    // posts on a session of its own after the short wait, or at once when the queue is
    // full, and quorvel ends.
    ASSERT_EQ(post(0, {"RNEWS_TIMEOUT=2"}).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    stopped st(h);
    layrun(s, "A", 20);
    runopts o = chainopts(srv.port, runtime);
    o.args = {s.out, s.sig};
    runresult r = run(s, o);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listdir(s.out).empty());
    postedonce(21);
    EXPECT_EQ(srv.connections(), 21) << "the articles did not go past the stopped holder";
    rnewsrun one = post(21, {"RNEWS_TIMEOUT=2"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_LT(one.seconds, 3.0) << "a full queue is no reason to wait";
}

TEST_F(Holder, StoppedWithTheArticle)
{
    // Stopped after it took the article and before the server's answer came: its caller
    // waits one reply's time, then posts on its own, and STAT finds the article there.
    ASSERT_EQ(post(0, {"RNEWS_TIMEOUT=2"}).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    srv.stall = "Article 1";
    std::unique_ptr<stopped> st;
    std::thread stopper([&] {
        usleep(400000); // the article is with the server, its 240 held back
        st.reset(new stopped(h));
    });
    rnewsrun r = post(1, {"RNEWS_TIMEOUT=2"});
    stopper.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 6.0) << "waited longer than a reply's time";
    EXPECT_EQ(srv.connections(), 2) << "the article did not go to the holder, then on its own";
    postedonce(2);
}

TEST_F(Holder, ResumedAfterItsCallerGaveUp)
{
    // A fresh article goes to a stopped holder's queue; its caller gives up and posts it
    // on its own. The holder goes on later and finds the article's caller gone: it does
    // not post it a second time, though nothing would ask the server first.
    std::vector<std::string> env = {"XDG_STATE_HOME=" + s.dir + "/state", "RNEWS_TIMEOUT=2"};
    ASSERT_EQ(post(0, env).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    kill(h, SIGSTOP);
    rnewsrun r = post(1, env);
    kill(h, SIGCONT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    usleep(500000); // the holder takes the connection its caller left
    EXPECT_EQ(post(2, env).status, 0) << "the holder no longer serves";
    postedonce(3);
    kill(h, SIGKILL);
}

TEST_F(Holder, StoppedOnAStalledServerWithTwoRuns)
{
    // Two quorvel runs at once; the holder is stopped while the server holds back its
    // answer to one of run A's articles. Both runs end with every article posted once.
    scratch a = makescratch(), b = makescratch();
    layrun(a, "A", 8);
    layrun(b, "B", 8);
    srv.stall = "Run A 2";
    runopts oa = chainopts(srv.port, runtime), ob = oa;
    oa.args = {a.out, a.sig};
    ob.args = {b.out, b.sig};
    std::unique_ptr<stopped> st;
    runresult second;
    oa.meanwhile = [&](pid_t) {
        pid_t h = -1;
        for (int i = 0; i < 100 && h < 0; i++, usleep(20000))
            h = holder();
        for (int i = 0; i < 100; i++, usleep(20000)) {
            std::lock_guard<std::mutex> l(srv.mu);
            if (srv.got.size() >= 3) // run A's third article is with the server
                break;
        }
        if (h > 0)
            st.reset(new stopped(h));
        second = run(b, ob);
    };
    runresult first = run(a, oa);
    EXPECT_FALSE(first.timedout);
    EXPECT_FALSE(second.timedout);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(st != nullptr) << "no holder was there to stop";
    EXPECT_TRUE(listdir(a.out).empty());
    EXPECT_TRUE(listdir(b.out).empty());
    postedonce(16);
    removescratch(a);
    removescratch(b);
}

TEST_F(Holder, HoldsNothingOfItsCallers)
{
    // Not the working directory (the outbox, often, on a stick to unmount).
    ASSERT_EQ(post(0).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    char cwd[PATH_MAX] = "";
    ssize_t n = readlink(("/proc/" + std::to_string(h) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(cwd, n), "/");
}

// Hands an article to the holder at path as RNEWS does, and gives its answer.
static std::string handto(const std::string &path, const std::string &id, const std::string &text)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    std::string out, head = "POST " + id + " " + std::to_string(text.size()) + "\n";
    char buf[4096];
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0 &&
        send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0)
        for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, k);
    close(fd);
    return out;
}

static long rsskib(pid_t pid)
{
    std::string status = readfile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

TEST_F(Holder, MemoryBoundedOverALongSession)
{
    // Ten thousand articles on one kept session: what the holder remembers of them
    // stops growing, where an unbounded list would add some 1.7 MiB.
    ASSERT_EQ(post(0).status, 0);
    pid_t h = holder();
    ASSERT_GT(h, 0);
    std::string path = runtime + "/quorvel/" + listdir(runtime + "/quorvel").begin()->first;
    long at2000 = -1;
    for (int n = 1; n <= 10000; n++) {
        std::string id = "<" + std::to_string(n) + ".memory.row.with.a.long.id@example.net>";
        std::string text = "Message-ID: " + id + "\r\nSubject: m\r\n\r\nbody\r\n.\r\n";
        std::string answer = handto(path, id, text);
        // taken, then posted, with the line that says so
        std::string took = " took " + id + "\n";
        ASSERT_EQ(answer.rfind("+0 ", 0), 0u) << answer;
        ASSERT_EQ(answer.size() - answer.rfind(took), took.size()) << answer;
        if (n == 2000)
            at2000 = rsskib(h);
    }
    long at10000 = rsskib(h);
    ASSERT_GT(at2000, 0);
#ifdef __SANITIZE_ADDRESS__
    (void)at10000; // the sanitizer holds freed memory back, and it would be counted
#else
    EXPECT_LT(at10000 - at2000, 512) << "KiB grown from article 2000 to 10000";
#endif
    EXPECT_EQ(srv.connections(), 1);
    postedonce(10001);
}
