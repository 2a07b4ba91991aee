// RNEWS: posts one article, its text on standard input, to the news server named by
// NNTPSERVER. quorvel starts it once per outbox article and keeps the article unless
// it exits 0. RNEWS prepares the article and hands it to the holder of a session kept
// from an earlier RNEWS; where there is none, rnews-connect posts it on a session of
// its own. This part loads no TLS library, so that the common case starts fast.
#include "article.h"
#include "handed.h"
#include "holder.h"
#include "io.h"
#include "request.h"
#include "quorvel/mark.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <sys/random.h>
#include <sysexits.h>
#include <unistd.h>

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

static std::string charset()
{
    const char *cs = getenv("RNEWS_CHARSET");
    return cs && *cs ? cs : "CP437";
}

// The Organization header's text, converted as the subject is: ORGANIZATION (a value
// that begins with "/" names a file whose first line it is), else the first line of
// /etc/news/organization, as other news programs read them. A line break in it would
// end the header and begin another, so it is refused, and nothing is sent.
static int organization(std::string &org)
{
    const char *o = getenv("ORGANIZATION");
    std::string where = o && *o != '/' ? "ORGANIZATION" : o ? o : "/etc/news/organization";
    std::string raw = o && *o != '/' ? o : rawline(where);
    if (raw.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return fail(EX_DATAERR, "the organization in " + where +
                                    " holds a line break or a NUL byte; nothing sent");
    if (!fieldtext(raw, charset(), org))
        return fail(EX_DATAERR, "cannot convert the organization from " + charset() +
                                    " to UTF-8; nothing sent");
    return EX_OK;
}

// The domain a bare sender name is completed with: RNEWS_DOMAIN, else the one that
// /etc/mailname names, as Debian's mail programs take it, when it is dotted.
static std::string senderdomain()
{
    const char *d = getenv("RNEWS_DOMAIN");
    if (d && *d)
        return d;
    std::string m = firstline("/etc/mailname");
    m.erase(0, m.find_first_not_of(" \t"));
    m.erase(m.find_last_not_of(" \t") + 1);
    return domainof("name@" + m).empty() ? "" : m;
}

// The article's id, and the key of its hand-overs in the list.
struct choice {
    std::string id, key, nonce;
    bool marked = false;
    long made = -1;    // when the marked pair was written, in seconds, from its mark
    std::string oldid; // the id an earlier release's mark of the pair gave it, if another
};

// A nonce of 16 hex digits from the kernel's random source: no clock, so that no step
// of it can make two articles one.
static std::string newnonce()
{
    unsigned char b[8] = {0};
    static const char hex[] = "0123456789abcdef";
    std::string n;
    if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b)
        for (size_t i = 0; i < sizeof b; i++) // a fallback no two runs share
            b[i] = (unsigned char)((getpid() >> (i % 4 * 8)) ^ (time(nullptr) >> i) ^ i);
    for (unsigned char c : b)
        n += {hex[c >> 4], hex[c & 15]};
    return n;
}

// quorvel names the pair it hands over in RNEWS_MARK, so that its every hand-over has
// one id and another pair with the same text another. Without a mark, only what this
// user's RNEWS handed over tells a retry from a new article, whenever it comes: the
// same bytes again after a hand-over to that server that saw no answer are that
// article again, under the nonce noted with it; after one that was answered, or none,
// they are a new article, with a nonce of its own.
static choice chooseid(const article &a, const std::string &domain, const std::string &server)
{
    choice c;
    const char *given = getenv("RNEWS_MARK");
    if (given && *given) {
        // "<mark>|<earlier mark>" where the pair's file system numbers its files anew at
        // each mount: the earlier one is what 1.1.0 made the id of.
        std::string m = given, old;
        size_t bar = m.find('|');
        if (bar != std::string::npos) {
            old = m.substr(bar + 1);
            m.erase(bar);
        }
        c.marked = true;
        mark made;
        if (parsemark(m, made))
            c.made = made.sec;
        c.id = messageid(a, "mark " + m, domain);
        c.key = keyof(server, c.id);
        if (!old.empty() && old != m)
            c.oldid = messageid(a, "mark " + old, domain);
        return c;
    }
    c.key = keyof(server, messageid(a, "by hand", domain));
    if (peek(c.key, c.nonce) != MAYBE || c.nonce.empty())
        c.nonce = newnonce();
    c.id = messageid(a, "hand " + c.nonce, domain);
    return c;
}

// Makes the article as it goes after POST, and its id, before any connection: what
// cannot be posted is refused without a word to the server. The id is made from the
// article as it was written, before any conversion. The wire form is made straight
// from what was read, and the header fields are put in front of it in place, so that
// the article is held about twice at most.
static int prepare(article &a, const article &out, const mailbox &from, const std::string &org,
                   const std::string &server, std::string &text, choice &c, std::string &earlier)
{
    int status = readarticle(0, a.body, maxsize());
    if (status != EX_OK)
        return status;
    if (a.body.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(EX_DATAERR, "the article is empty; nothing sent");
    c = chooseid(a, domainof(from.addr), server);
    earlier = earlierid(a, domainof(from.addr));
    std::string err;
    bodyform form;
    if (!wirebody(a.body, charset(), text, form, err))
        return fail(EX_DATAERR, err + "; nothing sent");
    std::string().swap(a.body);
    text.insert(0, headers(out, from, form, rfcdate(time(nullptr)), c.id, org,
                           std::string("RNEWS/") + QUORVEL_VERSION + " (quorvel)"));
    return EX_OK;
}

static const char usage[] = "usage: RNEWS -f<from> -s<subject> -n<newsgroups> < article\n"
                            "       RNEWS --check";

// --help (or -h) and --version alone, as users of a Debian command expect; the options that
// quorvel passes always carry a letter, so neither can be one of them.
static bool asksabout(int argc, char **argv, int &status)
{
    if (argc != 2 || (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0 &&
                      strcmp(argv[1], "--version") != 0))
        return false;
    if (strcmp(argv[1], "--version") == 0)
        printf("RNEWS (quorvel) %s\n", QUORVEL_VERSION);
    else
        printf("%s\nPosts one article, its text on standard input, to the news server in "
               "NNTPSERVER.\n--check tries the server, its TLS and the login, and posts "
               "nothing.\nSee RNEWS(1).\n",
               usage);
    status = fflush(stdout) == 0 && !ferror(stdout) ? EX_OK : EX_IOERR;
    return true;
}

// Where rnews-connect is: where the install put it relative to this RNEWS
// (../libexec/quorvel from its bin directory, whatever the prefix), else beside it, as
// in a build tree, else where the configured prefix put it.
static std::string connector()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, n);
        dir.erase(dir.rfind('/') + 1);
        for (const std::string &path :
             {dir + QUORVEL_BIN_TO_LIBEXEC "/rnews-connect", dir + "rnews-connect"})
            if (access(path.c_str(), X_OK) == 0)
                return path;
    }
    return QUORVEL_LIBEXEC "/rnews-connect";
}

// Gives the prepared article to rnews-connect, in this process: it keeps quorvel's
// child and its parent-death signal. It settles keys in the list, and asks for the
// article under earlier too where that is given. Returns only when that cannot be done.
static int toconnect(const std::string &text, const std::string &id, bool stat,
                     const std::string &keys, const std::string &earlier)
{
    int fd = memfd_create("article", 0);
    if (fd < 0 || !writeall(fd, text.data(), text.size(), -1) || lseek(fd, 0, SEEK_SET) != 0 ||
        dup2(fd, 0) < 0)
        return fail(EX_OSERR,
                    std::string("cannot keep the article for rnews-connect: ") + strerror(errno));
    if (fd != 0)
        close(fd);
    std::string prog = connector();
    execl(prog.c_str(), "rnews-connect", id.c_str(), stat ? "stat" : "post", keys.c_str(),
          earlier.empty() ? (char *)nullptr : earlier.c_str(), (char *)nullptr);
    return fail(EX_OSERR, "cannot start " + prog + ": " + strerror(errno));
}

// What quorvel asks for in RNEWS_STAT: 1, STAT first; 2, also under the id an earlier
// release gave the article, since the run it finishes was that release's; else 0.
static int statasked()
{
    const char *again = getenv("RNEWS_STAT");
    return again && (!strcmp(again, "1") || !strcmp(again, "2")) ? again[0] - '0' : 0;
}

int main(int argc, char **argv)
{
    std::set_new_handler(outofmemory);
    article a, out;
    std::string err;
    int status;
    if (asksabout(argc, argv, status))
        return status;
    // The server, the TLS trust and the login tried as a post would try them, and no
    // article sent: that is rnews-connect's, which has TLS.
    if (argc == 2 && strcmp(argv[1], "--check") == 0) {
        std::string prog = connector();
        execl(prog.c_str(), "rnews-connect", "--check", (char *)nullptr);
        return fail(EX_OSERR, "cannot start " + prog + ": " + strerror(errno));
    }
    if (!parseargs(argc, argv, a, err))
        return fail(EX_USAGE, err + "\n" + usage);
    std::string bad = badfields(a);
    if (!bad.empty())
        return fail(EX_DATAERR, bad + "; nothing sent");
    out.newsgroups = a.newsgroups;
    mailbox from;
    std::string org;
    if (!fieldtext(a.from, charset(), out.from) || !fieldtext(a.subject, charset(), out.subject))
        return fail(EX_DATAERR, "cannot convert the fields from " + charset() + " to UTF-8");
    // Only a bare name needs a domain, so /etc/mailname is read only then.
    std::string domain = out.from.find('@') == std::string::npos ? senderdomain() : "";
    if (!parsefrom(out.from, domain, from, err))
        return fail(EX_DATAERR, err + "; nothing sent");
    if ((status = organization(org)) != EX_OK)
        return status;
    if (a.newsgroups.find(',') != std::string::npos)
        fprintf(stderr, "RNEWS: warning: a cross-post to %s without Followup-To\n",
                a.newsgroups.c_str());
    target t;
    if (!chooseserver(t))
        return EX_USAGE;
    bool list = listready(err);
    if (!list)
        fail(0, "cannot keep the list of articles handed over: " + err +
                    "; every article is asked for with STAT first, and the same text given "
                    "by hand again is posted as a new article");
    choice c;
    std::string text, earlier;
    if ((status = prepare(a, out, from, org, keyname(t), text, c, earlier)) != EX_OK)
        return status;

    // An article handed over before may be on the server: it is asked for first, unless
    // the server took it already (the same pair of quorvel's, handed over again after
    // its run was cut off). quorvel asks for STAT with RNEWS_STAT=1 after a run was cut
    // off, since a power cut may have taken the list's last lines with it.
    // An earlier release may have handed it over under the id it gave it: that
    // release's list names it without an answer, or its run was cut off.
    std::string ekey = keyof(keyname(t), earlier), keys = c.key, nonce;
    int asked = statasked();
    std::string unread;
    long when = -1;
    handed eh = list ? peek(ekey, nonce, &unread, &when) : MAYBE;
    // An earlier release's list that says the server took the pair's text under the id
    // that release gave it, after the pair was written: that release posted this pair,
    // and its quorvel may have kept it all the same (the status lost on the way).
    bool early = asked == 2 || (list && eh == MAYBE) ||
                 (list && eh == TAKEN && c.marked && c.made >= 0 && c.made <= when);
    // An earlier release may have handed the pair over under the mark it gave it then.
    std::string okey = c.oldid.empty() ? "" : keyof(keyname(t), c.oldid);
    if (!early && list && !okey.empty() && peek(okey, nonce, &unread) == MAYBE) {
        early = true;
        earlier = c.oldid;
        ekey = okey;
    }
    handed h = handover(c.key, c.nonce, &unread);
    if (!unread.empty())
        fail(0, "cannot read the list of articles handed over (" + unread +
                    "); the article is asked for with STAT first");
    if (h == TAKEN && c.marked)
        return fail(EX_OK, t.name + " took " + c.id + " already; not posted again");
    bool stat = h == MAYBE || early || asked > 0;
    if (early)
        keys += "," + ekey;
    else
        earlier.clear();

    // A session kept from an earlier RNEWS takes the article if there is one; one that
    // must be asked for under an earlier release's id too goes on a session of its own.
    int keep = early ? 0 : keepfor();
    std::string why, path = keep > 0 ? holderpath(sessionkey(t), &why) : "", msgs;
    if (keep > 0 && path.empty() && !why.empty())
        fail(0, "no session is kept for the next article: " + why +
                    "; remove it, or set XDG_RUNTIME_DIR to a directory of this user's alone");
    bool sent = false;
    if (!path.empty() && toholder(path, text, c.id, stat, morefollows(), status, msgs, sent)) {
        std::string took = "RNEWS: " + tookline(t.name, c.id) + "\n";
        size_t at = quietasked() ? msgs.find(took) : std::string::npos;
        if (at != std::string::npos)
            msgs.erase(at, took.size());
        fputs(msgs.c_str(), stderr);
        answered(keys, status, stat);
        return status;
    }
    return toconnect(text, c.id, stat || sent, keys, earlier);
}
