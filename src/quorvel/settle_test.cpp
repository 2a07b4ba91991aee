// Tests of putting the outbox in order after a run that was cut off.
#include "box.h"
#include "ledger.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <unistd.h>

using files = std::map<std::string, std::string>;

// Six bytes, written to the signature file by Rows. The rows set other tails against it: "-- " is
// its first three bytes and counts as a signing cut short, while "-- \nOld\n" parts from it after
// four bytes and counts as foreign.
static const std::string sig = "-- \nS\n";

// Article n as pair i, its body as given.
static files at(long n, int i, const std::string &body)
{
    std::string k = std::to_string(i);
    // The article number n lives in the contents and the pair number i in the names, so at(1, 0)
    // is article 1 after a move to news0, and a body under the wrong header shows up as a
    // difference.
    return {{"news" + k + ".dat", arthdr(n)}, {"news" + k + ".txt", body}};
}
static files at(long n, int i)
{
    return at(n, i, artbody(n));
}
static files operator+(files a, const files &b)
{
    a.insert(b.begin(), b.end());
    return a;
}
// A record as a test lays it, with the bodies' lengths it notes.
struct laid {
    record rec;
    // By pair number: lens[i] belongs to number i. It is kept beside rec because saverecord takes
    // the lengths as an argument of their own; it stays empty for a compaction, where recover
    // opens no bodies.
    std::vector<off_t> lens;
};
// The record of a walk over pairs with these lengths; -2 for a number with no pair.
static laid walked(std::vector<off_t> lens)
{
    // The record's at is left at its default, and the rows need that to be WALK: recover calls
    // finishwalk for no other stage.
    laid l{record{}, lens};
    // One past the last number, gaps included: {7, -2, 7, -2} gives end 4 with pairs 0 and 2.
    // Number 3 is thus looked at by recover, but a body found there is a stray, not a walked one.
    l.rec.end = lens.size();
    // A length of -1, a header that had no body, still makes a pair; -2 alone leaves the number
    // out.
    for (size_t i = 0; i < lens.size(); i++)
        if (lens[i] != -2)
            addnum(l.rec.pairs, i);
    return l;
}
// The line that renumber tells for one move. recover compacts with telling set, so a row must list
// the moves one by one, in the order of the plan.
static std::string renumbered(int from, int to)
{
    return "renumbered news" + std::to_string(from) + " as news" + std::to_string(to);
}

// Lays out what a cut-off run left, saves its record, calls recover once, and compares the result,
// the lines told and the whole directory with the row. Comparing contents as well as names catches
// a lost file, an extra one and a body joined to a wrong header.
TEST(Recover, Rows)
{
    // Three whole pairs, 0 to 2. A body now longer than 7 bytes has grown since the walk began,
    // and a header whose body is gone was posted.
    laid walk = walked({7, 7, 7}); // "Body n\n"
    // With -1 noted for pair 0, its missing body proves nothing: finishwalk takes a lone header as
    // posted only where the noted length is 0 or more.
    laid headless = walked({-1, 7, 7});
    laid listed = walk;
    // Pair 1 still stands whole at its noted length, so this list is the one sign that it was
    // posted; without it the pair would be kept.
    listed.rec.posted = {1};
    // a walk where the pairs had stayed where they stood: 1 and 3 were gaps
    laid gappy = walked({7, -2, 7, -2});
    // Plans of a compaction: what moved where. Only what a plan names is joined.
    auto compact = [](std::vector<long> plan) {
        laid l;
        l.rec.at = COMPACT;
        l.rec.end = 4;
        // The plan gives the old numbers, and a pair's rank among them is its new one: {1, 3}
        // means 1 to 0 and 3 to 1.
        for (long p : plan)
            addnum(l.rec.stay, p);
        return l;
    };
    // A compaction of an earlier release, whose record names no plan.
    laid earlier;
    // Format 1 together with an empty stay sends recover to earlierplan, which works out the move
    // from the files. The row with compact({}) has an empty stay too, but not this format, so
    // nothing there is joined.
    earlier.rec.format = 1;
    earlier.rec.at = COMPACT;
    earlier.rec.end = 4;
    // The noted 7 must come back in asis as {0, 7}, although the body has 7 + 8 = 15 bytes by
    // then.
    laid foreign = walk; // body 0 was 7 bytes before the cut-off run signed it
    struct {
        const char *what;
        laid rec;
        // The outbox without its record, which is checked apart from these.
        files before, after;
        // Compared in order: what was finished or removed comes first, by number, then the
        // renumbering.
        std::vector<std::string> told;
        bool ok;
        bool stuck; // the pairs stay where they stand, and the walk finds them there
        // {O} stands for the outbox's path, which is not known until the scratch directory is
        // made.
        std::vector<std::string> errs;
        // The numbers are those after the moves: a pair noted at 1 that goes down to 0 is expected
        // as {0, 7}. Rows that leave this out expect none.
        std::vector<std::pair<long, off_t>> asis = {}; // to go as they stand, with their lengths
    } cases[] = {
        {"pair 0 was posted and removed: the rest move down, in order",
         walk,
         at(1, 1) + at(2, 2),
         at(1, 0) + at(2, 1),
         {renumbered(1, 0), renumbered(2, 1)},
         true,
         0,
         {}},
        {"killed between a posted pair's body and header: the header goes",
         walk,
         files{{"news0.dat", arthdr(0)}} + at(1, 1) + at(2, 2),
         at(1, 0) + at(2, 1),
         {"removed news0, whose article was posted", renumbered(1, 0), renumbered(2, 1)},
         true,
         0,
         {}},
        {"killed while RNEWS posted: the signature comes off",
         walk,
         at(0, 0, artbody(0) + sig) + at(1, 1) + at(2, 2),
         at(0, 0) + at(1, 1) + at(2, 2),
         {"took the signature off news0.txt again"},
         true,
         0,
         {}},
        {"killed half way through signing: the part comes off",
         walk,
         at(0, 0, artbody(0) + "-- ") + at(1, 1) + at(2, 2),
         at(0, 0) + at(1, 1) + at(2, 2),
         {"took the signature off news0.txt again"},
         true,
         0,
         {}},
        {"a pair posted that could not be removed then goes",
         listed,
         at(0, 0) + at(1, 1) + at(2, 2),
         at(0, 0) + at(2, 1),
         {"removed news1, whose article was posted", renumbered(2, 1)},
         true,
         0,
         {}},
        {"a header that had no body when the walk began is kept",
         headless,
         files{{"news0.dat", arthdr(0)}} + at(2, 2),
         files{{"news0.dat", arthdr(0)}} + at(2, 1),
         {renumbered(2, 1)},
         true,
         0,
         {}},
        {"a body grown by what is not the signature goes as it stands, never signed twice",
         foreign,
         at(0, 0, artbody(0) + "-- \nOld\n") + at(1, 1) + at(2, 2),
         at(0, 0, artbody(0) + "-- \nOld\n") + at(1, 1) + at(2, 2),
         {"news0.txt has grown by bytes that are not the signature; it is handed over as it "
          "stands, not signed again"},
         true,
         0,
         {},
         {{0, 7}}},
        {"the same after pairs before it were posted: it goes as it stands under its new number",
         foreign,
         files{{"news0.dat", arthdr(0)}} + at(1, 1, artbody(1) + "-- \nOld\n") + at(2, 2),
         at(1, 0, artbody(1) + "-- \nOld\n") + at(2, 1),
         {"removed news0, whose article was posted",
          "news1.txt has grown by bytes that are not the signature; it is handed over as it "
          "stands, not signed again",
          renumbered(1, 0), renumbered(2, 1)},
         true,
         0,
         {},
         {{0, 7}}},
        {"killed between a move's renames: the body joins its header",
         compact({3}),
         files{{"news0.dat", arthdr(3)}, {"news3.txt", artbody(3)}},
         at(3, 0),
         {"moved news3.txt to its header, news0.dat"},
         true,
         0,
         {}},
        {"killed between two moves: the rest is renumbered",
         compact({1, 3}),
         at(1, 0) + at(3, 3),
         at(1, 0) + at(3, 1),
         {renumbered(3, 1)},
         true,
         0,
         {}},
        {"a stray body above a whole pair is no half of a move",
         compact({1}),
         at(1, 0) + files{{"news2.txt", artbody(9)}},
         at(1, 0) + files{{"news2.txt", artbody(9)}},
         {},
         true,
         0,
         {}},
        {"a stray body where a pair must go: the pairs stay where they are",
         compact({1, 3}),
         at(1, 0) + files{{"news1.txt", artbody(9)}} + at(3, 3),
         at(1, 0) + files{{"news1.txt", artbody(9)}} + at(3, 3),
         {},
         true,
         true,
         {}},
        // A power cut on a disk without order left a stray body at 1; then a run moving
        // pair 2 to 0 was killed between its renames. The stray lies nearer the header,
        // but the plan says whose body goes there.
        {"a stray between a half-moved header and its body: the plan's body joins it",
         compact({2}),
         files{{"news0.dat", arthdr(2)}, {"news1.txt", artbody(1)}, {"news2.txt", artbody(2)}},
         at(2, 0) + files{{"news1.txt", artbody(1)}},
         {"moved news2.txt to its header, news0.dat"},
         true,
         0,
         {}},
        {"a header without a body and a body without a header that no plan pairs stay apart",
         compact({}),
         files{{"news0.dat", arthdr(2)}, {"news1.txt", artbody(1)}},
         files{{"news0.dat", arthdr(2)}, {"news1.txt", artbody(1)}},
         {},
         true,
         0,
         {}},
        // A disk that keeps no order may keep a posted body's removal from reaching it
        // while its header's does.
        {"a posted body without its header, in the middle of the range",
         walk,
         files{{"news0.txt", artbody(0) + sig}} + at(1, 1) + files{{"news2.txt", artbody(2)}},
         at(1, 0),
         {"removed news0.txt, whose article was posted",
          "removed news2.txt, whose article was posted", renumbered(1, 0)},
         true,
         0,
         {}},
        {"a posted body without its header cut half way through its signature",
         walk,
         at(0, 0) + files{{"news1.txt", artbody(1) + "-- "}} + at(2, 2),
         at(0, 0) + at(2, 1),
         {"removed news1.txt, whose article was posted", renumbered(2, 1)},
         true,
         0,
         {}},
        {"a body without its header that is not the one walked stays",
         walk,
         at(0, 0) + files{{"news1.txt", artbody(1) + "PS\n"}, {"news2.txt", "Body\n"}},
         at(0, 0) + files{{"news1.txt", artbody(1) + "PS\n"}, {"news2.txt", "Body\n"}},
         {},
         true,
         0,
         {}},
        {"a posted body without its header, and a stray at the end of the range",
         gappy,
         files{{"news0.txt", artbody(0) + sig}} + at(2, 2) + files{{"news3.txt", artbody(3)}},
         at(2, 0) + files{{"news3.txt", artbody(3)}},
         {"removed news0.txt, whose article was posted", renumbered(2, 0)},
         true,
         0,
         {}},
        {"a walk over a gap: gaps are no pairs",
         gappy,
         at(2, 2) + files{{"news1.txt", artbody(1)}},
         at(2, 0) + files{{"news1.txt", artbody(1)}},
         {renumbered(2, 0)},
         true,
         0,
         {}},
        {"upper-case pairs move and go in their case",
         walk,
         files{{"NEWS0.DAT", arthdr(0)},
               {"NEWS1.TXT", artbody(1) + sig},
               {"NEWS2.DAT", arthdr(2)},
               {"NEWS2.TXT", artbody(2)}},
         files{{"NEWS0.DAT", arthdr(2)}, {"NEWS0.TXT", artbody(2)}},
         {"removed news0, whose article was posted", "removed NEWS1.TXT, whose article was posted",
          renumbered(2, 0)},
         true,
         0,
         {}},
        {"an earlier release cut off between a move's renames: the body joins its header",
         earlier,
         at(1, 0) + files{{"news1.dat", arthdr(3)}, {"news3.txt", artbody(3)}},
         at(1, 0) + at(3, 1),
         {"moved news3.txt to its header, news1.dat"},
         true,
         0,
         {}},
        {"the same on a disk without order, header 2 moved onto body 1: nothing is joined",
         earlier,
         files{{"news0.dat", arthdr(1)},
               {"news1.dat", arthdr(2)},
               {"news1.txt", artbody(1)},
               {"news2.txt", artbody(2)}},
         files{{"news0.dat", arthdr(1)},
               {"news1.dat", arthdr(2)},
               {"news1.txt", artbody(1)},
               {"news2.txt", artbody(2)}},
         {},
         false,
         0,
         {"an earlier release was cut off renumbering {O}, and which body goes with which "
          "header cannot be told (news0.dat has no body below news1, news2.txt has no header); "
          "news0.dat, news1.dat, news1.txt, news2.txt are left as they are: put each header "
          "with its body, then remove {O}/.quorvel for runs to go on"}},
        {"a body of an earlier release's move with no header below it is not guessed at",
         earlier,
         at(1, 0) + files{{"news2.txt", artbody(2)}} + at(3, 3),
         at(1, 0) + files{{"news2.txt", artbody(2)}} + at(3, 3),
         {},
         false,
         0,
         {"an earlier release was cut off renumbering {O}, and which body goes with which "
          "header cannot be told (news2.txt has no header); news0.dat, news0.txt, news2.txt are "
          "left as they are: put each header with its body, then remove {O}/.quorvel for runs "
          "to go on"}},
        {"a pair in both cases is left alone, where it stands",
         walk,
         at(1, 0) + files{{"NEWS0.DAT", arthdr(0)}} + at(2, 2),
         at(1, 0) + files{{"NEWS0.DAT", arthdr(0)}} + at(2, 1),
         {renumbered(2, 1)},
         true,
         0,
         {}},
        {"a pair in both cases that would have to move: the pairs stay where they are",
         walk,
         at(1, 1) + files{{"NEWS1.TXT", artbody(1)}} + at(2, 2),
         at(1, 1) + files{{"NEWS1.TXT", artbody(1)}} + at(2, 2),
         {},
         true,
         true,
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch s = makescratch();
        // recover is given the path, not the bytes, so the file has to be there before a grown
        // body is compared with it.
        writefile(s.sig, sig);
        for (auto &f : c.before)
            writefile(s.out + "/" + f.first, f.second);
        // A copy, since recover takes the record by reference and puts its own plan in its place
        // when it renumbers.
        record rec = c.rec.rec;
        std::string err;
        openbox b(s.out);
        // The record must be on disk as well as in memory: recover reads the bodies' lengths from
        // the outbox as it goes, and the check further down needs a record that can be removed.
        ASSERT_TRUE(saverecord(b.ob, rec, err, {c.rec.lens.begin(), c.rec.lens.end()})) << err;
        settled st = recover(b.ob, rec, s.sig);
        EXPECT_EQ(st.ok, c.ok);
        // Whether the pairs are stuck is compared, not the reason, which is printed on a mismatch.
        // Being stuck is no failure: ok stays true and the record goes.
        EXPECT_EQ(!st.stuck.empty(), c.stuck) << st.stuck;
        EXPECT_EQ(st.asis, c.asis);
        EXPECT_EQ(st.told, c.told);
        std::vector<std::string> errs;
        for (std::string e : c.errs) {
            // Replaces each {O} in turn, as a message may hold it twice. The search starts from
            // the front again, so it ends because the path put in holds no {O} itself.
            for (size_t o; (o = e.find("{O}")) != std::string::npos;)
                e.replace(o, 3, s.out);
            errs.push_back(e);
        }
        EXPECT_EQ(st.errs, errs);
        files after = listdir(s.out);
        // A finished recovery removes the record; a failed one must leave it, or the next run
        // would not know what to finish.
        EXPECT_EQ(after.count(".quorvel"), c.ok ? 0u : 1u);
        after.erase(".quorvel");
        EXPECT_EQ(after, c.after);
        removescratch(s);
    }
}

// Article 2 stands at 0 and at 2, and the plan moves 2 to 0. dropnames sees the same files under
// both numbers and, as number 0 has its body, clears number 2. What is left is pair 0 alone, so
// nothing is renumbered.
TEST(Recover, SecondNames)
{
    // A move that had to link, and could neither finish nor undo it, left each file of
    // the pair under two numbers: the names the move came from go.
    scratch s = makescratch();
    writefile(s.out + "/news2.dat", arthdr(2));
    writefile(s.out + "/news2.txt", artbody(2));
    // Hard links, not copies: the two names must lead to one file for dropnames to take one of
    // them as a second name.
    ASSERT_EQ(link((s.out + "/news2.dat").c_str(), (s.out + "/news0.dat").c_str()), 0);
    ASSERT_EQ(link((s.out + "/news2.txt").c_str(), (s.out + "/news0.txt").c_str()), 0);
    record rec;
    rec.at = COMPACT;
    rec.end = 3;
    // The plan has to name 2, since finishone looks at planned moves alone. Unnamed, numbers 0 and
    // 2 would pass for two pairs and the article would be there twice.
    addnum(rec.stay, 2);
    std::string err;
    openbox b(s.out);
    ASSERT_TRUE(saverecord(b.ob, rec, err)) << err;
    // No signature file is written here: the signature matters to finishwalk, which a compaction's
    // record does not reach.
    settled st = recover(b.ob, rec, s.sig);
    EXPECT_TRUE(st.ok);
    // The header's name goes before the body's, and these lines carry the full path where the
    // others give the bare name.
    std::vector<std::string> told = {
        "removed " + s.out + "/news2.dat, a second name that a move left",
        "removed " + s.out + "/news2.txt, a second name that a move left"};
    EXPECT_EQ(st.told, told);
    // The listing is compared whole, with no record taken out first, so this also shows that the
    // record is gone.
    EXPECT_EQ(listdir(s.out), at(2, 0));
    removescratch(s);
}
