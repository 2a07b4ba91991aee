// RNEWS: posts one article, its text on standard input, to the news server named by
// NNTPSERVER. quorvel starts it once per outbox article and keeps the article unless
// it exits 0.
#include "article.h"
#include "nntp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sysexits.h>
#include <unistd.h>

static int fail(int status, const std::string &msg)
{
    fprintf(stderr, "RNEWS: %s\n", msg.c_str());
    return status;
}

// Takes -f, -s and -n, each with its value attached or as the next word. A bare option
// followed by another of the three has an empty value: that is how quorvel passes an
// empty field.
static bool parseargs(int argc, char **argv, article &a, std::string &err)
{
    bool seen[3] = {false, false, false};
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        const char *which = opt[0] == '-' && opt[1] ? strchr("fsn", opt[1]) : nullptr;
        if (!which) {
            err = std::string("unknown argument \"") + opt + "\"";
            return false;
        }
        std::string value = opt + 2;
        if (!opt[2] && i + 1 < argc &&
            !(argv[i + 1][0] == '-' && argv[i + 1][1] && strchr("fsn", argv[i + 1][1])))
            value = argv[++i];
        int k = which - "fsn";
        std::string *field[] = {&a.from, &a.subject, &a.newsgroups};
        *field[k] = value;
        seen[k] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2]) {
        err = "-f, -s and -n are all needed";
        return false;
    }
    return true;
}

static bool readall(int fd, std::string &out)
{
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        out.append(buf, n);
    }
    return true;
}

static std::string nowdate()
{
    char buf[64];
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

static std::string hostname()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf[0] ? buf : "localhost";
}

// The status for a reply that ends the posting: 4xx may pass on a later try, a 5xx
// or a refused article will not.
static int replystatus(int code)
{
    if (code == 441)
        return EX_DATAERR;
    if (code == 440 || code == 201 || code == 502)
        return EX_UNAVAILABLE;
    if (code == 480 || code == 481)
        return EX_NOPERM;
    return code >= 400 && code < 500 ? EX_TEMPFAIL : EX_PROTOCOL;
}

// A POST refused because the server holds the Message-ID already: the article is there.
static bool duplicate(int code, const std::string &line)
{
    return code == 441 &&
           (line.compare(4, 3, "435") == 0 || line.find("uplicate") != std::string::npos);
}

// Speaks RFC 3977 to the server: greeting, MODE READER, STAT for the article's id
// (held already: done), POST, the article, its reply, QUIT.
static int post(const server &srv, conn &c, const std::string &text, const std::string &id)
{
    std::string name = servername(srv), line, err;
    auto lost = [&]() { return fail(EX_TEMPFAIL, name + ": " + err); };
    auto refused = [&](int code, const std::string &what) {
        return fail(replystatus(code), name + " " + what + ": \"" + line + "\"");
    };
    if (!dial(srv, c, err))
        return fail(EX_TEMPFAIL, "cannot connect to " + name + ": " + err);
    int code = getreply(c, line, err);
    if (code < 0)
        return lost();
    if (code != 200)
        return refused(code, "does not take posts");
    if (!sendall(c, "MODE READER\r\n", err) || (code = getreply(c, line, err)) < 0)
        return lost();
    if (code == 201)
        return refused(201, "does not take posts");
    if (!sendall(c, "STAT " + id + "\r\n", err) || (code = getreply(c, line, err)) < 0)
        return lost();
    if (code == 223) {
        fail(0, name + " holds " + id + " already; not posted again");
        return EX_OK;
    }
    if (!sendall(c, "POST\r\n", err) || (code = getreply(c, line, err)) < 0)
        return lost();
    if (code != 340)
        return refused(code, "refused to take a post");
    if (!sendall(c, text, err) || (code = getreply(c, line, err)) < 0)
        return lost();
    if (code != 240 && !duplicate(code, line))
        return refused(code, "refused the article");
    sendall(c, "QUIT\r\n", err);
    return EX_OK;
}

int main(int argc, char **argv)
{
    article a;
    std::string err;
    if (!parseargs(argc, argv, a, err))
        return fail(EX_USAGE, err + "\nusage: RNEWS -f<from> -s<subject> -n<newsgroups> < article");
    if (!readall(0, a.body))
        return fail(EX_IOERR, std::string("cannot read the article: ") + strerror(errno));
    std::string bad = badfields(a);
    if (!bad.empty())
        return fail(EX_DATAERR, bad + "; nothing sent");

    // Texts in the writer's 8-bit code page go out as UTF-8; the id is made before,
    // from the article as it was written.
    std::string id = messageid(a, hostname());
    const char *cs = getenv("RNEWS_CHARSET");
    std::string charset = cs && *cs ? cs : "CP437";
    for (std::string *t : {&a.from, &a.subject, &a.body}) {
        std::string utf8;
        if (!toutf8(*t, charset, utf8))
            return fail(EX_DATAERR, "cannot convert the article from " + charset + " to UTF-8");
        *t = utf8;
    }

    const char *addr = getenv("NNTPSERVER");
    server srv;
    if (!parseserver(addr && *addr ? addr : "localhost", srv, err))
        return fail(EX_USAGE, "NNTPSERVER: " + err);
    conn c;
    const char *t = getenv("RNEWS_TIMEOUT");
    if (t && atoi(t) > 0)
        c.timeout = atoi(t);
    int status = post(srv, c, wire(a, nowdate(), id), id);
    hangup(c);
    return status;
}
