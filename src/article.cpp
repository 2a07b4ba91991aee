// The article RNEWS posts: checking its fields and writing it as it goes on the wire.
#include "article.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <vector>
#include <openssl/evp.h>

// A group name is dot-separated components of letters, digits, "+", "-" and "_"
// (RFC 5536, 3.1.4).
static bool groupname(const std::string &g)
{
    if (g.empty() || g.front() == '.' || g.back() == '.' || g.find("..") != std::string::npos)
        return false;
    // The bytes are taken as unsigned char because isalnum is undefined for the negative values a
    // plain char may hold.
    for (unsigned char c : g)
        if (!isalnum(c) && c != '.' && c != '+' && c != '-' && c != '_')
            return false;
    return true;
}

static std::string trim(const std::string &s)
{
    // Text of blanks alone, or none, leaves b at npos and gives an empty string.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The names of a newsgroups list, without the blanks a user may put around commas.
static std::vector<std::string> groups(const std::string &list)
{
    std::vector<std::string> names;
    // The bound is <= so that the piece after the last comma counts even when it is empty: "a,"
    // gives "a" and "", and an empty list gives one empty name. groupname then turns such a list
    // down.
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        names.push_back(trim(list.substr(at, end - at)));
        at = end + 1;
    }
    return names;
}

std::string badfields(const article &a)
{
    const std::pair<const char *, const std::string *> fields[] = {
        {"sender", &a.from}, {"subject", &a.subject}, {"newsgroups", &a.newsgroups}};
    // The length 3 is spelled out because a string built from the bare literal would stop at the
    // NUL and not search for it.
    for (auto &f : fields)
        if (f.second->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return std::string("the ") + f.first + " holds a line break or a NUL byte";
    // groups would give one empty name here, so this test comes first to give the plainer message.
    if (trim(a.newsgroups).empty())
        return "no newsgroup is given";
    for (const std::string &g : groups(a.newsgroups))
        if (!groupname(g))
            return "\"" + a.newsgroups + "\" is not a comma-separated list of group names";
    return "";
}

bool isutf8(const std::string &s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        // The lead byte's high bits give the sequence's length: 0xc3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x82 fits no pattern and gives 0. Checking i + len
        // against n keeps the reads below inside the string.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        // The mask drops the length bits: for 0xc3 0xa9, 0xc3 & 0x1f is 3, and 3 << 6 | 0x29 makes
        // 0xe9.
        unsigned cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and code points past Unicode are not UTF-8.
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        // 0xc0 0xaf decodes to 0x2f, below the 0x80 that two bytes must reach, so it is refused.
        if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += len;
    }
    return true;
}

bool toutf8(const std::string &s, const std::string &charset, std::string &out)
{
    if (isutf8(s)) {
        out = s;
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == (iconv_t)-1)
        return false;
    out.clear();
    char buf[4096];
    char *in = const_cast<char *>(s.data());
    size_t inleft = s.size();
    bool ok = true;
    while (inleft > 0) {
        char *o = buf;
        size_t oleft = sizeof buf;
        size_t r = iconv(cd, &in, &inleft, &o, &oleft);
        out.append(buf, o - buf);
        // iconv moves in and inleft past what it converted, so E2BIG only means buf is full and
        // the next turn goes on from there. Any other error ends the loop with out holding just
        // the part converted so far.
        if (r == (size_t)-1 && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    return ok;
}

// The domain of the sender's address, where it has a usable one: what follows the
// last "@" up to a ">" or blank, made only of letters, digits, "-" and ".".
static std::string senderdomain(const std::string &from)
{
    size_t at = from.rfind('@');
    if (at == std::string::npos)
        return "";
    // With no ">" or blank the count is still huge, and substr cuts it at the string's end. "x@bad
    // domain>" gives "bad".
    std::string d = from.substr(at + 1, from.find_first_of("> \t", at) - at - 1);
    if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string::npos)
        return "";
    for (unsigned char c : d)
        if (!isalnum(c) && c != '-' && c != '.')
            return "";
    return d;
}

std::string messageid(const article &a, const std::string &host)
{
    // The NULs, which badfields keeps out of the fields, mark where each field ends, so "ab" with
    // "c" hashes unlike "a" with "bc". The date is left out, since it would change the id on a
    // later attempt.
    std::string all = a.from + '\0' + a.subject + '\0' + a.newsgroups + '\0' + a.body;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(all.data(), all.size(), md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string id = "<";
    for (unsigned i = 0; i < len; i++) {
        id += hex[md[i] >> 4];
        id += hex[md[i] & 15];
    }
    std::string domain = senderdomain(a.from);
    return id + "@" + (domain.empty() ? host : domain) + ">";
}

std::string wirebody(const std::string &body)
{
    std::string w;
    w.reserve(body.size() + body.size() / 32 + 8);
    bool linestart = true;
    for (size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (linestart && c == '.')
            w += '.';
        // A CR counts as a line end only with an LF right after it, and the step below then skips
        // that LF. A lone CR is copied as an ordinary byte.
        if (c == '\n' || (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
            w += "\r\n";
            i += c == '\r';
            linestart = true;
            continue;
        }
        w += c;
        linestart = false;
    }
    // linestart is still true for an empty body, so no blank line is added before the dot line.
    if (!linestart)
        w += "\r\n";
    return w + ".\r\n";
}

std::string wire(const article &a, const std::string &date, const std::string &id)
{
    std::string h = "From: " + a.from + "\r\nNewsgroups: ";
    // The list is split again so that blanks around commas, which badfields lets pass, stay out of
    // the header.
    std::vector<std::string> names = groups(a.newsgroups);
    for (size_t i = 0; i < names.size(); i++)
        h += (i ? "," : "") + names[i];
    h += "\r\nSubject: " + a.subject + "\r\nDate: " + date + "\r\nMessage-ID: " + id + "\r\n";
    // Only the body decides this, and its first byte past ASCII settles it, so the headers are
    // added once.
    for (unsigned char c : a.body)
        if (c >= 0x80) {
            h += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n";
            break;
        }
    return h + "\r\n" + wirebody(a.body);
}
