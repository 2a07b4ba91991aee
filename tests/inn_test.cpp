// The whole chain: the built quorvel and the built RNEWS, posting to a real news server
// on localhost:119 that carries the group test.quorvel (scripts/inn.sh start), and
// every article read back over NNTP. QUORVEL_BIN and RNEWS_DIR in the environment
// name other programs to test, such as installed ones. With --inn only the rows that need the
// server run; without a server they report themselves skipped, except under CI.
#include "box.h"
#include "connect/nntp.h"
#include "runner.h"

#include "record.h"
#include "rnews/article.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const std::string group = "test.quorvel";
static const std::string sig = "-- \nquorvel test\n";

// Text unique to this run, so that articles of earlier runs never count as this one's.
static std::string nonce()
{
    static std::string n = std::to_string(time(nullptr)) + "." + std::to_string(getpid());
    return n;
}

// A reading connection to a local server: INN on 119 unless another port is named.
static bool reader(conn &c, const std::string &port = "119")
{
    server srv{"127.0.0.1", port};
    std::string line, err;
    c.timeout = 10;
    return dial(srv, c, err) && getreply(c, line, err) / 100 == 2 &&
           sendall(c, "MODE READER\r\n", err) && getreply(c, line, err) / 100 == 2;
}

// The numbers of the oldest and newest article in the group, -1 for none.
static long newest(const std::string &port = "119", long *oldest = nullptr)
{
    conn c;
    std::string line, err;
    long low = -1, high = -1;
    if (reader(c, port) && sendall(c, "GROUP " + group + "\r\n", err) &&
        getreply(c, line, err) == 211)
        sscanf(line.c_str(), "211 %*d %ld %ld", &low, &high);
    hangup(c);
    if (oldest)
        *oldest = low;
    return high;
}

struct held {
    std::map<std::string, std::string> headers; // folded ones unfolded
    std::string body;                           // line ends as LF
};

// An article's text, CRLF or LF lines, as headers and body.
static held parse(std::string text)
{
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.replace(at, 2, "\n");
    held a;
    size_t split = text.find("\n\n");
    std::string head = text.substr(0, split + 1), last;
    a.body = text.substr(split + 2);
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find('\n', at), colon = head.find(": ", at);
        std::string line = head.substr(at, end - at);
        if ((line[0] == ' ' || line[0] == '\t') && !last.empty())
            a.headers[last] += "\r\n" + line;
        else if (colon < end)
            a.headers[last = head.substr(at, colon - at)] = head.substr(colon + 2, end - colon - 2);
        at = end + 1;
    }
    return a;
}

// An article's text as the server gives it, CRLF lines; "" when it cannot be had.
static std::string fetchtext(long number, const std::string &port = "119")
{
    conn c;
    std::string line, err, text;
    if (!reader(c, port) ||
        !sendall(c, "GROUP " + group + "\r\nARTICLE " + std::to_string(number) + "\r\n", err) ||
        getreply(c, line, err) != 211 || getreply(c, line, err) != 220 || !getblock(c, text, err))
        return "";
    hangup(c);
    return text;
}

static held fetch(long number, const std::string &port = "119")
{
    std::string text = fetchtext(number, port);
    return text.empty() ? held{} : parse(text);
}

// The directory of the RNEWS under test: RNEWS_DIR, else the build's.
static std::string rnewsdir()
{
    const char *dir = getenv("RNEWS_DIR");
    return dir && *dir ? dir : RNEWS_DIR;
}

struct Chain : testing::Test {
    scratch s = makescratch();
    ~Chain() override
    {
        removescratch(s);
    }

    // Runs quorvel over the outbox with the built RNEWS first on the search path.
    runresult go(const std::string &nntpserver = "localhost", int timeout = 60,
                 const std::vector<std::string> &env = {})
    {
        runresult r = run(s, opts(nntpserver, timeout, env));
        EXPECT_FALSE(r.timedout);
        return r;
    }
    // A netrc file of the user's alone, for the test reader with this password.
    std::string netrc(const std::string &name, const std::string &password)
    {
        std::string path = s.dir + "/" + name;
        writefile(path, "machine localhost login tester password " + password + "\n");
        chmod(path.c_str(), 0600);
        return path;
    }
    runopts opts(const std::string &nntpserver = "localhost", int timeout = 60,
                 const std::vector<std::string> &env = {})
    {
        runopts o;
        o.args = {s.out, s.sig};
        o.path = rnewsdir() + ":/usr/bin:/bin";
        o.env = env;
        o.env.push_back("NNTPSERVER=" + nntpserver);
        o.env.push_back("RNEWS_TIMEOUT=2");
        o.timeout = timeout;
        return o;
    }
    void lay(int n, const std::string &from, const std::string &subject, const std::string &body)
    {
        writefile(s.out + "/news" + std::to_string(n) + ".dat", hdr(from, subject, group));
        writefile(s.out + "/news" + std::to_string(n) + ".txt", body);
    }
    // Keeps a second name of pair 0's header, and puts it back with the body as it was:
    // the pair as a run cut off after its post leaves it, the same written article.
    void keep()
    {
        unlink((s.dir + "/kept.dat").c_str());
        ASSERT_EQ(link((s.out + "/news0.dat").c_str(), (s.dir + "/kept.dat").c_str()), 0);
    }
    void putback(const std::string &body)
    {
        ASSERT_EQ(link((s.dir + "/kept.dat").c_str(), (s.out + "/news0.dat").c_str()), 0);
        writefile(s.out + "/news0.txt", body);
    }
};

TEST_F(Chain, Inn_PostsAndReadsBack)
{
    struct {
        std::string from, subject, body;
    } cases[] = {
        {"Tester <tester@example.net>", "plain " + nonce(), "Hello.\nSecond line.\n"},
        // dots at line starts, a missing final line end
        {"tester@example.net", "dots " + nonce(), ".\n..two\n.three\nlast"},
        // UTF-8 passes as it is
        {"J\xc3\xb6rg <j@example.net>", "gr\xc3\xbc\xc3\x9f " + nonce(), "s\xc3\xbc\xc3\x9f\n"},
    };
    writefile(s.sig, sig);
    long before = newest();
    ASSERT_GE(before, 0) << "the server does not carry " << group;
    for (size_t i = 0; i < std::size(cases); i++)
        lay(i, cases[i].from, cases[i].subject, cases[i].body);
    runresult r = go();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listdir(s.out).empty());
    ASSERT_EQ(newest(), before + (long)std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        held a = fetch(before + 1 + i);
        std::string bad;
        EXPECT_EQ(decoded(a.headers["From"], bad), cases[i].from);
        EXPECT_EQ(decoded(a.headers["Subject"], bad), cases[i].subject);
        EXPECT_EQ(bad, "");
        EXPECT_EQ(a.headers["Newsgroups"], group);
        // the body with its one signature, whose first line joins the body's last
        std::string want = cases[i].body + sig;
        EXPECT_EQ(a.body, want) << "article " << i;
    }
}

TEST_F(Chain, Inn_NeverTwice)
{
    // The same article handed over again (say its first run was cut off after the
    // server took it) is not posted a second time, and both runs succeed.
    std::string subject = "twice " + nonce();
    writefile(s.sig, sig);
    lay(0, "tester@example.net", subject, "once only\n");
    keep();
    EXPECT_EQ(go().status, 0);
    long after = newest();
    putback("once only\n");
    EXPECT_EQ(go().status, 0);
    EXPECT_TRUE(listdir(s.out).empty());
    EXPECT_EQ(newest(), after);
}

TEST_F(Chain, Inn_KilledRunsPostOnce)
{
    // Runs killed with SIGKILL at moments from a fixed seed, alone or with their RNEWS,
    // then normal runs: every article is on the server exactly once, with one signature.
    std::mt19937 rng(1222);
    const int count = 8;
    writefile(s.sig, sig);
    long before = newest();
    ASSERT_GE(before, 0);
    std::map<std::string, std::string> want; // subject -> body
    for (int k = 0; k < count; k++) {
        std::string subject = "kill " + std::to_string(k) + " " + nonce();
        want[subject] = "article " + std::to_string(k) + "\n";
        lay(k, "tester@example.net", subject, want[subject]);
    }
    for (int k = 0; k < 10 && !listdir(s.out).empty(); k++) {
        int delay = std::uniform_int_distribution<int>(0, 150000)(rng);
        bool group = rng() % 2;
        runopts o = opts();
        o.meanwhile = [&](pid_t pid) {
            usleep(delay);
            kill(group ? -pid : pid, SIGKILL);
        };
        ASSERT_FALSE(run(s, o).timedout);
    }
    for (int k = 0; k < 4 && !listdir(s.out).empty(); k++)
        EXPECT_FALSE(go().timedout);
    EXPECT_TRUE(listdir(s.out).empty());
    std::map<std::string, int> seen;
    for (long n = before + 1; n <= newest(); n++) {
        held a = fetch(n);
        std::string subject = a.headers["Subject"];
        if (!want.count(subject))
            continue;
        seen[subject]++;
        EXPECT_EQ(a.body, want[subject] + sig) << subject;
    }
    for (auto &w : want)
        EXPECT_EQ(seen[w.first], 1) << w.first;
}

TEST_F(Chain, Inn_SmuggledHeaderRefused)
{
    writefile(s.sig, sig);
    long before = newest();
    std::string header = hdr("tester@example.net", "x\r\nApproved: yes", group);
    writefile(s.out + "/news0.dat", header);
    writefile(s.out + "/news0.txt", "body\n");
    runresult r = go();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not posted: RNEWS exited with status 65"), std::string::npos) << r.out;
    std::map<std::string, std::string> kept = {{"news0.dat", header}, {"news0.txt", "body\n"}};
    EXPECT_EQ(listdir(s.out), kept);
    EXPECT_EQ(newest(), before);
}

// The two other servers that scripts/peers.sh runs: sn takes posts into its spool,
// leafnode only into its queue, which is read here.
static const std::string peers = "/var/lib/quorvel-test/peers";

static bool answers(const std::string &port)
{
    conn c;
    bool ok = reader(c, port);
    hangup(c);
    return ok;
}

// Skips a row that needs sn and leafnode where they are not running; under CI, where
// every server is started, their absence fails it.
static void needpeers()
{
    if (answers("2119") && answers("3119"))
        return;
    const char *ci = getenv("CI");
    if (ci && std::string(ci) == "true")
        FAIL() << "sn and leafnode are not running (scripts/peers.sh start)";
    GTEST_SKIP() << "sn and leafnode are not running (scripts/peers.sh start)";
}

TEST_F(Chain, Inn_SampleOnEveryServer)
{
    // The sample outbox (dot lines, quotes, a CP437 subject and body) arrives whole on
    // sn and on leafnode in its default set-up, as on INN.
    needpeers();
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string sample = std::string(SOURCE_DIR) + "/examples";
    std::map<std::string, std::string> want; // subject in UTF-8 -> body with signature
    for (int i = 0; i < 3; i++) {
        std::string n = sample + "/outbox/news" + std::to_string(i);
        std::string subject = readfile(n + ".dat").substr(150, 150), utf8, body;
        subject.resize(strlen(subject.c_str()));
        ASSERT_TRUE(toutf8(subject, "CP437", utf8));
        ASSERT_TRUE(toutf8(readfile(n + ".txt") + readfile(sample + "/signature"), "CP437", body));
        want[utf8] = body;
    }
    for (const char *port : {"2119", "3119"}) {
        SCOPED_TRACE(std::string("the server on port ") + port);
        removescratch(s);
        s = makescratch();
        ASSERT_EQ(system(("cp " + sample + "/outbox/* " + s.out + " && cp " + sample +
                          "/signature " + s.sig)
                             .c_str()),
                  0);
        std::string queue = peers + "/leafnode-spool/out.going";
        ASSERT_EQ(system(("rm -f " + queue + "/*").c_str()), 0);
        // sn's spool is fresh for each test script, and an earlier build's run may have
        // posted copies of the sample already: only the articles after them count.
        long from = newest(port) + 1;
        // One session a run: leafnode never finds by STAT what it queued, so a session
        // kept from an earlier row would take this run's articles as posted already.
        runresult r = go(std::string("127.0.0.1:") + port, 60, {"RNEWS_KEEP=0"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(listdir(s.out).empty());
        std::vector<held> got;
        if (std::string(port) == "2119")
            for (long n = std::max(from, 1L); n <= newest(port); n++)
                got.push_back(fetch(n, port));
        else
            for (auto &f : listdir(queue))
                got.push_back(parse(f.second));
        std::map<std::string, int> seen;
        for (held &a : got) {
            std::string bad, subject = decoded(a.headers["Subject"], bad);
            EXPECT_EQ(bad, "");
            if (!want.count(subject))
                continue;
            seen[subject]++;
            EXPECT_EQ(a.body, want[subject]) << subject;
            EXPECT_EQ(decoded(a.headers["From"], bad), "Ada Reader <ada@quorvel-demo.net>");
        }
        for (auto &w : want)
            EXPECT_EQ(seen[w.first], 1) << w.first;
    }
}

// The kept sessions' sockets in a runtime directory, each beside its lock.
static size_t sessions(const std::string &runtime)
{
    size_t n = 0;
    for (auto &f : listdir(runtime + "/quorvel"))
        n += f.first.find(".lock") == std::string::npos;
    return n;
}

// The reader daemons that scripts/inn.sh starts for these rows, and their test CA.
static const std::string tlsdir = "/var/lib/quorvel-test";

TEST_F(Chain, Inn_LoginAndTls)
{
    std::string good = s.dir + "/good", wrong = s.dir + "/wrong", open = s.dir + "/open",
                none = s.dir + "/none";
    writefile(good, "machine localhost login tester password s3cret\n");
    writefile(wrong, "machine localhost login tester password nope\n");
    writefile(open, "machine localhost login tester password s3cret\n");
    writefile(none, "machine elsewhere login tester password s3cret\n");
    for (auto &f : {good, wrong, none})
        chmod(f.c_str(), 0600);
    chmod(open.c_str(), 0644);
    std::string ca = "SSL_CERT_FILE=" + tlsdir + "/ca.pem";
    // What RNEWS says of a failure names its cause and what mends it.
    std::string unknown = "certificate not accepted: unable to get local issuer certificate (a "
                          "server whose certificate comes from a CA of its own needs that CA's "
                          "file in SSL_CERT_FILE, or its directory in SSL_CERT_DIR); nothing sent";
    struct {
        const char *what;
        std::string server;
        std::vector<std::string> env;
        int rnews;        // RNEWS's exit status
        std::string says; // what its messages hold
    } cases[] = {
        {"NNTPS with the right login", "nntps://localhost:1563", {"NETRC=" + good, ca}, 0, ""},
        {"STARTTLS, then the login, on the plain port",
         "nntp://localhost:1119",
         {"NETRC=" + good, ca},
         0,
         ""},
        {"STARTTLS asked for on a bare address",
         "localhost:1119",
         {"NETRC=" + good, ca, "RNEWS_STARTTLS=1"},
         0,
         ""},
        {"a wrong password",
         "nntps://localhost:1563",
         {"NETRC=" + wrong, ca},
         77,
         "localhost:1563 refused the login \"tester\" of the entry machine localhost in " + wrong +
             ": \"481 "},
        {"no netrc entry for a server that wants one",
         "nntps://localhost:1563",
         {"NETRC=" + none, ca},
         77,
         "wants a login: "},
        {"a netrc others can read is refused",
         "nntps://localhost:1563",
         {"NETRC=" + open, ca},
         77,
         open},
        {"a certificate for another name",
         "nntps://localhost:1564",
         {"NETRC=" + good, ca},
         69,
         "certificate not accepted: hostname mismatch; nothing sent"},
        {"a certificate nobody trusts", "nntps://localhost:1563", {"NETRC=" + good}, 69, unknown},
        {"a trust file mistyped",
         "nntps://localhost:1563",
         {"NETRC=" + good, ca + ".gone"},
         69,
         "TLS with localhost:1563 failed: the trust file in SSL_CERT_FILE, " + tlsdir +
             "/ca.pem.gone, cannot be read: No such file or directory; nothing sent"},
    };
    writefile(s.sig, sig);
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string subject = "tls " + std::to_string(n++) + " " + nonce();
        lay(0, "tester@example.net", subject, "over TLS\n");
        long before = newest();
        runopts o = opts(c.server, 60, c.env);
        o.wrap = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}; // RNEWS's messages too
        runresult r = run(s, o);
        EXPECT_FALSE(r.timedout);
        if (c.rnews == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(listdir(s.out).empty());
            ASSERT_EQ(newest(), before + 1);
            EXPECT_EQ(fetch(before + 1).headers["Subject"], subject);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        std::string why = "RNEWS exited with status " + std::to_string(c.rnews);
        EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
        EXPECT_EQ(listdir(s.out)["news0.txt"], "over TLS\n"); // kept, unsigned
        EXPECT_EQ(newest(), before);
    }
}

TEST_F(Chain, Inn_CheckPostsNothing)
{
    // RNEWS --check against the test server as a newcomer would try it: each setup is
    // said as a post would say it, with its status, and none of them posts anything.
    std::string good = netrc("good", "s3cret"), wrong = netrc("wrong", "nope");
    std::string ca = "SSL_CERT_FILE=" + tlsdir + "/ca.pem";
    std::string rnewsbin = rnewsdir() + "/RNEWS";
    struct {
        const char *what;
        std::string server;
        std::vector<std::string> env;
        int status;
        std::string says;
    } cases[] = {
        {"plain NNTP",
         "localhost",
         {},
         0,
         "RNEWS: localhost:119 would take a post: in plain NNTP, with no login; nothing was "
         "posted\n"},
        {"NNTPS with a login",
         "nntps://localhost:1563",
         {"NETRC=" + good, ca},
         0,
         "RNEWS: localhost:1563 would take a post: over TLS, its certificate trusted, the login "
         "\"tester\" of the entry machine localhost in " +
             good + " taken; nothing was posted\n"},
        {"a CA not trusted",
         "nntps://localhost:1563",
         {"NETRC=" + good},
         69,
         "(a server whose certificate comes from a CA of its own needs that CA's file in "
         "SSL_CERT_FILE, or its directory in SSL_CERT_DIR)"},
        {"a wrong password",
         "nntps://localhost:1563",
         {"NETRC=" + wrong, ca},
         77,
         "localhost:1563 refused the login \"tester\" of the entry machine localhost in " + wrong},
        {"a port that refuses", "localhost:1", {}, 68, "cannot connect to localhost:1"},
    };
    long before = newest();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        runopts o = opts(c.server, 60, c.env);
        o.bin = "/bin/sh";
        o.args = {"-c", rnewsbin + " --check 2>&1"};
        runresult r = run(s, o);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    }
    EXPECT_EQ(newest(), before) << "a check posted";
}

TEST_F(Chain, Inn_BatchOverOneSession)
{
    // With TLS and a login, a batch leaves its session to a holder: every article
    // arrives once, and the holder is there afterwards, holding the one session.
    std::string good = netrc("good", "s3cret"), runtime = s.dir + "/run";
    mkdir(runtime.c_str(), 0700);
    writefile(s.sig, sig);
    long before = newest();
    std::map<std::string, int> want;
    for (int k = 0; k < 10; k++) {
        std::string subject = "batch " + std::to_string(k) + " " + nonce();
        want[subject] = 0;
        lay(k, "tester@example.net", subject, "in a batch\n");
    }
    runresult r = go("nntps://localhost:1563", 60,
                     {"NETRC=" + good, "SSL_CERT_FILE=" + tlsdir + "/ca.pem", "RNEWS_KEEP=5",
                      "XDG_RUNTIME_DIR=" + runtime});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listdir(s.out).empty());
    for (long n = before + 1; n <= newest(); n++) {
        std::string bad, subject = decoded(fetch(n).headers["Subject"], bad);
        if (want.count(subject))
            want[subject]++;
    }
    for (auto &w : want)
        EXPECT_EQ(w.second, 1) << w.first;
    EXPECT_EQ(sessions(runtime), 1u) << "no session was kept";
}

TEST_F(Chain, Inn_TrustStoreNarrowedInPlace)
{
    // The trust store the session was opened under loses the test CA, under the same
    // name: the kept session no longer vouches for the server, and the next article's
    // own session fails to verify it.
    std::string good = netrc("good", "s3cret"), runtime = s.dir + "/run",
                store = s.dir + "/store.pem";
    mkdir(runtime.c_str(), 0700);
    writefile(store, readfile(tlsdir + "/ca.pem"));
    writefile(s.sig, sig);
    std::vector<std::string> env = {"NETRC=" + good, "SSL_CERT_FILE=" + store, "RNEWS_KEEP=5",
                                    "XDG_RUNTIME_DIR=" + runtime};
    lay(0, "tester@example.net", "trusted " + nonce(), "while trusted\n");
    runresult r = go("nntps://localhost:1563", 60, env);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(sessions(runtime), 1u) << "no session was kept";

    std::ofstream(store, std::ios::trunc) << "-- no CA here --\n";
    long before = newest();
    lay(0, "tester@example.net", "untrusted " + nonce(), "no longer trusted\n");
    r = go("nntps://localhost:1563", 60, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("RNEWS exited with status 69"), std::string::npos) << r.out;
    EXPECT_EQ(newest(), before);
}

TEST_F(Chain, Inn_StructuredFieldsReadBack)
{
    const std::string greek =
        "\xce\x91\xce\xbb\xce\xad\xce\xbe\xce\xb1\xce\xbd\xce\xb4\xcf\x81\xce\xbf\xcf\x82\x20\xce"
        "\xa0\xce\xb1\xcf\x80\xce\xb1\xce\xb4\xcf\x8c\xcf\x80\xce\xbf\xcf\x85\xce\xbb\xce\xbf\xcf"
        "\x82\x20\xce\x9a\xcf\x89\xce\xbd\xcf\x83\xcf\x84\xce\xb1\xce\xbd\xcf\x84\xce\xb9\xce\xbd"
        "\xce\xaf\xce\xb4\xce\xb7\xcf\x82\x20\xce\xa7\xcf\x81\xce\xb9\xcf\x83\xcf\x84\xce\xbf\xce"
        "\xb4\xce\xbf\xcf\x85\xce\xbb\xcf\x8c\xcf\x80\xce\xbf\xcf\x85\xce\xbb\xce\xbf\xcf\x82";
    // Senders of every form and an organization in CP437, taken by INN and read back:
    // Python's email package decodes them to what the user wrote.
    struct {
        std::string from;
        std::vector<want> wants;
    } cases[] = {
        {"Hans, M\x81ller <hans@example.net>",
         {{"From", "name", "Hans, M\xc3\xbcller"}, {"From", "addr", "hans@example.net"}}},
        {"j@example.net (J\x81rgen)",
         {{"From", "comment", "J\xc3\xbcrgen"}, {"From", "addr", "j@example.net"}}},
        {"\"Re: \\\"Quoted\\\", Name\" <q@example.net>",
         {{"From", "name", "Re: \"Quoted\", Name"}, {"From", "addr", "q@example.net"}}},
        {"c@example.net (C:\\NEWS (smile :-))",
         {{"From", "comment", "C:\\NEWS (smile :-)"}, {"From", "addr", "c@example.net"}}},
        // four Greek words: in Q the field would pass the 255 octets INN takes, in B not
        {greek + " <g@example.net>", {{"From", "name", greek}, {"From", "addr", "g@example.net"}}},
    };
    writefile(s.sig, sig);
    long before = newest();
    ASSERT_GE(before, 0) << "the server does not carry " << group;
    std::vector<std::string> subjects;
    for (size_t i = 0; i < std::size(cases); i++) {
        // the last row's subject is the Greek name too: long, and not ASCII
        subjects.push_back("structured " + std::to_string(i) + " " + nonce() +
                           (i + 1 == std::size(cases) ? " " + greek : ""));
        lay(i, cases[i].from, subjects.back(), "body\n");
    }
    runresult r = go("localhost", 60, {"ORGANIZATION=\x8erger GmbH"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(newest(), before + (long)std::size(cases));
    std::string records;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string text = fetchtext(before + 1 + i);
        size_t split = text.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << text;
        std::vector<want> wants = cases[i].wants;
        wants.push_back({"Subject", "text", subjects[i]});
        wants.push_back({"Organization", "text", "\xc3\x84rger GmbH"});
        records += decoderecord(cases[i].from, text.substr(0, split + 4), wants);
    }
    EXPECT_EQ(pydecode(records), "checked " + std::to_string(std::size(cases)) + "\n");
}

// How many copies of the article with this subject the server on port holds: in the
// group on INN and sn, in the queue on leafnode.
static int copies(const std::string &port, const std::string &subject)
{
    std::vector<held> got;
    if (port == "3119") {
        for (auto &f : listdir(peers + "/leafnode-spool/out.going"))
            got.push_back(parse(f.second));
    } else {
        long low = 0, high = newest(port, &low);
        for (long n = std::max(low, high - 50); n > 0 && n <= high; n++)
            got.push_back(fetch(n, port));
    }
    int n = 0;
    for (held &a : got)
        n += a.headers["Subject"] == subject;
    return n;
}

TEST_F(Chain, Inn_HandedOverAgainAfterACutOff)
{
    // An article posted, then handed over again as each kind of cut-off leaves it, is on
    // each server once. The list of articles handed over is in use, so a fresh article
    // goes with POST alone. leafnode answers STAT for nothing it queued and takes a
    // second copy, so only what the list knows was taken keeps it from one there.
    needpeers();
    if (IsSkipped() || HasFatalFailure())
        return;
    enum cut { AFTERPOST, NOANSWER, LISTLOST };
    struct {
        const char *what;
        cut kind;
        std::vector<std::string> ports;
    } cases[] = {
        {"quorvel killed after RNEWS exited 0, before the pair went",
         AFTERPOST,
         {"119", "2119", "3119"}},
        {"RNEWS cut off after the article went, before the answer", NOANSWER, {"119", "2119"}},
        {"a power cut that took the list, and the run record that stayed",
         LISTLOST,
         {"119", "2119"}},
    };
    writefile(s.sig, sig);
    int row = 0;
    for (auto &c : cases) {
        for (const std::string &port : c.ports) {
            SCOPED_TRACE(std::string(c.what) + ", on port " + port);
            std::string state = s.dir + "/state";
            std::string subject = "again " + std::to_string(row++) + " " + nonce();
            std::vector<std::string> env = {"XDG_STATE_HOME=" + state, "RNEWS_KEEP=0"};
            std::string server = "127.0.0.1:" + port;
            // leafnode takes no Message-ID at example.net
            lay(0, "tester@quorvel-demo.net", subject, "once only\n");
            keep();
            runresult r = go(server, 60, env);
            ASSERT_EQ(r.status, 0) << r.out;
            ASSERT_EQ(copies(port, subject), 1);
            putback("once only\n");
            std::string list = state + "/quorvel/handed";
            if (c.kind == NOANSWER) { // the list as RNEWS left it before the answer came
                for (auto &f : listdir(list)) {
                    std::string open;
                    for (size_t at = 0, end; (end = f.second.find('\n', at)) != std::string::npos;
                         at = end + 1)
                        if (f.second.substr(at, end - at).find(" t ") == std::string::npos)
                            open += f.second.substr(at, end - at + 1);
                    writefile(list + "/" + f.first, open);
                }
            }
            if (c.kind == LISTLOST) {
                ASSERT_EQ(system(("rm -r " + list).c_str()), 0);
                record rec;
                rec.end = 1;
                addnum(rec.pairs, 0);
                std::string err;
                openbox b(s.out);
                ASSERT_TRUE(saverecord(b.ob, rec, err, {(off_t)std::string("once only\n").size()}))
                    << err;
            }
            r = go(server, 60, env);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(listdir(s.out).empty());
            EXPECT_EQ(copies(port, subject), 1);
        }
    }
}

// Runs row on INN, sn and leafnode in turn, each time with a subject of its own and a
// list of handed-over articles of the test's own; leafnode takes no Message-ID at
// example.net.
static void onservers(
    Chain &t, const std::string &what,
    const std::function<void(const std::string &server, const std::string &port,
                             const std::string &subject, const std::vector<std::string> &env)> &row)
{
    needpeers();
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
        return;
    writefile(t.s.sig, sig);
    int n = 0;
    for (const std::string port : {"119", "2119", "3119"}) {
        SCOPED_TRACE("on port " + port);
        row("127.0.0.1:" + port, port, what + " " + std::to_string(n++) + " " + nonce(),
            {"XDG_STATE_HOME=" + t.s.dir + "/state", "RNEWS_KEEP=0"});
    }
}

TEST_F(Chain, Inn_BatchOnEveryServer)
{
    // A batch on a kept session, each article's text sent with the next POST: INN, sn and
    // leafnode each take every article, once.
    std::string runtime = s.dir + "/run";
    mkdir(runtime.c_str(), 0700);
    onservers(*this, "batch", [&](auto &server, auto &port, auto &subject, auto &env) {
        std::vector<std::string> kept = env;
        kept.insert(kept.begin(), {"RNEWS_KEEP=5", "XDG_RUNTIME_DIR=" + runtime});
        for (int k = 0; k < 4; k++)
            lay(k, "tester@quorvel-demo.net", subject + " " + std::to_string(k), "batch\n");
        runresult r = go(server, 60, kept);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(listdir(s.out).empty());
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(copies(port, subject + " " + std::to_string(k)), 1) << k;
    });
}

TEST_F(Chain, Inn_SameTextIsTwoArticles)
{
    // The same short article written twice, side by side in one outbox and then again
    // later, each as a pair of its own: every copy is on INN, sn and leafnode.
    onservers(*this, "test", [&](auto &server, auto &port, auto &subject, auto &env) {
        lay(0, "tester@quorvel-demo.net", subject, "test\n");
        lay(1, "tester@quorvel-demo.net", subject, "test\n");
        runresult r = go(server, 60, env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(copies(port, subject), 2);
        lay(0, "tester@quorvel-demo.net", subject, "test\n");
        r = go(server, 60, env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(listdir(s.out).empty());
        EXPECT_EQ(copies(port, subject), 3);
    });
}

// A directory with an RNEWS that posts through the real one and then reports 75, as
// where the server's answer is lost on the way: put first on the search path.
static std::string loseanswers(const scratch &s)
{
    std::string real = rnewsdir() + "/RNEWS", wrap = s.dir + "/wrap";
    mkdir(wrap.c_str(), 0755);
    writefile(wrap + "/RNEWS", "#!/bin/sh\n" + real + " \"$@\"\nexit 75\n");
    chmod((wrap + "/RNEWS").c_str(), 0755);
    return wrap;
}

TEST_F(Chain, Inn_RetryAfterALostAnswer)
{
    // RNEWS posts the article, and its answer is lost: a wrapper reports 75 where the
    // real RNEWS exited 0. quorvel keeps the pair; the next run hands it over again,
    // the same article, and it is on each server once.
    std::string wrap = loseanswers(s);
    onservers(*this, "lost answer", [&](auto &server, auto &port, auto &subject, auto &env) {
        lay(0, "tester@quorvel-demo.net", subject, "once only\n");
        runopts o = opts(server, 60, env);
        o.path = wrap + ":" + o.path;
        runresult r = run(s, o);
        EXPECT_EQ(r.status, 1) << r.out;
        ASSERT_EQ(copies(port, subject), 1);
        r = go(server, 60, env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(listdir(s.out).empty());
        EXPECT_EQ(copies(port, subject), 1);
    });
}

TEST_F(Chain, Inn_LostAnswerWithTheListLost)
{
    // The answer to a post is lost, or quorvel is killed once RNEWS has had it taken,
    // and RNEWS's list of hand-overs is lost before the retry (a state directory on
    // tmpfs, a home restored from a backup, another machine's cron on a shared outbox),
    // or none can be kept (a system account): the outbox's own note, or its run record,
    // has the retry asked for first, and INN and sn hold each article as many times as
    // it was written; sn would store a second copy under the same id. (leafnode finds no
    // article posted to it by STAT until it has sent it on, and takes the same id twice:
    // there only the list helps.)
    needpeers();
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string lose = loseanswers(s), kill = s.dir + "/kill";
    mkdir(kill.c_str(), 0755);
    writefile(kill + "/RNEWS",
              "#!/bin/sh\n" + rnewsdir() + "/RNEWS \"$@\" && kill -9 $PPID\nexit 75\n");
    chmod((kill + "/RNEWS").c_str(), 0755);
    writefile(s.sig, sig);
    struct {
        const char *what;
        std::string wrap;
        int twins; // pairs with the same text
        int status;
    } faults[] = {
        {"the answer lost", lose, 1, 1},
        {"quorvel killed once the article was taken", kill, 1, 128 + SIGKILL},
        {"twins, each answer lost", lose, 2, 1},
    };
    int n = 0;
    for (auto &f : faults)
        for (bool keepsnone : {false, true})
            for (const std::string port : {"119", "2119"}) {
                SCOPED_TRACE(std::string(f.what) +
                             (keepsnone ? ", no list can be kept" : ", the list wiped") +
                             ", on port " + port);
                std::string server = "127.0.0.1:" + port;
                std::string subject = "list lost " + std::to_string(n) + " " + nonce();
                auto state = [&] {
                    return "XDG_STATE_HOME=" + (keepsnone ? std::string("/proc/none")
                                                          : s.dir + "/state" + std::to_string(n++));
                };
                for (int k = 0; k < f.twins; k++)
                    lay(k, "tester@quorvel-demo.net", subject, "once only, list or none\n");
                runopts o = opts(server, 60, {state(), "RNEWS_KEEP=0"});
                o.path = f.wrap + ":" + o.path;
                runresult r = run(s, o);
                EXPECT_EQ(r.status, f.status) << r.out;
                ASSERT_EQ(copies(port, subject), f.twins);
                r = go(server, 60, {state(), "RNEWS_KEEP=0"});
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_TRUE(listdir(s.out).empty());
                EXPECT_EQ(copies(port, subject), f.twins);
                n++;
            }
}

TEST_F(Chain, Inn_LostAnswerAcrossARemount)
{
    // On a FAT-like file system that numbers its files anew at each mount, the answer
    // to a post is lost, the file system is remounted (a reboot, the stick taken out
    // and put back), and the pair goes again: it keeps its Message-ID, and INN, which
    // would take the same text under another id, holds it once.
    std::string back = s.dir + "/fat";
    mkdir(back.c_str(), 0755);
    if (!mountfat(back, s.out))
        GTEST_SKIP() << "no FUSE file system to be had (root and python3-fusepy)";
    std::string wrap = loseanswers(s);
    std::string subject = "remounted " + nonce();
    std::vector<std::string> env = {"XDG_STATE_HOME=" + s.dir + "/state", "RNEWS_KEEP=0"};
    lay(0, "tester@quorvel-demo.net", subject, "once only\n");
    runopts o = opts("localhost", 60, env);
    o.path = wrap + ":" + o.path;
    runresult r = run(s, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(copies("119", subject), 1);
    unmountfat(s.out);
    ASSERT_TRUE(mountfat(back, s.out));
    r = go("localhost", 60, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listdir(s.out).empty());
    EXPECT_EQ(copies("119", subject), 1);
    unmountfat(s.out);
}

// The SHA-256 of bytes in hex, as Python's hashlib gives it.
static std::string pysha(const scratch &s, const std::string &bytes)
{
    writefile(s.dir + "/hashme", bytes);
    std::string cmd = "python3 -c 'import hashlib,sys; "
                      "print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
                      s.dir + "/hashme";
    FILE *p = popen(cmd.c_str(), "r");
    char hex[80] = "";
    if (p && !fgets(hex, sizeof hex, p))
        hex[0] = 0;
    if (p)
        pclose(p);
    return std::string(hex).substr(0, 64);
}

// Posts text as it stands, over NNTP, to the server on port.
static bool rawpost(const std::string &port, const std::string &text)
{
    conn c;
    std::string line, err;
    bool ok = reader(c, port) && sendall(c, "POST\r\n", err) && getreply(c, line, err) == 340 &&
              sendall(c, text + ".\r\n", err) && getreply(c, line, err) == 240;
    hangup(c);
    return ok;
}

TEST_F(Chain, Inn_UpgradeFindsWhatAnEarlierReleasePosted)
{
    // Releases before this one gave an article the SHA-256 of its fields and its text
    // alone as its Message-ID. Each such release posted the article, and then, before
    // its pair went: one lost the answer (its list says so, in the format it had); one
    // saw the server take it, but its quorvel kept the pair, the status lost on the way
    // (its list says taken); one was cut off (its run record says so, and it kept no
    // list); one kept the pair after a lost answer and kept no list either, so that only
    // the pair being older than this release's first run for the user tells. This release hands the
    // pair over, finds it on the server under that id, and posts no second copy: INN and
    // sn each hold it once. (Either stores a second copy under another id.)
    needpeers();
    if (IsSkipped() || HasFatalFailure())
        return;
    writefile(s.sig, sig);
    const std::string from = "tester@quorvel-demo.net", body = "posted before the upgrade\n";
    int row = 0;
    enum { LOST, TAKEN, CUT, KEPT };
    for (int how : {LOST, TAKEN, CUT, KEPT}) {
        bool cut = how == CUT;
        for (const std::string port : {"119", "2119"}) {
            SCOPED_TRACE(std::string(cut            ? "a run cut off"
                                     : how == TAKEN ? "taken, the pair kept"
                                     : how == KEPT  ? "kept after a lost answer, no list"
                                                    : "an answer lost") +
                         ", on port " + port);
            std::string subject = "upgrade " + std::to_string(row++) + " " + nonce();
            // The row kept no list: this release runs for the first time with its state.
            std::string server = "127.0.0.1:" + port,
                        state = s.dir + "/state" + port + (how == KEPT ? "kept" : "");
            std::string id = "<" +
                             pysha(s, from + '\0' + subject + '\0' + group + '\0' + body + sig) +
                             "@quorvel-demo.net>";
            ASSERT_TRUE(rawpost(port, "From: " + from + "\r\nNewsgroups: " + group +
                                          "\r\nSubject: " + subject + "\r\nMessage-ID: " + id +
                                          "\r\n\r\n" + body.substr(0, body.size() - 1) +
                                          "\r\n-- \r\nquorvel test\r\n"));
            ASSERT_EQ(copies(port, subject), 1);
            runopts o = opts(server, 60, {"XDG_STATE_HOME=" + state, "RNEWS_KEEP=0"});
            if (how == KEPT) {
                lay(0, from, subject, body);
            } else if (cut) {
                lay(0, from, subject, body + sig);
                writefile(s.out + "/.quorvel", signrecord("quorvel run record 1\nwalk 1\nbody 0 " +
                                                          std::to_string(body.size()) + "\n"));
            } else {
                lay(0, from, subject, body);
                std::string key = pysha(s, server + '\0' + id).substr(0, 32);
                mkdir(state.c_str(), 0700);
                mkdir((state + "/quorvel").c_str(), 0700);
                mkdir((state + "/quorvel/handed").c_str(), 0700);
                // taken once the pair was there, as the list of that release says it
                std::string line =
                    how == TAKEN
                        ? std::to_string((long)time(nullptr)) + " o " + key + "\n" +
                              std::to_string((long)time(nullptr)) + " t " + key + "\n"
                        : std::to_string((long)time(nullptr) - 3 * 86400) + " o " + key + "\n";
                writefile(state + "/quorvel/handed/" + key.substr(0, 2), line);
            }
            runresult r = run(s, o);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(listdir(s.out).empty());
            EXPECT_EQ(copies(port, subject), 1);
        }
    }
}

// Drops what RNEWS noted of the server's answers from the list in state: the list as an
// RNEWS leaves it whose connection broke before the answer came.
static void loseanswers(const std::string &state)
{
    std::string list = state + "/quorvel/handed";
    for (auto &f : listdir(list)) {
        if (f.first == "format" || f.first == "swept")
            continue;
        std::string open;
        for (size_t at = 0, end; (end = f.second.find('\n', at)) != std::string::npos; at = end + 1)
            if (f.second.substr(at, end - at).find(" t ") == std::string::npos)
                open += f.second.substr(at, end - at + 1);
        writefile(list + "/" + f.first, open);
    }
}

TEST_F(Chain, Inn_RetryAfterALostAnswerWhateverTheClock)
{
    // The server took the article, and its answer was lost; the retry comes a weekend
    // or ten days later, or after the clock was stepped back an hour or on a day (run
    // under libfaketime): it is the same article, asked for first, and each server
    // holds it once, through quorvel and by hand. sn would store a second copy.
    needpeers();
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string rnewsbin = rnewsdir() + "/RNEWS";
    std::string preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    ASSERT_EQ(access(preload.c_str(), R_OK), 0) << "libfaketime is not installed";
    writefile(s.sig, sig);
    int row = 0;
    for (const char *later : {"+30h", "+10d", "-1h", "+1d"}) {
        for (bool byhand : {false, true}) {
            for (const std::string port : {"119", "2119"}) {
                SCOPED_TRACE(std::string("retried at ") + later + (byhand ? " by hand" : "") +
                             ", on port " + port);
                std::string subject = "lost " + std::to_string(row++) + " " + nonce();
                std::string server = "127.0.0.1:" + port, state = s.dir + "/state" + port;
                std::vector<std::string> env = {"XDG_STATE_HOME=" + state, "RNEWS_KEEP=0"};
                runresult r;
                runopts o = opts(server, 60, env);
                if (byhand) {
                    writefile(s.dir + "/article", "by hand\n");
                    o.bin = "/bin/sh";
                    o.args = {"-c", rnewsbin + " -f tester@quorvel-demo.net -s '" + subject +
                                        "' -n " + group + " <" + s.dir + "/article 2>&1"};
                } else {
                    lay(0, "tester@quorvel-demo.net", subject, "once only\n");
                    keep();
                }
                r = run(s, o);
                ASSERT_EQ(r.status, 0) << r.out;
                ASSERT_EQ(copies(port, subject), 1);
                loseanswers(state);
                if (!byhand)
                    putback("once only\n");
                // Under the address sanitizer its runtime need not come first.
                o.env.push_back("LD_PRELOAD=" + preload);
                o.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
                o.env.push_back(std::string("FAKETIME=") + later);
                r = run(s, o);
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_TRUE(listdir(s.out).empty());
                EXPECT_EQ(copies(port, subject), 1);
            }
        }
    }
}

TEST_F(Chain, Inn_OutOfReachIsMetOnceARun)
{
    // Eight articles, and the server out of reach as it is in ordinary life. The run
    // meets the failure once, at the first article: it ends within one article's bound
    // and a few seconds, every pair as it was, nothing noted as "may be on the server",
    // status 1. The next run, with the server there, posts each article once, in order.
    std::string dead; // a port nothing listens on
    close(loopback(dead));
    std::string silent; // a listener that takes connections and never writes
    int quiet = loopback(silent);
    ASSERT_EQ(listen(quiet, 16), 0);
    std::string full; // a listener whose backlog is full: the kernel drops new SYNs
    int busy = loopback(full);
    ASSERT_EQ(listen(busy, 0), 0);
    std::vector<int> queued;
    for (int k = 0; k < 4; k++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(atoi(full.c_str()));
        connect(c, (struct sockaddr *)&sa, sizeof sa);
        queued.push_back(c);
    }
    usleep(200000);
    std::string good = netrc("good", "s3cret"), wrong = netrc("wrong", "nope");
    std::string ca = "SSL_CERT_FILE=" + tlsdir + "/ca.pem";
    struct row {
        const char *what;
        std::string server;
        std::vector<std::string> env, then; // the setup, and the one mended
        std::string says, why;
    };
    row rows[] = {
        {"a refused port", "127.0.0.1:" + dead, {}, {}, "refused", "the server cannot be reached"},
        {"a listener that never greets",
         "127.0.0.1:" + silent,
         {},
         {},
         "did not greet",
         "the server cannot be reached"},
        {"a TLS port that never answers the handshake",
         "nntps://127.0.0.1:" + silent,
         {},
         {},
         "failed",
         "the server takes no posts from this setup, or TLS with it failed"},
        {"a full backlog that drops every SYN",
         "127.0.0.1:" + full,
         {},
         {},
         "no answer within",
         "the server cannot be reached"},
        {"a name that does not resolve",
         "nosuch.invalid",
         {},
         {},
         "the name nosuch.invalid does not resolve; check NNTPSERVER",
         "the server cannot be reached"},
        {"a login refused",
         "nntps://localhost:1563",
         {"NETRC=" + wrong, ca},
         {"NETRC=" + good, ca},
         "refused the login",
         "the server refused the login, which is not tried again"},
    };
    writefile(s.sig, sig);
    int n = 0;
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> subjects;
        for (int i = 0; i < 8; i++) {
            subjects.push_back("reach " + std::to_string(n++) + " " + nonce());
            lay(i, "tester@example.net", subjects.back(), "article " + std::to_string(i) + "\n");
        }
        std::map<std::string, std::string> before = listdir(s.out);
        runopts o = opts(c.server, 60, c.env);
        o.wrap = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}; // RNEWS's messages too
        settle(s.out);
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        runresult r = run(s, o);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 2 + 5) << r.out; // RNEWS_TIMEOUT=2, for one article
        EXPECT_EQ(listdir(s.out), before) << r.out;
        EXPECT_NE(access((s.out + "/.quorvel.sent").c_str(), F_OK), 0) << r.out;
        size_t launched = 0;
        for (size_t at = 0; (at = r.out.find("\nRNEWS -f", at)) != std::string::npos; at++)
            launched++;
        EXPECT_EQ(launched, 1u) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(": " + c.why), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("; news0 to news7 stay for the next run\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;

        // The server there, or the setup mended: every article once, in order.
        long first = newest();
        runresult again = run(s, c.then.empty() ? opts() : opts(c.server, 60, c.then));
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_TRUE(listdir(s.out).empty()) << again.out;
        for (size_t i = 0; i < subjects.size(); i++) {
            EXPECT_EQ(copies("119", subjects[i]), 1) << i;
            EXPECT_EQ(fetch(first + 1 + i).headers["Subject"], subjects[i]) << i;
        }
    }
    close(quiet);
    close(busy);
    for (int c : queued)
        close(c);
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    bool inn = argc > 1 && std::string(argv[1]) == "--inn";
    testing::GTEST_FLAG(filter) = inn ? "*.Inn_*" : "-*.Inn_*";
    if (inn && (newest() < 0 || access((tlsdir + "/ca.pem").c_str(), R_OK) != 0)) {
        const char *ci = getenv("CI");
        printf("no news server with the group %s answers on localhost:119, or its test "
               "readers are not set up (start them with scripts/inn.sh start)\n",
               group.c_str());
        return ci && std::string(ci) == "true" ? 1 : 77;
    }
    return RUN_ALL_TESTS();
}
