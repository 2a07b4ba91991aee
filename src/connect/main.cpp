// rnews-connect: the part of RNEWS that opens a session of its own, with TLS and a
// login where wanted, and leaves it to a holder for the next RNEWS. RNEWS execs it
// when no holder takes its article, so quorvel still waits on the same process: the
// article comes prepared, its id as the argument and its wire form on standard input.
// Keeping this apart spares an RNEWS that hands its article over the loading of libssl
// and libcrypto.
#include "hold.h"
#include "session.h"
#include "rnews/handed.h"
#include "rnews/holder.h"
#include "rnews/request.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sysexits.h>

// Tries the setup as a post would, and posts nothing: the connection, TLS and the
// certificate, the login, and a POST, which the server answers 340 where it would take
// an article. The session then ends without one: a server posts nothing of a POST whose
// text never came, and QUIT would be taken for that text.
static int check()
{
    session s;
    target t;
    if (!chooseserver(t))
        return EX_USAGE;
    aim(s, t);
    int status = wouldpost(s);
    if (status == EX_TEMPFAIL) // nothing of an article went: the server's failure
        status = EX_NOHOST;
    if (status == EX_OK)
        fail(0, s.name + " would take a post: " +
                    (s.c.ssl ? "over TLS, its certificate trusted" : "in plain NNTP") + ", " +
                    (s.loggedin ? "the login \"" + shown(s.cr.login) + "\" of the entry " +
                                      s.cr.entry + " taken"
                                : "with no login") +
                    "; nothing was posted");
    quit(s);
    return status;
}

int main(int argc, char **argv)
{
    std::set_new_handler(outofmemory);
    if (argc == 2 && strcmp(argv[1], "--check") == 0)
        return check();
    // RNEWS starts it as "rnews-connect ID stat|post KEYS [EARLIER]"; an RNEWS of an
    // earlier release, still running across an upgrade, as "rnews-connect ID [stat]".
    bool earlyform = argc == 2 || (argc == 3 && strcmp(argv[2], "stat") == 0);
    if (!earlyform &&
        (argc < 4 || argc > 5 || (strcmp(argv[2], "stat") != 0 && strcmp(argv[2], "post") != 0)))
        return fail(EX_USAGE, "rnews-connect is started by RNEWS, with an article it prepared");
    bool stat = argc >= 3 && strcmp(argv[2], "stat") == 0;
    session s;
    target t;
    if (!chooseserver(t))
        return EX_USAGE;
    aim(s, t);
    std::string text, id = argv[1], earlier = argc == 5 ? argv[4] : "";
    std::string keys = earlyform ? keyof(keyname(t), id) : argv[3];
    int status = readarticle(0, text, SIZE_MAX);
    if (status != EX_OK)
        return status;
    int keep = keepfor();
    std::string path = keep > 0 ? holderpath(sessionkey(t)) : "";
    std::string trust = path.empty() ? "" : truststate();
    status = greet(s);
    if (status == EX_OK && (status = ready(s)) == EX_OK)
        status = offer(s, text, id, stat, earlier, morefollows() && !path.empty());
    // A failure before any of the article went (no connection, no greeting, no reply to
    // the commands before it) is the server's, and the next article would meet it too.
    if (status == EX_TEMPFAIL && !s.sent)
        status = EX_NOHOST;
    answered(keys, status, stat);
    if (status == EX_OK && s.state != STRANDED && !path.empty() &&
        leave(s, path, keep, id, trust)) {
        release(s.c);
        return status;
    }
    quit(s); // whatever became of the article
    return status;
}
