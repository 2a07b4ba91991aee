// The limit of the job: a client that keeps one connection for the batch, with
// TCP_NODELAY, and for each article sends only POST and, once the 340 has come, the
// article: two round trips an article. With PIPELINE=1 it sends the next POST in the
// same write as each article (RFC 3977 3.5), and each article once its 340 has come: one
// round trip an article. It takes the articles with their headers, as inews does
// (mkoutbox -i), in their numbers' order.
//   limit SERVER DIR COUNT [USER PASSWORD]   (SERVER as NNTPSERVER names it)
#include "connect/nntp.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

static int die(const std::string &what)
{
    fprintf(stderr, "limit: %s\n", what.c_str());
    return 1;
}

// The article as it goes after POST: CRLF line ends, leading dots doubled, the dot line.
static std::string wire(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text[at] == '.')
            out += '.';
        out.append(text, at, end - at);
        out += "\r\n";
        at = end + 1;
    }
    return out + ".\r\n";
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 6)
        return die("usage: limit SERVER DIR COUNT [USER PASSWORD]");
    server srv;
    conn c;
    std::string err, line;
    if (!parseserver(argv[1], "119", srv, err))
        return die(err);
    if (!dial(srv, c, err) || (srv.tls == IMPLICIT && !starttls(c, srv.host, err)))
        return die(err);
    if (getreply(c, line, err) / 100 != 2)
        return die("greeting: " + line + err);
    if (argc == 6) {
        if (!sendall(c, std::string("AUTHINFO USER ") + argv[4] + "\r\n", err) ||
            getreply(c, line, err) != 381 ||
            !sendall(c, std::string("AUTHINFO PASS ") + argv[5] + "\r\n", err) ||
            getreply(c, line, err) != 281)
            return die("login: " + line + err);
    } else if (!sendall(c, "MODE READER\r\n", err) || getreply(c, line, err) / 100 != 2) {
        return die("MODE READER: " + line + err);
    }
    long count = atol(argv[3]);
    const char *p = getenv("PIPELINE");
    bool pipeline = p && std::string(p) == "1";
    for (long i = 0; i < count; i++) {
        std::ifstream in(std::string(argv[2]) + "/news" + std::to_string(i) + ".art");
        std::stringstream text;
        text << in.rdbuf();
        c.end = 0; // each article has the session bound of its own
        bool next = pipeline && i + 1 < count;
        if ((!pipeline || i == 0) &&
            (!sendall(c, "POST\r\n", err) || getreply(c, line, err) != 340))
            return die("POST: " + line + err);
        if (!sendall(c, wire(text.str()) + (next ? "POST\r\n" : ""), err) ||
            getreply(c, line, err) != 240)
            return die("article " + std::to_string(i) + ": " + line + err);
        if (next && getreply(c, line, err) != 340)
            return die("POST: " + line + err);
    }
    sendall(c, "QUIT\r\n", err);
    hangup(c);
    return 0;
}
