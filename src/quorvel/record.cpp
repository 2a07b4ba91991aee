// The run record: what a run that is cut off leaves for the next one to put right.
#include "record.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The record is small text, so that a user who finds one can read it:
//   quorvel run record 2
//   walk 3            (or: compact 3)
//   body 0 600        (WALK only: a line for each number that held a pair, rising; -1
//                      for a header without a body; a number not named held no pair)
//   posted 1          (WALK only: any number of lines)
//   asis 2            (WALK only: any number of lines)
//   move 4 1          (COMPACT only: pair 4 goes to number 1; targets rising)
//   check 89ab...     (FNV-1a of everything above it)
// The number in the first line is the format. Format 1, of earlier releases, has the
// same lines, and its COMPACT record may have no move lines. A record of a format this
// release does not know is refused whole, never read as one of its own: see
// docs/formats.md.
static const char magic[] = "quorvel run record 2\n";
static const int oldest = 1, newest = 2;
static const size_t maxrecord = 64 << 20; // far above the 32768 pairs a reader numbers

std::string recordname(const std::string &outpath)
{
    return outpath + "/.quorvel";
}

static std::string tmpname(const std::string &outpath)
{
    return outpath + "/.quorvel.new";
}

static uint64_t fnv(uint64_t h, const std::string &text)
{
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}
static const uint64_t fnvstart = 14695981039346656037ull;

static std::string checkline(uint64_t h)
{
    char check[40];
    snprintf(check, sizeof check, "check %016" PRIx64 "\n", h);
    return check;
}

// The next line of the record after position k, without its check line; false past its
// end. A record is made a line at a time, so that one of many pairs is never held whole.
static bool nextline(const record &rec, size_t &k, std::string &l)
{
    bool walk = rec.at == WALK;
    const size_t lens = walk ? rec.lens.size() : 0, posted = walk ? rec.posted.size() : 0,
                 asis = walk ? rec.asis.size() : 0, plan = walk ? 0 : rec.plan.size();
    for (size_t i; (i = k++) < 2 + lens + posted + asis + plan;) {
        if (i == 0) {
            l = magic;
        } else if (i == 1) {
            l = (walk ? "walk " : "compact ") + std::to_string(rec.end) + "\n";
        } else if ((i -= 2) < lens) {
            if (rec.lens[i] == -2)
                continue;
            l = "body " + std::to_string(i) + " " + std::to_string(rec.lens[i]) + "\n";
        } else if ((i -= lens) < posted) {
            l = "posted " + std::to_string(rec.posted[i]) + "\n";
        } else if ((i -= posted) < asis) {
            l = "asis " + std::to_string(rec.asis[i]) + "\n";
        } else {
            i -= asis;
            if (rec.plan[i] <= (long)i)
                continue;
            l = "move " + std::to_string(rec.plan[i]) + " " + std::to_string(i) + "\n";
        }
        return true;
    }
    return false;
}

std::string formatrecord(const record &rec)
{
    std::string text, l;
    for (size_t k = 0; nextline(rec, k, l);)
        text += l;
    return text + checkline(fnv(fnvstart, text));
}

// Reads a decimal number that fills the rest of the line.
static bool number(const std::string &s, long long &n)
{
    if (s.empty() || s.size() > 19 || (s[0] == '0' && s.size() > 1))
        return false;
    size_t at = s[0] == '-' ? 1 : 0;
    if (at == s.size())
        return false;
    n = 0;
    for (; at < s.size(); at++) {
        if (s[at] < '0' || s[at] > '9')
            return false;
        n = n * 10 + (s[at] - '0');
    }
    if (s[0] == '-')
        n = -n;
    return true;
}

static bool word(const std::string &line, const char *w, long long &n)
{
    size_t len = strlen(w);
    return line.compare(0, len, w) == 0 && line.size() > len && line[len] == ' ' &&
           number(line.substr(len + 1), n);
}

// Reads a line "w A B" of two decimal numbers.
static bool twonumbers(const std::string &line, const char *w, long long &a, long long &b)
{
    size_t len = strlen(w), sp = line.find(' ', len + 1);
    return line.compare(0, len, w) == 0 && line.size() > len && line[len] == ' ' &&
           sp != std::string::npos && number(line.substr(len + 1, sp - len - 1), a) &&
           number(line.substr(sp + 1), b);
}

static bool bad(std::string &err, const std::string &why)
{
    err = why;
    return false;
}

// The format named by the record's first line; 0 when it has no such line.
static long long formatof(const std::string &text)
{
    long long n;
    size_t end = text.find('\n');
    if (end == std::string::npos || !word(text.substr(0, end), "quorvel run record", n))
        return 0;
    return n;
}

bool parserecord(const std::string &text, record &rec, std::string &err)
{
    size_t checkat = text.rfind("check ");
    long long format = formatof(text);
    if (format < oldest)
        return bad(err, "it does not begin as a run record does");
    if (format > newest)
        return bad(err, "it is of format " + std::to_string(format) +
                            ", which a later release writes and this one does not know");
    if (checkat == std::string::npos || text.back() != '\n')
        return bad(err, "it is cut short");
    if (text.compare(checkat, std::string::npos,
                     checkline(fnv(fnvstart, text.substr(0, checkat)))) != 0)
        return bad(err, "its check sum does not match");

    record r;
    r.format = format;
    std::vector<std::string> lines;
    for (size_t at = text.find('\n') + 1; at < checkat;) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    long long n;
    if (lines.empty())
        return bad(err, "it names no phase");
    if (word(lines[0], "walk", n))
        r.at = WALK;
    else if (word(lines[0], "compact", n))
        r.at = COMPACT;
    else
        return bad(err, "it names no phase");
    if (n < 1 || n > 1 << 24)
        return bad(err, "its number of pairs is out of range");
    r.end = n;
    if (r.at == WALK)
        r.lens.assign(r.end, -2);
    size_t at = 1;
    // Body lines name rising numbers; a number not named held no pair.
    for (long next = 0; r.at == WALK && at < lines.size(); at++) {
        long long num, len;
        if (lines[at].compare(0, 5, "body ") != 0)
            break;
        if (!twonumbers(lines[at], "body", num, len) || num < next || num >= r.end || len < -2)
            return bad(err, "line " + std::to_string(at + 2) + " is not the next body's length");
        r.lens[num] = len;
        next = num + 1;
    }
    for (; at < lines.size(); at++) {
        long long from, to;
        if (r.at == WALK && word(lines[at], "posted", n) && n >= 0 && n < r.end)
            r.posted.push_back(n);
        else if (r.at == WALK && word(lines[at], "asis", n) && n >= 0 && n < r.end)
            r.asis.push_back(n);
        else if (r.at == COMPACT && twonumbers(lines[at], "move", from, to) &&
                 to >= (long long)r.plan.size() && from > to && from < r.end) {
            r.plan.resize(to + 1, -1);
            r.plan[to] = from;
        } else
            return bad(err, "line " + std::to_string(at + 2) + " makes no sense");
    }
    rec = r;
    return true;
}

static bool fail(std::string &err, const std::string &what, const std::string &path)
{
    err = "cannot " + what + " " + path + ": " + strerror(errno);
    return false;
}

loaded loadrecord(const std::string &outpath, record &rec, std::string &err)
{
    std::string path = recordname(outpath);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT)
        return NORECORD;
    if (fd < 0) {
        fail(err, "read the run record", path);
        return BADRECORD;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > maxrecord) {
        err = "the run record " + path + " is not a regular file of a record's size";
        close(fd);
        return BADRECORD;
    }
    std::string text(st.st_size, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    int e = errno;
    close(fd);
    if (got < text.size()) {
        errno = e;
        fail(err, "read the run record", path);
        return BADRECORD;
    }
    // A later release's record is its own to finish: removing it would lose its work.
    if (formatof(text) > newest) {
        err = "the run record " + path + " is of format " + std::to_string(formatof(text)) +
              ", which a later release of quorvel wrote and this one cannot read; run that "
              "release on the outbox to finish its work";
        return BADRECORD;
    }
    if (!parserecord(text, rec, err)) {
        err = "the run record " + path + " makes no sense: " + err +
              "; look at it, and remove it for runs to go on";
        return BADRECORD;
    }
    return RECORD;
}

bool syncdir(const std::string &outpath, std::string &err)
{
    int fd = open(outpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(err, "open the outbox", outpath);
    bool ok = fsync(fd) == 0;
    int e = errno;
    close(fd);
    errno = e;
    return ok || fail(err, "flush the outbox", outpath);
}

static bool writeall(int fd, const std::string &text)
{
    if (text.empty())
        return true;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

bool saverecord(const std::string &outpath, const record &rec, std::string &err)
{
    std::string tmp = tmpname(outpath), path = recordname(outpath);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(err, "write the run record", tmp);
    std::string buf, l;
    uint64_t h = fnvstart;
    bool ok = true;
    for (size_t k = 0; ok && nextline(rec, k, l);) {
        h = fnv(h, l);
        buf += l;
        if (buf.size() >= (size_t)64 << 10) {
            ok = writeall(fd, buf);
            buf.clear();
        }
    }
    ok = ok && writeall(fd, buf + checkline(h)) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
        if (ok)
            e = errno;
        unlink(tmp.c_str());
        errno = e;
        return fail(err, "write the run record", path);
    }
    return syncdir(outpath, err);
}

bool droprecord(const std::string &outpath, std::string &err)
{
    std::string path = recordname(outpath);
    if (!syncdir(outpath, err))
        return false;
    if (unlink(path.c_str()) < 0)
        return fail(err, "remove the run record", path);
    return syncdir(outpath, err);
}

bool dropleftover(const std::string &outpath, std::string &err)
{
    std::string tmp = tmpname(outpath);
    if (unlink(tmp.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR || errno == EROFS)
        return true;
    return fail(err, "remove", tmp);
}
