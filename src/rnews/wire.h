// What an RNEWS and a session holder say to each other over the holder's socket.
//
// The client sends "POST <id> <length>\n", or "POST <id> <length> stat\n" for an
// article a copy of which may be on the server already, or "POST <id> <length> more\n"
// for one that another will follow (a holder of an earlier release takes that word for
// none), and the article, at once. The holder says "+" as soon as it has the whole
// article and every half second the server keeps it waiting, and last
// "<status> <length>\n" and the messages, or "retry\n" when the client must post the
// article itself.
#pragma once

#include <string>

struct handrequest {
    std::string id;
    unsigned long length = 0; // of the article that follows the line
    bool stat = false, more = false;
};

// The client's line, with its line end.
std::string requestline(const handrequest &rq);

// Reads the client's line, without its line end: false for one that is not a request.
bool parserequest(const std::string &line, handrequest &rq);

// The holder's last word: the status and the messages, or retry.
std::string answerline(int status, const std::string &said);
extern const char retryline[];

// The holder's answer in out, after the "+"s: -1 while it is not whole, 0 for "retry",
// 1 for "<status> <length>\n" and that many octets of messages, given in status and said.
int parseanswer(const std::string &out, int &status, std::string &said);
