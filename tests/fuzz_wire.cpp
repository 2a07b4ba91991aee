// libFuzzer target for the wire form of an article. On every input: fields that pass
// the checks never put a CR or LF into a header except as its line end, and undoing the
// dot-stuffing of the body gives the body back, line ends aside.
#include "article.h"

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

    std::string want = lf(a.body);
    if (!want.empty() && want.back() != '\n')
        want += '\n';
    if (lf(unstuff(wirebody(a.body))) != want)
        abort();

    if (!badfields(a).empty())
        return 0;
    std::string w = wire(a, "Tue, 22 Dec 2026 14:26:11 +0000", "<id@example.net>");
    size_t split = w.find("\r\n\r\n");
    std::string head = w.substr(0, split + 2);
    int lines = 0;
    for (size_t at = 0; at < head.size(); lines++) {
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string::npos || line.find(": ") == std::string::npos)
            abort();
        at = end + 2;
    }
    if (lines != 5 && lines != 8)
        abort(); // a field made a header line of its own
    if (w.substr(split + 4) != wirebody(a.body))
        abort();
    return 0;
}
