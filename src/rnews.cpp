// RNEWS: posts one article, its text on standard input, to the news server named by
// NNTPSERVER. quorvel starts it once per outbox article and keeps the article unless
// it exits 0.
#include "article.h"
#include "netrc.h"
#include "nntp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <strings.h>
#include <sysexits.h>
#include <unistd.h>

static int fail(int status, const std::string &msg)
{
    fprintf(stderr, "RNEWS: %s\n", msg.c_str());
    return status;
}

// Whether word is one of -f, -s and -n, and which: 0, 1 or 2.
static bool isoption(const char *word, int &k)
{
    static const char letters[] = "fsn";
    const char *which = word[0] == '-' && word[1] ? strchr(letters, word[1]) : nullptr;
    k = which ? which - letters : -1;
    return which != nullptr;
}

// Takes -f, -s and -n, each with its value attached or as the next word. A bare option
// followed by another of the three has an empty value: that is how quorvel passes an
// empty field.
static bool parseargs(int argc, char **argv, article &a, std::string &err)
{
    bool seen[3] = {false, false, false};
    std::string *field[] = {&a.from, &a.subject, &a.newsgroups};
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        int k, next;
        if (!isoption(opt, k)) {
            err = std::string("unknown argument \"") + opt + "\"";
            return false;
        }
        *field[k] = opt + 2;
        if (!opt[2] && i + 1 < argc && !isoption(argv[i + 1], next))
            *field[k] = argv[++i];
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

// One exchange with the server, and the last reply line it gave.
struct session {
    server srv;
    conn c;
    std::string name, line, err;
};

static int lost(const session &s)
{
    return fail(EX_TEMPFAIL, s.name + ": " + s.err);
}

static int refused(const session &s, int code, const std::string &what)
{
    return fail(replystatus(code), s.name + " " + what + ": \"" + s.line + "\"");
}

// Sends a command and gives the code of its reply, or -1 when none came.
static int ask(session &s, const std::string &command)
{
    return sendall(s.c, command, s.err) ? getreply(s.c, s.line, s.err) : -1;
}

// Brings up TLS on the connection; a failure is never a reason to go on in the clear.
static int securetls(session &s)
{
    if (starttls(s.c, s.srv.host, s.err))
        return EX_OK;
    return fail(EX_UNAVAILABLE, "TLS with " + s.name + " failed: " + s.err + "; nothing sent");
}

// Connects (with TLS from the start for nntps://), takes the greeting and sends MODE
// READER, without waiting for its reply: a server starts its reader process then,
// which takes longer than all of our own work on the article, so that work is done
// meanwhile. A 201 greeting is not final: posting may be allowed after a login.
static int greet(session &s)
{
    if (!dial(s.srv, s.c, s.err))
        return fail(EX_TEMPFAIL, "cannot connect to " + s.name + ": " + s.err);
    if (s.srv.tls == IMPLICIT && securetls(s) != EX_OK)
        return EX_UNAVAILABLE;
    int code = getreply(s.c, s.line, s.err);
    if (code < 0)
        return lost(s);
    if (code != 200 && code != 201)
        return refused(s, code, "does not take posts");
    if (!sendall(s.c, "MODE READER\r\n", s.err))
        return lost(s);
    return EX_OK;
}

// Whether the server lists STARTTLS in its capabilities (RFC 4642).
static bool offers(session &s, bool &offered)
{
    std::string text;
    int code = ask(s, "CAPABILITIES\r\n");
    if (code < 0 || (code == 101 && !getblock(s.c, text, s.err)))
        return false;
    offered = false;
    for (size_t at = 0; at < text.size(); at = text.find("\r\n", at) + 2)
        offered = offered || strncasecmp(text.c_str() + at, "STARTTLS", 8) == 0;
    return true;
}

// STARTTLS where the server address or RNEWS_STARTTLS asks for it. Once it is to be
// used, a refusal or a failed handshake ends the posting.
static int upgrade(session &s)
{
    bool offered = s.srv.tls == ALWAYS;
    if (s.srv.tls == OFFERED && !offers(s, offered))
        return lost(s);
    if (!offered)
        return EX_OK;
    int code = ask(s, "STARTTLS\r\n");
    if (code < 0)
        return lost(s);
    if (code != 382)
        return fail(EX_UNAVAILABLE, s.name + " refused STARTTLS: \"" + s.line + "\"; nothing sent");
    return securetls(s);
}

// Logs in with the netrc entry for the server's host (RFC 4643 AUTHINFO USER/PASS).
// The password goes only through TLS or to this machine's loopback.
static int login(session &s)
{
    if (!s.c.ssl && !isloopback(s.c))
        return fail(EX_NOPERM, s.name + " wants a login, which would go in the clear; use "
                                        "nntps:// or nntp:// with STARTTLS");
    credentials cr;
    if (!findnetrc(s.srv.host, cr, s.err))
        return fail(EX_NOPERM, s.name + " wants a login: " + s.err);
    int code = ask(s, "AUTHINFO USER " + cr.login + "\r\n");
    if (code == 381) {
        std::string pass = "AUTHINFO PASS " + cr.password + "\r\n";
        code = ask(s, pass);
        OPENSSL_cleanse(&pass[0], pass.size());
    }
    OPENSSL_cleanse(&cr.password[0], cr.password.size());
    if (code < 0)
        return lost(s);
    return code == 281 ? EX_OK : refused(s, code, "refused the login");
}

// Sends a command; when the server wants a login first, logs in and sends it again.
static int askauth(session &s, const std::string &command, int &code)
{
    if ((code = ask(s, command)) == 480) {
        int status = login(s);
        if (status != EX_OK)
            return status;
        code = ask(s, command);
    }
    return code < 0 ? lost(s) : EX_OK;
}

// The rest of RFC 3977's exchange: MODE READER's reply, STARTTLS where wanted, STAT for
// the article's id (held already: done), POST, the article, its reply, QUIT.
static int post(session &s, const std::string &text, const std::string &id)
{
    int code = getreply(s.c, s.line, s.err), status;
    if (code < 0)
        return lost(s);
    if ((status = upgrade(s)) != EX_OK || (status = askauth(s, "STAT " + id + "\r\n", code)))
        return status;
    if (code == 223) {
        fail(0, s.name + " holds " + id + " already; not posted again");
        return EX_OK;
    }
    if ((status = askauth(s, "POST\r\n", code)) != EX_OK)
        return status;
    if (code != 340)
        return refused(s, code, code == 440 ? "does not take posts" : "refused to take a post");
    if ((code = ask(s, text)) < 0)
        return lost(s);
    if (code != 240 && !duplicate(code, s.line))
        return refused(s, code, "refused the article");
    sendall(s.c, "QUIT\r\n", s.err);
    return EX_OK;
}

// Converts text in the writer's 8-bit code page to UTF-8.
static bool convert(const std::string &in, std::string &out)
{
    const char *cs = getenv("RNEWS_CHARSET");
    std::string charset = cs && *cs ? cs : "CP437";
    if (toutf8(in, charset, out))
        return true;
    fail(EX_DATAERR, "cannot convert the article from " + charset + " to UTF-8");
    return false;
}

// Reads the body while the server gets ready, and posts the article. The id is made
// from the article as it was written, before any conversion.
static int deliver(session &s, article &a, article &out)
{
    if (!readall(0, a.body))
        return fail(EX_IOERR, std::string("cannot read the article: ") + strerror(errno));
    if (!convert(a.body, out.body))
        return EX_DATAERR;
    std::string id = messageid(a, hostname());
    return post(s, wire(out, nowdate(), id), id);
}

static const char usage[] = "usage: RNEWS -f<from> -s<subject> -n<newsgroups> < article";

// --help and --version alone, as users of a Debian command expect; the options that
// quorvel passes always carry a letter, so neither can be one of them.
static bool asksabout(int argc, char **argv, int &status)
{
    if (argc != 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "--version") != 0))
        return false;
    if (strcmp(argv[1], "--version") == 0)
        printf("RNEWS (quorvel) %s\n", QUORVEL_VERSION);
    else
        printf("%s\nPosts one article, its text on standard input, to the news server in "
               "NNTPSERVER.\nSee RNEWS(1).\n",
               usage);
    status = fflush(stdout) == 0 && !ferror(stdout) ? EX_OK : EX_IOERR;
    return true;
}

int main(int argc, char **argv)
{
    article a, out;
    session s;
    int status;
    if (asksabout(argc, argv, status))
        return status;
    if (!parseargs(argc, argv, a, s.err))
        return fail(EX_USAGE, s.err + "\n" + usage);
    std::string bad = badfields(a);
    if (!bad.empty())
        return fail(EX_DATAERR, bad + "; nothing sent");
    out.newsgroups = a.newsgroups;
    if (!convert(a.from, out.from) || !convert(a.subject, out.subject))
        return EX_DATAERR;
    const char *addr = getenv("NNTPSERVER");
    if (!parseserver(addr && *addr ? addr : "localhost", s.srv, s.err))
        return fail(EX_USAGE, "NNTPSERVER: " + s.err);
    s.name = servername(s.srv);
    const char *st = getenv("RNEWS_STARTTLS");
    if (st && strcmp(st, "1") == 0 && s.srv.tls != IMPLICIT)
        s.srv.tls = ALWAYS;
    const char *t = getenv("RNEWS_TIMEOUT");
    if (t && atoi(t) > 0)
        s.c.timeout = atoi(t);

    status = greet(s);
    if (status == EX_OK)
        status = deliver(s, a, out);
    hangup(s.c);
    return status;
}
