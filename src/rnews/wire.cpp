// What an RNEWS and a session holder say to each other: each line made and read here.
#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Makes and reads the request and the answer as plain text; parseanswer keeps no state, so it can
// be run again on the whole text as more arrives.
const char retryline[] = "retry\n";

std::string requestline(const handrequest &rq)
{
    // Only one word fits the line: stat hides more when both are set.
    return "POST " + rq.id + " " + std::to_string(rq.length) +
           (rq.stat   ? " stat"
            : rq.more ? " more"
                      : "") +
           "\n";
}

bool parserequest(const std::string &line, handrequest &rq)
{
    char id[512], flag[8] = "";
    unsigned long length = 0;
    // Under 512 octets in all, no id can be cut short by %511s. Two conversions are enough, since
    // the flag may be absent.
    if (line.size() >= sizeof id ||
        sscanf(line.c_str(), "POST %511s %lu %7s", id, &length, flag) < 2)
        return false;
    rq.id = id;
    rq.length = length;
    rq.stat = strcmp(flag, "stat") == 0;
    rq.more = strcmp(flag, "more") == 0;
    return true;
}

std::string answerline(int status, const std::string &said)
{
    return std::to_string(status) + " " + std::to_string(said.size()) + "\n" + said;
}

int parseanswer(const std::string &out, int &status, std::string &said)
{
    size_t from = out.find_first_not_of('+'), nl = out.find('\n');
    if (from == std::string::npos || nl == std::string::npos)
        return -1;
    if (out.compare(from, nl - from, "retry") == 0)
        return 0;
    size_t sp = out.find(' ', from);
    // "+65 9\nRNEWS: x" has 8 octets after the line end where 9 are due, so it is not whole yet.
    if (sp > nl || out.size() - nl - 1 < strtoul(out.c_str() + sp + 1, nullptr, 10))
        return -1;
    status = atoi(out.c_str() + from);
    said = out.substr(nl + 1);
    return 1;
}
