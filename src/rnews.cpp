// RNEWS: posts one article, its text on standard input, to the news server named by
// NNTPSERVER. quorvel starts it once per outbox article and keeps the article unless
// it exits 0.
#include "article.h"
#include "holder.h"
#include "netrc.h"
#include "nntp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

// In the session holder, messages go back to the RNEWS whose article it posts.
static std::string *said;

static int fail(int status, const std::string &msg)
{
    std::string line = "RNEWS: " + msg + "\n";
    if (said)
        *said += line;
    else
        fputs(line.c_str(), stderr);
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

// Reads the whole article, and refuses one larger than max octets before any of it
// is sent, so that an endless input can never take all memory.
static int readarticle(int fd, std::string &out, size_t max)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= max)
        out.reserve(st.st_size);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(EX_IOERR, std::string("cannot read the article: ") + strerror(errno));
        if (out.size() + n > max)
            return fail(EX_DATAERR, "the article is larger than " + std::to_string(max) +
                                        " octets (RNEWS_MAXSIZE); nothing posted");
        out.append(buf, n);
    }
    return EX_OK;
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

// One exchange with the server, and the last reply line it gave.
struct session {
    server srv;
    conn c;
    std::string name, line, err;
    bool loggedin = false; // RFC 4643 allows one successful AUTHINFO a session
    bool pending = false;  // a POST waits for an article that will not come
};

static int lost(const session &s)
{
    return fail(EX_TEMPFAIL, s.name + ": " + s.err);
}

static int refused(const session &s, int code, const std::string &what)
{
    return fail(replystatus(code), s.name + " " + what + ": \"" + shown(s.line) + "\"");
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
// READER. A 201 greeting is not final: posting may be allowed after a login.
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

// STARTTLS for nntp:// and where RNEWS_STARTTLS asks for it, offered or not (RFC 8143
// 3.4). A refusal or a failed handshake ends the posting: nothing goes in the clear.
static int upgrade(session &s)
{
    if (s.srv.tls != ALWAYS)
        return EX_OK;
    int code = ask(s, "STARTTLS\r\n");
    if (code < 0)
        return lost(s);
    if (code != 382)
        return fail(EX_UNAVAILABLE,
                    s.name + " refused STARTTLS: \"" + shown(s.line) + "\"; nothing sent");
    return securetls(s);
}

// Whether a login can be offered before the server asks: the netrc has an entry for
// it, and the password would not go in the clear.
static bool canlogin(session &s)
{
    credentials cr;
    std::string err;
    if ((!s.c.ssl && !isloopback(s.c)) || !findnetrc(s.srv.host, cr, err))
        return false;
    OPENSSL_cleanse(&cr.password[0], cr.password.size());
    return true;
}

// Logs in with the netrc entry for the server's host (RFC 4643 AUTHINFO USER/PASS).
// The password goes only through TLS or to this machine's loopback, and only once a
// session: a server that asks again after taking it is not asked to take it twice.
static int login(session &s)
{
    if (s.loggedin)
        return fail(EX_NOPERM, s.name + " asked for a login again after it took one: \"" +
                                   shown(s.line) + "\"");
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
    s.loggedin = code == 281;
    return code == 281 ? EX_OK : refused(s, code, "refused the login");
}

// Sends a command; when the server wants a login first, logs in and sends it again.
static int askauth(session &s, const std::string &command, int &code)
{
    while ((code = ask(s, command)) == 480) {
        int status = login(s);
        if (status != EX_OK)
            return status;
    }
    return code < 0 ? lost(s) : EX_OK;
}

// Whether a 223 reply to STAT names the article asked for: "223 n <id>".
static bool names(const std::string &line, const std::string &id)
{
    size_t a = line.find(' ', 4);
    if (a == std::string::npos)
        return false;
    size_t b = line.find(' ', a + 1);
    return line.substr(a + 1, b == std::string::npos ? b : b - a - 1) == id;
}

// What a reply to STAT for id says: 1 the server holds the article, 0 it does not,
// else the exit status for an answer out of turn (a 223 for another article, say).
static int stated(session &s, int code, const std::string &line, const std::string &id)
{
    if (code == 223 && names(line, id))
        return 1;
    if (code / 100 == 2 || code / 100 == 3)
        return fail(EX_PROTOCOL,
                    s.name + " answered STAT " + id + " out of turn: \"" + shown(line) + "\"");
    return 0;
}

// Asks whether the server holds the article, as stated gives it.
static int holds(session &s, const std::string &id)
{
    int code, status = askauth(s, "STAT " + id + "\r\n", code);
    return status != EX_OK ? status : stated(s, code, s.line, id);
}

// Makes the session ready to post: MODE READER's reply, STARTTLS where wanted, and a
// login where the netrc has one for the server and it would not go in the clear, so
// that no round trip is lost on a 480 (or a 201 server that takes no posts without).
static int ready(session &s)
{
    int code = getreply(s.c, s.line, s.err), status;
    if (code < 0)
        return lost(s);
    if ((status = upgrade(s)) != EX_OK)
        return status;
    return canlogin(s) ? login(s) : EX_OK;
}

// One article on a ready session: STAT for its id (held already: done) and POST, sent
// together (RFC 3977 3.5 lets a client pipeline them, and it saves a round trip an
// article), then the article and its reply. A refusal of the article (441) counts as
// posted only when STAT then finds it.
static int offer(session &s, const std::string &text, const std::string &id)
{
    int stat = -1, code = -1, status = 0;
    std::string statline, postline;
    for (;;) {
        if (!sendall(s.c, "STAT " + id + "\r\nPOST\r\n", s.err) ||
            (stat = getreply(s.c, statline, s.err)) < 0 ||
            (code = getreply(s.c, postline, s.err)) < 0)
            return lost(s);
        if (stat != 480 && code != 480)
            break;
        s.line = stat == 480 ? statline : postline;
        if ((status = login(s)) != EX_OK)
            return status;
    }
    s.line = statline;
    s.pending = code == 340; // until the article goes
    if ((status = stated(s, stat, statline, id)) > 1)
        return status;
    if (status == 1) // only closing the connection then ends the POST: the session is over
        return fail(EX_OK, s.name + " holds " + id + " already; not posted again");
    s.line = postline;
    if (code != 340)
        return refused(s, code, code == 440 ? "does not take posts" : "refused to take a post");
    s.pending = false;
    if ((code = ask(s, text)) < 0)
        return lost(s);
    if (code == 240)
        return EX_OK;
    std::string refusal = s.line;
    if (code == 441 && (status = holds(s, id)) == 1) {
        fail(0, s.name + " refused " + id + " (\"" + shown(refusal) + "\") but holds it");
        return EX_OK;
    }
    s.line = refusal;
    return status > 1 ? status : refused(s, code, "refused the article");
}

// The largest article RNEWS takes: RNEWS_MAXSIZE octets, 4 MiB unless set.
static size_t maxsize()
{
    const char *m = getenv("RNEWS_MAXSIZE");
    long long n = m ? atoll(m) : 0;
    return n > 0 ? (size_t)n : 4 << 20;
}

// What a session is, as far as reusing it goes: the user, the server and how it is
// reached, the login that would be used, and whatever changes how RNEWS talks to it.
// A holder serves only RNEWS runs of the same key.
static std::string sessionkey(const session &s)
{
    std::string what = std::to_string(getuid()) + '\0' + s.srv.host + '\0' + s.srv.port + '\0' +
                       std::to_string(s.srv.tls) + '\0' + std::to_string(s.c.timeout);
    for (const char *v : {"NETRC", "HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "RNEWS_MAXSIZE"}) {
        const char *e = getenv(v);
        what += std::string(1, '\0') + v + "=" + (e ? e : "");
    }
    credentials cr;
    std::string err;
    if (findnetrc(s.srv.host, cr, err)) {
        what += '\0' + cr.login;
        OPENSSL_cleanse(&cr.password[0], cr.password.size());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(what.data(), what.size(), md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned i = 0; i < 16; i++)
        key += {hex[md[i] >> 4], hex[md[i] & 15]};
    return key;
}

// Seconds a holder keeps an idle session: RNEWS_KEEP, 5 unless set; 0 keeps none.
static int keepfor()
{
    const char *k = getenv("RNEWS_KEEP");
    return k && *k ? std::max(0, atoi(k)) : 5;
}

// Leaves the session, ready for the next article, to a holder in the background; id is
// the article this RNEWS posted on it.
static bool leave(session &s, const std::string &path, int keep, const std::string &id)
{
    holding h;
    h.path = path;
    h.server = s.c.fd;
    h.idle = keep;
    h.maxsize = maxsize();
    // Some servers answer STAT only for what was there when the session began (sn) or
    // never for what they queued (leafnode): an article handed over again within the
    // session is known by the holder itself.
    auto posted = std::make_shared<std::set<std::string>>(std::set<std::string>{id});
    h.offer = [&s, posted](const std::string &text, const std::string &id, std::string &out,
                           bool &usable) {
        said = &out;
        usable = true;
        int status = EX_OK;
        if (posted->count(id)) {
            fail(EX_OK, s.name + " took " + id + " in this session already; not posted again");
        } else {
            s.c.end = 0; // each article has the session bound of its own
            status = offer(s, text, id);
            usable = (status == EX_OK || status == EX_DATAERR) && !s.pending;
            if (status == EX_OK)
                posted->insert(id);
        }
        said = nullptr;
        return status;
    };
    h.quiet = [&s]() { return quiet(s.c, s.err); };
    h.quit = [&s]() {
        sendall(s.c, "QUIT\r\n", s.err);
        hangup(s.c);
    };
    return hold(h);
}

static std::string charset()
{
    const char *cs = getenv("RNEWS_CHARSET");
    return cs && *cs ? cs : "CP437";
}

// The first line of a file, without its line end; "" when it cannot be read.
static std::string firstline(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    char buf[1024] = "";
    if (!f)
        return "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = 0;
    fclose(f);
    buf[strcspn(buf, "\r\n")] = 0;
    return buf;
}

// The Organization header's text: ORGANIZATION (a value that begins with "/" names a
// file whose first line it is), else /etc/news/organization, as other news programs
// read them.
static std::string organization()
{
    const char *o = getenv("ORGANIZATION");
    std::string org = o ? o : firstline("/etc/news/organization");
    return o && *o == '/' ? firstline(o) : org;
}

// Makes the article as it goes after POST, and its id, before any connection: what
// cannot be posted is refused without a word to the server. The id is made from the
// article as it was written, before any conversion. The wire form is made straight
// from what was read, and the header fields are put in front of it in place, so that
// the article is held about twice at most.
static int prepare(article &a, const article &out, const mailbox &from, std::string &text,
                   std::string &id)
{
    int status = readarticle(0, a.body, maxsize());
    if (status != EX_OK)
        return status;
    if (a.body.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(EX_DATAERR, "the article is empty; nothing sent");
    id = messageid(a, domainof(from.addr));
    std::string err;
    bodyform form;
    if (!wirebody(a.body, charset(), text, form, err))
        return fail(EX_DATAERR, err + "; nothing sent");
    std::string().swap(a.body);
    text.insert(0, headers(out, from, form, nowdate(), id, organization(),
                           std::string("RNEWS/") + QUORVEL_VERSION + " (quorvel)"));
    return EX_OK;
}

// The server: NNTPSERVER, else the first line of /etc/news/server, else this machine;
// NNTPPORT where no port is named.
static bool chooseserver(session &s)
{
    const char *env = getenv("NNTPSERVER"), *port = getenv("NNTPPORT");
    std::string addr = env && *env ? env : firstline("/etc/news/server");
    if (addr.empty())
        addr = "localhost";
    if (!parseserver(addr, port && *port ? port : "119", s.srv, s.err)) {
        fail(EX_USAGE, "the news server: " + s.err);
        return false;
    }
    s.name = servername(s.srv);
    const char *st = getenv("RNEWS_STARTTLS");
    if (st && strcmp(st, "1") == 0 && s.srv.tls != IMPLICIT)
        s.srv.tls = ALWAYS;
    const char *t = getenv("RNEWS_TIMEOUT");
    if (t && atoi(t) > 0)
        s.c.timeout = atoi(t);
    return true;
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

// Memory that cannot be had ends RNEWS with a message, never an abort.
static void outofmemory()
{
    static const char msg[] = "RNEWS: out of memory\n";
    if (write(2, msg, sizeof msg - 1) < 0)
        _exit(EX_OSERR);
    _exit(EX_OSERR);
}

int main(int argc, char **argv)
{
    std::set_new_handler(outofmemory);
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
    mailbox from;
    const char *domain = getenv("RNEWS_DOMAIN");
    if (!fieldtext(a.from, charset(), out.from) || !fieldtext(a.subject, charset(), out.subject))
        return fail(EX_DATAERR, "cannot convert the fields from " + charset() + " to UTF-8");
    if (!parsefrom(out.from, domain ? domain : "", from, s.err))
        return fail(EX_DATAERR, s.err + "; nothing sent");
    if (a.newsgroups.find(',') != std::string::npos)
        fprintf(stderr, "RNEWS: warning: a cross-post to %s without Followup-To\n",
                a.newsgroups.c_str());
    if (!chooseserver(s))
        return EX_USAGE;
    std::string text, id;
    if ((status = prepare(a, out, from, text, id)) != EX_OK)
        return status;

    // A session kept from an earlier RNEWS takes the article if there is one; else this
    // RNEWS posts it itself, and keeps the session for the next.
    int keep = keepfor();
    std::string path = keep > 0 ? holderpath(sessionkey(s)) : "", msgs;
    if (!path.empty() && handoff(path, text, id, (s.c.timeout * 10 + 5) * 1000, status, msgs)) {
        fputs(msgs.c_str(), stderr);
        return status;
    }
    status = greet(s);
    if (status == EX_OK && (status = ready(s)) == EX_OK)
        status = offer(s, text, id);
    if (status == EX_OK && !s.pending && !path.empty() && leave(s, path, keep, id)) {
        release(s.c);
        return status;
    }
    // RFC 3977 5.4: a session ends with QUIT, whatever became of the article. Its
    // reply would tell nothing more, so it is not waited for.
    if (s.c.fd >= 0 && !s.pending)
        sendall(s.c, "QUIT\r\n", s.err);
    hangup(s.c);
    return status;
}
