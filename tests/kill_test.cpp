// Runs of quorvel cut off by SIGKILL, as the out-of-memory killer, a container stop or
// an impatient kill -9 does, and then normal runs: no article is lost or stranded, none
// is signed twice, and only the one in hand at a kill may be handed over again.
#include "ledger.h"

#include <csignal>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

static const std::string sig = "-- \nA. Writer\n";

struct Kill : testing::Test {
    scratch s = makescratch();
    std::vector<long> all;
    int kills = 0;
    ~Kill() override
    {
        removescratch(s);
    }

    // Lays out articles first to first+count-1; those whose number ends in 2, 5 or 8
    // fail their first try, so that kept pairs are renumbered while kills land.
    runopts setup(long first, int count)
    {
        std::vector<long> ns;
        std::string flaky;
        for (long n = first; n < first + count; n++) {
            ns.push_back(n);
            if (n % 10 == 2 || n % 10 == 5 || n % 10 == 8)
                flaky += (flaky.empty() ? "" : "|") + ("Subject " + std::to_string(n));
        }
        layarticles(s, ns);
        all.insert(all.end(), ns.begin(), ns.end());
        writefile(s.sig, sig);
        runopts o;
        o.args = {s.out, s.sig};
        o.env = {"FAKE_RNEWS_FAILFIRST=" + flaky};
        return o;
    }
    std::set<long> waiting()
    {
        return ::waiting(s, sig, all);
    }
    // Normal runs until the outbox is empty; then every article was handed over with
    // one signature, and no more often than once plus once a kill.
    void finish(runopts o)
    {
        o.meanwhile = nullptr;
        for (int tries = 0; tries < 4 && !listdir(s.out).empty(); tries++) {
            runresult r = run(s, o);
            ASSERT_FALSE(r.timedout);
            ASSERT_EQ(checkoutbox(s, sig, waiting()), "") << r.out;
        }
        EXPECT_TRUE(listdir(s.out).empty());
        std::string bad;
        std::map<long, int> done = handedover(s, sig, bad);
        EXPECT_EQ(bad, "");
        int extra = 0;
        for (long n : all) {
            EXPECT_GE(done[n], 1) << "article " << n << " was never handed over";
            extra += std::max(0, done[n] - 1);
        }
        EXPECT_LE(extra, kills) << "handed over again more often than runs were killed";
    }
};

// strace gives the runs a file system without hard links or RENAME_NOREPLACE, as FAT
// and exFAT through FUSE are, so that every move is a plain rename after a look.
static const std::vector<std::string> nolinks = {
    "/usr/bin/strace",          "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL", "-e",
    "inject=linkat:error=EPERM"};

// Kills at moments spread over runs: some with RNEWS (the whole group), some not, and
// through strace always the whole group, which holds quorvel.
static void killatrandom(Kill &t, std::vector<std::string> wrap, int rounds, int maxdelay)
{
    // A fixed seed, so that a failure can be replayed.
    std::mt19937 rng(20261222);
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch &s = t.s;
        runopts o = t.setup(round * 100, 10);
        o.wrap = wrap;
        for (int k = 0; k < 6; k++) {
            int delay = std::uniform_int_distribution<int>(0, maxdelay)(rng);
            bool group = rng() % 2 || !wrap.empty();
            runopts killed = o;
            killed.meanwhile = [&](pid_t pid) {
                usleep(delay);
                kill(group ? -pid : pid, SIGKILL);
            };
            runresult r = run(s, killed);
            ASSERT_FALSE(r.timedout);
            t.kills += r.status == 128 + SIGKILL;
            ASSERT_EQ(checkoutbox(s, sig, t.waiting()), "")
                << "after a kill at " << delay << " us" << (group ? " of the group" : "") << "\n"
                << r.out;
        }
        t.finish(o);
        removescratch(s);
        s = makescratch();
        t.all.clear();
        t.kills = 0;
    }
}

TEST_F(Kill, AtRandomMoments)
{
    killatrandom(*this, {}, 12, 40000);
}

TEST_F(Kill, AtRandomMomentsWithoutLinks)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    killatrandom(*this, nolinks, 6, 150000);
}

// strace makes a moment exact: the call named is not made, and quorvel is killed there.
TEST_F(Kill, AtExactMoments)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    struct {
        const char *what, *inject;
        bool bigsig; // a signature that takes two writes, to be cut between them
    } cases[] = {
        {"after RNEWS exited 0, before the removal", "unlinkat:when=1", false},
        {"between removing the body and the header", "unlinkat:when=2", false},
        {"after signing, before the launch", "vfork:when=1", false},
        {"half way through signing", "pwrite64:when=2", true},
        {"between the two renames of a move", "renameat2:when=2", false},
        {"before the record is written", "renameat:when=1", false},
        {"while renumbering, after the record says so", "renameat2:when=3", false},
        {"while removing the record", "unlinkat:when=7", false},
    };
    int round = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        all.clear();
        kills = 0;
        runopts o = setup(round++ * 100 + 1, 5); // articles 2 and 5 fail at first
        std::string bigsig(700 * 1024, 'x');
        std::string thesig = c.bigsig ? "-- \n" + bigsig + "\n" : sig;
        writefile(s.sig, thesig);
        runopts killed = o;
        killed.wrap = {"/usr/bin/strace", "-o", "/dev/null", "-e",
                       std::string("inject=") + c.inject + ":error=EIO:signal=SIGKILL"};
        runresult r = run(s, killed);
        ASSERT_FALSE(r.timedout);
        EXPECT_NE(r.status, 0) << r.out; // strace passes the kill on as its own status
        kills = 1;
        ASSERT_EQ(checkoutbox(s, thesig, waiting()), "") << r.out;
        if (c.bigsig) {
            // what is left is cut back and signed again once, whole
            for (int tries = 0; tries < 3 && !listdir(s.out).empty(); tries++)
                run(s, o);
            std::string bad;
            handedover(s, thesig, bad);
            EXPECT_EQ(bad, "");
            EXPECT_TRUE(listdir(s.out).empty());
            continue;
        }
        finish(o);
    }
}

// The article a reader writes next, as one writes it: after the last pair it sees in the
// outbox, body first, then header, never over a file that is there.
static void writearticle(const scratch &s, long n)
{
    for (;;) {
        long last = -1;
        for (auto &f : listdir(s.out))
            if (f.first.rfind("news", 0) == 0)
                last = std::max(last, atol(f.first.c_str() + 4));
        std::string at = s.out + "/news" + std::to_string(last + 1);
        int fd = open((at + ".txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            continue; // a run moved a pair there meanwhile: look again
        std::string body = artbody(n), header = arthdr(n);
        EXPECT_EQ(write(fd, body.data(), body.size()), (ssize_t)body.size());
        close(fd);
        fd = open((at + ".dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) { // a header of a run's pair arrived between the two: move the body on
            unlink((at + ".txt").c_str());
            continue;
        }
        EXPECT_EQ(write(fd, header.data(), header.size()), (ssize_t)header.size());
        close(fd);
        return;
    }
}

TEST_F(Kill, ReaderWritesWhileRunsPost)
{
    // A reader writes 40 articles while runs post, some of them killed; pairs that fail
    // first are kept and renumbered around the ones being written. In the end every
    // article is posted, with its own body, once (once more for each kill at most).
    std::mt19937 rng(20261225); // a fixed seed, so that a failure can be replayed
    runopts o = setup(0, 10);
    std::vector<long> written;
    for (long n = 100; n < 140; n++)
        if (n % 10 == 2 || n % 10 == 5 || n % 10 == 8)
            o.env[0] += "|Subject " + std::to_string(n);
    std::vector<int> pauses;
    for (int k = 0; k < 40; k++)
        pauses.push_back(std::uniform_int_distribution<int>(0, 20000)(rng));
    std::thread reader([&] {
        for (int k = 0; k < 40; k++) {
            usleep(pauses[k]);
            writearticle(s, 100 + k);
            written.push_back(100 + k);
        }
    });
    for (int round = 0; round < 60 && written.size() < 40; round++) {
        runopts r = o;
        if (round % 3 == 2) {
            int delay = std::uniform_int_distribution<int>(0, 30000)(rng);
            r.meanwhile = [delay](pid_t pid) {
                usleep(delay);
                kill(-pid, SIGKILL);
            };
        }
        runresult res = run(s, r);
        ASSERT_FALSE(res.timedout);
        kills += res.status == 128 + SIGKILL;
    }
    reader.join();
    all.insert(all.end(), written.begin(), written.end());
    finish(o);
}
