// Tests of putting the outbox in order after a run that was cut off.
#include "ledger.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <unistd.h>

using files = std::map<std::string, std::string>;

static const std::string sig = "-- \nS\n";

// Article n as pair i, its body as given.
static files at(long n, int i, const std::string &body)
{
    // Article and pair number are separate so that a move can be shown: at(3, 1) is article 3
    // stored as news1.dat and news1.txt.
    std::string k = std::to_string(i);
    return {{"news" + k + ".dat", arthdr(n)}, {"news" + k + ".txt", body}};
}
static files at(long n, int i)
{
    return at(n, i, artbody(n));
}
static files operator+(files a, const files &b)
{
    // insert keeps what a already has, so on a name in both operands the left one wins.
    a.insert(b.begin(), b.end());
    return a;
}
static std::string renumbered(int from, int to)
{
    return "renumbered news" + std::to_string(from) + " as news" + std::to_string(to);
}

TEST(Recover, Rows)
{
    record walk;
    // One past the highest pair number: 3 covers news0 to news2.
    walk.end = 3;
    // Indexed by pair number, the octets of each body before signing. A body of 13 octets is then
    // 7 of article and 6 of signature.
    walk.lens = {7, 7, 7}; // "Body n\n"
    record headless = walk;
    // Marks a body that was already absent. The same lone news0.dat is removed under walk, where a
    // length of 7 shows that its body has gone since, and kept under this record.
    headless.lens[0] = -1;
    record listed = walk;
    // Pair 1 is named as posted, so it must go although both its files are still there and its
    // body has its recorded length.
    listed.posted = {1};
    record compact;
    // The rows with this record were cut off while pairs were being renumbered, so they turn on
    // which halves of a pair stand under which number, and no body lengths are set.
    compact.at = COMPACT;
    compact.end = 4;
    // The half signature "-- " and the foreign "PS\n" both make the body 10 octets long, yet only
    // the first may be cut. The two rows together show that length alone cannot decide; the added
    // text must match the start of the signature.
    struct {
        const char *what;
        record rec;
        files before, after;
        std::vector<std::string> notes;
        bool ok;
    } cases[] = {
        {"pair 0 was posted and removed: the rest move down, in order",
         walk,
         at(1, 1) + at(2, 2),
         at(1, 0) + at(2, 1),
         {renumbered(1, 0), renumbered(2, 1)},
         true},
        {"killed between a posted pair's body and header: the header goes",
         walk,
         files{{"news0.dat", arthdr(0)}} + at(1, 1) + at(2, 2),
         at(1, 0) + at(2, 1),
         {"removed news0, whose article was posted", renumbered(1, 0), renumbered(2, 1)},
         true},
        {"killed while RNEWS posted: the signature comes off",
         walk,
         at(0, 0, artbody(0) + sig) + at(1, 1) + at(2, 2),
         at(0, 0) + at(1, 1) + at(2, 2),
         {"took the signature off news0.txt again"},
         true},
        {"killed half way through signing: the part comes off",
         walk,
         at(0, 0, artbody(0) + "-- ") + at(1, 1) + at(2, 2),
         at(0, 0) + at(1, 1) + at(2, 2),
         {"took the signature off news0.txt again"},
         true},
        {"a pair posted that could not be removed then goes",
         listed,
         at(0, 0) + at(1, 1) + at(2, 2),
         at(0, 0) + at(2, 1),
         {"removed news1, whose article was posted", renumbered(2, 1)},
         true},
        {"a header that had no body when the walk began is kept",
         headless,
         files{{"news0.dat", arthdr(0)}} + at(2, 2),
         files{{"news0.dat", arthdr(0)}} + at(2, 1),
         {renumbered(2, 1)},
         true},
        {"a body grown by what is not the signature is left alone",
         walk,
         at(0, 0, artbody(0) + "PS\n") + at(1, 1) + at(2, 2),
         at(0, 0, artbody(0) + "PS\n") + at(1, 1) + at(2, 2),
         {},
         true},
        {"killed between a move's renames: the body joins its header",
         compact,
         files{{"news0.dat", arthdr(3)}, {"news3.txt", artbody(3)}},
         at(3, 0),
         {"moved news3.txt to its header, news0.dat"},
         true},
        {"killed between two moves: the rest is renumbered",
         compact,
         at(1, 0) + at(3, 3),
         at(1, 0) + at(3, 1),
         {renumbered(3, 1)},
         true},
        {"a stray body above a whole pair is no half of a move",
         compact,
         at(1, 0) + files{{"news2.txt", artbody(9)}},
         at(1, 0) + files{{"news2.txt", artbody(9)}},
         {},
         true},
        {"a stray body where a pair must go stops the renumbering: the record stays",
         compact,
         at(1, 0) + files{{"news1.txt", artbody(9)}} + at(3, 3),
         at(1, 0) + files{{"news1.txt", artbody(9)}} + at(3, 3),
         {},
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s = makescratch();
        writefile(s.sig, sig);
        for (auto &f : c.before)
            writefile(s.out + "/" + f.first, f.second);
        record rec = c.rec;
        std::string err;
        // Saved first, as a run that was cut off would have left it, so that the check on .quorvel
        // below can tell a record removed from one that was never there.
        ASSERT_TRUE(saverecord(s.out, rec, err)) << err;
        settled st = recover(s.out, rec, s.sig);
        EXPECT_EQ(st.ok, c.ok);
        // Compares order too: news1 must move to news0 before news2 can take the number 1.
        EXPECT_EQ(st.notes, c.notes);
        files after = listdir(s.out);
        // The record may go only once the outbox is in order; when recover stops early it has to
        // stay.
        EXPECT_EQ(after.count(".quorvel"), c.ok ? 0u : 1u);
        // Taken out because the expected files list only pairs and strays, not the record.
        after.erase(".quorvel");
        EXPECT_EQ(after, c.after);
        removescratch(s);
    }
}

TEST(Recover, SecondNames)
{
    // A move that had to link, and could neither finish nor undo it, left each file of
    // the pair under two numbers: the names the move came from go.
    scratch s = makescratch();
    writefile(s.out + "/news2.dat", arthdr(2));
    writefile(s.out + "/news2.txt", artbody(2));
    // A hard link, not a second writefile: equal contents would still be two files, while the case
    // needs one file under two names.
    ASSERT_EQ(link((s.out + "/news2.dat").c_str(), (s.out + "/news0.dat").c_str()), 0);
    ASSERT_EQ(link((s.out + "/news2.txt").c_str(), (s.out + "/news0.txt").c_str()), 0);
    record rec;
    rec.at = COMPACT;
    // Takes in news2, the number the move came from, as well as news0.
    rec.end = 3;
    std::string err;
    ASSERT_TRUE(saverecord(s.out, rec, err)) << err;
    settled st = recover(s.out, rec, s.sig);
    EXPECT_TRUE(st.ok);
    // These notes give the full path of each file, header before body, unlike those of renumbered,
    // which name only the pair.
    std::vector<std::string> notes = {
        "removed " + s.out + "/news2.dat, a second name that a move left",
        "removed " + s.out + "/news2.txt, a second name that a move left"};
    EXPECT_EQ(st.notes, notes);
    // Nothing is erased from the listing first, so this also shows that the record is gone.
    EXPECT_EQ(listdir(s.out), at(2, 0));
    removescratch(s);
}
