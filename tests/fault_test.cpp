// Runs of quorvel whose system calls fail, one at a time, once or from then on (strace's
// fault injection), each followed by normal runs: no article is lost, stranded, paired
// with another's body or handed over twice, none goes out signed twice or unsigned
// without a report, and a run that did not do all its work says so.
#include "ledger.h"

#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static const std::string sig = "-- \nA. Writer\n";
static const std::string strace = "/usr/bin/strace";

struct Faults : testing::Test {
    scratch s = makescratch();
    std::vector<long> all = {0, 1, 2, 3, 4};
    ~Faults() override
    {
        removescratch(s);
    }
    // Five articles, of which article 2's first try fails, so that a pair is kept and
    // renumbered in every run.
    runopts setup(scratch laid = {})
    {
        removescratch(s);
        s = laid.dir.empty() ? fixture() : laid;
        runopts o;
        o.args = {s.out, s.sig};
        o.env = {"FAKE_RNEWS_FAILFIRST=Subject 2"};
        return o;
    }
    scratch fixture()
    {
        scratch f = makescratch();
        layarticles(f, all);
        writefile(f.sig, sig);
        return f;
    }
    std::set<long> waiting()
    {
        return ::waiting(s, sig, all);
    }
    // The checks after a run that something went wrong for, then normal runs until the
    // outbox is empty. again is how many articles may be handed over a second time.
    void check(const runresult &r, int again, bool quiet = false)
    {
        checkrun(r, quiet);
        if (!HasFatalFailure())
            checkclean(r, again);
    }
    // The checks of the run itself.
    void checkrun(const runresult &r, bool quiet = false)
    {
        ASSERT_FALSE(r.timedout);
        ASSERT_EQ(checkoutbox(s, sig, waiting()), "") << r.out;
        bool reported = r.out.find("quorvel:ERROR! ") != std::string::npos;
        // A failed call removes no outbox, and is said as the failure it is.
        EXPECT_EQ(r.out.find(" was removed while the run went on"), std::string::npos) << r.out;
        if (r.status == 0) {
            EXPECT_TRUE(!reported && listdir(s.out).empty()) << r.out;
        } else if (!quiet) {
            EXPECT_TRUE(reported) << "a failing run said nothing:\n" << r.out;
        }
        std::string bad;
        handedover(s, sig, bad);
        bool unsigned_ok = r.out.find("posting it unsigned") != std::string::npos;
        if (!unsigned_ok) {
            EXPECT_EQ(bad, "") << r.out;
        }
    }
    // The normal runs after it, and what they handed over in all.
    void checkclean(const runresult &r, int again)
    {
        std::string bad;
        runopts o;
        o.args = {s.out, s.sig};
        for (int tries = 0; tries < 3 && !listdir(s.out).empty(); tries++) {
            runresult clean = run(s, o);
            ASSERT_FALSE(clean.timedout);
            ASSERT_EQ(checkoutbox(s, sig, waiting()), "") << r.out << clean.out;
        }
        EXPECT_TRUE(listdir(s.out).empty()) << r.out;
        std::map<long, int> done = handedover(s, sig, bad);
        int extra = 0;
        for (long n : all) {
            EXPECT_GE(done[n], 1) << "article " << n << " was never handed over\n" << r.out;
            extra += std::max(0, done[n] - 1);
        }
        EXPECT_LE(extra, again) << "handed over twice\n" << r.out;
    }
};

// The calls quorvel makes on the outbox, the signature and RNEWS, each with the failure
// most likely in its place.
struct fault {
    const char *call, *error;
    int again;         // articles that may go out twice: a lost wait cannot tell what RNEWS did
    bool once = false; // only once: a call interrupted for ever is not a real case
    // Failures injected throughout, blank-separated: a file system that cannot rename
    // without replacing, so that moves link, or one without links either.
    const char *also = nullptr;
};

static const char linking[] = "renameat2:error=EINVAL";
static const char nolinks[] = "renameat2:error=EINVAL linkat:error=EPERM";

// strace's arguments that inject each failure of also.
static std::vector<std::string> injections(const char *also)
{
    std::vector<std::string> args;
    std::string rest = also ? also : "";
    for (size_t at = 0; at < rest.size();) {
        size_t end = std::min(rest.find(' ', at), rest.size());
        args.insert(args.end(), {"-e", "inject=" + rest.substr(at, end - at)});
        at = end + 1;
    }
    return args;
}

static void PrintTo(const fault &f, std::ostream *os)
{
    *os << f.call << " fails with " << f.error << (f.also ? std::string(", and ") + f.also : "");
}

static std::string name(const testing::TestParamInfo<fault> &p)
{
    std::string also = !p.param.also ? "" : p.param.also == linking ? "_linking" : "_nolinks";
    return std::string(p.param.call) + "_" + p.param.error + also;
}

struct Calls : Faults, testing::WithParamInterface<fault> {
};

// How often quorvel makes the call in a normal run of the fixture, and how many of those
// come before its own code runs (the loader's), which are not failed.
static void count(const scratch &s, const runopts &o, const std::string &call, int &before,
                  int &total)
{
    runopts t = o;
    std::string trace = s.dir + "/trace";
    t.wrap.insert(t.wrap.begin() + 1, {"-o", trace});
    run(s, t);
    std::ifstream in(trace);
    std::string line;
    bool started = false;
    before = total = 0;
    while (std::getline(in, line)) {
        started = started || line.rfind("fcntl(0, F_GETFD", 0) == 0;
        if (line.rfind(call + "(", 0) == 0)
            (started ? total : before)++;
    }
}

TEST_P(Calls, FailOnceOrFromThenOn)
{
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const fault &f = GetParam();
    int before, total;
    runopts o = setup();
    o.wrap = {strace};
    std::vector<std::string> also = injections(f.also);
    o.wrap.insert(o.wrap.end(), also.begin(), also.end());
    count(s, o, f.call, before, total);
    ASSERT_GT(total, 0) << f.call << " is never called";
    // Every row's outbox is laid first, so that one wait leaves them all untouched.
    struct row {
        int n;
        const char *mode;
        scratch laid;
    };
    std::vector<row> rows;
    for (int n = before + 1; n <= before + total; n++)
        for (const char *mode : {"", "+"})
            if (!f.once || !*mode)
                rows.push_back({n, mode, fixture()});
    settle(rows.back().laid.out);
    // The faulty runs first, then, once what they changed has stood a second, the
    // normal runs after each: one wait for all of them.
    std::vector<runresult> results;
    auto drop = [&](size_t from) {
        s = scratch{};
        for (size_t rest = from; rest < rows.size(); rest++)
            removescratch(rows[rest].laid);
    };
    for (size_t k = 0; k < rows.size(); k++) {
        const row &w = rows[k];
        SCOPED_TRACE(std::string(f.call) + " fails at call " + std::to_string(w.n - before) +
                     (*w.mode ? " and after" : ""));
        s = scratch{}; // each row's outbox stays for its normal runs
        runopts faulty = setup(w.laid);
        faulty.wrap = o.wrap;
        faulty.wrap.insert(faulty.wrap.end(),
                           {"-o", "/dev/null", "-e",
                            "inject=" + std::string(f.call) + ":error=" + f.error +
                                ":when=" + std::to_string(w.n) + w.mode});
        results.push_back(run(s, faulty));
        // a failed write may be the report itself
        checkrun(results.back(), std::string(f.call) == "write");
        if (HasFatalFailure())
            return drop(0);
    }
    s = scratch{};
    settle(rows.back().laid.out);
    for (size_t k = 0; k < rows.size(); k++) {
        SCOPED_TRACE(std::string(f.call) + " fails at call " + std::to_string(rows[k].n - before) +
                     (*rows[k].mode ? " and after" : ""));
        s = rows[k].laid;
        checkclean(results[k], f.again);
        removescratch(s);
        if (HasFatalFailure())
            return drop(k + 1);
    }
    s = scratch{};
}

INSTANTIATE_TEST_SUITE_P(
    , Calls,
    testing::Values(
        fault{"openat", "EIO", 0}, fault{"openat", "EMFILE", 0}, fault{"openat", "EACCES", 0},
        fault{"read", "EIO", 0}, fault{"pread64", "EIO", 0}, fault{"pwrite64", "ENOSPC", 0},
        fault{"close", "EIO", 0}, fault{"newfstatat", "EIO", 0}, fault{"newfstatat", "EACCES", 0},
        fault{"unlinkat", "EIO", 0}, fault{"unlinkat", "EROFS", 0}, fault{"renameat", "ENOSPC", 0},
        fault{"renameat2", "EIO", 0}, fault{"fsync", "EIO", 0}, fault{"ftruncate", "EIO", 0},
        fault{"write", "ENOSPC", 0}, fault{"access", "EIO", 0}, fault{"flock", "ENOLCK", 0},
        fault{"vfork", "EAGAIN", 0}, fault{"wait4", "ECHILD", 1}, fault{"wait4", "EINTR", 0, true},
        fault{"linkat", "EIO", 0, false, linking}, fault{"unlinkat", "EIO", 0, false, linking},
        fault{"renameat", "EIO", 0, false, nolinks}, fault{"unlinkat", "EIO", 0, false, nolinks},
        fault{"newfstatat", "EIO", 0, false, nolinks}, fault{"fsync", "EIO", 0, false, nolinks}),
    name);

TEST_F(Faults, ReadOnlyOutbox)
{
    // A read-only bind mount in a mount namespace of the run's own: quorvel cannot
    // record what it posts, so it posts nothing.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    runopts o = setup();
    std::map<std::string, std::string> before = listdir(s.out);
    o.wrap = {"/usr/bin/unshare",
              "-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "/bin/mount --bind \"$1\" \"$1\" && /bin/mount -o remount,bind,ro \"$1\" && exec "
              "\"$0\" \"$@\""};
    runresult r = run(s, o);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("quorvel:ERROR! cannot write the run record " + s.out +
                         "/.quorvel.new: Read-only file system; the outbox cannot be changed, "
                         "so nothing is posted\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(listdir(s.out), before);
    EXPECT_TRUE(launches(s).empty());
    check(r, 0);
}

TEST_F(Faults, FullFileSystem)
{
    // A small tmpfs as the outbox, filled up to a few bytes short at each of many
    // points, so that a signature, the record or its rename finds no room.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounts need root";
    for (int spare : {0, 100, 2000, 4096, 6000, 9000}) {
        SCOPED_TRACE("room for " + std::to_string(spare) + " bytes");
        runopts o = setup();
        std::string keep = s.dir + "/keep";
        ASSERT_EQ(system(("mv " + s.out + " " + keep + " && mkdir " + s.out +
                          " && mount -t tmpfs "
                          "-o size=256k tmpfs " +
                          s.out + " && cp -a " + keep + "/. " + s.out)
                             .c_str()),
                  0);
        // what is free on the tmpfs, less what is to stay free, goes into a file on it
        ASSERT_EQ(system(("f=" + s.out + "/fill; avail=$(df -B1 --output=avail " + s.out +
                          " | tail -n 1); head -c $((avail - " + std::to_string(spare) +
                          ")) /dev/zero > $f 2>/dev/null; mv $f " + s.out + "/.fill")
                             .c_str()),
                  0);
        runresult r = run(s, o);
        unlink((s.out + "/.fill").c_str());
        EXPECT_TRUE(r.status == 0 || r.out.find("quorvel:ERROR! ") != std::string::npos) << r.out;
        check(r, 0);
        ASSERT_EQ(system(("umount " + s.out).c_str()), 0);
    }
}

// Normal runs through strace with the injections of also, until the outbox is empty or
// tries are used up; each leaves the outbox as the promise says.
static void rununtilempty(Faults &t, const runopts &o, int tries)
{
    for (int k = 0; k < tries && !listdir(t.s.out).empty(); k++) {
        runresult r = run(t.s, o);
        ASSERT_FALSE(r.timedout);
        ASSERT_EQ(checkoutbox(t.s, sig, t.waiting()), "") << r.out;
    }
    std::string bad;
    std::map<long, int> done = handedover(t.s, sig, bad);
    EXPECT_EQ(bad, "");
    for (long n : t.all)
        EXPECT_EQ(done[n], 1) << "article " << n;
    EXPECT_TRUE(listdir(t.s.out).empty());
}

TEST_F(Faults, NoLinks)
{
    // FAT or exFAT through FUSE: neither RENAME_NOREPLACE nor link. The pair kept by
    // the first run is renumbered and posted by the next.
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    runopts o = setup();
    std::vector<std::string> also = injections(nolinks);
    o.wrap = {strace, "-o", "/dev/null"};
    o.wrap.insert(o.wrap.end(), also.begin(), also.end());
    runresult r = run(s, o);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(listdir(s.out).count("news0.dat"), 1u) << r.out;
    EXPECT_EQ(listdir(s.out).count(".quorvel"), 0u) << r.out;
    rununtilempty(*this, o, 1);
}

TEST_F(Faults, PairsCannotBeRenamed)
{
    // A file system that refuses to rename the pair files at all: the kept pair stays
    // where it is, which is said once, and the next run posts it there.
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    runopts o = setup();
    o.env.push_back("ASAN_OPTIONS=detect_leaks=0"); // the leak check cannot work under ptrace
    std::vector<std::string> also = injections(nolinks);
    o.wrap = {strace, "-o", "/dev/null", "-e", "inject=renameat:error=EPERM"};
    o.wrap.insert(o.wrap.end(), also.begin(), also.end());
    // The pair files by the names the run gives them, relative to the outbox.
    for (int i = 0; i < 5; i++)
        for (const char *ext : {"dat", "txt"})
            o.wrap.insert(o.wrap.end(), {"-P", "news" + std::to_string(i) + "." + ext});
    runresult r = run(s, o);
    ASSERT_FALSE(r.timedout);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string says = "quorvel:ERROR! cannot move " + s.out + "/news2.dat to " + s.out +
                       "/news0.dat: Operation not permitted; the pairs from 2 up stay where they "
                       "are, and the next run posts them there\n";
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("quorvel:ERROR! cannot move"), r.out.rfind("quorvel:ERROR! ")) << r.out;
    ASSERT_EQ(checkoutbox(s, sig, waiting()), "") << r.out;
    EXPECT_EQ(listdir(s.out).count("news2.dat"), 1u) << r.out;

    runresult again = run(s, o);
    ASSERT_FALSE(again.timedout);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("RNEWS -fuser2@example.net"), std::string::npos) << again.out;
    rununtilempty(*this, o, 0);
}

// What a disk that keeps no order among the changes not yet flushed could make of a run,
// read from strace's trace of it: any unflushed change may land without any other. So a
// number that a rename left gets nothing renamed or linked into it before the outbox is
// flushed (else the old body and a new header could meet there), a body follows its
// header only once the header's rename is flushed, and a name that was linked elsewhere
// goes only once the link is flushed. Gives a line for each change made too soon.
static std::string disorder(const std::string &trace, const std::string &out)
{
    std::ifstream in(trace);
    std::string line, bad;
    std::set<std::string> dirfds;
    std::set<long> left, headed;  // numbers a rename left, headers renamed: unflushed
    std::set<std::string> linked; // names linked elsewhere, unflushed
    // The run names its files relative to the outbox's descriptor.
    auto number = [&](const std::string &name) {
        return name.compare(0, 4, "news") == 0 ? atol(name.c_str() + 4) : -1;
    };
    auto quoted = [](const std::string &l, int k) { // the k-th quoted argument
        size_t at = 0;
        for (int i = 0; i <= k; i++) {
            at = l.find('"', at);
            if (at == std::string::npos)
                return std::string();
            if (i < k)
                at = l.find('"', at + 1) + 1;
        }
        return l.substr(at + 1, l.find('"', at + 1) - at - 1);
    };
    while (std::getline(in, line)) {
        std::string result = line.substr(line.rfind("= ") + 2);
        if (line.rfind("openat(", 0) == 0 && quoted(line, 0) == out &&
            line.find("O_DIRECTORY") != std::string::npos && result[0] != '-') {
            dirfds.insert(result.substr(0, result.find(' ')));
            continue;
        }
        if (result.compare(0, 1, "0") != 0)
            continue;
        std::string call = line.substr(0, line.find('('));
        std::string arg = line.substr(call.size() + 1, line.find_first_of(",)") - call.size() - 1);
        if (call == "close")
            dirfds.erase(arg);
        if (call == "fsync" && dirfds.count(arg)) {
            left.clear();
            headed.clear();
            linked.clear();
        }
        if (call != "renameat" && call != "renameat2" && call != "linkat" && call != "unlinkat")
            continue;
        if (!dirfds.count(arg)) // not a name in the outbox
            continue;
        bool unlinks = call == "unlinkat";
        std::string from = quoted(line, 0), to = unlinks ? "" : quoted(line, 1);
        long f = number(from), t = number(to);
        if (unlinks && linked.count(from))
            bad += "unlinked " + from + " before its link was flushed\n";
        if (unlinks && f >= 0)
            left.insert(f);
        if (unlinks || f < 0 || t < 0)
            continue;
        if (left.count(t))
            bad += call + " to " + to + " before the move out of it was flushed\n";
        if (to.find(".txt") != std::string::npos && headed.count(t))
            bad += "moved " + from + " before its header's move was flushed\n";
        if (to.find(".dat") != std::string::npos)
            headed.insert(t);
        if (call == "linkat")
            linked.insert(from);
        else
            left.insert(f);
    }
    return bad;
}

TEST_F(Faults, MovesOrderedForADiskWithoutOrder)
{
    // Articles 1 to 4 are kept, so the run moves 1 to 0, 2 to 1, 3 to 2 and 4 to 3, each
    // into the number the move before it left.
    if (access(strace.c_str(), X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    for (const char *also : {(const char *)nullptr, linking, nolinks}) {
        SCOPED_TRACE(also ? also : "renames without replacing");
        runopts o = setup();
        o.env = {"FAKE_RNEWS_FAILFIRST=Subject 1|Subject 2|Subject 3|Subject 4"};
        std::string trace = s.dir + "/trace";
        o.wrap = {strace, "-o", trace, "-e",
                  "trace=openat,close,fsync,renameat,renameat2,linkat,unlinkat"};
        std::vector<std::string> inj = injections(also);
        o.wrap.insert(o.wrap.end(), inj.begin(), inj.end());
        runresult r = run(s, o);
        ASSERT_FALSE(r.timedout);
        EXPECT_EQ(listdir(s.out).count("news3.dat"), 1u) << r.out; // all four moved
        EXPECT_EQ(listdir(s.out).count("news4.dat"), 0u) << r.out;
        EXPECT_EQ(disorder(trace, s.out), "") << r.out;
        o.wrap = {strace, "-o", "/dev/null"};
        o.wrap.insert(o.wrap.end(), inj.begin(), inj.end());
        rununtilempty(*this, o, 1);
    }
}
