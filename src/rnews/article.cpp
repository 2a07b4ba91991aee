// The article RNEWS posts: checking its fields and writing it as it goes on the wire.
#include "article.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <sha2.h>
#include <vector>

// A group name is dot-separated components of letters, digits, "+", "-" and "_"
// (RFC 5536, 3.1.4).
static bool groupname(const std::string &g)
{
    if (g.empty() || g.front() == '.' || g.back() == '.' || g.find("..") != std::string::npos)
        return false;
    for (unsigned char c : g)
        if (!isalnum(c) && c != '.' && c != '+' && c != '-' && c != '_')
            return false;
    return true;
}

static std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The names of a newsgroups list, without the blanks a user may put around commas.
static std::vector<std::string> groups(const std::string &list)
{
    std::vector<std::string> names;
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
    for (auto &f : fields) {
        if (f.second->find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return std::string("the ") + f.first + " holds a line break or a NUL byte";
        if (trim(*f.second).empty())
            return std::string("the ") + f.first + " is empty";
    }
    for (const std::string &g : groups(a.newsgroups)) {
        if (!groupname(g))
            return "\"" + a.newsgroups + "\" is not a comma-separated list of group names";
        for (unsigned char c : g)
            if (isupper(c))
                return "the group name \"" + g + "\" is not in lower case";
    }
    return "";
}

bool isutf8(const std::string &s)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        unsigned cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and code points past Unicode are not UTF-8.
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += len;
    }
    return true;
}

// Converts s with cd, whose state is reset first.
static bool convertwith(iconv_t cd, const std::string &s, std::string &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.clear();
    char buf[4096];
    char *in = const_cast<char *>(s.data());
    size_t inleft = s.size();
    while (inleft > 0) {
        char *o = buf;
        size_t oleft = sizeof buf;
        size_t r = iconv(cd, &in, &inleft, &o, &oleft);
        out.append(buf, o - buf);
        if (r == (size_t)-1 && errno != E2BIG)
            return false;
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
    bool ok = convertwith(cd, s, out);
    iconv_close(cd);
    return ok;
}

// The code page's pictures for its control bytes 0x01 to 0x1f, then 0x7f, in UTF-8.
static const char *const pictures[] = {
    "\u263a", "\u263b", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022", "\u25d8",
    "\u25cb", "\u25d9", "\u2642", "\u2640", "\u266a", "\u266b", "\u263c", "\u25ba",
    "\u25c4", "\u2195", "\u203c", "\u00b6", "\u00a7", "\u25ac", "\u21a8", "\u2191",
    "\u2193", "\u2192", "\u2190", "\u221f", "\u2194", "\u25b2", "\u25bc", "\u2302"};

bool fieldtext(const std::string &s, const std::string &charset, std::string &out)
{
    std::string text;
    if (!toutf8(s, charset, text))
        return false;
    out.clear();
    for (unsigned char c : text) {
        if (((c >= 1 && c < 0x20) || c == 0x7f) && c != '\t') // a tab is white space
            out += pictures[c == 0x7f ? 31 : c - 1];
        else
            out += (char)c;
    }
    return true;
}

std::string rfcdate(long long t)
{
    static const char days[][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char months[][4] = {"Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                     "Sep", "Oct", "Nov", "Dec", "Jan", "Feb"};
    long long day = t / 86400, sec = t % 86400;
    // The civil date of a day count, in years that begin in March (H. Hinnant).
    long long z = day + 719468, era = z / 146097, doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long mday = doy - (153 * mp + 2) / 5 + 1, year = yoe + era * 400 + (mp >= 10);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02lld %s %04lld %02lld:%02lld:%02lld +0000", days[day % 7],
             mday, months[mp], year, sec / 3600, sec / 60 % 60, sec % 60);
    return buf;
}

std::string domainof(const std::string &addr)
{
    size_t at = addr.rfind('@');
    if (at == std::string::npos)
        return "";
    std::string d = addr.substr(at + 1);
    if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string::npos ||
        d.find('.') == std::string::npos)
        return "";
    for (unsigned char c : d)
        if (!isalnum(c) && c != '-' && c != '.')
            return "";
    return d;
}

// A local part as a dot-atom (RFC 5322 3.2.3): the characters an address may carry
// without quotes.
static bool dotatom(const std::string &s)
{
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos)
        return false;
    for (unsigned char c : s)
        if (!isalnum(c) && !strchr("!#$%&'*+-/=?^_`{|}~.", c))
            return false;
    return true;
}

// The text of a quoted-string's content: each quoted-pair is the character it quotes.
static std::string unquote(const std::string &q)
{
    std::string text;
    for (size_t i = 0; i < q.size(); i++)
        text += q[i] == '\\' && i + 1 < q.size() ? q[++i] : q[i];
    return text;
}

bool parsefrom(const std::string &from, const std::string &domain, mailbox &m, std::string &err)
{
    std::string f = trim(from);
    m = mailbox{};
    size_t lt = f.rfind('<');
    if (lt != std::string::npos && f.back() == '>') {
        m.addr = trim(f.substr(lt + 1, f.size() - lt - 2));
        m.name = trim(f.substr(0, lt));
        if (m.name.size() >= 2 && m.name.front() == '"' && m.name.back() == '"')
            m.name = unquote(m.name.substr(1, m.name.size() - 2));
    } else if (f.back() == ')' && f.find(" (") != std::string::npos) {
        size_t open = f.find(" (");
        m.addr = trim(f.substr(0, open));
        m.name = f.substr(open + 2, f.size() - open - 3);
        m.comment = true;
    } else {
        m.addr = f;
    }
    if (m.addr.find('@') == std::string::npos && !domain.empty() && dotatom(m.addr))
        m.addr += "@" + domain;
    size_t at = m.addr.rfind('@');
    if (at == std::string::npos || !dotatom(m.addr.substr(0, at)) || domainof(m.addr).empty()) {
        err = "the sender \"" + from + "\" is not an address with a domain (name@example.org)";
        if (m.addr.find('@') == std::string::npos)
            err += "; RNEWS_DOMAIN, or /etc/mailname, may name the domain to complete it with";
        return false;
    }
    return true;
}

// The fields, the mark where there is one, and the body, each but the last followed by
// a zero byte, hashed in place: the body may be large.
static std::string hashid(const article &a, const std::string *mark, const std::string &domain)
{
    SHA2_CTX h;
    char hex[SHA256_DIGEST_STRING_LENGTH];
    SHA256Init(&h);
    for (const std::string *part : {&a.from, &a.subject, &a.newsgroups, mark})
        if (part)
            SHA256Update(&h, reinterpret_cast<const uint8_t *>(part->c_str()), part->size() + 1);
    SHA256Update(&h, reinterpret_cast<const uint8_t *>(a.body.data()), a.body.size());
    return "<" + std::string(SHA256End(&h, hex)) + "@" + domain + ">";
}

std::string messageid(const article &a, const std::string &mark, const std::string &domain)
{
    return hashid(a, &mark, domain);
}

std::string earlierid(const article &a, const std::string &domain)
{
    return hashid(a, nullptr, domain);
}

// Appends one line of text to the wire: a leading dot doubled, CRLF after it.
static void wireline(std::string &out, const char *p, size_t n)
{
    if (n > 0 && p[0] == '.')
        out += '.';
    out.append(p, n);
    out += "\r\n";
}

// Appends a line as quoted-printable (RFC 2045 6.7): lines of at most 76 octets, soft
// breaks ending in "=", blanks before a line end and every byte that is not printable
// ASCII written as =XX.
static void qpline(std::string &out, const std::string &line)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string phys;
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = line[i];
        bool last = i + 1 == line.size();
        std::string piece(1, (char)c);
        if (c == '=' || c < 0x20 || c >= 0x7f || ((c == ' ' || c == '\t') && last) || (c == '\t'))
            piece = {'=', hex[c >> 4], hex[c & 15]};
        if (phys.size() + piece.size() > 75) {
            phys += '=';
            wireline(out, phys.data(), phys.size());
            phys.clear();
        }
        phys += piece;
    }
    wireline(out, phys.data(), phys.size());
}

// Not opened yet: the converter is opened for the first line that needs it, since
// loading the code page's module costs more than a plain body's whole conversion.
static const iconv_t unopened = (iconv_t)-2;

// One pass over the body's lines, converting each that needs it; gives 1 when done,
// 0 when a line is too long for anything but quoted-printable, -1 on an error.
static int bodylines(const std::string &body, iconv_t &cd, const std::string &charset,
                     std::string &out, bodyform &form, std::string &err)
{
    std::string conv;
    long n = 1;
    for (size_t at = 0; at < body.size(); n++) {
        size_t end = body.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = body.size();
        const char *p = body.data() + at;
        size_t len = end - at;
        if (memchr(p, '\0', len)) {
            err = "line " + std::to_string(n) + " of the article holds a NUL byte";
            return -1;
        }
        bool eight = false;
        for (size_t i = 0; i < len && !eight; i++)
            eight = (unsigned char)p[i] >= 0x80;
        std::string line(p, len);
        if (eight && !isutf8(line)) {
            if (cd == unopened)
                cd = iconv_open("UTF-8", charset.c_str());
            if (cd == (iconv_t)-1 || !convertwith(cd, line, conv)) {
                err = "line " + std::to_string(n) + " of the article cannot be converted from " +
                      charset + " to UTF-8";
                return -1;
            }
            line.swap(conv);
        }
        form.eightbit = form.eightbit || eight;
        if (line.size() > 998 && !form.qp)
            return 0;
        if (form.qp)
            qpline(out, line);
        else
            wireline(out, line.data(), line.size());
        at = end + (end + 1 < body.size() && body[end] == '\r' && body[end + 1] == '\n' ? 2 : 1);
    }
    return 1;
}

bool wirebody(const std::string &body, const std::string &charset, std::string &out, bodyform &form,
              std::string &err)
{
    iconv_t cd = unopened;
    int done = 0;
    for (int pass = 0; pass < 2 && done == 0; pass++) {
        out.clear();
        // Room for the line ends and the header fields, which go in front.
        out.reserve(body.size() + body.size() / 16 + 16384);
        form = bodyform{};
        form.qp = pass == 1;
        done = bodylines(body, cd, charset, out, form, err);
    }
    if (cd != (iconv_t)-1 && cd != unopened)
        iconv_close(cd);
    out += ".\r\n";
    return done == 1;
}

// A character of UTF-8 text as Q writes it: only letters, digits and "!*+-/" as they
// are, which is safe in a display name and in a comment too, a blank as "_".
static std::string qchar(const std::string &text, size_t i, size_t n)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string q;
    for (size_t k = i; k < i + n && k < text.size(); k++) {
        unsigned char b = text[k];
        if (isalnum(b) || strchr("!*+-/", b))
            q += (char)b;
        else if (b == ' ')
            q += '_';
        else
            q += {'=', hex[b >> 4], hex[b & 15]};
    }
    return q;
}

static std::string base64(const std::string &in)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size())
            v |= (unsigned char)in[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[v & 63] : '=';
    }
    return out;
}

// The octets of the UTF-8 character that begins at text[i].
static size_t charlen(const std::string &text, size_t i)
{
    unsigned char c = text[i];
    return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
}

// Folds a header field to lines of at most 78 octets (RFC 5322 2.1.1), ASCII words as
// they are, and runs of words that are not (or that look like encoded-words) as RFC
// 2047 encoded-words in UTF-8, in Q or in B, whichever is shorter for the run, as
// Python's email package chooses: text that is mostly ASCII goes shorter in Q, Greek or
// Cyrillic in B, and a server that limits a field's length takes more of it. A blank of
// the text goes inside the word that follows it, since blanks between two encoded-words
// are dropped by a reader; no character is ever split.
struct folder {
    std::string &h;
    size_t col;           // octets on the current line
    bool started = false; // a field's first line must hold some of its text

    // Starts a new line when what comes does not fit on this one.
    void fit(size_t len)
    {
        if (started && col + len > 78) {
            h += "\r\n";
            col = 0;
        }
        started = true;
    }
    void piece(const std::string &sep, const std::string &word)
    {
        fit(sep.size() + word.size());
        h += sep + word;
        col += sep.size() + word.size();
    }
    // before and after go right before the first word and right after the last, as the
    // parentheses of a comment do.
    void encoded(const std::string &sep, const std::string &text, const std::string &before = "",
                 const std::string &after = "")
    {
        size_t qlen = 0;
        for (size_t i = 0; i < text.size(); i += charlen(text, i))
            qlen += qchar(text, i, charlen(text, i)).size();
        bool b = (text.size() + 2) / 3 * 4 < qlen;
        std::string lead = sep + before;
        for (size_t i = 0; i < text.size();) {
            fit(lead.size() + after.size() + 20); // room for a word of a few characters at least
            size_t room = std::min<size_t>(75, 78 - col - lead.size() - after.size());
            std::string chunk, q; // the characters of this word; their Q form
            while (i < text.size()) {
                size_t n = charlen(text, i);
                std::string more = b ? "" : qchar(text, i, n);
                size_t len = b ? (chunk.size() + n + 2) / 3 * 4 : q.size() + more.size();
                if (!chunk.empty() && len + 12 > room)
                    break;
                chunk.append(text, i, n);
                q += more;
                i += n;
            }
            std::string word = (b ? "=?UTF-8?B?" + base64(chunk) : "=?UTF-8?Q?" + q) + "?=";
            if (i == text.size())
                word += after;
            h += lead + word;
            col += lead.size() + word.size();
            lead = " ";
        }
    }
};

static bool needsword(const std::string &w)
{
    for (unsigned char c : w)
        if (c >= 0x80)
            return true;
    return w.find("=?") != std::string::npos;
}

// The blanks before each word of text, and the word.
static std::vector<std::pair<std::string, std::string>> words(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> w;
    for (size_t at = 0; at < text.size();) {
        size_t b = text.find_first_not_of(" \t", at);
        if (b == std::string::npos)
            break;
        size_t e = std::min(text.find_first_of(" \t", b), text.size());
        w.push_back({text.substr(at, b - at), text.substr(b, e - b)});
        at = e;
    }
    return w;
}

// Appends "name: text" folded: ASCII words as they are, each run of words that are not
// as encoded-words, the blanks between words kept.
static void field(std::string &h, const std::string &name, const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> w = words(text);
    h += name + ":";
    folder f{h, name.size() + 1};
    for (size_t i = 0; i < w.size();) {
        std::string sep = (i == 0 ? " " : "") + w[i].first;
        if (!needsword(w[i].second)) {
            f.piece(sep, w[i].second);
            i++;
            continue;
        }
        std::string run = w[i].second;
        for (i++; i < w.size() && needsword(w[i].second); i++)
            run += w[i].first + w[i].second;
        f.encoded(sep, run);
    }
    h += "\r\n";
}

// Whether a display name can go bare: atoms (RFC 5322 3.2.3) with one blank between
// them, since a reader takes any run of white space between words of a phrase as one.
static bool atoms(const std::string &name)
{
    bool inword = false;
    for (unsigned char c : name) {
        if (c == ' ' && inword) {
            inword = false;
            continue;
        }
        if (c < 0x21 || c >= 0x7f || strchr("()<>[]:;@\\,.\"", c))
            return false;
        inword = true;
    }
    return inword;
}

// A display name as a phrase: atoms where it can go so, else a quoted-string with '"'
// and '\' quoted, folded only at its blanks. A name with text that is not ASCII, or
// that a reader could take for an encoded-word, goes whole as encoded-words, its
// specials and blanks inside them (RFC 2047 5 (3)); never inside a quoted-string.
static void phrase(folder &f, const std::string &name)
{
    if (needsword(name)) {
        f.encoded(" ", name);
        return;
    }
    if (atoms(name)) {
        for (auto &w : words(name))
            f.piece(" ", w.second);
        return;
    }
    std::string q;
    for (char c : name)
        q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::vector<std::pair<std::string, std::string>> w = words(q);
    for (size_t i = 0; i < w.size(); i++)
        f.piece(i ? w[i].first : " ",
                (i ? "" : "\"") + w[i].second + (i + 1 < w.size() ? "" : "\""));
}

// A comment after the address, in its parentheses: its ASCII words as ctext, with '\'
// and any parenthesis that does not balance quoted; each run of words that are not
// ASCII as encoded-words (RFC 2047 5 (2)), the parentheses outside them.
static void comment(folder &f, const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> w = words(text);
    std::vector<bool> enc(w.size());
    for (size_t i = 0; i < w.size(); i++)
        enc[i] = needsword(w[i].second);
    // The parentheses of the plain words that have no partner, and the pairs around a
    // backslash: a reader shows a nested comment as written, quoted-pairs and all.
    typedef std::pair<size_t, size_t> at; // word, character
    std::vector<at> open, lone, slash;
    for (size_t i = 0; i < w.size(); i++)
        for (size_t k = 0; !enc[i] && k < w[i].second.size(); k++) {
            char c = w[i].second[k];
            if (c == '\\')
                slash.push_back({i, k});
            if (c == '(')
                open.push_back({i, k});
            if (c == ')' && open.empty())
                lone.push_back({i, k});
            if (c != ')' || open.empty())
                continue;
            at o = open.back(), e = {i, k};
            open.pop_back();
            if (std::any_of(slash.begin(), slash.end(), [&](const at &b) { return o < b; }))
                lone.insert(lone.end(), {o, e});
        }
    lone.insert(lone.end(), open.begin(), open.end());
    for (size_t i = 0; i < w.size();) {
        std::string sep = i == 0 ? " " : w[i].first, before = i == 0 ? "(" : "";
        if (enc[i]) {
            std::string run = w[i].second;
            for (i++; i < w.size() && enc[i]; i++)
                run += w[i].first + w[i].second;
            f.encoded(sep, run, before, i == w.size() ? ")" : "");
            continue;
        }
        std::string word = before;
        for (size_t k = 0; k < w[i].second.size(); k++) {
            char c = w[i].second[k];
            bool alone = std::find(lone.begin(), lone.end(), std::make_pair(i, k)) != lone.end();
            word += c == '\\' || alone ? std::string("\\") + c : std::string(1, c);
        }
        i++;
        f.piece(sep, word + (i == w.size() ? ")" : ""));
    }
}

// The sender as an RFC 5322 mailbox: the address as it is, never encoded, with the
// display name before it as a phrase, or a comment after it.
static void fromfield(std::string &h, const mailbox &m)
{
    h += "From:";
    folder f{h, 5};
    if (m.name.empty()) {
        f.piece(" ", m.addr);
    } else if (m.comment) {
        f.piece(" ", m.addr);
        comment(f, m.name);
    } else {
        phrase(f, m.name);
        f.piece(" ", "<" + m.addr + ">");
    }
    h += "\r\n";
}

std::string headers(const article &a, const mailbox &from, const bodyform &form,
                    const std::string &date, const std::string &id, const std::string &organization,
                    const std::string &agent)
{
    std::string h;
    fromfield(h, from);
    h += "Newsgroups: ";
    std::vector<std::string> names = groups(a.newsgroups);
    for (size_t i = 0; i < names.size(); i++)
        h += (i ? "," : "") + names[i];
    h += "\r\n";
    field(h, "Subject", a.subject);
    h += "Date: " + date + "\r\nMessage-ID: " + id + "\r\n";
    if (!organization.empty())
        field(h, "Organization", organization);
    h += "User-Agent: " + agent + "\r\n";
    if (form.qp || form.eightbit)
        h += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
             "Content-Transfer-Encoding: " +
             std::string(form.qp ? "quoted-printable" : "8bit") + "\r\n";
    return h + "\r\n";
}
