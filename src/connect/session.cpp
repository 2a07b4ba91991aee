// A posting session of rnews-connect's: connecting, TLS and a login where wanted, and
// one article at a time.
#include "session.h"

#include "rnews/io.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sysexits.h>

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

// Points a session, not yet connected, at the server t names.
void aim(session &s, const target &t)
{
    s.srv = t.srv;
    s.name = t.name;
    s.c.timeout = t.timeout;
}

static int lost(const session &s)
{
    return fail(EX_TEMPFAIL, s.name + ": " + s.err);
}

static int refused(const session &s, int code, const std::string &what)
{
    return fail(replystatus(code), s.name + " " + what + ": \"" + shown(s.line) + "\"");
}

// Sends a command, only on a ready session; false with err set otherwise.
static bool command(session &s, const std::string &line)
{
    if (s.state != READY) {
        s.err = "a command was due while the server waited for an article; nothing sent";
        return false;
    }
    return sendall(s.c, line, s.err);
}

// Sends a command and gives the code of its reply, or -1 when none came.
static int ask(session &s, const std::string &line)
{
    return command(s, line) ? getreply(s.c, s.line, s.err) : -1;
}

// A hint for a plain server that cannot be reached, or never greets, on port 119: where
// the same name answers on 563, NNTP over TLS, it is most likely meant as nntps://.
static std::string tlshint(const session &s)
{
    if (s.srv.tls == IMPLICIT || s.srv.port != "119")
        return "";
    server tls = s.srv;
    tls.port = "563";
    conn c;
    c.timeout = std::min(s.c.timeout, 3);
    std::string err;
    bool answers = dial(tls, c, err);
    hangup(c);
    return answers ? "; " + s.srv.host +
                         " answers on port 563, NNTP over TLS: name it as nntps://" + s.srv.host
                   : "";
}

// Brings up TLS on the connection; a failure is never a reason to go on in the clear.
static int securetls(session &s)
{
    if (starttls(s.c, s.srv.host, s.err))
        return EX_OK;
    return fail(EX_UNAVAILABLE, "TLS with " + s.name + " failed: " + s.err + "; nothing sent");
}

// Whether the server's first bytes are a TLS record (a handshake or an alert, version
// 3.x) rather than a greeting: a server that speaks TLS from the first byte, reached
// in plain text. Looked at without taking them, and only once they have come.
static bool speakstls(const session &s)
{
    unsigned char b[2];
    return waitfd(s.c.fd, POLLIN, s.c.timeout * 1000) && recv(s.c.fd, b, sizeof b, MSG_PEEK) == 2 &&
           (b[0] == 0x15 || b[0] == 0x16) && b[1] == 0x03;
}

int greet(session &s)
{
    s.netrc = findnetrc(s.srv.host, s.cr, s.netrcerr);
    if (!dial(s.srv, s.c, s.err))
        return fail(EX_TEMPFAIL, "cannot connect to " + s.name + ": " + s.err + tlshint(s));
    if (s.srv.tls == IMPLICIT && securetls(s) != EX_OK)
        return EX_UNAVAILABLE;
    if (s.srv.tls != IMPLICIT && speakstls(s))
        return fail(EX_UNAVAILABLE, s.name +
                                        " answers in TLS, not in plain NNTP: name it as "
                                        "nntps://" +
                                        s.name);
    int code = getreply(s.c, s.line, s.err);
    if (code < 0)
        return fail(EX_TEMPFAIL, s.name + " did not greet: " + s.err + tlshint(s));
    if (code != 200 && code != 201)
        return refused(s, code, "does not take posts");
    if (!command(s, "MODE READER\r\n"))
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

// An entry that cannot be sent ends the posting, said: nothing is posted without the
// login it means.
static int unusable(const session &s)
{
    return fail(EX_NOPERM, s.netrcerr + "; nothing sent");
}

// Whether a login can be offered before the server asks: the netrc has an entry for
// it, and the password would not go in the clear.
static int canlogin(const session &s, bool &can)
{
    bool secure = s.c.ssl || isloopback(s.c);
    can = secure && s.netrc == ENTRY;
    return secure && s.netrc == UNUSABLE ? unusable(s) : EX_OK;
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
    if (s.netrc == UNUSABLE)
        return unusable(s);
    if (s.netrc != ENTRY)
        return fail(EX_NOPERM, s.name + " wants a login: " + s.netrcerr);
    credentials &cr = s.cr;
    int code = ask(s, "AUTHINFO USER " + cr.login + "\r\n");
    // A server that wants a password for a login given none is told nothing more.
    if (code == 381 && !cr.haspassword)
        return fail(EX_NOPERM,
                    s.name + " wants a password, and the entry " + cr.entry + " has none");
    if (code == 381) {
        std::string pass = "AUTHINFO PASS " + cr.password + "\r\n";
        code = ask(s, pass);
        explicit_bzero(&pass[0], pass.size());
    }
    explicit_bzero(&cr.password[0], cr.password.size());
    if (code < 0)
        return lost(s);
    s.loggedin = code == 281;
    // The login and where it came from, so that the user knows which entry to mend; the
    // password is never said.
    return code == 281
               ? EX_OK
               : refused(s, code,
                         "refused the login \"" + shown(cr.login) + "\" of the entry " + cr.entry);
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

// The login goes before the server asks, so that no round trip is lost on a 480 (or a
// 201 server that takes no posts without).
int ready(session &s)
{
    int code = getreply(s.c, s.line, s.err), status;
    if (code < 0)
        return lost(s);
    bool can;
    if ((status = upgrade(s)) != EX_OK || (status = canlogin(s, can)) != EX_OK)
        return status;
    return can ? login(s) : EX_OK;
}

// Asks for id with STAT together with POST (RFC 3977 3.5 lets a client pipeline them,
// so the question costs no round trip of its own where the server answers both at
// once). Gives the code of POST's reply, or -1 when the session is over: the status is
// in status, EX_OK when the server holds the article already.
static int statpost(session &s, const std::string &id, int &status)
{
    int stat = -1, code = -1;
    std::string statline, postline;
    for (;;) {
        if (!command(s, "STAT " + id + "\r\nPOST\r\n") ||
            (stat = getreply(s.c, statline, s.err)) < 0 ||
            (code = getreply(s.c, postline, s.err)) < 0) {
            status = lost(s);
            return -1;
        }
        if (stat != 480 && code != 480)
            break;
        s.line = stat == 480 ? statline : postline;
        if ((status = login(s)) != EX_OK)
            return -1;
    }
    s.line = statline;
    if (code == 340)
        s.state = PRIMED; // until the article goes
    if ((status = stated(s, stat, statline, id)) == 0) {
        s.line = postline;
        return code;
    }
    // Only closing the connection then ends the POST: the session is over.
    if (s.state == PRIMED)
        s.state = STRANDED;
    if (status == 1)
        status = fail(EX_OK, s.name + " holds " + id + " already; not posted again");
    return -1;
}

// The reply to the POST that went with the article, where one did, within a wait of its
// own: the session is primed on a 340; without an answer the article's own reply stands,
// and the session ends, since the server may yet take whatever is sent next for an
// article.
static void nextpost(session &s)
{
    std::string line, err;
    arm(s.c);
    int code = getreply(s.c, line, err);
    s.state = code == 340 ? PRIMED : code < 0 ? STRANDED : READY;
}

// Asks on a session of its own whether the server holds id, as holds gives it: the one
// in hand has a POST sent that is not done with, so that no command may go on it. The
// RNEWS that waits on a holder goes on hearing from it meanwhile.
static int holdsapart(const session &s, const std::string &id)
{
    session q;
    aim(q, target{s.srv, s.name, s.c.timeout});
    tickto(q.c, s.c.tick);
    int status = greet(q);
    if (status == EX_OK && (status = ready(q)) == EX_OK)
        status = holds(q, id);
    if (status <= 1)
        quit(q);
    else
        hangup(q.c);
    return status;
}

// Sends POST, logging in where the server asks; a 340 primes the session.
static int post(session &s, int &code)
{
    int status = askauth(s, "POST\r\n", code);
    if (status == EX_OK && code == 340)
        s.state = PRIMED;
    return status;
}

// The POST for an article: the one a primed session had answered already, else asked
// now, with STAT, or under the id an earlier release gave it, first where those are
// wanted. Gives the code of its reply, or -1 with the exit status in status (EX_OK where
// the server holds the article already).
static int askpost(session &s, const std::string &id, bool stat, const std::string &earlier,
                   int &status)
{
    int code = -1;
    if (s.state == PRIMED)
        return 340;
    if (!earlier.empty() && (status = holds(s, earlier)) != 0) {
        if (status == 1)
            status = fail(EX_OK, s.name + " holds " + earlier +
                                     ", as an earlier release posted it; not posted again");
        return -1;
    }
    if (stat)
        return statpost(s, id, status);
    if ((status = post(s, code)) != EX_OK)
        return -1;
    return code;
}

// Sends the article that a 340 asked for, with the next POST behind it where more
// follow, and gives the code of the article's reply, or -1 when none came. Until the next
// POST's reply comes, nothing more may go.
static int sendarticle(session &s, const std::string &text, bool more)
{
    if (s.state != PRIMED) {
        s.err = "an article was due while the server waited for a command; nothing sent";
        return -1;
    }
    s.sent = true;
    s.state = more ? STRANDED : READY;
    int code =
        sendall(s.c, more ? text + "POST\r\n" : text, s.err) ? getreply(s.c, s.line, s.err) : -1;
    if (code >= 0 && more)
        nextpost(s);
    return code;
}

// One article on a ready session: POST, with STAT before it where a copy may be on the
// server already (stat), then the article and its reply. A refusal of the article
// (441) counts as posted only when STAT then finds it. An article that an earlier
// release may have posted under the id it gave it is asked for under that one first.
// Where another article will follow (more), the next POST goes in the same write as this
// one's text, so that the next article costs one round trip; a session primed so takes
// the article at once, unless it must be asked for first, which the session cannot do
// while the server waits for an article: it ends, and the article goes on another.
int offer(session &s, const std::string &text, const std::string &id, bool stat,
          const std::string &earlier, bool more)
{
    int status = 0;
    if (s.state == PRIMED && (stat || !earlier.empty())) {
        s.state = STRANDED;
        return fail(EX_TEMPFAIL, s.name + " waits for an article, and " + id +
                                     " must be asked for first; it goes on a session of its own");
    }
    int code = askpost(s, id, stat, earlier, status);
    if (code < 0)
        return status;
    if (code != 340)
        return refused(s, code, code == 440 ? "does not take posts" : "refused to take a post");
    // A holder sends an article only while the RNEWS that handed it over waits for the
    // answer: one that gave up posts it itself, or has it asked for next time.
    if (s.c.tick >= 0 && hungup(s.c.tick)) {
        s.state = STRANDED; // the POST waits for an article that will not come
        return fail(EX_TEMPFAIL, "the RNEWS that handed " + id + " over is gone; not posted");
    }
    // An article asked for first is most often one of a run that asks for every one
    // (no list, a run cut off): the next would end a primed session, so none is primed.
    more = more && !stat && earlier.empty();
    if ((code = sendarticle(s, text, more)) < 0)
        return lost(s);
    // Said for a cron log to show; a holder says it to the RNEWS it posts for, which
    // keeps it back where that one was asked to be quiet.
    if (code == 240 && (s.c.tick >= 0 || !quietasked()))
        fail(0, tookline(s.name, id));
    if (code == 240)
        return EX_OK;
    std::string refusal = s.line;
    // A refusal with the next POST sent: the server waits for an article, or may yet
    // answer that POST, so whether it holds this one is asked on a session of its own.
    if (code == 441)
        status = more ? holdsapart(s, id) : holds(s, id);
    if (status == 1) {
        fail(0, s.name + " refused " + id + " (\"" + shown(refusal) + "\") but holds it");
        return EX_OK;
    }
    if (status > 1 && more)
        return fail(status, s.name + " refused " + id + " (\"" + shown(refusal) +
                                "\"), and could not be asked whether it holds it; it is "
                                "asked for when it goes again");
    s.line = refusal;
    return status > 1 ? status : refused(s, code, "refused the article");
}

int wouldpost(session &s)
{
    int code = -1, status = greet(s);
    if (status == EX_OK && (status = ready(s)) == EX_OK && (status = post(s, code)) == EX_OK &&
        code != 340)
        status = refused(s, code, code == 440 ? "does not take posts" : "refused to take a post");
    return status;
}

void quit(session &s)
{
    if (s.c.fd >= 0 && s.state == READY)
        sendall(s.c, "QUIT\r\n", s.err);
    hangup(s.c);
}
