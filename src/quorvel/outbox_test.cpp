// Tests of pair naming, the presence test, header reading, pair moves and removal.
#include "box.h"
#include "outbox.h"
#include "runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

struct Outbox : testing::Test {
    scratch s = makescratch();
    ~Outbox() override
    {
        removescratch(s);
    }
};

TEST(Newsname, Paths)
{
    struct {
        const char *outpath;
        long i;
        const char *ext, *want;
    } cases[] = {
        {"/o", 0, "dat", "/o/news0.dat"},                   // number 0
        {"/o", 10, "txt", "/o/news10.txt"},                 // decimal, no leading zeros
        {"/o/", 0, "dat", "/o//news0.dat"},                 // a trailing separator is kept, doubled
        {"Out Box", 32768, "txt", "Out Box/news32768.txt"}, // past 16 bits, blanks as typed
    };
    for (auto &c : cases)
        EXPECT_EQ(newsname(c.outpath, c.i, c.ext), c.want) << c.outpath << " " << c.i;
}

TEST_F(Outbox, ReadHeader)
{
    std::string f149(149, 'f'), t150(150, 't');
    struct {
        std::string bytes;
        bool ok;
        std::string from, title, to, err;
    } cases[] = {
        // three plain fields
        {hdr("a@b", "hello", "local.test"), true, "a@b", "hello", "local.test", ""},
        // a 149-character field and its zero are used whole
        {hdr(f149, "s", "g"), true, f149, "s", "g", ""},
        // a field without a zero is its 150 bytes and never runs into the next one
        {hdr("a", t150, "g"), true, "a", t150, "g", ""},
        // bytes after the record are ignored
        {hdr("a", "s", "g") + "trailing", true, "a", "s", "g", ""},
        // bytes after a field's zero carry no meaning
        {hdr("a", "s", std::string("g\0junk", 6)), true, "a", "s", "g", ""},
        // a short record is refused rather than half used
        {hdr("a", "s", "g").substr(0, 449), false, "", "", "",
         "short header record (449 of 450 bytes), which its reader wrote wrong or is still "
         "writing: write the article again, or remove the pair"},
        // an empty file likewise
        {"", false, "", "", "",
         "short header record (0 of 450 bytes), which its reader wrote wrong or is still writing: "
         "write the article again, or remove the pair"},
    };
    for (auto &c : cases) {
        writefile(s.out + "/news0.dat", c.bytes);
        orec outp{};
        std::string err;
        openbox b(s.out);
        ASSERT_EQ(readheader(b.ob, "news0.dat", outp, err), c.ok ? HEADER : BROKEN) << err;
        EXPECT_EQ(field(outp.from), c.from);
        EXPECT_EQ(field(outp.title), c.title);
        EXPECT_EQ(field(outp.to), c.to);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Outbox, OddHeaders)
{
    std::string dir = s.out + "/news0.dat", fifo = s.out + "/news1.dat";
    mkdir(dir.c_str(), 0755);
    mkfifo(fifo.c_str(), 0644);
    ASSERT_EQ(symlink("/etc/passwd", (s.out + "/news2.dat").c_str()), 0);
    writefile(s.out + "/news3.dat", hdr("a", "s", "g"));
    ASSERT_EQ(symlink("/etc/passwd", (s.out + "/news3.txt").c_str()), 0);
    orec outp{};
    std::string err;
    openbox b(s.out);
    // A directory, FIFO or link is present for the walk; a link is no regular body...
    struct {
        long i;
        bool dat;
        off_t txt;
    } looks[] = {
        {0, true, -1},  // a directory as header, no body
        {1, true, -1},  // a FIFO as header
        {2, true, -1},  // a link as header
        {3, true, -2},  // a link as body is there, but not a regular file
        {4, false, -1}, // nothing at all
    };
    for (auto &l : looks) {
        slot sl;
        ASSERT_TRUE(look(b.ob, l.i, sl, err)) << err;
        EXPECT_EQ(sl.dat, l.dat) << l.i;
        EXPECT_EQ(sl.txt, l.txt) << l.i;
    }
    // ...but none is read as a header, and opening one never blocks.
    EXPECT_EQ(readheader(b.ob, "news0.dat", outp, err), BROKEN);
    EXPECT_EQ(err, "not a regular file");
    EXPECT_EQ(readheader(b.ob, "news1.dat", outp, err), BROKEN);
    EXPECT_EQ(err, "not a regular file");
    EXPECT_EQ(readheader(b.ob, "news2.dat", outp, err), BROKEN);
    EXPECT_EQ(err, "a symbolic link, which is not followed");
    // Only a header that is not there is absent.
    EXPECT_EQ(readheader(b.ob, "news4.dat", outp, err), ABSENT);
    EXPECT_EQ(err, "No such file or directory");
}

TEST_F(Outbox, MovePair)
{
    std::string o = s.out, err;
    writefile(o + "/news3.dat", "h3");
    writefile(o + "/news3.txt", "b3");
    writefile(o + "/news4.dat", "h4"); // a header without its body
    writefile(o + "/news5.dat", "h5");
    writefile(o + "/news5.txt", "b5");
    writefile(o + "/news1.txt", "stray"); // a body left without its header
    openbox b(o);

    // both files move
    EXPECT_EQ(movepair(b.ob, 3, 0, err), MOVED) << err;
    // a header without a body moves alone
    EXPECT_EQ(movepair(b.ob, 4, 2, err), MOVED) << err;
    // an existing header is never replaced: nothing moves
    EXPECT_EQ(movepair(b.ob, 5, 2, err), UNMOVED);
    EXPECT_EQ(err, "cannot move " + o + "/news5.dat to " + o + "/news2.dat: File exists");
    // a stray body at the target: the header never meets it, nothing moves
    EXPECT_EQ(movepair(b.ob, 5, 1, err), UNMOVED);
    EXPECT_EQ(err, "cannot move " + o + "/news5.txt to " + o + "/news1.txt: File exists");

    std::map<std::string, std::string> want = {
        {"news0.dat", "h3"}, {"news0.txt", "b3"}, {"news1.txt", "stray"},
        {"news2.dat", "h4"}, {"news5.dat", "h5"}, {"news5.txt", "b5"},
    };
    EXPECT_EQ(listdir(o), want);
}

TEST_F(Outbox, Cases)
{
    // Each file is found under its lower-case name, else its upper-case one, and keeps
    // that case; a name in both cases leaves the pair alone.
    std::string o = s.out, err;
    struct {
        std::vector<const char *> names;
        std::string dat, txt; // the paths found, less the outbox
        bool twice;
    } cases[] = {
        {{"news0.dat", "news0.txt"}, "news0.dat", "news0.txt", false},
        {{"NEWS0.DAT", "NEWS0.TXT"}, "NEWS0.DAT", "NEWS0.TXT", false},
        {{"news0.dat", "NEWS0.TXT"}, "news0.dat", "NEWS0.TXT", false}, // each file its own
        {{"NEWS0.DAT"}, "NEWS0.DAT", "NEWS0.TXT", false}, // a missing body follows its header
        {{"NEWS0.TXT"}, "NEWS0.DAT", "NEWS0.TXT", false},
        {{"news0.dat", "NEWS0.DAT", "news0.txt"}, "news0.dat", "news0.txt", true},
        {{"news0.dat", "news0.txt", "NEWS0.TXT"}, "news0.dat", "news0.txt", true},
        {{"News0.dat", "news0.DAT"}, "news0.dat", "news0.txt", false}, // no other spelling
    };
    for (auto &c : cases) {
        removescratch(s);
        s = makescratch();
        o = s.out;
        for (const char *n : c.names)
            writefile(o + "/" + n, n);
        slot sl;
        openbox b(o);
        ASSERT_TRUE(look(b.ob, 0, sl, err)) << err;
        SCOPED_TRACE(c.names[0]);
        EXPECT_EQ(sl.datpath, o + "/" + c.dat);
        EXPECT_EQ(sl.txtpath, o + "/" + c.txt);
        EXPECT_EQ(!sl.twice.empty(), c.twice) << sl.twice;
    }

    // A move keeps each file's case, and finds a target taken in either case.
    removescratch(s);
    s = makescratch();
    o = s.out;
    writefile(o + "/NEWS3.DAT", "h3");
    writefile(o + "/NEWS3.TXT", "b3");
    writefile(o + "/news4.dat", "h4");
    writefile(o + "/NEWS4.TXT", "b4");
    writefile(o + "/news1.dat", "h1");
    writefile(o + "/NEWS1.DAT", "H1");
    writefile(o + "/NEWS2.TXT", "stray");
    openbox b(o);
    EXPECT_EQ(movepair(b.ob, 3, 0, err), MOVED) << err;
    EXPECT_EQ(movepair(b.ob, 4, 2, err), UNMOVED);
    EXPECT_EQ(err, "cannot move " + o + "/NEWS4.TXT to " + o + "/NEWS2.TXT: File exists");
    EXPECT_EQ(movepair(b.ob, 1, 5, err), UNMOVED);
    EXPECT_EQ(err, "both " + o + "/news1.dat and " + o +
                       "/NEWS1.DAT are there; the pair is left alone until one of them is "
                       "removed");
    writefile(o + "/news5.txt", "b5");
    EXPECT_EQ(movepair(b.ob, 4, 5, err), UNMOVED); // a body in the other case is in the way
    std::map<std::string, std::string> want = {
        {"NEWS0.DAT", "h3"}, {"NEWS0.TXT", "b3"}, {"news4.dat", "h4"},    {"NEWS4.TXT", "b4"},
        {"news1.dat", "h1"}, {"NEWS1.DAT", "H1"}, {"NEWS2.TXT", "stray"}, {"news5.txt", "b5"},
    };
    EXPECT_EQ(listdir(o), want);
}

TEST(Removepair, BodyThenHeader)
{
    scratch s = makescratch();
    writefile(s.out + "/news2.dat", "h");
    writefile(s.out + "/news2.txt", "b");
    writefile(s.out + "/news3.dat", "h");
    writefile(s.out + "/news4.dat", "h");
    mkdir((s.out + "/news4.txt").c_str(), 0755);
    openbox b(s.out);
    auto pair = [&](long i) {
        slot sl;
        std::string err;
        EXPECT_TRUE(look(b.ob, i, sl, err)) << err;
        return sl;
    };
    // both files go
    EXPECT_TRUE(removepair(b.ob, pair(2)).empty());
    // a file already gone is no failure: what a cut-off run began is finished
    EXPECT_TRUE(removepair(b.ob, pair(3)).empty());
    // a body that cannot go is reported by name, and its header stays with it
    std::vector<std::string> want = {"cannot remove " + s.out + "/news4.txt: Is a directory"};
    EXPECT_EQ(removepair(b.ob, pair(4)), want);
    std::map<std::string, std::string> left = {{"news4.dat", "h"}, {"news4.txt", "<dir>"}};
    EXPECT_EQ(listdir(s.out), left);
    removescratch(s);
}
