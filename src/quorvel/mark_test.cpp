// Tests of the mark's one format: what is written is what is read, and nothing else is.
#include "mark.h"

#include <gtest/gtest.h>

TEST(Mark, FormatAndParse)
{
    struct {
        std::string text;
        bool ok;
        mark m;
    } cases[] = {
        {"1234567 b1798855960.123456789", true, {true, 1234567, 'b', 1798855960, 123456789}},
        {"7 m1.000000000", true, {true, 7, 'm', 1, 0}},
        {"b1798855960.000000001", true, {false, 0, 'b', 1798855960, 1}}, // the time alone
        {"m-5.000000001", true, {false, 0, 'm', -5, 1}},                 // a file dated before 1970
        {"18446744073709551615 b0.999999999",
         true,
         {true, 18446744073709551615ull, 'b', 0, 999999999}},
        {"", false, {}},
        {"7", false, {}},
        {"7 ", false, {}},
        {"7 x1.000000000", false, {}},
        {"7  b1.000000000", false, {}},
        {" b1.000000000", false, {}},
        {"7 b1.00000000", false, {}},   // eight digits of nanoseconds
        {"7 b1.0000000000", false, {}}, // ten
        {"7 b1.-00000001", false, {}},
        {"7 b.000000000", false, {}},
        {"7 b1.000000000 ", false, {}},
        {"7 b1.000000000\n", false, {}},
        {std::string("7 b1.000000000\0x", 16), false, {}},
        {"-7 b1.000000000", false, {}},
        {"99999999999999999999 b1.000000000", false, {}}, // no inode has that many digits
        {"7 b1.000000000|8 b2.000000000", false, {}},     // RNEWS_MARK's two, not one mark
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        mark m;
        ASSERT_EQ(parsemark(c.text, m), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(m.hasino, c.m.hasino);
        EXPECT_EQ(m.ino, c.m.ino);
        EXPECT_EQ(m.kind, c.m.kind);
        EXPECT_EQ(m.sec, c.m.sec);
        EXPECT_EQ(m.nsec, c.m.nsec);
        EXPECT_EQ(formatmark(m), c.text);
    }
}
