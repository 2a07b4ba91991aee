// libFuzzer target for the wire form of an article. On every input: fields that pass
// the checks never put a CR or LF into a header except as its line end, and undoing the
// dot-stuffing of the body gives the body back, line ends aside.
#include "rnews/article.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static std::string lf(std::string s)
{
    for (size_t at = 0; (at = s.find("\r\n", at)) != std::string::npos;)
        s.replace(at, 2, "\n");
    return s;
}

// The body back from its wire form: lines up to the dot line, a leading dot removed.
static std::string unstuff(const std::string &w)
{
    std::string body;
    for (size_t at = 0; at < w.size();) {
        size_t end = w.find("\r\n", at);
        if (end == std::string::npos)
            abort(); // every wire line ends in CRLF
        std::string line = w.substr(at, end - at);
        at = end + 2;
        if (line == ".") {
            if (at != w.size())
                abort(); // the dot line is the last
            return body;
        }
        body += (line[0] == '.' ? line.substr(1) : line) + "\r\n";
    }
    abort(); // no dot line
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    if (in.size() < 3)
        return 0;
    size_t l[3] = {(uint8_t)in[0], (uint8_t)in[1], (uint8_t)in[2]};
    std::string rest = in.substr(3), parts[3];
    for (int i = 0; i < 3; i++) {
        parts[i] = rest.substr(0, l[i]);
        rest = rest.substr(parts[i].size());
    }
    article a{parts[0], parts[1], parts[2], rest};

    // Every line end (LF, CRLF, a bare CR) comes back as one; a NUL is refused.
    std::string w, err;
    bodyform form;
    bool ok = wirebody(a.body, "CP437", w, form, err);
    if (ok != (a.body.find('\0') == std::string::npos))
        abort();
    std::string plain = a.body;
    for (size_t at = 0; (at = plain.find('\r', at)) != std::string::npos;)
        plain.replace(at, at + 1 < plain.size() && plain[at + 1] == '\n' ? 2 : 1, "\n");
    if (ok && !form.qp && !form.eightbit &&
        lf(unstuff(w)) != plain + (plain.empty() || plain.back() == '\n' ? "" : "\n"))
        abort();
    if (ok)
        unstuff(w); // always well formed: CRLF lines and one dot line at the end

    article out{"", "", parts[2], ""};
    mailbox m;
    if (!badfields(a).empty() || !fieldtext(a.from, "CP437", out.from) ||
        !fieldtext(a.subject, "CP437", out.subject) || !parsefrom(out.from, "", m, err))
        return 0;
    std::string head = headers(out, m, form, "Tue, 22 Dec 2026 14:26:11 +0000", "<id@example.net>",
                               "", "RNEWS/1.0");
    // Header lines are ASCII, at most 998 octets, and a line that does not begin a
    // field continues one; no field holds a line end of its own.
    for (size_t at = 0; at + 2 < head.size();) {
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        bool cont = line[0] == ' ' || line[0] == '\t';
        if (line.size() > 998 || line.find_first_of("\r\n") != std::string::npos ||
            (!cont && line.find(": ") == std::string::npos) ||
            (cont && line.find_first_not_of(" \t") == std::string::npos))
            abort();
        for (unsigned char c : line)
            if (c >= 0x80 || c == 0)
                abort();
        at = end + 2;
    }
    return 0;
}
