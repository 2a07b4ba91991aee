// RNEWS connecting to a server whose addresses are not all alive, as networks are: the
// program runs in a network and mount namespace of its own, where nftables drops the
// packets to an address (a black hole, as a broken IPv6 path or a host that is down
// gives) and a hosts file of its own names the server. A server that greets 50 ms after
// the connection, as a real one does, takes the article. Judged by the article stored
// once and the time taken, against a wait of RNEWS_TIMEOUT for each dead address.
// The server is tests/nntpd.py, which the benchmark's dead-first case uses too.
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

static std::string isolation; // why the namespace could not be had, "" when it was
static std::string hosts;     // the hosts file bound over /etc/hosts

// Enters a network and mount namespace of this process's own, with loopback up and a
// hosts file of its own; the threads and children started later share them.
static void isolate()
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0) {
        isolation = std::string("unshare: ") + strerror(errno);
        return;
    }
    char dir[] = "/tmp/quorvel-addr-XXXXXX";
    hosts = std::string(mkdtemp(dir)) + "/hosts";
    writefile(hosts, "127.0.0.1 localhost\n");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) < 0)
        isolation = std::string("mount: ") + strerror(errno);
    else if (system("ip link set lo up") != 0)
        isolation = "ip link set lo up failed";
}

// tests/nntpd.py on addr: greets 50 ms after each connection, as a real server does,
// and speaks TLS from the first byte with cert and key. stored() counts the articles it
// took.
struct server {
    pid_t pid = -1;
    std::string log;
    server(const std::string &addr, int port, const std::string &cert = "",
           const std::string &key = "")
        : log(hosts + ".stored" + std::to_string(port))
    {
        unlink(log.c_str());
        int p[2];
        if (pipe(p) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            std::string n = std::to_string(port);
            if (cert.empty())
                execl("/usr/bin/python3", "python3", SOURCE_DIR "/tests/nntpd.py", addr.c_str(),
                      n.c_str(), log.c_str(), (char *)nullptr);
            else
                execl("/usr/bin/python3", "python3", SOURCE_DIR "/tests/nntpd.py", addr.c_str(),
                      n.c_str(), log.c_str(), cert.c_str(), key.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        char buf[16] = "";
        EXPECT_GT(read(p[0], buf, sizeof buf), 0) << "the server did not start";
        close(p[0]);
    }
    ~server()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    size_t stored() const
    {
        std::string text = readfile(log);
        return std::count(text.begin(), text.end(), '\n');
    }
};

struct posted {
    int status;
    double seconds;
    std::string err;
};

// Runs the built RNEWS for one article to NNTPSERVER=server.
static posted rnews(const std::string &nntpserver, int timeout, const std::string &env = "")
{
    scratch s = makescratch();
    writefile(s.dir + "/in", "body\n");
    std::string cmd = env + " NNTPSERVER='" + nntpserver +
                      "' RNEWS_TIMEOUT=" + std::to_string(timeout) +
                      " RNEWS_KEEP=0 NETRC=/nonexistent XDG_STATE_HOME=" + s.dir +
                      "/state timeout 60 " RNEWS_BIN " -fa@example.net -saddresses "
                      "-nlocal.test < " +
                      s.dir + "/in 2> " + s.dir + "/err";
    auto t0 = std::chrono::steady_clock::now();
    int st = system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    posted p{WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::chrono::duration<double>(t1 - t0).count(),
             readfile(s.dir + "/err")};
    removescratch(s);
    return p;
}

struct Addr : testing::Test {
    void SetUp() override
    {
        if (!isolation.empty()) {
            const char *ci = getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "no namespace of the test's own: " << isolation;
            GTEST_SKIP() << "no namespace of the test's own: " << isolation;
        }
    }
    // The hosts file names news.test with these addresses, in this order; the packets
    // to each of drop vanish.
    void network(const std::vector<std::string> &addrs, const std::vector<std::string> &drop)
    {
        std::string text = "127.0.0.1 localhost\n";
        for (const std::string &a : addrs)
            text += a + " news.test\n";
        writefile(hosts, text);
        std::string rules = "flush ruleset\ntable inet t {\n chain out {\n"
                            "  type filter hook output priority 0;\n";
        for (const std::string &d : drop)
            rules += std::string("  ") + (d.find(':') != std::string::npos ? "ip6" : "ip") +
                     " daddr " + d + " drop\n";
        rules += " }\n}\n";
        writefile(hosts + ".nft", rules);
        ASSERT_EQ(system(("nft -f " + hosts + ".nft").c_str()), 0) << rules;
    }
};

TEST_F(Addr, DeadAddressesRaced)
{
    // glibc puts ::1 before any IPv4 address, and 127.0.0.3 before 127.0.0.2 (RFC 6724).
    struct {
        const char *what;
        std::vector<std::string> addrs, drop;
        std::string live;
        double within; // seconds: one wait of the timeout (5 s) would be far more
    } cases[] = {
        {"IPv6 first, a black hole", {"::1", "127.0.0.2"}, {"::1"}, "127.0.0.2", 1.5},
        {"IPv4 first, a black hole", {"127.0.0.3", "127.0.0.2"}, {"127.0.0.3"}, "127.0.0.2", 1.5},
        {"IPv6 first, refused", {"::1", "127.0.0.2"}, {}, "127.0.0.2", 1.5},
        {"IPv4 first, refused", {"127.0.0.3", "127.0.0.2"}, {}, "127.0.0.2", 1.5},
        {"the live one first", {"::1", "127.0.0.2"}, {"127.0.0.2"}, "::1", 1.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        network(c.addrs, c.drop);
        server srv(c.live, 1119);
        posted p = rnews("news.test:1119", 5);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(srv.stored(), 1u);
        EXPECT_LT(p.seconds, c.within) << p.err;
    }
}

TEST_F(Addr, EachWaitFromItsOwnStart)
{
    // Three dead addresses take 750 ms of a 1-second timeout before the live one is
    // tried, and its greeting takes 50 ms more: the greeting's wait begins with its
    // connection, so the article goes.
    network({"127.0.0.5", "127.0.0.4", "127.0.0.3", "127.0.0.2"},
            {"127.0.0.5", "127.0.0.4", "127.0.0.3"});
    server srv("127.0.0.2", 1119);
    posted p = rnews("news.test:1119", 1);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(srv.stored(), 1u);
}

TEST_F(Addr, FailuresNameWhatWasTried)
{
    struct {
        const char *what;
        std::string nntpserver;
        std::vector<std::string> addrs, drop;
        std::string says;
        double within;
    } cases[] = {
        {"all dead: one timeout in all, each address named",
         "news.test:1119",
         {"127.0.0.3", "127.0.0.2"},
         {"127.0.0.3", "127.0.0.2"},
         "RNEWS: cannot connect to news.test:1119: 127.0.0.3: no answer within 2 s; 127.0.0.2: "
         "no answer within 2 s\n",
         3.5},
        {"refused and dead",
         "news.test:1119",
         {"::1", "127.0.0.2"},
         {"127.0.0.2"},
         "RNEWS: cannot connect to news.test:1119: [::1]: refused; 127.0.0.2: no answer within "
         "2 s\n",
         3.5},
        {"a literal address, refused", "127.0.0.2:1119", {}, {}, "127.0.0.2: refused", 1.5},
        {"an address no route leads to is named unreachable",
         "news.test:1119",
         {"2001:db8::1", "127.0.0.3"},
         {"127.0.0.3"},
         "[2001:db8::1]: unreachable",
         2.2},
        {"a name that does not resolve", "nosuch.test:1119", {}, {}, "nosuch.test", 1.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        network(c.addrs, c.drop);
        posted p = rnews(c.nntpserver, 2);
        EXPECT_EQ(p.status, 68) << p.err; // nothing of the article reached a server
        EXPECT_EQ(p.err.find("Temporary"), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
        EXPECT_LT(p.seconds, c.within) << p.err;
    }
}

TEST_F(Addr, TlsPastADeadAddress)
{
    // nntps:// to a name whose first address is a black hole: the live address carries
    // the handshake and the greeting, and the certificate is checked as ever.
    scratch s = makescratch();
    for (const char *name : {"news.test", "other.test"}) {
        std::string base = s.dir + "/" + name;
        ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" +
                          std::string(name) + " -addext subjectAltName=DNS:" + name + " -keyout " +
                          base + ".key -out " + base + ".pem 2>/dev/null")
                             .c_str()),
                  0);
    }
    network({"::1", "127.0.0.2"}, {"::1"});
    struct {
        const char *what, *cert;
        int status;
        size_t stored;
    } cases[] = {
        {"the server's own certificate", "news.test", 0, 1},
        {"a certificate for another name is refused", "other.test", 69, 0},
    };
    int port = 1563;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = s.dir + "/" + c.cert;
        server srv("127.0.0.2", port, base + ".pem", base + ".key");
        posted p =
            rnews("nntps://news.test:" + std::to_string(port), 5, "SSL_CERT_FILE=" + base + ".pem");
        EXPECT_EQ(p.status, c.status) << p.err;
        EXPECT_EQ(srv.stored(), c.stored) << p.err;
        EXPECT_LT(p.seconds, 1.5) << p.err;
        if (c.status != 0) {
            EXPECT_NE(p.err.find("certificate"), std::string::npos) << p.err;
        }
        port++;
    }
    removescratch(s);
}

TEST_F(Addr, LiteralAddress)
{
    network({}, {});
    server srv("127.0.0.2", 1119);
    posted p = rnews("127.0.0.2:1119", 5);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(srv.stored(), 1u);
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    isolate();
    return RUN_ALL_TESTS();
}
