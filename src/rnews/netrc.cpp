// The user's netrc file, where RNEWS finds the login for a news server.
#include "netrc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The passwords found, to blank in messages.
static std::vector<std::string> secrets;

std::string blanked(const std::string &text)
{
    std::string out = text;
    for (const std::string &s : secrets)
        for (size_t at; (at = out.find(s)) != std::string::npos;)
            out.replace(at, s.size(), "********");
    return out;
}

// A netrc's text and where its reading stands.
struct lexer {
    const std::string &text;
    size_t at = 0;
};

static void skipline(lexer &lx)
{
    size_t nl = lx.text.find('\n', lx.at);
    lx.at = nl == std::string::npos ? lx.text.size() : nl + 1;
}

// The body of a macdef: its lines up to the first empty one, which ends it.
static void skipmacro(lexer &lx)
{
    while (lx.at < lx.text.size()) {
        size_t start = lx.at;
        skipline(lx);
        std::string line = lx.text.substr(start, lx.at - start);
        if (line == "\n" || line == "\r\n" || line.empty())
            return;
    }
}

// The next token, as curl reads one: white space and line ends separate tokens; a token
// that begins with # starts a comment to the end of its line; a token in double quotes
// may hold white space, and in it \n, \r and \t stand for LF, CR and a tab and a
// backslash before any other character for that character. A quote left open ends with
// its line. A backslash outside quotes is kept.
static bool token(lexer &lx, std::string &tok)
{
    const std::string &t = lx.text;
    for (;;) {
        while (lx.at < t.size() && isspace((unsigned char)t[lx.at]))
            lx.at++;
        if (lx.at >= t.size())
            return false;
        if (t[lx.at] != '#')
            break;
        skipline(lx);
    }
    tok.clear();
    if (t[lx.at] != '"') {
        while (lx.at < t.size() && !isspace((unsigned char)t[lx.at]))
            tok += t[lx.at++];
        return true;
    }
    for (lx.at++; lx.at < t.size() && t[lx.at] != '"' && t[lx.at] != '\n'; lx.at++) {
        char c = t[lx.at];
        if (c == '\\' && lx.at + 1 < t.size() && t[lx.at + 1] != '\n') {
            c = t[++lx.at];
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        tok += c;
    }
    if (lx.at < t.size() && t[lx.at] == '"')
        lx.at++;
    return true;
}

netrcfound parsenetrc(const std::string &text, const std::string &host, credentials &cr)
{
    lexer lx{text};
    std::string tok, value;
    enum { NONE, MATCH, DEFAULT, OTHER } entry = NONE;
    bool matched = false, hasdefault = false;
    credentials machine, fallback;
    while (token(lx, tok)) {
        if (tok == "macdef") {
            token(lx, value);
            skipline(lx);
            skipmacro(lx);
            continue;
        }
        if (tok == "machine" || tok == "default") {
            if (entry == MATCH)
                break;
            if (tok == "default") {
                entry = hasdefault ? OTHER : DEFAULT;
                hasdefault = true;
                fallback.entry = entry == DEFAULT ? "default" : fallback.entry;
            } else {
                entry = token(lx, value) && strcasecmp(value.c_str(), host.c_str()) == 0 ? MATCH
                                                                                         : OTHER;
                matched = matched || entry == MATCH;
                machine.entry = entry == MATCH ? "machine " + value : machine.entry;
            }
            continue;
        }
        if (tok != "login" && tok != "password" && tok != "account")
            continue;
        if (!token(lx, value))
            break;
        credentials *into = entry == MATCH ? &machine : entry == DEFAULT ? &fallback : nullptr;
        if (into && tok == "login")
            into->login = value;
        if (into && tok == "password") {
            into->password = value;
            into->haspassword = true;
        }
        explicit_bzero(&value[0], value.size());
    }
    if (!matched && !hasdefault)
        return NOENTRY;
    cr = matched ? machine : fallback;
    std::string breaks("\r\n\0", 3);
    bool bad = cr.login.find_first_of(breaks) != std::string::npos ||
               cr.password.find_first_of(breaks) != std::string::npos;
    explicit_bzero(&machine.password[0], machine.password.size());
    explicit_bzero(&fallback.password[0], fallback.password.size());
    return bad ? UNUSABLE : ENTRY;
}

static std::string netrcpath()
{
    const char *env = getenv("NETRC");
    if (env && *env)
        return env;
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "";
    }
    return std::string(home) + "/.netrc";
}

// Why a netrc may not be used, or "" when it may: a password in it is secret only when
// the user owns the file and no one else may read or change it.
static std::string notprivate(const std::string &path, const struct stat &st)
{
    char mode[8], bits[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    snprintf(bits, sizeof bits, "%03o", (unsigned)(st.st_mode & 077));
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file; refusing it";
    if (st.st_uid != geteuid())
        return path + " is owned by another user (uid " + std::to_string(st.st_uid) +
               "), who may read and change it; refusing it";
    if ((st.st_mode & 077) != 0)
        return path + " has mode " + mode + ", which lets others than its owner at it (the bits " +
               bits + "); refusing it (chmod 600 " + path + ")";
    return "";
}

netrcfound findnetrc(const std::string &host, credentials &cr, std::string &err)
{
    std::string path = netrcpath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = "cannot read " + path + ": " + strerror(errno);
        return NOENTRY;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !(err = notprivate(path, st)).empty()) {
        if (err.empty())
            err = "cannot read " + path + ": " + strerror(errno);
        close(fd);
        return NOENTRY;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    explicit_bzero(buf, sizeof buf);
    close(fd);
    netrcfound f = parsenetrc(text, host, cr);
    explicit_bzero(&text[0], text.size());
    if (f == NOENTRY)
        err = "no entry for " + host + " in " + path;
    cr.entry += " in " + path;
    if (f == UNUSABLE)
        err = "the entry " + cr.entry +
              " holds a line break or a NUL byte in its login or password; it is not used";
    if (f == ENTRY && !cr.password.empty() &&
        std::find(secrets.begin(), secrets.end(), cr.password) == secrets.end())
        secrets.push_back(cr.password);
    return f;
}
