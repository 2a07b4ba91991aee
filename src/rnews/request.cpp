// What every RNEWS run needs before it talks to a server: its messages, the article
// read whole, the server it posts to and the key of a session kept for it.
#include "request.h"

#include "netrc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sha2.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

// Null at start, as for any global pointer, so fail writes to standard error until this points at
// a string, which must then outlive the calls to fail.
std::string *said;

int fail(int status, const std::string &msg)
{
    // A server may quote a password back, in any text of its that a message holds.
    std::string line = "RNEWS: " + blanked(msg) + "\n";
    if (said)
        *said += line;
    else
        fputs(line.c_str(), stderr);
    return status;
}

int readarticle(int fd, std::string &out, size_t max)
{
    struct stat st;
    // The size only spares regrowing the string. The limit itself is tested on the bytes read, as
    // a file may grow and a pipe has no size to ask for.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= max)
        out.reserve(st.st_size);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(EX_IOERR, std::string("cannot read the article: ") + strerror(errno));
        // Tested before the append, so out never holds more than max octets: with max 1000 and 900
        // held, a read of 100 is kept and one of 101 refused.
        if (out.size() + n > max)
            return fail(EX_DATAERR, "the article is larger than " + std::to_string(max) +
                                        " octets (RNEWS_MAXSIZE); nothing posted");
        out.append(buf, n);
    }
    return EX_OK;
}

size_t maxsize()
{
    const char *m = getenv("RNEWS_MAXSIZE");
    // atoll gives 0 for text that starts with no number, so words, 0 and negative values all fall
    // back to 4194304.
    long long n = m ? atoll(m) : 0;
    return n > 0 ? (size_t)n : 4 << 20;
}

int keepfor()
{
    const char *k = getenv("RNEWS_KEEP");
    // Unset or empty gives 5, but a word gives 0 through atoi and "-3" is raised to 0, so either
    // of those keeps no session.
    return k && *k ? std::max(0, atoi(k)) : 5;
}

std::string tookline(const std::string &server, const std::string &id)
{
    return server + " took " + id;
}

bool quietasked()
{
    const char *q = getenv("RNEWS_QUIET");
    return q && strcmp(q, "1") == 0;
}

bool morefollows()
{
    const char *m = getenv("RNEWS_MORE");
    return m && strcmp(m, "1") == 0 && keepfor() > 0;
}

std::string rawline(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    std::string line;
    if (!f)
        return "";
    // c is an int so that a 0xFF byte is not taken for EOF; the cap bounds a file without line
    // feeds.
    for (int c; (c = getc(f)) != EOF && c != '\n' && line.size() < 4096;)
        line += (char)c;
    fclose(f);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string firstline(const std::string &path)
{
    std::string line = rawline(path);
    // The length 2 keeps the NUL in the set. Where neither byte occurs, npos makes substr return
    // the whole line.
    return line.substr(0, line.find_first_of(std::string("\r\0", 2)));
}

bool chooseserver(target &t)
{
    std::string err;
    const char *env = getenv("NNTPSERVER"), *port = getenv("NNTPPORT");
    std::string addr = env && *env ? env : firstline("/etc/news/server");
    if (addr.empty())
        addr = "localhost";
    if (!parseserver(addr, port && *port ? port : "119", t.srv, err)) {
        fail(EX_USAGE, "the news server: " + err);
        return false;
    }
    t.name = servername(t.srv);
    // 563 is NNTP over TLS (RFC 8143): reached in plain text it would say nothing until
    // the timeout, waiting for a handshake that never comes.
    if (t.srv.tls == PLAIN && t.srv.port == "563") {
        fail(EX_USAGE, "the news server " + t.name + " is on the port of NNTP over TLS: name it " +
                           "as nntps://" + t.name.substr(0, t.name.rfind(':')));
        return false;
    }
    const char *st = getenv("RNEWS_STARTTLS");
    // This comes after the test for 563, so RNEWS_STARTTLS=1 does not let a bare host:563 through.
    if (st && strcmp(st, "1") == 0 && t.srv.tls != IMPLICIT)
        t.srv.tls = ALWAYS;
    const char *secs = getenv("RNEWS_TIMEOUT");
    if (secs && atoi(secs) > 0)
        t.timeout = atoi(secs);
    return true;
}

std::string keyname(const target &t)
{
    return t.srv.host + ":" + t.srv.port;
}

std::string sessionkey(const target &t)
{
    // The NULs keep neighbouring fields apart: host a1 with port 19 and host a with port 119 would
    // otherwise both read a119.
    std::string what = std::to_string(getuid()) + '\0' + t.srv.host + '\0' + t.srv.port + '\0' +
                       std::to_string(t.srv.tls) + '\0' + std::to_string(t.timeout);
    for (const char *v :
         {"NETRC", "HOME", "SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF", "RNEWS_MAXSIZE"}) {
        const char *e = getenv(v);
        what += std::string(1, '\0') + v + "=" + (e ? e : "");
    }
    credentials cr;
    std::string err;
    // The login enters the key but the password does not. Without a usable entry nothing is added
    // and err is dropped.
    if (findnetrc(t.srv.host, cr, err) == ENTRY) {
        what += '\0' + cr.login;
        explicit_bzero(&cr.password[0], cr.password.size());
    }
    SHA2_CTX h;
    char hex[SHA256_DIGEST_STRING_LENGTH];
    SHA256Init(&h);
    SHA256Update(&h, reinterpret_cast<const uint8_t *>(what.data()), what.size());
    // Half of the 64 hex digits are kept, which is 128 bits of the digest.
    return std::string(SHA256End(&h, hex)).substr(0, 32);
}

void outofmemory()
{
    static const char msg[] = "RNEWS: out of memory\n";
    // Nothing here allocates, which is why fail, a builder of strings, is not called; _exit also
    // skips destructors and exit handlers.
    if (write(2, msg, sizeof msg - 1) < 0)
        _exit(EX_OSERR);
    _exit(EX_OSERR);
}
