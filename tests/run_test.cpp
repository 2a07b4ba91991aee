// End-to-end tests: the built quorvel on a scratch outbox, with the recording RNEWS.
// Every check holds the promise of the program: each pair is either handed over once
// and removed, or still in the outbox byte for byte, numbered from 0 without a gap.
#include "box.h"
#include "record.h"
#include "runner.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using files = std::map<std::string, std::string>;

static const std::string banner = "quorvel v1.0 - by Tavrenok\n\n";
static const std::string usage = "quorvel:ERROR! Must specify path to \"outbox\" directory, and\n"
                                 "        path+filename to a SIG file.\n"
                                 "\nUsage : QUORVEL <path> <path+filename for SIG>\n";
static const std::string start = banner + "quorvel:processing news in {O}\n";
static const std::string done = "quorvel:processing completed.\n";
static const std::string sig = "-- \nsig\n";

// Article n of the standard fixture: its header, its body, and the launch it gives.
static std::string H(int n)
{
    return hdr("user" + std::to_string(n) + "@example.net", "Subject " + std::to_string(n),
               "local.test");
}
static std::string B(int n)
{
    return "Body " + std::to_string(n) + "\n";
}
static std::string L(int n)
{
    std::string i = std::to_string(n);
    return "RNEWS -fuser" + i + "@example.net -s\"Subject " + i + "\" -nlocal.test < {O}/news" + i +
           ".txt\n";
}
// The launch line of standard article n, stored as number at.
static std::string L(int n, int at)
{
    std::string line = L(n), from = "news" + std::to_string(n) + ".txt";
    return line.replace(line.find(from), from.size(), "news" + std::to_string(at) + ".txt");
}
static launch posted(int n)
{
    std::string i = std::to_string(n);
    return {{"RNEWS", "-fuser" + i + "@example.net", "-sSubject " + i, "-nlocal.test"}, B(n) + sig};
}
// The pair of standard article n, stored as number at.
static files pair(int n, int at)
{
    std::string i = std::to_string(at);
    return {{"news" + i + ".dat", H(n)}, {"news" + i + ".txt", B(n)}};
}
static files operator+(files a, const files &b)
{
    a.insert(b.begin(), b.end());
    return a;
}
// The pair of article n at number at, named as a DOS program names it.
static files upper(int n, int at)
{
    std::string i = std::to_string(at);
    return {{"NEWS" + i + ".DAT", H(n)}, {"NEWS" + i + ".TXT", B(n)}};
}
static std::string U(int n, int at)
{
    std::string line = L(n, at), from = "news" + std::to_string(at) + ".txt";
    return line.replace(line.find(from), from.size(), "NEWS" + std::to_string(at) + ".TXT");
}

// Dates a file an hour back, as one left long ago.
static void aged(const std::string &path)
{
    struct timespec t[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

static std::string subst(std::string text, const scratch &s)
{
    for (size_t at; (at = text.find("{O}")) != std::string::npos;)
        text.replace(at, 3, s.out);
    for (size_t at; (at = text.find("{S}")) != std::string::npos;)
        text.replace(at, 3, s.sig);
    return text;
}

struct Run : testing::Test {
    scratch s = makescratch();
    ~Run() override
    {
        removescratch(s);
    }

    void lay(const files &before)
    {
        for (auto &f : before) {
            std::string path = s.out + "/" + f.first;
            if (f.second == "<dir>")
                mkdir(path.c_str(), 0755);
            else if (f.second == "<fifo>")
                mkfifo(path.c_str(), 0644);
            else
                writefile(path, f.second);
        }
    }
    // Leaves the record of a run cut off while it walked pairs with these body lengths.
    void cutoff(const std::vector<off_t> &lens)
    {
        record rec;
        rec.end = lens.size();
        for (size_t i = 0; i < lens.size(); i++)
            if (lens[i] != -2)
                addnum(rec.pairs, i);
        std::string err;
        openbox b(s.out);
        ASSERT_TRUE(saverecord(b.ob, rec, err, {lens.begin(), lens.end()})) << err;
    }
    runresult go(runopts o = {})
    {
        if (o.args.empty())
            o.args = {s.out, s.sig};
        for (auto &a : o.args)
            a = subst(a, s);
        runresult r = run(s, o);
        EXPECT_FALSE(r.timedout) << "the run hung";
        return r;
    }
    // Options for a run as an unprivileged user, whom root's scratch tree is given to,
    // with copies of quorvel and the recording RNEWS where that user may run them.
    runopts asnobody()
    {
        std::string bin = s.dir + "/bin", fake = s.dir + "/fake";
        mkdir(fake.c_str(), 0755);
        EXPECT_EQ(
            system(("cp " + quorvelbin() + " " + bin + " && cp " + fakedir() + "/RNEWS " + fake)
                       .c_str()),
            0);
        givetonobody(s);
        runopts o;
        o.bin = bin;
        o.path = fake;
        o.asnobody = true;
        return o;
    }
    void expect(const runresult &r, const std::string &out, int status, const files &after,
                const std::vector<launch> &want)
    {
        EXPECT_EQ(r.out, subst(out, s));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(listdir(s.out), after);
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].args, want[i].args) << "launch " << i;
            EXPECT_EQ(got[i].body, want[i].body) << "launch " << i;
            EXPECT_EQ(got[i].fds, "") << "launch " << i << " got quorvel's descriptors";
        }
    }
};

TEST_F(Run, Usage)
{
    struct {
        std::vector<std::string> args;
    } cases[] = {
        {{}},                      // no argument at all
        {{"{O}"}},                 // the outbox alone
        {{"{O}", "{S}", "extra"}}, // one too many
    };
    lay(pair(0, 0));
    for (auto &c : cases) {
        runopts o;
        o.args = c.args;
        for (auto &a : o.args)
            a = subst(a, s);
        runresult r = run(s, o);
        // nothing is opened, created or deleted: the signature is not made either
        expect(r, banner + usage, 2, pair(0, 0), {});
        EXPECT_NE(access(s.sig.c_str(), F_OK), 0);
    }
    // --version alone says which release this is, and touches nothing either
    runopts o;
    o.args = {"--version"};
    expect(run(s, o), "quorvel " QUORVEL_VERSION "\n", 0, pair(0, 0), {});
    // --help and -h are answered with the usage, and are no error
    for (const char *ask : {"--help", "-h"}) {
        o.args = {ask};
        expect(run(s, o),
               banner + "Usage : QUORVEL <path> <path+filename for SIG>\n\nPosts each article "
                        "of the outbox <path> through RNEWS, the signature file\nappended, and "
                        "removes it. quorvel --version says the release. See quorvel(1).\n",
               0, pair(0, 0), {});
    }
}

// One row a run over a fixture: what lies in the outbox, what RNEWS does on each
// launch, and what the run must print, leave and hand over.
struct walkcase {
    const char *what;
    files before;
    std::string plan;
    std::string out;
    int status;
    files after;
    std::vector<launch> posted;
    bool old = false; // its files were left an hour ago
};

TEST_F(Run, Walk)
{
    std::string fail = "; the pair stays in the outbox\n";
    walkcase cases[] = {
        {"empty outbox", {}, "", start + done, 0, {}, {}},
        {"pair 1 without pair 0: it is found over the gap",
         pair(1, 1),
         "",
         start + L(1) + done,
         0,
         {},
         {posted(1)}},
        {"pairs 0, 1, 2 and 5: the walk goes over the gap, in number order",
         pair(0, 0) + pair(1, 1) + pair(2, 2) + pair(5, 5),
         "",
         start + L(0) + L(1) + L(2) + L(5) + done,
         0,
         {},
         {posted(0), posted(1), posted(2), posted(5)}},
        {"pairs 10 and 9 walk in number order, not the listing's",
         pair(10, 10) + pair(9, 9),
         "",
         start + L(9) + L(10) + done,
         0,
         {},
         {posted(9), posted(10)}},
        {"a longer header: only its record counts",
         {{"news0.dat", H(0) + "junk"}, {"news0.txt", B(0)}},
         "",
         start + L(0) + done,
         0,
         {},
         {posted(0)}},
        {"RNEWS fails on the second of three: it ends as news0, unsigned",
         pair(0, 0) + pair(1, 1) + pair(2, 2),
         "ok exit:75 ok",
         start + L(0) + L(1) +
             "quorvel:ERROR! {O}/news1.txt not "
             "posted: RNEWS exited with status 75" +
             fail + L(2) + done,
         1,
         pair(1, 0),
         {posted(0), posted(1), posted(2)}},
        {"failures on the second and fourth of five keep their order",
         pair(0, 0) + pair(1, 1) + pair(2, 2) + pair(3, 3) + pair(4, 4),
         "ok exit:1 ok exit:2",
         start + L(0) + L(1) +
             "quorvel:ERROR! {O}/news1.txt not posted: RNEWS exited with status 1" + fail + L(2) +
             L(3) + "quorvel:ERROR! {O}/news3.txt not posted: RNEWS exited with status 2" + fail +
             L(4) + done,
         1,
         pair(1, 0) + pair(3, 1),
         {posted(0), posted(1), posted(2), posted(3), posted(4)}},
        {"RNEWS killed by a signal",
         pair(0, 0),
         "kill:9",
         start + L(0) + "quorvel:ERROR! {O}/news0.txt not posted: RNEWS was killed by SIGKILL" +
             fail + done,
         1,
         pair(0, 0),
         {posted(0)}},
        {"a header left without its body is kept and reported",
         files{{"news0.dat", H(0)}} + pair(1, 1),
         "",
         start +
             "quorvel:ERROR! {O}/news0.txt not posted: cannot open it: No such file or "
             "directory" +
             fail + L(1) + done,
         1,
         {{"news0.dat", H(0)}},
         {posted(1)},
         true},
        {"a header of a moment ago waits for its body: nothing above it moves",
         files{{"news0.dat", H(0)}} + pair(1, 1) + pair(2, 2),
         "ok exit:75",
         start + "quorvel:news0 is being written; left for the next run\n" + L(1) + L(2) +
             "quorvel:ERROR! {O}/news2.txt not posted: RNEWS exited with status 75" + fail + done,
         1,
         files{{"news0.dat", H(0)}} + pair(2, 2),
         {posted(1), posted(2)}},
        {"a body of a moment ago without its header: nothing above it moves",
         files{{"news0.txt", B(0)}} + pair(1, 1) + pair(2, 2),
         "ok exit:75",
         start + "quorvel:news0.txt has no header yet; it is left for the next run\n" + L(1) +
             L(2) + "quorvel:ERROR! {O}/news2.txt not posted: RNEWS exited with status 75" + fail +
             done,
         1,
         files{{"news0.txt", B(0)}} + pair(2, 2),
         {posted(1), posted(2)}},
        {"a short header is kept and the walk goes on",
         files{{"news0.dat", H(0).substr(0, 300)}, {"news0.txt", B(0)}} + pair(1, 1),
         "",
         start +
             "quorvel:ERROR! cannot read header "
             "{O}/news0.dat: short header record (300 of 450 bytes), which its reader wrote "
             "wrong or is still writing: write the article again, or remove the pair" +
             fail + L(1) + done,
         1,
         {{"news0.dat", H(0).substr(0, 300)}, {"news0.txt", B(0)}},
         {posted(1)}},
        {"a directory as header",
         files{{"news0.dat", "<dir>"}, {"news0.txt", B(0)}} + pair(1, 1),
         "",
         start + "quorvel:ERROR! cannot read header {O}/news0.dat: not a regular file" + fail +
             L(1) + done,
         1,
         {{"news0.dat", "<dir>"}, {"news0.txt", B(0)}},
         {posted(1)}},
        {"a FIFO as header",
         {{"news0.dat", "<fifo>"}, {"news0.txt", B(0)}},
         "",
         start + "quorvel:ERROR! cannot read header {O}/news0.dat: not a regular file" + fail +
             done,
         1,
         {{"news0.dat", "<fifo>"}, {"news0.txt", B(0)}},
         {}},
        {"a FIFO as body",
         files{{"news0.dat", H(0)}, {"news0.txt", "<fifo>"}} + pair(1, 1),
         "",
         start + "quorvel:ERROR! {O}/news0.txt not posted: not a regular file" + fail + L(1) + done,
         1,
         {{"news0.dat", H(0)}, {"news0.txt", "<fifo>"}},
         {posted(1)}},
        {"a directory as body",
         {{"news0.dat", H(0)}, {"news0.txt", "<dir>"}},
         "",
         start + "quorvel:ERROR! {O}/news0.txt not posted: not a regular file" + fail + done,
         1,
         {{"news0.dat", H(0)}, {"news0.txt", "<dir>"}},
         {}},
        {"pairs written by a DOS program: the paths as found",
         upper(0, 0) + upper(1, 1),
         "",
         start + U(0, 0) + U(1, 1) + done,
         0,
         {},
         {posted(0), posted(1)}},
        {"upper- and lower-case pairs mixed: a kept one keeps its case as it moves",
         pair(0, 0) + upper(1, 1) + pair(2, 2) + upper(3, 3),
         "ok ok exit:75 exit:75",
         start + L(0) + U(1, 1) + L(2) +
             "quorvel:ERROR! {O}/news2.txt not posted: RNEWS exited "
             "with status 75" +
             fail + U(3, 3) +
             "quorvel:ERROR! {O}/NEWS3.TXT not posted: RNEWS exited with status 75" + fail + done,
         1,
         pair(2, 0) + upper(3, 1),
         {posted(0), posted(1), posted(2), posted(3)}},
        {"a header in both cases: that pair is left alone, the others go",
         pair(0, 0) + files{{"NEWS0.DAT", H(5)}} + pair(1, 1),
         "",
         start +
             "quorvel:ERROR! both {O}/news0.dat and {O}/NEWS0.DAT are there; the pair is left "
             "alone until one of them is removed\n" +
             L(1) + done,
         1,
         pair(0, 0) + files{{"NEWS0.DAT", H(5)}},
         {posted(1)}},
        {"RNEWS's own output follows its launch line",
         pair(0, 0) + pair(1, 1),
         "print:first print:second",
         start + L(0) + "first\n" + L(1) + "second\n" + done,
         0,
         {},
         {posted(0), posted(1)}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(c.before);
        for (auto &f : c.before)
            if (c.old)
                aged(s.out + "/" + f.first);
        runopts o;
        o.env = {"FAKE_RNEWS_PLAN=" + c.plan};
        expect(go(o), c.out, c.status, c.after, c.posted);
    }
}

TEST_F(Run, FieldsPassUnchanged)
{
    struct {
        std::string from, title, to, line;
    } cases[] = {
        // blanks, quotes, format and shell characters stay in one argument, shown as they are
        {"Jo <jo@x.org>", "say \"hi\" %s %n $(rm -rf /); `id` \\ done", "local.test",
         "RNEWS -fJo <jo@x.org> -s\"say \"hi\" %s %n $(rm -rf /); `id` \\ done\" -nlocal.test"},
        // 8-bit bytes of the writer's code page go across untouched
        {"\x8e\x99@x", "caf\x82 \xff", "local.test",
         "RNEWS -f\x8e\x99@x -s\"caf\x82 \xff\" -nlocal.test"},
        // empty fields give the bare options
        {"", "", "", "RNEWS -f -s\"\" -n"},
    };
    for (auto &c : cases) {
        removescratch(s);
        s = makescratch();
        lay({{"news0.dat", hdr(c.from, c.title, c.to)}, {"news0.txt", "b\n"}});
        writefile(s.sig, "");
        runresult r = go();
        expect(r, start + c.line + " < {O}/news0.txt\n" + done, 0, {},
               {{{"RNEWS", "-f" + c.from, "-s" + c.title, "-n" + c.to}, "b\n"}});
    }
}

TEST_F(Run, OutboxPathAsTyped)
{
    // The processing line repeats the path as typed; a trailing separator is doubled.
    lay(pair(0, 0));
    writefile(s.sig, sig);
    runopts o;
    o.args = {"{O}/", "{S}"};
    std::string line = L(0);
    line.replace(line.find("{O}/"), 4, "{O}//");
    expect(go(o), banner + "quorvel:processing news in {O}/\n" + line + done, 0, {}, {posted(0)});
}

TEST_F(Run, MissingOutbox)
{
    // A mistyped outbox, or a file named as one, is a failure on every run, never a run
    // that found nothing to post.
    lay({{"file", "x"}});
    struct {
        const char *path, *why;
    } cases[] = {
        {"{O}/nothere", "No such file or directory"},
        {"{O}/file", "Not a directory"},
        {"{O}/nothere/deeper", "No such file or directory"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        runopts o;
        o.args = {c.path, "{S}"};
        for (int twice = 0; twice < 2; twice++) {
            runresult r = go(o);
            EXPECT_EQ(r.out, subst(banner + "quorvel:processing news in " + c.path +
                                       "\nquorvel:ERROR! cannot open the outbox " + c.path + ": " +
                                       c.why + "; nothing is posted\n",
                                   s));
            EXPECT_EQ(r.status, 1);
        }
    }
    EXPECT_EQ(listdir(s.out), (files{{"file", "x"}}));
    EXPECT_NE(access(s.sig.c_str(), F_OK), 0);
    // One that the user may not open is said so, not as a lock that failed.
    runopts o = geteuid() == 0 ? asnobody() : runopts{};
    mkdir((s.out + "/closed").c_str(), 0);
    o.args = {"{O}/closed", "{S}"};
    runresult r = go(o);
    EXPECT_EQ(r.out, subst(banner + "quorvel:processing news in {O}/closed\nquorvel:ERROR! cannot "
                                    "open the outbox {O}/closed: Permission denied; nothing is "
                                    "posted\n",
                           s));
    EXPECT_EQ(r.status, 1);
}

TEST_F(Run, SecondRunFindsNothing)
{
    lay(pair(0, 0) + pair(1, 1));
    writefile(s.sig, sig);
    expect(go(), start + L(0) + L(1) + done, 0, {}, {posted(0), posted(1)});
    expect(go(), start + done, 0, {}, {posted(0), posted(1)});
}

TEST_F(Run, RnewsNotStarted)
{
    std::string noexec = s.dir + "/noexec", none = s.dir + "/none";
    mkdir(noexec.c_str(), 0755);
    mkdir(none.c_str(), 0755);
    writefile(noexec + "/RNEWS", "#!/bin/sh\nexit 0\n"); // not executable
    struct {
        std::string path, reason;
    } cases[] = {
        {none, "No such file or directory"}, // not on the search path
        {noexec, "Permission denied"},       // there, but not executable
    };
    for (auto &c : cases) {
        lay(pair(0, 0) + pair(1, 1));
        writefile(s.sig, sig);
        runopts o;
        o.path = c.path;
        std::string why = "RNEWS could not be started: " + c.reason;
        expect(go(o),
               start + "quorvel:ERROR! {O}/news0.txt not posted: " + why +
                   "; the pair stays in the outbox\n" +
                   "quorvel:ERROR! {O}/news1.txt not posted: " + why +
                   "; the pair stays in the outbox\n" + done,
               1, pair(0, 0) + pair(1, 1), {});
    }
}

TEST_F(Run, Signatures)
{
    std::string fifo = s.dir + "/fifo", dir = s.dir + "/dir";
    std::string fail = "; posting it unsigned\n";
    struct {
        const char *what;
        std::string sigpath, sigbytes, err; // sigbytes: what to write there, if anything
        std::string posted;                 // the body RNEWS got
    } cases[] = {
        {"the whole signature follows the body", s.sig, sig, "", B(0) + sig},
        {"a one-byte signature", s.sig, "x", "", B(0) + "x"},
        {"a missing signature is created empty, and said", s.sig, "",
         "quorvel:the signature file {S} did not exist; it was made empty, and the articles go "
         "unsigned\n",
         B(0)},
        {"a device is refused", "/dev/zero", "",
         "quorvel:ERROR! signature /dev/zero not appended to {O}/news0.txt: not a regular file" +
             fail,
         B(0)},
        {"a FIFO is refused without blocking", fifo, "",
         "quorvel:ERROR! signature " + fifo + " not appended to {O}/news0.txt: not a regular file" +
             fail,
         B(0)},
        {"a directory is refused", dir, "",
         "quorvel:ERROR! signature " + dir + " not appended to {O}/news0.txt: Is a directory" +
             fail,
         B(0)},
    };
    mkfifo(fifo.c_str(), 0644);
    mkdir(dir.c_str(), 0755);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(s.sig.c_str());
        if (!c.sigbytes.empty())
            writefile(c.sigpath, c.sigbytes);
        lay(pair(0, 0));
        runopts o;
        o.args = {"{O}", c.sigpath};
        runresult r = go(o);
        EXPECT_EQ(r.out, subst(start + c.err + L(0) + done, s));
        EXPECT_EQ(r.status, c.err.find("ERROR!") == std::string::npos ? 0 : 1);
        EXPECT_TRUE(listdir(s.out).empty());
        std::vector<launch> got = launches(s);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().body, c.posted);
    }
    EXPECT_EQ(readfile(s.sig), ""); // the last row's signature stayed as created
}

TEST_F(Run, MissingSignatureIsSaidOnce)
{
    // A mistyped signature path: the file is made empty, as before, and the run says so
    // once; every article goes, unsigned, and the status is what it would be. The next
    // run finds the file it made, and says nothing.
    lay(pair(0, 0) + pair(1, 1));
    std::string said = "quorvel:the signature file {S} did not exist; it was made empty, and "
                       "the articles go unsigned\n";
    expect(go(), start + said + L(0) + L(1) + done, 0, {},
           {{posted(0).args, B(0)}, {posted(1).args, B(1)}});
    EXPECT_EQ(readfile(s.sig), "");
    lay(pair(2, 0));
    expect(go(), start + L(2, 0) + done, 0, {},
           {{posted(0).args, B(0)}, {posted(1).args, B(1)}, {posted(2).args, B(2)}});
}

TEST_F(Run, FailedPostIsSignedOnceLater)
{
    lay(pair(0, 0));
    writefile(s.sig, sig);
    runopts o;
    o.env = {"FAKE_RNEWS_PLAN=exit:75"};
    expect(go(o),
           start + L(0) + "quorvel:ERROR! {O}/news0.txt not posted: RNEWS exited with status 75" +
               "; the pair stays in the outbox\n" + done,
           1, pair(0, 0), {posted(0)});
    expect(go(), start + L(0) + done, 0, {}, {posted(0), posted(0)});
}

TEST_F(Run, FailedWriteLeavesBodyAsItWas)
{
    // The signature cannot all fit under the file size limit: the body is cut back to
    // its own bytes and posted unsigned.
    std::string body(600, 'b'), big(4000, 's');
    lay({{"news0.dat", H(0)}, {"news0.txt", body}});
    writefile(s.sig, big);
    runopts o;
    o.fsize = 2000;
    runresult r = go(o);
    expect(r,
           start +
               "quorvel:ERROR! cannot sign {O}/news0.txt: File too large; posting it "
               "unsigned\n" +
               L(0) + done,
           1, {}, {{posted(0).args, body}});
}

TEST_F(Run, ReadOnlyFilesAsUnprivilegedUser)
{
    // Root ignores permission bits, so the run drops to an unprivileged user: a
    // read-only signature and header are still read.
    lay(pair(0, 0));
    writefile(s.sig, sig);
    chmod(s.sig.c_str(), 0444);
    chmod((s.out + "/news0.dat").c_str(), 0444);
    runopts o = asnobody();
    chmod(s.dir.c_str(), 0755);
    expect(go(o), start + L(0) + done, 0, {}, {posted(0)});
}

TEST_F(Run, ClosedStreams)
{
    // With standard input closed the walk still works and RNEWS still reads the body.
    lay(pair(0, 0) + pair(1, 1));
    writefile(s.sig, sig);
    runopts in;
    in.closedin = true;
    expect(go(in), start + L(0) + L(1) + done, 0, {}, {posted(0), posted(1)});

    // With standard output and error closed, no opened file takes their place: the
    // signature and the bodies get no console output.
    lay(pair(2, 0));
    runopts out;
    out.closedout = true;
    runresult r = go(out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readfile(s.sig), sig);
    std::vector<launch> got = launches(s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].body, B(2) + sig);

    // Output nobody reads never cuts an article in half: all are posted and removed,
    // and the run reports the failure in its status.
    lay(pair(3, 0) + pair(4, 1));
    runopts pipe;
    pipe.closedpipe = true;
    r = go(pipe);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(listdir(s.out).empty());
    EXPECT_EQ(launches(s).size(), 5u);
}

TEST_F(Run, Interrupted)
{
    std::string stopped = "quorvel:interrupted by ";
    std::string rest = "; the articles not posted stay in the outbox\n";
    struct {
        const char *what;
        bool group; // the signal goes to the whole process group, as a Ctrl-C does
        int sig;
        std::string out;
        files after;
    } cases[] = {
        {"SIGTERM to quorvel: the article in hand is posted, the rest stay, renumbered", false,
         SIGTERM, start + L(0) + L(1) + stopped + "SIGTERM" + rest,
         pair(2, 0) + pair(3, 1) + pair(5, 2)},
        {"SIGHUP likewise", false, SIGHUP, start + L(0) + L(1) + stopped + "SIGHUP" + rest,
         pair(2, 0) + pair(3, 1) + pair(5, 2)},
        {"SIGINT to the group also stops RNEWS: its article stays, unsigned", true, SIGINT,
         start + L(0) + L(1) +
             "quorvel:ERROR! {O}/news1.txt not posted: RNEWS was killed by "
             "SIGINT; the pair stays in the outbox\n" +
             stopped + "SIGINT" + rest,
         pair(1, 0) + pair(2, 1) + pair(3, 2) + pair(5, 3)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0) + pair(1, 1) + pair(2, 2) + pair(3, 3) + pair(5, 5));
        runopts o;
        o.env = {"FAKE_RNEWS_PLAN=ok sleep:1"};
        o.meanwhile = [&](pid_t pid) {
            ASSERT_TRUE(waitfor(s.log + "/1/ready", 10));
            kill(c.group ? -pid : pid, c.sig);
        };
        expect(go(o), c.out, 1, c.after, {posted(0), posted(1)});
    }
}

TEST_F(Run, KeepsToTheOutboxItLocked)
{
    // While RNEWS has the second of three articles, the path comes to name another
    // directory, one that holds pairs of its own (another user's, a fresh copy), or none.
    // The run goes on in the directory it locked: nothing of the other is read, changed
    // or posted, and each article of its own is posted once, or kept and reported.
    enum change { RENAMED, REPLACED, RELINKED, MOUNTED, REMOVED };
    struct {
        const char *what;
        change how;
        int status;
        std::vector<launch> posted; // of the locked directory, whose every pair goes
    } cases[] = {
        {"renamed", RENAMED, 0, {posted(0), posted(1), posted(2)}},
        {"another directory put in its place", REPLACED, 0, {posted(0), posted(1), posted(2)}},
        {"the symbolic link on the path pointed elsewhere",
         RELINKED,
         0,
         {posted(0), posted(1), posted(2)}},
        {"a file system mounted over the path", MOUNTED, 0, {posted(0), posted(1), posted(2)}},
        // removed with all it held, the article in hand among it: nothing more is posted
        {"removed", REMOVED, 1, {posted(0), posted(1)}},
    };
    files foreign = {{"news0.dat", hdr("other@example.net", "Not yours", "local.test")},
                     {"news0.txt", "Another's text\n"},
                     {"news1.dat", hdr("other@example.net", "Nor this", "local.test")},
                     {"news1.txt", "More of it\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.how == MOUNTED && geteuid() != 0)
            continue; // a mount needs root
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0) + pair(1, 1) + pair(2, 2));
        std::string path = s.out, other = s.dir + "/other", moved = s.dir + "/moved";
        mkdir(other.c_str(), 0755);
        for (auto &f : foreign)
            writefile(other + "/" + f.first, f.second);
        if (c.how == RELINKED) {
            path = s.dir + "/link";
            ASSERT_EQ(symlink(s.out.c_str(), path.c_str()), 0);
        }
        runopts o;
        o.args = {path, s.sig};
        o.env = {"FAKE_RNEWS_PLAN=ok sleep:1 ok"};
        // The bind mount is made in a mount namespace of the run's own.
        if (c.how == MOUNTED)
            o.wrap = {"/usr/bin/unshare", "-m", "--propagation", "private"};
        o.meanwhile = [&](pid_t pid) {
            ASSERT_TRUE(waitfor(s.log + "/1/ready", 10));
            std::string mount = "nsenter -t " + std::to_string(pid) + " -m mount --bind " + other +
                                " " + s.out,
                        remove = "rm -rf " + s.out;
            bool ok = true;
            switch (c.how) {
            case RENAMED:
                ok = rename(s.out.c_str(), moved.c_str()) == 0;
                break;
            case REPLACED:
                ok = rename(s.out.c_str(), moved.c_str()) == 0 &&
                     rename(other.c_str(), s.out.c_str()) == 0;
                break;
            case RELINKED:
                ok = unlink(path.c_str()) == 0 && symlink(other.c_str(), path.c_str()) == 0;
                break;
            case MOUNTED:
                ok = system(mount.c_str()) == 0;
                break;
            case REMOVED:
                ok = system(remove.c_str()) == 0;
                break;
            }
            EXPECT_TRUE(ok) << "the change could not be made";
        };
        runresult r = run(s, o);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, c.status) << r.out;
        std::string locked = c.how == RENAMED || c.how == REPLACED ? moved : s.out;
        std::string another = c.how == REPLACED ? s.out : other;
        EXPECT_EQ(listdir(another), foreign) << "the other directory was changed";
        if (c.how != REMOVED) {
            EXPECT_EQ(listdir(locked), files{}) << r.out;
        }
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), c.posted.size()) << r.out;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].args, c.posted[i].args);
            EXPECT_EQ(got[i].body, c.posted[i].body);
        }
        if (c.how == REMOVED) {
            EXPECT_NE(r.out.find(" was removed while the run went on; nothing more of it is "
                                 "posted\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

TEST_F(Run, PairsWrittenAfterACutAreTheirOwn)
{
    // A run is killed while RNEWS has article 1, after it posted and removed article 0
    // (or, in the last row, as it renumbers what stayed: its plan moves pair 1 to 0).
    // Before the next run a reader that fills the first free number writes an article of
    // its own at a number the record names. Each article is handed over once, with its
    // own body signed once.
    std::string newhdr = hdr("new@example.net", "Written after", "local.test");
    struct {
        const char *what;
        std::string body; // the new article's
        bool headerfirst; // a run comes between its header and its body
        bool compacted;   // the cut came after renumbering, not during the walk
    } cases[] = {
        {"a longer body than the old one", "A new article, longer than the old one was\n", false,
         false},
        {"a shorter body", "New\n", false, false},
        {"the header first, with a run before the body comes", "The body after its header\n", true,
         false},
        {"at the number a pair is renumbered to, header first", "Before the move\n", true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        runopts cut;
        std::string at = "news0"; // where the reader writes: the first free number
        if (!c.compacted) {
            lay(pair(0, 0) + pair(1, 1));
            cut.env = {"FAKE_RNEWS_PLAN=ok sleep:5"};
            cut.meanwhile = [&](pid_t pid) {
                ASSERT_TRUE(waitfor(s.log + "/1/ready", 10));
                kill(pid, SIGKILL);
            };
        } else {
            // 0 is posted, 1 kept, 2 posted; killed as the move of 1 to 0 begins.
            lay(pair(0, 0) + pair(1, 1) + pair(2, 2));
            cut.env = {"FAKE_RNEWS_PLAN=ok exit:75 ok", "ASAN_OPTIONS=detect_leaks=0"};
            cut.wrap = {"/usr/bin/strace", "-o", "/dev/null", "-e",
                        "inject=renameat2:signal=SIGKILL"};
        }
        runresult r = go(cut);
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.out;
        ASSERT_EQ(listdir(s.out).count(".quorvel"), 1u);
        writefile(s.out + "/" + at + ".dat", newhdr);
        if (c.headerfirst) {
            runresult between = go();
            EXPECT_FALSE(between.timedout);
            EXPECT_EQ(listdir(s.out).count(at + ".dat"), 1u)
                << "the new header was taken for the old pair's: " << between.out;
        }
        writefile(s.out + "/" + at + ".txt", c.body);
        runresult last = go();
        EXPECT_EQ(last.status, 0) << last.out;
        EXPECT_EQ(listdir(s.out), files{}) << last.out;
        // Every article handed over, once, with its own body signed once.
        std::map<std::string, int> times;
        std::map<std::string, std::string> bodies;
        for (const launch &l : launches(s))
            if (l.posted) {
                times[l.args[2]]++;
                bodies[l.args[2]] = l.body;
            }
        std::map<std::string, std::string> want = {{"-sSubject 0", B(0) + sig},
                                                   {"-sSubject 1", B(1) + sig},
                                                   {"-sWritten after", c.body + sig}};
        if (c.compacted)
            want["-sSubject 2"] = B(2) + sig;
        EXPECT_EQ(bodies, want);
        for (auto &t : times)
            EXPECT_EQ(t.second, 1) << t.first << " was handed over more than once";
    }
}

TEST_F(Run, MarksOutlastARemount)
{
    // On a FAT-like file system that numbers its files anew at each mount (as Linux's
    // vfat does), a pair kept after a hand-over whose answer was lost keeps its mark
    // across a remount, so that RNEWS gives it the same Message-ID; and a run cut off
    // before the remount is finished after it as it would be without one.
    std::string back = s.dir + "/fat";
    mkdir(back.c_str(), 0755);
    if (!mountfat(back, s.out))
        GTEST_SKIP() << "no FUSE file system to be had (root and python3-fusepy)";
    auto remount = [&] {
        unmountfat(s.out);
        ASSERT_TRUE(mountfat(back, s.out));
    };
    auto inode = [&](const std::string &name) {
        struct stat st;
        return stat((s.out + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto mark = [](const launch &l) { return l.mark.substr(0, l.mark.find('|')); };
    writefile(s.sig, sig);
    lay(pair(0, 0));
    runopts lost;
    lost.env = {"FAKE_RNEWS_PLAN=exit:75"};
    EXPECT_EQ(go(lost).status, 1);
    ino_t before = inode("news0.dat");
    remount();
    EXPECT_NE(inode("news0.dat"), before) << "the remount numbered nothing anew";
    EXPECT_EQ(go().status, 0);
    std::vector<launch> got = launches(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(mark(got[1]), mark(got[0])) << "the pair's mark changed with the remount";
    EXPECT_EQ(got[1].body, B(0) + sig);
    // what marked it before this release is said beside it, for the id it gave then
    EXPECT_NE(got[0].mark.find('|'), std::string::npos) << got[0].mark;

    // Killed with article 1 in hand, after article 0 went; remounted; finished.
    lay(pair(0, 0) + pair(1, 1));
    runopts cut;
    cut.env = {"FAKE_RNEWS_PLAN=ok ok ok sleep:5"};
    cut.meanwhile = [&](pid_t pid) {
        ASSERT_TRUE(waitfor(s.log + "/3/ready", 10));
        kill(pid, SIGKILL);
    };
    EXPECT_EQ(go(cut).status, 128 + SIGKILL);
    remount();
    runresult r = go();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("a run was cut off"), std::string::npos) << r.out;
    EXPECT_EQ(listdir(s.out), files{}) << r.out;
    got = launches(s);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].args, posted(1).args);
    EXPECT_EQ(got[4].body, B(1) + sig); // signed once
    EXPECT_EQ(mark(got[4]), mark(got[3]));
    unmountfat(s.out);
}

// A writer of a pair in a process of its own: its steps, each a file, what to write,
// how, and how long to wait after it; it says "go" on ready once the step marked so is
// done, for the run to start while it writes.
struct wstep {
    std::string name, bytes;
    enum { WRITE, OPEN, PIECE, CLOSE } how; // all at once; held open, a piece, closed
    int ms;
    bool go = false;
};

static pid_t writer(const std::string &dir, const std::vector<wstep> &steps, int &ready)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(p[1]);
        ready = p[0];
        return pid;
    }
    close(p[0]);
    int held = -1;
    for (const wstep &st : steps) {
        std::string path = dir + "/" + st.name;
        if (st.how == wstep::OPEN)
            held = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // a piece goes to the file held open, else opened and closed for it
        bool own = st.how == wstep::WRITE || (st.how == wstep::PIECE && held < 0);
        int fd = st.how == wstep::WRITE ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                 : own                  ? open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)
                                        : held;
        if (!st.bytes.empty() && write(fd, st.bytes.data(), st.bytes.size()) < 0)
            _exit(1);
        if (own || st.how == wstep::CLOSE)
            close(fd);
        if (st.how == wstep::CLOSE)
            held = -1;
        if (st.go && write(p[1], "go", 2) < 0)
            _exit(1);
        usleep(st.ms * 1000);
    }
    _exit(0);
}

TEST_F(Run, PairsBeingWrittenAreTakenWhole)
{
    // A run starts while a reader or a share writes a pair. The pair is taken only
    // whole: the run waits a moment for its writer, or leaves it for the next run, which
    // is no failure. Each article goes once, whole, signed once. A writer that holds its
    // file open is seen by a lease, on the scratch file system and on the FAT-like FUSE
    // one; one that closes it between pieces, or writes from another machine, by the
    // second of quiet the run waits for. The last runs are on a share as NFS and SMB
    // answer a client without a delegation (every lease refused), whose server's clock
    // stands seconds behind or ahead of this machine's.
    std::string h = hdr("writer@example.net", "Being written", "local.test");
    std::string first = "The first half of a long article, ", rest = "and its second half.\n";
    std::string whole = first + rest;
    using W = wstep;
    struct row {
        const char *what;
        std::vector<wstep> steps;
        size_t articles = 1;
    };
    std::vector<row> held = {
        {"header first, then the body in two halves 1.5 s apart",
         {{"news0.dat", h, W::WRITE, 0},
          {"news0.txt", "", W::OPEN, 0},
          {"news0.txt", first, W::PIECE, 1500, true},
          {"news0.txt", rest, W::CLOSE, 0}}},
        {"an editor saving the body in place",
         {{"news0.dat", h, W::WRITE, 0},
          {"news0.txt", "an old draft\n", W::WRITE, 0},
          {"news0.txt", "", W::OPEN, 0},
          {"news0.txt", first, W::PIECE, 1000, true},
          {"news0.txt", rest, W::CLOSE, 0}}},
        {"a writer holding the header open longer than a run waits",
         {{"news0.txt", whole, W::WRITE, 0},
          {"news0.dat", "", W::OPEN, 0},
          {"news0.dat", h, W::PIECE, 3500, true},
          {"news0.dat", "", W::CLOSE, 0}}},
    };
    // Writers whose pauses are shorter than the second of quiet: no lease is needed.
    std::vector<row> quick = {
        {"a body in pieces as a share's server writes it, held open, its header after it",
         {{"news0.txt", "", W::OPEN, 0},
          {"news0.txt", first, W::PIECE, 700, true},
          {"news0.txt", rest, W::CLOSE, 300},
          {"news0.dat", h, W::WRITE, 0}}},
        {"the same with its header before it",
         {{"news0.dat", h, W::WRITE, 0},
          {"news0.txt", "", W::OPEN, 0},
          {"news0.txt", first, W::PIECE, 700, true},
          {"news0.txt", rest, W::CLOSE, 0}}},
        {"a body a piece at a time, each opened and closed, its header after it",
         {{"news0.txt", first, W::PIECE, 600, true},
          {"news0.txt", rest, W::PIECE, 600},
          {"news0.dat", h, W::WRITE, 0}}},
        {"a body in three pieces 0.7 s apart, each opened and closed, beside its header",
         {{"news0.dat", h, W::WRITE, 0},
          {"news0.txt", first, W::PIECE, 700, true},
          {"news0.txt", "and its second ", W::PIECE, 700},
          {"news0.txt", "half.\n", W::PIECE, 0}}},
        {"a whole pair, then a header whose body comes 1.5 s later",
         {{"news0.dat", h, W::WRITE, 0},
          {"news0.txt", whole, W::WRITE, 0},
          {"news1.dat", h, W::WRITE, 1500, true},
          {"news1.txt", whole, W::WRITE, 0}},
         2},
    };
    struct place {
        const char *what;
        bool fat;
        std::vector<std::string> env;
        std::vector<row> rows;
    };
    std::string shim = fakedir() + "/libnfsshim.so";
    std::vector<std::string> nfs = {"LD_PRELOAD=" + shim, "ASAN_OPTIONS=verify_asan_link_order=0"};
    std::vector<row> both = held;
    both.insert(both.end(), quick.begin(), quick.end());
    std::vector<place> places = {
        {"", false, {}, both},
        {", on FUSE", true, {}, both},
        {", on a share", false, nfs, quick},
    };
    for (const char *skew : {"-5", "5"}) {
        places.push_back({", on a share whose clock is off", false, nfs, quick});
        places.back().env.push_back(std::string("NFSSHIM_SKEW=") + skew);
    }
    for (const place &p : places) {
        for (auto &c : p.rows) {
            SCOPED_TRACE(std::string(c.what) + p.what +
                         (p.env.size() > 2 ? " (" + p.env.back() + ")" : ""));
            removescratch(s);
            s = makescratch();
            std::string back = s.dir + "/fat";
            mkdir(back.c_str(), 0755);
            if (p.fat && !mountfat(back, s.out))
                GTEST_SKIP() << "no FUSE file system to be had (root and python3-fusepy)";
            writefile(s.sig, sig);
            int ready = -1;
            pid_t w = writer(s.out, c.steps, ready);
            ASSERT_GT(w, 0);
            char go[2];
            ASSERT_EQ(read(ready, go, 2), 2);
            close(ready);
            runopts o;
            o.fresh = true;
            o.env = p.env;
            runresult during = this->go(o);
            EXPECT_EQ(during.status, 0) << during.out;
            EXPECT_EQ(during.out.find("ERROR"), std::string::npos) << during.out;
            int st;
            ASSERT_EQ(waitpid(w, &st, 0), w);
            EXPECT_EQ(st, 0);
            runresult after = this->go(o);
            EXPECT_EQ(after.status, 0) << after.out;
            EXPECT_EQ(listdir(s.out), files{}) << during.out << after.out;
            std::vector<launch> got = launches(s);
            ASSERT_EQ(got.size(), c.articles) << during.out << after.out;
            for (const launch &l : got)
                EXPECT_EQ(l.body, whole + sig) << during.out << after.out;
            if (p.fat)
                unmountfat(s.out);
        }
    }
}

TEST_F(Run, UntouchedPairsOnAShareGoAtOnce)
{
    // Where every lease is refused, as on NFS and SMB, a pair its reader left is no
    // pair being written: it goes in the first run, whatever the server's clock says.
    for (const char *skew : {"0", "-5", "5"}) {
        SCOPED_TRACE(std::string("the server's clock off by ") + skew + " s");
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0) + pair(1, 1));
        runopts o;
        o.env = {"LD_PRELOAD=" + fakedir() + "/libnfsshim.so",
                 "ASAN_OPTIONS=verify_asan_link_order=0", std::string("NFSSHIM_SKEW=") + skew};
        expect(go(o), start + L(0) + L(1) + done, 0, {}, {posted(0), posted(1)});
    }
}

TEST_F(Run, OnlyWhatWasPostedIsRemoved)
{
    // An editor saves a new version of a queued body while RNEWS posts the text in
    // hand, by a rename over it or in place. What went is what the run had signed; the
    // new version is neither removed nor cut, and the next run posts it, signed once.
    std::string fresh = "A better version of the article.\n";
    struct row {
        const char *what, *plan;
        bool rename;
        std::string said;
    };
    std::string replaced = "quorvel:ERROR! {O}/news0.txt was replaced while its article was "
                           "posted: the article went as it was, and the new text stays in "
                           "the outbox for the next run\n";
    std::string failed =
        "quorvel:ERROR! {O}/news0.txt not posted: RNEWS exited with status 75; the pair stays "
        "in the outbox\n";
    row rows[] = {
        {"saved by rename, the post taken", "sleep:2", true, replaced},
        {"saved in place, the post taken", "sleep:2", false, replaced},
        {"saved by rename, the post failed", "wait:2:75", true, failed},
        {"saved in place, the post failed", "wait:2:75", false, failed},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0));
        runopts o;
        o.env = {std::string("FAKE_RNEWS_PLAN=") + c.plan};
        std::string body = s.out + "/news0.txt";
        o.meanwhile = [&](pid_t) {
            ASSERT_TRUE(waitfor(s.log + "/0/ready", 10));
            if (c.rename) {
                writefile(body + "~", fresh);
                ASSERT_EQ(rename((body + "~").c_str(), body.c_str()), 0);
            } else {
                writefile(body, fresh);
            }
        };
        expect(go(o), start + L(0) + c.said + done, 1, {{"news0.dat", H(0)}, {"news0.txt", fresh}},
               {{posted(0).args, B(0) + sig}});
        runresult again = go();
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(listdir(s.out), files{}) << again.out;
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].body, fresh + sig);
    }
}

TEST_F(Run, UnansweredHandOversAreAskedForFirst)
{
    // A hand-over that ended without an answer may have reached the server: the outbox
    // notes the pair, renumbered or not, and its next hand-over has RNEWS ask the server
    // first (RNEWS_STAT=1), whatever became of RNEWS's own list. An answer that nothing
    // was posted notes nothing. Once the pair is posted, the note goes.
    struct {
        const char *what;
        std::string plan; // what RNEWS does with article 1
        std::string stat; // what the next hand-over of it gets
    } cases[] = {
        {"the answer lost (75)", "exit:75", "1"},
        {"RNEWS killed", "kill:9", "1"},
        {"the server out of turn (76)", "exit:76", "1"},
        {"refused (65)", "exit:65", "0"},
        {"no login (77)", "exit:77", "0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0) + pair(1, 1));
        runopts o;
        o.env = {"FAKE_RNEWS_PLAN=ok " + c.plan};
        EXPECT_EQ(go(o).status, 1);
        EXPECT_EQ(listdir(s.out), pair(1, 0)); // renumbered
        std::string notes = s.out + "/.quorvel.sent";
        EXPECT_EQ(access(notes.c_str(), F_OK) == 0, c.stat == "1");
        EXPECT_EQ(go().status, 0);
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].stat, "0");
        EXPECT_EQ(got[2].args, posted(1).args);
        EXPECT_EQ(got[2].stat, c.stat);
        EXPECT_NE(access(notes.c_str(), F_OK), 0) << "the note outlived the pair";
    }
}

TEST_F(Run, NotesGoWhenNoPairNeedsThem)
{
    // Notes naming no pair the outbox holds go with the run that finds them so: an outbox
    // emptied by hand, or notes that name nothing at all.
    struct {
        const char *what;
        files laid;
        std::string notes;
        std::vector<launch> posted;
    } cases[] = {
        {"an empty outbox", {}, "quorvel sent pairs 1\n12 b1798855960.123456789\n", {}},
        {"notes of no pair", pair(0, 0), "quorvel sent pairs 1\n", {posted(0)}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(c.laid);
        std::string notes = s.out + "/.quorvel.sent";
        writefile(notes, c.notes);
        expect(go(), start + (c.posted.empty() ? "" : L(0)) + done, 0, {}, c.posted);
        EXPECT_NE(access(notes.c_str(), F_OK), 0);
    }
}

TEST_F(Run, PlantedNotesAreSetAside)
{
    // Anyone who may write the outbox may put something under the notes' name. Whatever
    // it is, a run in 200 MB of address space says so, asks for the article first, posts
    // it once and removes what stood there; the next run finds nothing to do.
    struct {
        const char *what;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"twenty million lines of two bytes",
         [](const std::string &p) {
             std::string two;
             two.reserve(40000000);
             for (int i = 0; i < 20000000; i++)
                 two += "1\n";
             writefile(p, two);
         }},
        {"one endless line",
         [](const std::string &p) { writefile(p, std::string(40000000, 'x')); }},
        {"garbage",
         [](const std::string &p) {
             writefile(p, "\x7f"
                          "ELF\2\1\1");
         }},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }},
        {"a link to /dev/zero",
         [](const std::string &p) { EXPECT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"a fifo", [](const std::string &p) { mkfifo(p.c_str(), 0644); }},
        {"another user's",
         [](const std::string &p) {
             writefile(p, "quorvel sent pairs 1\n");
             if (chown(p.c_str(), 65534, 65534) < 0 && geteuid() == 0)
                 ADD_FAILURE() << "chown";
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!strcmp(c.what, "another user's") && geteuid() != 0)
            continue; // only root can give a file away
        removescratch(s);
        s = makescratch();
        writefile(s.sig, sig);
        lay(pair(0, 0));
        std::string notes = s.out + "/.quorvel.sent";
        c.plant(notes);
        runopts o;
        o.memory = 200L << 20;
        runresult r = go(o);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("; every article is asked for on the server first\n"),
                  std::string::npos)
            << r.out;
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), 1u) << r.out;
        EXPECT_EQ(got[0].stat, "1");
        EXPECT_TRUE(listdir(s.out).empty());
        struct stat st;
        EXPECT_NE(lstat(notes.c_str(), &st), 0) << r.out;
        r = go(o);
        EXPECT_EQ(r.out, subst(start + done, s));
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Run, OnlyPairsBeforeTheFirstRunAreAnEarlierReleases)
{
    // A pair written before this release first ran for the user may have been handed
    // over by an earlier release, under the id that one gave it: it goes with
    // RNEWS_STAT=2. The first run notes when it ran; a pair written since goes as any
    // other, whatever became of the program meanwhile: touched, copied anew, rebuilt.
    std::string state = s.dir + "/state", bin = s.dir + "/bin";
    writefile(s.sig, sig);
    lay(pair(0, 0));
    ASSERT_EQ(system(("cp " + quorvelbin() + " " + bin).c_str()), 0);
    runopts o;
    o.bin = bin;
    o.env = {"XDG_STATE_HOME=" + state};
    std::vector<launch> want = {posted(0)};
    expect(go(o), start + L(0) + done, 0, {}, want);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(launches(s).back().stat, "2");
    std::string since = readfile(state + "/quorvel/since");
    EXPECT_EQ(since.rfind("quorvel first run 1\n", 0), 0u) << since;
    for (const char *change : {"touch", "cp"}) {
        SCOPED_TRACE(change);
        lay(pair(1, 0) + pair(2, 1));
        std::string how = !strcmp(change, "touch")
                              ? "touch " + bin
                              : "rm " + bin + " && cp " + quorvelbin() + " " + bin;
        ASSERT_EQ(system(how.c_str()), 0);
        want.insert(want.end(), {posted(1), posted(2)});
        expect(go(o), start + L(1, 0) + L(2, 1) + done, 0, {}, want);
        if (HasFailure())
            return;
        EXPECT_EQ(launches(s)[want.size() - 2].stat, "0");
        EXPECT_EQ(launches(s)[want.size() - 1].stat, "0");
    }
    EXPECT_EQ(readfile(state + "/quorvel/since"), since);
}

TEST_F(Run, OutOfMemoryIsSaid)
{
    // Notes of every pair an outbox can hold, in 10 MB of address space: the run says it
    // ran out of memory and stops, with status 1, never an abort; the next run posts the
    // article once.
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer needs more address space than any limit here";
#endif
    writefile(s.sig, sig);
    lay(pair(0, 0));
    std::string notes = "quorvel sent pairs 1\n";
    for (int i = 0; i < 1 << 20; i++)
        notes += std::to_string(i) + " b1798855960.123456789\n";
    writefile(s.out + "/.quorvel.sent", notes);
    runopts o;
    o.memory = 10L << 20;
    runresult r = go(o);
    EXPECT_EQ(r.out, subst(start + "quorvel:ERROR! out of memory; the run stops here\n", s));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(launches(s).empty());
    r = go();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(listdir(s.out).empty());
    ASSERT_EQ(launches(s).size(), 1u);
    EXPECT_EQ(launches(s)[0].stat, "1");
}

TEST_F(Run, AnotherUsersRecordIsRefused)
{
    // In an outbox that others may write, another user can leave a run record naming the
    // owner's pair as posted, with the marks anyone can read: a run that believed it
    // would remove a pair never posted. It is refused unread: said, nothing posted,
    // nothing removed, the record left for its owner.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    writefile(s.sig, sig);
    lay(pair(0, 0));
    std::string path = s.out + "/.quorvel";
    {
        openbox b(s.out);
        slot p;
        std::string err;
        ASSERT_TRUE(look(b.ob, 0, p, err)) << err;
        record rec;
        rec.end = 1;
        addnum(rec.pairs, 0);
        rec.posted.push_back(0);
        ASSERT_TRUE(saverecord(b.ob, rec, err, {noted(p.txt, p.datmark, p.txtmark)})) << err;
    }
    std::string planted = readfile(path);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    runresult r = go();
    EXPECT_EQ(r.out, subst(start + "quorvel:ERROR! the run record {O}/.quorvel is another "
                                   "user's (uid 65534), which a run of this user's does not "
                                   "finish: that user's run is to finish it, or, where none "
                                   "was cut off here, remove it; nothing is posted\n",
                           s));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listdir(s.out), (pair(0, 0) + files{{".quorvel", planted}}));
    EXPECT_TRUE(launches(s).empty());
}

TEST_F(Run, SecondRunAtOnce)
{
    // A second run while the first waits on RNEWS changes nothing and says why.
    lay(pair(0, 0) + pair(1, 1));
    writefile(s.sig, sig);
    runopts first;
    first.env = {"FAKE_RNEWS_PLAN=sleep:3"}; // time enough for the second run on a busy machine
    runresult second;
    first.meanwhile = [&](pid_t) {
        ASSERT_TRUE(waitfor(s.log + "/0/ready", 10));
        runopts o;
        o.args = {s.out, s.sig};
        o.outname = "stdout2";
        second = run(s, o);
        EXPECT_EQ(listdir(s.out)["news1.txt"], B(1)); // still unsigned, untouched
    };
    expect(go(first), start + L(0) + L(1) + done, 0, {}, {posted(0), posted(1)});
    EXPECT_EQ(second.out,
              subst(start + "quorvel:ERROR! the outbox {O} is in use by another run\n", s));
    EXPECT_EQ(second.status, 1);
}

TEST_F(Run, FinishesACutOffRun)
{
    // A run was killed after posting pair 0 and while RNEWS posted pair 1: pair 1 is
    // still signed, and pairs 1 and 2 wait behind a gap.
    lay(pair(1, 1) + pair(2, 2));
    writefile(s.out + "/news1.txt", B(1) + sig);
    writefile(s.sig, sig);
    cutoff({(off_t)B(0).size(), (off_t)B(1).size(), (off_t)B(2).size()});
    expect(go(),
           start + "quorvel:a run was cut off in {O}; finishing its work\n" +
               "quorvel:took the signature off news1.txt again\n" +
               "quorvel:renumbered news1 as news0\nquorvel:renumbered news2 as news1\n" + L(1, 0) +
               L(2, 1) + done,
           0, {}, {posted(1), posted(2)});
}

TEST_F(Run, FinishesA110RunCutOff)
{
    // The same, left by 1.1.0, whose record names its pairs by their numbers alone.
    lay(pair(1, 1) + pair(2, 2));
    writefile(s.out + "/news1.txt", B(1) + sig);
    writefile(s.sig, sig);
    std::string lens;
    for (int n : {0, 1, 2})
        lens += "body " + std::to_string(n) + " " + std::to_string(B(n).size()) + "\n";
    writefile(s.out + "/.quorvel", signrecord("quorvel run record 2\nwalk 3\n" + lens));
    expect(go(),
           start + "quorvel:a run was cut off in {O}; finishing its work\n" +
               "quorvel:took the signature off news1.txt again\n" +
               "quorvel:renumbered news1 as news0\nquorvel:renumbered news2 as news1\n" + L(1, 0) +
               L(2, 1) + done,
           0, {}, {posted(1), posted(2)});
}

TEST_F(Run, FinishesARunCutOffOnADiskWithoutOrder)
{
    // A power cut on a disk that keeps no order: of the posted pairs 0 and 2, only the
    // headers' removals reached it. Pair 1 was posted and removed whole; pair 3 waits,
    // and a stray body at 4 is no article of the walk's.
    lay(pair(3, 3));
    writefile(s.out + "/news0.txt", B(0) + sig);
    writefile(s.out + "/news2.txt", B(2) + sig);
    writefile(s.out + "/news4.txt", "stray\n");
    aged(s.out + "/news4.txt");
    writefile(s.sig, sig);
    cutoff({(off_t)B(0).size(), (off_t)B(1).size(), (off_t)B(2).size(), (off_t)B(3).size(), 3});
    expect(go(),
           start + "quorvel:a run was cut off in {O}; finishing its work\n" +
               "quorvel:removed news0.txt, whose article was posted\n" +
               "quorvel:removed news2.txt, whose article was posted\n" +
               "quorvel:renumbered news3 as news0\n" +
               "quorvel:ERROR! {O}/news4.txt has no header: it was not posted, and is left as it "
               "is; put its header beside it as news4.dat to have it posted\n" +
               L(3, 0) + done,
           1, {{"news4.txt", "stray\n"}}, {posted(3)});
}

TEST_F(Run, PairsWrittenMeanwhileAreFound)
{
    // The reader writes news3 after the last pair it sees while a run posts news1:
    // news0 is refused and kept, news1 and news2 go, and news3 waits behind the gap.
    lay(pair(0, 0) + pair(1, 1) + pair(2, 2));
    writefile(s.sig, sig);
    runopts o;
    o.env = {"FAKE_RNEWS_PLAN=exit:75 sleep:1"};
    o.meanwhile = [&](pid_t) {
        ASSERT_TRUE(waitfor(s.log + "/1/ready", 10));
        lay(pair(3, 3));
    };
    std::string refused = "quorvel:ERROR! {O}/news0.txt not posted: RNEWS exited with status "
                          "75; the pair stays in the outbox\n";
    expect(go(o), start + L(0) + refused + L(1) + L(2) + done, 1, pair(0, 0) + pair(3, 3),
           {posted(0), posted(1), posted(2)});
    // The next run finds it over the gap.
    expect(go(), start + L(0) + L(3) + done, 0, {},
           {posted(0), posted(1), posted(2), posted(0), posted(3)});
}

TEST_F(Run, PairWrittenAfterACutOffRunIsFound)
{
    // A run was killed after posting news0; the reader then wrote news3 after news2.
    // Recovery renumbers 1 and 2 inside the record's range; news3 is walked all the same.
    lay(pair(1, 1) + pair(2, 2) + pair(3, 3));
    writefile(s.sig, sig);
    cutoff({(off_t)B(0).size(), (off_t)B(1).size(), (off_t)B(2).size()});
    expect(go(),
           start + "quorvel:a run was cut off in {O}; finishing its work\n" +
               "quorvel:renumbered news1 as news0\nquorvel:renumbered news2 as news1\n" + L(1, 0) +
               L(2, 1) + L(3) + done,
           0, {}, {posted(1), posted(2), posted(3)});
}

TEST_F(Run, SignatureChangedSinceACutOffRun)
{
    // The run that was cut off signed news0 with the signature of then, and may have
    // posted it; the user has changed the signature file since. The body goes as it
    // stands, the bytes of the first hand-over, with no second signature.
    std::string old = B(0) + "-- \nOld\n";
    lay(files{{"news0.dat", H(0)}, {"news0.txt", old}} + pair(1, 1));
    writefile(s.sig, sig);
    cutoff({(off_t)B(0).size(), (off_t)B(1).size()});
    launch first = posted(0);
    first.body = old;
    expect(go(),
           start + "quorvel:a run was cut off in {O}; finishing its work\n" +
               "quorvel:news0.txt has grown by bytes that are not the signature; it is handed "
               "over as it stands, not signed again\n" +
               L(0) + L(1) + done,
           0, {}, {first, posted(1)});
}

TEST_F(Run, SignatureChangedAndCutOffAgain)
{
    // The same, and this run too is cut off while RNEWS has the body: the run after it
    // still hands over the bytes of the first hand-over.
    std::string old = B(0) + "-- \nOld\n";
    lay({{"news0.dat", H(0)}, {"news0.txt", old}});
    writefile(s.sig, sig);
    cutoff({(off_t)B(0).size()});
    runopts killed;
    killed.env = {"FAKE_RNEWS_PLAN=sleep:5"};
    killed.meanwhile = [&](pid_t pid) {
        ASSERT_TRUE(waitfor(s.log + "/0/ready", 10));
        kill(-pid, SIGKILL);
    };
    EXPECT_EQ(go(killed).status, 128 + SIGKILL);
    EXPECT_EQ(readfile(s.out + "/news0.txt"), old);
    runresult r = go();
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<launch> got = launches(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, old);
    EXPECT_TRUE(listdir(s.out).empty());
}

TEST_F(Run, WhatNoWalkPostsIsReportedEveryRun)
{
    std::string stray =
        "quorvel:ERROR! {O}/news1.txt has no header: it was not posted, and is left "
        "as it is; put its header beside it as news1.dat to have it posted\n";
    std::string high;
    for (const char *ext : {"dat", "txt"})
        high += "quorvel:ERROR! {O}/news1048576." + std::string(ext) +
                " is numbered above 1048575, where no walk goes; it is left as it is\n";
    files left = files{{"news1.txt", B(1)}} + pair(1048576, 1048576);
    lay(pair(0, 0) + left);
    writefile(s.sig, sig);
    // A body written a moment ago may still get its header: that is said, and no failure.
    expect(go(),
           start + high + "quorvel:news1.txt has no header yet; it is left for the next run\n" +
               L(0) + done,
           1, left, {posted(0)});
    lay(pair(0, 0));
    aged(s.out + "/news1.txt");
    expect(go(), start + high + stray + L(0, 0) + done, 1, left, {posted(0), posted(0)});
    // No record is left, and the next run says the same.
    expect(go(), start + high + stray + done, 1, left, {posted(0), posted(0)});
}

TEST_F(Run, MarksTellArticlesApart)
{
    // Two pairs with the same bytes, written one after the other, are two articles:
    // RNEWS gets a mark of each that differs.
    lay(pair(0, 0) + pair(0, 1));
    writefile(s.sig, sig);
    expect(go(), start + L(0) + L(0, 1) + done, 0, {}, {posted(0), posted(0)});
    std::vector<launch> got = launches(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].mark, "");
    EXPECT_NE(got[0].mark, got[1].mark);
}

TEST_F(Run, MarkKeptThroughAMove)
{
    // A pair refused and renumbered, by rename, by link and unlink, or by a plain
    // rename, is the same article when it is handed over again: the same mark.
    std::vector<std::vector<std::string>> ways = {
        {},
        {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"},
        {"/usr/bin/strace", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL", "-e",
         "inject=linkat:error=EPERM"}};
    for (auto &way : ways) {
        if (!way.empty() && access(way[0].c_str(), X_OK) != 0)
            continue;
        SCOPED_TRACE(way.empty() ? "renames" : way.back());
        removescratch(s);
        s = makescratch();
        lay(pair(0, 0) + pair(1, 1));
        writefile(s.sig, sig);
        runopts o;
        o.wrap = way;
        o.env = {"FAKE_RNEWS_PLAN=ok exit:75 ok", "ASAN_OPTIONS=detect_leaks=0"};
        runresult r = go(o);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(listdir(s.out), pair(1, 0));
        EXPECT_EQ(go(o).status, 0);
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].args, posted(1).args);
        EXPECT_EQ(got[2].mark, got[1].mark);
        EXPECT_NE(got[1].mark, got[0].mark);
    }
}

TEST_F(Run, RefusesWhatItCannotRecord)
{
    struct {
        const char *what;
        std::string record; // what .quorvel holds, if anything
        runopts o;
        std::string err;
    } cases[] = {
        {"a record that makes no sense is left for the user",
         "junk",
         {},
         "the run record {O}/.quorvel makes no sense: it does not begin as a run record does; "
         "look at it, and remove it for runs to go on; nothing is posted"},
        {"a length of more digits than any holds, as a torn write leaves it, is refused",
         signrecord("quorvel run record 3\nwalk 1\nbody 0 9999999999999999999 - -\n"),
         {},
         "the run record {O}/.quorvel makes no sense: line 3 is not the next body's length; "
         "look at it, and remove it for runs to go on; nothing is posted"},
        {"a later release's record is its own to finish: nothing changes",
         "quorvel run record 4\nshuffle 2\ncheck 0123456789abcdef\n",
         {},
         "the run record {O}/.quorvel is of format 4, which a later release of quorvel wrote and "
         "this one cannot read; run that release on the outbox to finish its work; nothing is "
         "posted"},
        {"too few descriptors to read a record with", "",
         [] {
             runopts o;
             o.nofile = 4;
             return o;
         }(),
         "cannot read the run record {O}/.quorvel: Too many open files; nothing is posted"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        lay(pair(0, 0));
        files before = pair(0, 0);
        if (!c.record.empty()) {
            writefile(s.out + "/.quorvel", c.record);
            before[".quorvel"] = c.record;
        }
        expect(go(c.o), start + "quorvel:ERROR! " + c.err + "\n", 1, before, {});
    }
}

TEST_F(Run, ReadOnlyOutboxPostsNothing)
{
    // Posting what could not then be removed would post it again on every run.
    lay(pair(0, 0));
    writefile(s.sig, sig);
    runopts o = asnobody();
    chmod(s.out.c_str(), 0555);
    expect(go(o),
           start + "quorvel:ERROR! cannot write the run record {O}/.quorvel.new: Permission "
                   "denied; the outbox cannot be changed, so nothing is posted\n",
           1, pair(0, 0), {});
}

TEST_F(Run, SigchldIgnoredOnEntry)
{
    // Every wait would fail, and every article be kept and posted again.
    lay(pair(0, 0) + pair(1, 1));
    writefile(s.sig, sig);
    runopts o;
    o.ignorechld = true;
    expect(go(o), start + L(0) + L(1) + done, 0, {}, {posted(0), posted(1)});
}

TEST_F(Run, LinksAreNotFollowed)
{
    // A pair file that is a link could post, or sign, a file from outside the outbox.
    std::string fail = "; the pair stays in the outbox\n";
    std::string linkwhy = "a symbolic link, which is not followed";
    struct {
        const char *what;
        const char *linked;
        std::string out;
    } cases[] = {
        {"a linked body", "news0.txt",
         start + "quorvel:ERROR! {O}/news0.txt not posted: not a regular file: " + linkwhy + fail +
             L(1) + done},
        {"a linked header", "news0.dat",
         start + "quorvel:ERROR! cannot read header {O}/news0.dat: " + linkwhy + fail + L(1) +
             done},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        removescratch(s);
        s = makescratch();
        std::string secret = s.dir + "/secret";
        writefile(s.sig, sig);
        writefile(secret, H(7));
        lay(pair(0, 0) + pair(1, 1));
        std::string link = s.out + "/" + c.linked;
        unlink(link.c_str());
        ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
        runresult r = go();
        EXPECT_EQ(r.out, subst(c.out, s));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(readfile(secret), H(7)); // the target is unchanged
        std::vector<launch> got = launches(s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body, B(1) + sig);
        files left = listdir(s.out);
        EXPECT_EQ(left.size(), 2u);
        struct stat st;
        EXPECT_EQ(lstat((s.out + "/news0.txt").c_str(), &st), 0);
        EXPECT_EQ(lstat((s.out + "/news0.dat").c_str(), &st), 0);
    }
}
