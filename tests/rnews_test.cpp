// The built RNEWS against a scripted server on a loopback port: what it sends, and
// the status each reply gives.
#include "runner.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// A server that answers one connection with the replies of a script, in turn: the
// first is the greeting, each further one answers a command (after a 340, the whole
// article), and "<close>" hangs up. Every line the client sent is kept, the article as
// one.
struct scripted {
    int listener = -1;
    std::string port;
    std::vector<std::string> got;
    std::thread th;

    explicit scripted(std::vector<std::string> replies)
    {
        listener = loopback(port);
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
    void serve(const std::vector<std::string> &replies)
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string in;
        bool article = false;
        for (size_t i = 0;; i++) {
            if (i < replies.size() && replies[i] == "<close>")
                break;
            if (i < replies.size()) {
                std::string r = replies[i] + "\r\n";
                if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0)
                    break;
                article = replies[i].rfind("340", 0) == 0;
            }
            // The next command, or the article up to its dot line.
            const char *end = article ? "\r\n.\r\n" : "\r\n";
            size_t at;
            char buf[4096];
            ssize_t n = 1;
            while ((at = in.find(end)) == std::string::npos &&
                   (n = recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, n);
            if (at == std::string::npos)
                break;
            got.push_back(in.substr(0, at + strlen(end) - 2));
            in.erase(0, at + strlen(end));
        }
        close(fd);
    }
};

struct rnewsrun {
    int status;
    std::string err;
};

static rnewsrun rnews(const std::vector<std::string> &args, const std::string &port,
                      const std::string &body, std::vector<std::string> env = {})
{
    scratch s = makescratch();
    writefile(s.dir + "/in", body);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (s.dir + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (s.dir + "/err").c_str(), O_WRONLY | O_CREAT, 0644);
    env.push_back("NNTPSERVER=127.0.0.1:" + port);
    env.push_back("NETRC=/nonexistent/netrc"); // never the user's own; getenv takes the first, so a
                                               // caller's wins
    env.push_back("RNEWS_TIMEOUT=5");
    std::vector<char *> envp, argv;
    for (auto &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string bin = RNEWS_BIN;
    std::vector<std::string> a = args;
    argv.push_back(&bin[0]);
    for (auto &x : a)
        argv.push_back(&x[0]);
    argv.push_back(nullptr);
    pid_t pid;
    int st = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0)
        waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    rnewsrun r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, readfile(s.dir + "/err")};
    removescratch(s);
    return r;
}

static const std::vector<std::string> post = {"-fa@example.net", "-sHi", "-nlocal.test"};

TEST(Rnews, Replies)
{
    struct {
        const char *what;
        std::vector<std::string> replies;
        int status;
        std::vector<std::string> sent; // commands, "<article>" for the article
        std::string err;               // what standard error must hold
    } cases[] = {
        {"posted",
         {"200 hi", "200 reader", "430 no", "340 go", "240 ok"},
         0,
         {"MODE READER", "STAT", "POST", "<article>", "QUIT"},
         ""},
        {"the server holds the id already: not posted again",
         {"200 hi", "200 reader", "223 0 <id>"},
         0,
         {"MODE READER", "STAT"},
         "already"},
        {"refused as a duplicate counts as posted",
         {"200 hi", "200 reader", "430 no", "340 go", "441 435 Duplicate"},
         0,
         {"MODE READER", "STAT", "POST", "<article>", "QUIT"},
         ""},
        {"refused article",
         {"200 hi", "200 reader", "430 no", "340 go", "441 No valid newsgroups"},
         65,
         {"MODE READER", "STAT", "POST", "<article>"},
         "\"441 No valid newsgroups\""},
        {"no posting: 201 is not final, 440 to POST is",
         {"201 no posting", "201 read only", "430 no", "440 no posting"},
         69,
         {"MODE READER", "STAT", "POST"},
         "\"440 no posting\""},
        {"a login wanted",
         {"200 hi", "200 reader", "430 no", "480 login"},
         77,
         {"MODE READER", "STAT", "POST"},
         "wants a login: cannot read /nonexistent/netrc"},
        {"a server out of service", {"400 later"}, 75, {}, "\"400 later\""},
        {"a temporary refusal of the article",
         {"200 hi", "200 reader", "430 no", "340 go", "436 try later"},
         75,
         {"MODE READER", "STAT", "POST", "<article>"},
         "\"436 try later\""},
        {"the connection drops",
         {"200 hi", "<close>"},
         75,
         {"MODE READER"},
         "closed the connection"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        rnewsrun r = rnews(post, srv.port, "body\n");
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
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

TEST(Rnews, Login)
{
    scratch s = makescratch();
    std::string good = s.dir + "/netrc", open = s.dir + "/open", none = s.dir + "/none";
    writefile(good, "machine other login x password y\nmachine 127.0.0.1\n login tester\n"
                    " password s3cret\n");
    writefile(open, "machine 127.0.0.1 login tester password s3cret\n");
    writefile(none, "machine other login x password y\n");
    chmod(good.c_str(), 0600);
    chmod(open.c_str(), 0644);
    chmod(none.c_str(), 0600);
    std::vector<std::string> ask = {"200 hi", "200 reader", "430 no", "480 login"};
    struct {
        const char *what;
        std::string netrc;
        std::vector<std::string> more; // replies after the 480
        int status;
        std::vector<std::string> sent;
        std::string err;
    } cases[] = {
        {"logged in, the command again",
         good,
         {"381 more", "281 ok", "340 go", "240 ok"},
         0,
         {"MODE READER", "STAT", "POST", "AUTHINFO USER tester", "AUTHINFO PASS s3cret", "POST",
          "<article>", "QUIT"},
         ""},
        {"a wrong password",
         good,
         {"381 more", "481 no"},
         77,
         {"MODE READER", "STAT", "POST", "AUTHINFO USER tester", "AUTHINFO PASS s3cret"},
         "refused the login: \"481 no\""},
        {"no entry for the server",
         none,
         {},
         77,
         {"MODE READER", "STAT", "POST"},
         "no entry for 127.0.0.1"},
        {"a netrc others may read is refused",
         open,
         {},
         77,
         {"MODE READER", "STAT", "POST"},
         "may be read by others"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> replies = ask;
        replies.insert(replies.end(), c.more.begin(), c.more.end());
        scripted srv(replies);
        rnewsrun r = rnews(post, srv.port, "body\n", {"NETRC=" + c.netrc});
        std::vector<std::string> got = srv.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the password was shown";
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            std::string want = c.sent[i] == "<article>" ? "From: a@example.net" : c.sent[i];
            EXPECT_EQ(got[i].substr(0, want.size()), want);
        }
    }
    removescratch(s);
}

TEST(Rnews, Starttls)
{
    // With nntp:// the capabilities decide; an offer once made must be kept.
    std::string caps = "101 caps\r\nVERSION 2\r\nREADER\r\n";
    struct {
        const char *what;
        std::vector<std::string> replies;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> sent;
    } cases[] = {
        {"not offered: plain",
         {"200 hi", "200 reader", caps + ".", "430 no", "340 go", "240 ok"},
         {},
         0,
         {"MODE READER", "CAPABILITIES", "STAT", "POST", "From:", "QUIT"}},
        {"offered and refused: no fall-back",
         {"200 hi", "200 reader", caps + "STARTTLS\r\n.", "580 cannot"},
         {},
         69,
         {"MODE READER", "CAPABILITIES", "STARTTLS"}},
        {"asked for whether offered or not",
         {"200 hi", "200 reader", "580 cannot"},
         {"RNEWS_STARTTLS=1"},
         69,
         {"MODE READER", "STARTTLS"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scripted srv(c.replies);
        std::vector<std::string> env = c.env;
        env.push_back("NNTPSERVER=nntp://127.0.0.1:" + srv.port);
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
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-fa@b", "-sx\r\nApproved: y", "-nlocal.test"}, 65, "line break"}, // smuggled header
        {{"-fa@b", "-sx", "-n"}, 65, "no newsgroup"},                        // empty list
        {{"-fa@b", "-sx", "-nbad group"}, 65, "not a comma-separated list"}, // bad name
        {{"-fa@b", "-sx"}, 64, "all needed"},                                // missing option
        {{"-fa@b", "-sx", "-nlocal.test", "-q"}, 64, "unknown argument"},    // unknown option
    };
    for (auto &c : cases) {
        scripted srv({"200 hi"});
        rnewsrun r = rnews(c.args, srv.port, "body\n");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(srv.finish().empty()) << "something was sent";
    }
}

TEST(Rnews, OptionValuesAsNextWord)
{
    // Values as separate words, and a bare -f before another option meaning empty.
    scripted srv({"200 hi", "200 reader", "430 no", "340 go", "240 ok"});
    rnewsrun r = rnews({"-f", "-s", "two words", "-n", "local.test"}, srv.port, "b\n");
    std::vector<std::string> got = srv.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].find("From: \r\nNewsgroups: local.test\r\nSubject: two words\r\n"), 0u)
        << got[3];
}

TEST(Rnews, HelpAndVersion)
{
    struct {
        std::string arg, starts; // what standard output begins with
    } cases[] = {
        {"--help", "usage: RNEWS -f<from> -s<subject> -n<newsgroups> < article\n"},
        {"--version", "RNEWS (quorvel) 1.0\n"},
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
