// Tests of the lines an RNEWS and a session holder say to each other.
#include "wire.h"

#include <gtest/gtest.h>

TEST(Wire, Requests)
{
    struct {
        std::string line; // without its line end
        bool ok;
        handrequest rq;
    } cases[] = {
        {"POST <a@b> 120", true, {"<a@b>", 120, false, false}},
        {"POST <a@b> 120 stat", true, {"<a@b>", 120, true, false}},
        {"POST <a@b> 120 more", true, {"<a@b>", 120, false, true}},
        {"POST <a@b> 120 later", true, {"<a@b>", 120, false, false}}, // a word of a later release
        {"POST <a@b>", false, {}},
        {"STAT <a@b> 120", false, {}},
        {"", false, {}},
        {"POST <" + std::string(600, 'x') + "> 1", false, {}}, // longer than any id
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        handrequest rq;
        ASSERT_EQ(parserequest(c.line, rq), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(rq.id, c.rq.id);
        EXPECT_EQ(rq.length, c.rq.length);
        EXPECT_EQ(rq.stat, c.rq.stat);
        EXPECT_EQ(rq.more, c.rq.more);
        if (c.line.find("later") == std::string::npos) { // what the client writes, read back
            EXPECT_EQ(requestline(rq), c.line + "\n");
        }
    }
}

TEST(Wire, Answers)
{
    struct {
        std::string out; // what the holder said so far
        int got, status;
        std::string said;
    } cases[] = {
        {"", -1, 0, ""},
        {"+++", -1, 0, ""},             // still waiting on the server
        {"++retry\n", 0, 0, ""},        // post it yourself
        {"+0 0\n", 1, 0, ""},           // taken, nothing to say
        {"+65 9\nRNEWS: x", -1, 0, ""}, // the messages not all there yet
        {"+65 9\nRNEWS: x\n", 1, 65, "RNEWS: x\n"},
        {answerline(75, "RNEWS: late\n"), 1, 75, "RNEWS: late\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.out);
        int status = 0;
        std::string said;
        EXPECT_EQ(parseanswer(c.out, status, said), c.got);
        if (c.got == 1) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(said, c.said);
        }
    }
    EXPECT_EQ(answerline(0, ""), "0 0\n");
    EXPECT_EQ(std::string(retryline), "retry\n");
}
