// Tests of the run record: its text, and what makes a record unusable.
#include "box.h"
#include "record.h"
#include "runner.h"

#include <gtest/gtest.h>

// A record of the earlier format rebuilt with the right check sum around lines of one's own.
static std::string signedtext(const std::string &lines)
{
    return signrecord("quorvel run record 1\n" + lines);
}

// The numbers of a set, rising.
static std::vector<long> listed(const numbers &n)
{
    std::vector<long> v;
    for (long i = 0; (i = nextnum(n, i)) >= 0; i++)
        v.push_back(i);
    return v;
}

TEST(Record, RoundTrip)
{
    std::vector<noted> lens = {{600, "12 b1798855960.000000001", "13 b1798855960.000000002"},
                               {-1, "m1798855960.000000000", ""},
                               0,
                               -2};
    record walk;
    walk.end = 4;
    for (long i : {0, 1, 2})
        addnum(walk.pairs, i);
    walk.posted = {1};
    walk.asis = {{2, 0}};
    record compact;
    compact.at = COMPACT;
    compact.end = 7;
    for (long i : {0, 3, 6}) // 0 stays, 3 goes to 1 and 6 to 2
        addnum(compact.stay, i);
    for (const record &r : {walk, compact}) {
        record back;
        std::string err;
        std::vector<noted> got;
        ASSERT_TRUE(parserecord(formatrecord(r, lens), back, err, &got)) << err;
        EXPECT_EQ(back.at, r.at);
        EXPECT_EQ(back.end, r.end);
        EXPECT_EQ(listed(back.pairs), listed(r.pairs));
        EXPECT_EQ(back.posted, r.posted);
        EXPECT_EQ(back.asis.size(), r.asis.size());
        EXPECT_EQ(listed(back.stay), listed(r.stay));
        if (r.at == WALK) {
            EXPECT_EQ(got, lens);
        }
    }
    // the text a user finds is plain, a line for each pair there was and each move
    // and what marked each pair's files, a mark's blanks as ':', "-" for none
    std::string plain = "quorvel run record 3\nwalk 4\n"
                        "body 0 600 12:b1798855960.000000001 13:b1798855960.000000002\n"
                        "body 1 -1 m1798855960.000000000 -\nbody 2 0 - -\n"
                        "posted 1\nasis 2\ncheck ";
    EXPECT_EQ(formatrecord(walk, lens).substr(0, plain.size()), plain);
    plain = "quorvel run record 3\ncompact 7\nmove 3 1\nmove 6 2\ncheck ";
    EXPECT_EQ(formatrecord(compact).substr(0, plain.size()), plain);
    // a plan that keeps its first pairs where they are names them in no line
    record back;
    std::string err;
    std::vector<noted> got;
    ASSERT_TRUE(parserecord(formatrecord(compact), back, err)) << err;
    EXPECT_EQ(back.format, 3);
    // 1.1.0's record, its body lines without marks, is read for what it meant
    ASSERT_TRUE(parserecord(signrecord("quorvel run record 2\nwalk 2\nbody 0 5\nbody 1 -1\n"), back,
                            err, &got))
        << err;
    EXPECT_EQ(got, (std::vector<noted>{5, -1}));
    EXPECT_EQ(back.format, 2);
    // the record of an earlier release, a line for every number, reads the same
    ASSERT_TRUE(parserecord(signedtext("walk 2\nbody 0 5\nbody 1 -2\n"), back, err, &got)) << err;
    EXPECT_EQ(got, (std::vector<noted>{5, -2}));
    EXPECT_EQ(listed(back.pairs), (std::vector<long>{0}));
    EXPECT_EQ(back.format, 1);
    // and its compaction, which named no plan, is known as one of that format
    ASSERT_TRUE(parserecord(signedtext("compact 3\n"), back, err)) << err;
    EXPECT_EQ(back.at, COMPACT);
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(countnum(back.stay), 0);
}

TEST(Record, Refused)
{
    record good;
    good.end = 2;
    addnum(good.pairs, 0);
    addnum(good.pairs, 1);
    std::string text = formatrecord(good, {5, 6});
    struct {
        std::string text, why;
    } cases[] = {
        {"", "it does not begin as a run record does"}, // empty
        {"quorvel run record 4\nwalk 1\ncheck 0\n",
         "it is of format 4, which a later release writes and this one does not know"}, // later
        {"quorvel run record 0\n", "it does not begin as a run record does"}, // no such format
        {text.substr(0, text.size() - 1), "it is cut short"},                 // torn at its end
        {text.substr(0, 30), "it is cut short"},                              // torn in the middle
        {text.substr(0, 25) + "7" + text.substr(26),
         "its check sum does not match"}, // one byte changed
        {signedtext("walk 2\nbody 1 5\nbody 0 5\n"),
         "line 4 is not the next body's length"}, // out of order
        {signedtext("walk 1\nbody 1 5\n"),
         "line 3 is not the next body's length"}, // past the range
        {signedtext("walk 1\nbody 0 -3\n"),
         "line 3 is not the next body's length"},                              // no such length
        {signedtext("walk 1\nbody 0 5\nposted 1\n"), "line 4 makes no sense"}, // past the range
        {signedtext("compact 1\nposted 0\n"), "line 3 makes no sense"},        // only a walk posts
        {signedtext("compact 4\nmove 1 2\n"), "line 3 makes no sense"},        // moves go down
        {signedtext("compact 4\nmove 3 2\nmove 2 1\n"), "line 4 makes no sense"}, // in order
        {signedtext("compact 5\nmove 2 1\nmove 4 3\n"), "line 4 makes no sense"}, // a hole
        {text + "walk 1\n", "it goes on past its check line"},                    // more after it
        {signedtext("walk 1\nbody 0 5\nmove 3 1\n"), "line 4 makes no sense"}, // only a plan moves
        {signedtext("walk 0\n"), "its number of pairs is out of range"},       // nothing to walk
        {signedtext("stroll 1\n"), "it names no phase"},                       // an unknown phase
        {signedtext("walk 01\nbody 0 5\n"), "it names no phase"}, // a number as no one writes it
        // more digits than any number holds, as a torn or foreign write leaves them
        {signedtext("walk 1\nbody 0 9999999999999999999\n"),
         "line 3 is not the next body's length"},
        {signedtext("walk 99999999999999999999\n"), "it names no phase"},
        {signedtext("walk 9999999999999999999\n"), "it names no phase"},
        {signedtext("compact 4\nmove 9999999999999999999 1\n"), "line 3 makes no sense"},
        {signedtext("walk 1\nbody 0 -9999999999999999999\n"),
         "line 3 is not the next body's length"},
        {signrecord("quorvel run record 9999999999999999999\n"),
         "it does not begin as a run record does"},
        {signrecord("quorvel run record 2\n"), "it names no phase"}, // a head and a check alone
        {"quorvel run record 2\nwalk 1\nbody 0 9999999999999999999\ncheck 0123456789abcdef\n",
         "its check sum does not match"}, // and a check sum that does not match comes first
    };
    for (auto &c : cases) {
        record r;
        std::string err;
        EXPECT_FALSE(parserecord(c.text, r, err)) << c.text;
        EXPECT_EQ(err, c.why) << c.text;
    }
}

TEST(Record, SaveLoadDrop)
{
    scratch s = makescratch();
    record r, back;
    r.end = 1;
    addnum(r.pairs, 0);
    std::string err;
    openbox b(s.out);
    EXPECT_EQ(loadrecord(b.ob, back, err), NORECORD);
    ASSERT_TRUE(saverecord(b.ob, r, err, {9})) << err;
    EXPECT_EQ(loadrecord(b.ob, back, err), RECORD) << err;
    EXPECT_EQ(listed(back.pairs), listed(r.pairs));
    std::map<std::string, std::string> only = {{".quorvel", formatrecord(r, {9})}};
    EXPECT_EQ(listdir(s.out), only); // nothing written aside is left
    // saved again with a pair posted, the lengths come from the record there was
    r.posted = {0};
    ASSERT_TRUE(saverecord(b.ob, r, err)) << err;
    bodies bs;
    ASSERT_TRUE(openbodies(b.ob, bs, err)) << err;
    EXPECT_EQ(bodyof(bs, 0), 9);
    closebodies(bs);
    EXPECT_EQ(loadrecord(b.ob, back, err), RECORD) << err;
    EXPECT_EQ(back.posted, r.posted);
    ASSERT_TRUE(droprecord(b.ob, err)) << err;
    EXPECT_TRUE(listdir(s.out).empty());
    // a record that is garbage is refused, and left where it is
    writefile(recordname(s.out), "junk");
    EXPECT_EQ(loadrecord(b.ob, back, err), BADRECORD);
    EXPECT_EQ(err, "the run record " + s.out +
                       "/.quorvel makes no sense: it does not begin as a run record does; look at "
                       "it, and remove it for runs to go on");
    EXPECT_EQ(listdir(s.out).size(), 1u);
    // a record where none can be written says why
    chmod(s.out.c_str(), 0555);
    if (access(s.out.c_str(), W_OK) != 0) { // root may write anyway
        EXPECT_FALSE(saverecord(b.ob, r, err, {9}));
        EXPECT_EQ(err, "cannot write the run record " + s.out + "/.quorvel.new: Permission denied");
    }
    chmod(s.out.c_str(), 0755);
    removescratch(s);
}
