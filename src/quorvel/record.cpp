// The run record: what a run that is cut off leaves for the next one to put right.
#include "record.h"

#include "durable.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The record is small text, so that a user who finds one can read it:
//   quorvel run record 3
//   walk 3            (or: compact 3)
//   body 0 600 H B    (WALK only: a line for each number that held a pair, rising; -1
//                      for a header without a body; a number not named held no pair;
//                      H and B what marked its header and body, blanks as ':', "-" for
//                      none)
//   posted 1          (WALK only: any number of lines)
//   asis 2            (WALK only: any number of lines)
//   move 4 1          (COMPACT only: pair 4 goes to number 1; targets rising)
//   check 89ab...     (FNV-1a of everything above it)
// The number in the first line is the format. Formats 1 and 2, of earlier releases,
// have body lines without marks, and a COMPACT record of format 1 may have no move
// lines. A record of a format this release does not know is refused whole, never read
// as one of its own: see docs/formats.md.
static const char magic[] = "quorvel run record 3\n";
static const int oldest = 1, newest = 3;
static const size_t maxrecord = 64 << 20; // far above the 32768 pairs a reader numbers

// The record and the one being written, by their names in the outbox.
const char recordfile[] = ".quorvel";
static const char asidefile[] = ".quorvel.new";

std::string recordname(const std::string &outpath)
{
    return outpath + "/" + recordfile;
}

static std::string checkline(uint64_t h)
{
    char check[40];
    snprintf(check, sizeof check, "check %016" PRIx64 "\n", h);
    return check;
}

bool operator==(const noted &a, const noted &b)
{
    return a.len == b.len && a.dat == b.dat && a.txt == b.txt;
}

// A mark as one word of a line: its blanks as ':', "-" for none.
static std::string word(std::string mark)
{
    std::replace(mark.begin(), mark.end(), ' ', ':');
    return mark.empty() ? "-" : mark;
}

// Puts text where the record's lines go: the file aside, or formatrecord's text.
static void put(recordout &w, const std::string &text)
{
    if (w.text)
        *w.text += text;
    else
        add(w.d, text);
}

// Each line goes into the check as it is written.
static void line(recordout &w, const std::string &l)
{
    w.h = fnv(w.h, l);
    put(w, l);
}

// The format, and what the record covers.
static void head(recordout &w, const record &rec)
{
    w.rec = &rec;
    line(w, magic);
    line(w, (rec.at == WALK ? "walk " : "compact ") + std::to_string(rec.end) + "\n");
}

// A body to be handed over as it stands keeps the length it had before the run that
// grew it.
void notebody(recordout &w, long i, const noted &n)
{
    off_t len = n.len;
    for (auto &a : w.rec->asis)
        if (a.first == i)
            len = a.second;
    line(w, "body " + std::to_string(i) + " " + std::to_string(len) + " " + word(n.dat) + " " +
                word(n.txt) + "\n");
}

// What was posted and what goes as it stands, or the moves; then the check.
static void tail(recordout &w)
{
    const record &rec = *w.rec;
    if (rec.at == WALK) {
        for (long p : rec.posted)
            line(w, "posted " + std::to_string(p) + "\n");
        for (auto &a : rec.asis)
            line(w, "asis " + std::to_string(a.first) + "\n");
    } else {
        // A pair that stays at its number is no move; the moves begin at the first gap,
        // and the count of pairs below one is where it goes.
        long k = 0;
        for (long p = 0; (p = nextnum(rec.stay, p)) >= 0; p++, k++)
            if (k < p)
                line(w, "move " + std::to_string(p) + " " + std::to_string(k) + "\n");
    }
    put(w, checkline(w.h));
}

// The bodies' lines from what is noted by number; a length of -2 is no pair.
static void notelens(recordout &w, const std::vector<noted> &lens)
{
    if (w.rec->at != WALK)
        return;
    for (long i = 0; (i = nextnum(w.rec->pairs, i)) >= 0; i++) {
        noted n = i < (long)lens.size() ? lens[i] : noted(-1);
        if (n.len != -2)
            notebody(w, i, n);
    }
}

std::string formatrecord(const record &rec, const std::vector<noted> &lens)
{
    std::string text;
    recordout w;
    w.text = &text;
    head(w, rec);
    notelens(w, lens);
    tail(w);
    return text;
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
        // A torn or foreign write may leave more digits than any length: such a line
        // makes no sense, and is never read past the range.
        if (n > (LLONG_MAX - (s[at] - '0')) / 10)
            return false;
        n = n * 10 + (s[at] - '0');
    }
    if (s[0] == '-')
        n = -n;
    return true;
}

static bool named(const std::string &line, const char *w, long long &n)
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

// A mark from its word in a line; false for a word no mark is written as.
static bool mark(const std::string &w, std::string &m)
{
    if (w.empty() || w.find(' ') != std::string::npos)
        return false;
    m = w == "-" ? "" : w;
    std::replace(m.begin(), m.end(), ':', ' ');
    return true;
}

// Reads a line "body I LEN", and from format 3 on " H B", the marks.
static bool bodyline(const std::string &line, int format, long long &i, noted &n)
{
    if (format < 3) {
        long long len;
        n = noted();
        if (!twonumbers(line, "body", i, len))
            return false;
        n.len = len;
        return true;
    }
    size_t b = line.rfind(' '), h = b == std::string::npos || b == 0 ? b : line.rfind(' ', b - 1);
    long long len;
    if (h == std::string::npos || !twonumbers(line.substr(0, h), "body", i, len) ||
        !mark(line.substr(h + 1, b - h - 1), n.dat) || !mark(line.substr(b + 1), n.txt))
        return false;
    n.len = len;
    return true;
}

static bool bad(std::string &err, const std::string &why)
{
    err = why;
    return false;
}

// The format named by the record's first line; 0 when it has no such line.
static long long formatof(const std::string &first)
{
    long long n;
    size_t end = first.find('\n');
    if (end == std::string::npos || !named(first.substr(0, end), "quorvel run record", n))
        return 0;
    return n;
}

// A record read a line at a time, its check sum made as it goes, so that one of many
// pairs is never held whole. The first reason it makes no sense is kept, but a check
// sum that does not match or an end cut off come first: they say why.
struct reading {
    record r;
    std::vector<noted> *lens = nullptr;
    uint64_t h = fnvstart;
    size_t n = 0;    // lines read
    long next = 0;   // the lowest number the next body line may name
    long moved = -1; // the number the last move went to, and the pair it came from
    long from = -1;
    bool bodies = true, checked = false, after = false;
    std::string why; // the first thing that makes no sense
};

static void readline(reading &st, const std::string &line)
{
    long long n, a, b;
    size_t at = ++st.n;
    record &r = st.r;
    if (st.checked) {
        st.after = true;
        return;
    }
    if (line.compare(0, 6, "check ") == 0) {
        st.checked = true;
        if (line + "\n" != checkline(st.h))
            st.why = "its check sum does not match";
        return;
    }
    st.h = fnv(st.h, line + "\n");
    if (!st.why.empty())
        return;
    if (at == 1) {
        r.format = formatof(line + "\n");
        return;
    }
    if (at == 2) {
        if (named(line, "walk", n))
            r.at = WALK;
        else if (named(line, "compact", n))
            r.at = COMPACT;
        else {
            st.why = "it names no phase";
            return;
        }
        if (n < 1 || n > 1 << 24)
            st.why = "its number of pairs is out of range";
        r.end = n;
        return;
    }
    std::string where = "line " + std::to_string(at);
    // Body lines name rising numbers; a number not named held no pair.
    if (st.bodies && r.at == WALK && line.compare(0, 5, "body ") == 0) {
        noted nb;
        if (!bodyline(line, r.format, a, nb) || a < st.next || a >= r.end || nb.len < -2) {
            st.why = where + " is not the next body's length";
            return;
        }
        if (nb.len != -2)
            addnum(r.pairs, a);
        if (st.lens) {
            st.lens->resize(a, noted(-2));
            st.lens->push_back(nb);
        }
        st.next = a + 1;
        return;
    }
    st.bodies = false;
    if (r.at == WALK && named(line, "posted", n) && n >= 0 && n < r.end)
        r.posted.push_back(n);
    else if (r.at == WALK && named(line, "asis", n) && n >= 0 && n < r.end)
        r.asis.push_back({n, -1});
    else if (r.at == COMPACT && twonumbers(line, "move", a, b) && a > b && a < r.end &&
             a > st.from && (st.moved < 0 || b == st.moved + 1)) {
        // The pairs below the first move stay where they are; after it, every pair that
        // stays moves, to the next number.
        for (long k = 0; st.moved < 0 && k < b; k++)
            addnum(r.stay, k);
        addnum(r.stay, a);
        st.moved = b;
        st.from = a;
    } else
        st.why = where + " makes no sense";
}

// Feeds text to the reading, a line at a time; the last piece, without its line end,
// is kept in part for the next call.
static void readtext(reading &st, std::string &part, const char *p, size_t n)
{
    part.append(p, n);
    size_t at = 0;
    for (size_t end; (end = part.find('\n', at)) != std::string::npos; at = end + 1)
        readline(st, part.substr(at, end - at));
    part.erase(0, at);
}

// What the reading comes to once the whole record was fed; false with err.
static bool finish(reading &st, const std::string &part, record &rec, std::string &err)
{
    if (!part.empty() || !st.checked)
        return bad(err, "it is cut short");
    if (st.after)
        return bad(err, "it goes on past its check line");
    if (!st.why.empty())
        return bad(err, st.why);
    if (st.r.end == 0) // no line named the phase: the check line came second
        return bad(err, "it names no phase");
    if (st.r.at == WALK)
        std::sort(st.r.asis.begin(), st.r.asis.end());
    rec = std::move(st.r);
    return true;
}

// The format, from the start of the text: refused before anything else is read.
static bool knownformat(const std::string &start, std::string &err)
{
    long long format = formatof(start);
    if (format < oldest)
        return bad(err, "it does not begin as a run record does");
    if (format > newest)
        return bad(err, "it is of format " + std::to_string(format) +
                            ", which a later release writes and this one does not know");
    return true;
}

bool parserecord(const std::string &text, record &rec, std::string &err, std::vector<noted> *lens)
{
    if (!knownformat(text, err))
        return false;
    reading st;
    std::vector<noted> got;
    st.lens = &got;
    std::string part;
    readtext(st, part, text.data(), text.size());
    if (!finish(st, part, rec, err))
        return false;
    if (lens) {
        got.resize(rec.end, noted(-2));
        *lens = got;
    }
    return true;
}

loaded loadrecord(const outbox &ob, record &rec, std::string &err)
{
    std::string path = recordname(ob.path);
    int fd = openin(ob, recordfile);
    if (fd < 0 && errno == ENOENT)
        return NORECORD;
    if (fd < 0) {
        cannot(err, "read the run record " + path);
        return BADRECORD;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > maxrecord) {
        err = "the run record " + path + " is not a regular file of a record's size";
        close(fd);
        return BADRECORD;
    }
    // Another user's record, in an outbox that others may write, is refused unread:
    // believing it could remove a pair never posted, and ignoring it could post one twice.
    if (!ownfile(ob, st)) {
        err = "the run record " + path + " is another user's (uid " + std::to_string(st.st_uid) +
              "), which a run of this user's does not finish: that user's run is to finish "
              "it, or, where none was cut off here, remove it";
        close(fd);
        return BADRECORD;
    }
    reading r;
    std::string part, why;
    char buf[65536];
    bool first = true;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (first) {
            first = false;
            // A later release's record is its own to finish: removing it would lose its
            // work.
            long long format = formatof(std::string(buf, n));
            if (format > newest) {
                close(fd);
                err = "the run record " + path + " is of format " + std::to_string(format) +
                      ", which a later release of quorvel wrote and this one cannot read; run "
                      "that release on the outbox to finish its work";
                return BADRECORD;
            }
            if (!knownformat(std::string(buf, n), why))
                break;
        }
        readtext(r, part, buf, n);
    }
    int e = errno;
    close(fd);
    if (n < 0) {
        errno = e;
        cannot(err, "read the run record " + path);
        return BADRECORD;
    }
    if (first) // an empty file
        knownformat("", why);
    if (!why.empty() || !finish(r, part, rec, why)) {
        err = "the run record " + path + " makes no sense: " + why +
              "; look at it, and remove it for runs to go on";
        return BADRECORD;
    }
    return RECORD;
}

bool openbodies(const outbox &ob, bodies &b, std::string &err)
{
    std::string path = recordname(ob.path);
    b = bodies{};
    int fd = openat(ob.fd, recordfile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !(b.f = fdopen(fd, "r"))) {
        if (fd >= 0)
            close(fd);
        return cannot(err, "read the run record " + path);
    }
    return true;
}

noted bodyof(bodies &b, long i)
{
    char line[256];
    while (b.f && b.at < i && fgets(line, sizeof line, b.f)) {
        long long num;
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (b.format == 0)
            b.format = (int)formatof(l + "\n");
        else if (bodyline(l, b.format, num, b.n))
            b.at = num;
    }
    return b.at == i ? b.n : noted(-2);
}

void closebodies(bodies &b)
{
    if (b.f)
        fclose(b.f);
    b = bodies{};
}

bool startrecord(recordout &w, const outbox &ob, const record &rec, std::string &err)
{
    if (!openaside(w.d, ob.fd, recordfile, asidefile, 0644))
        return cannot(err, "write the run record " + ob.path + "/" + asidefile);
    head(w, rec);
    return true;
}

bool endrecord(recordout &w, const outbox &ob, std::string &err)
{
    tail(w);
    switch (commit(w.d)) {
    case WRITTEN:
        return true;
    case ASIDE:
        return cannot(err, "write the run record " + recordname(ob.path));
    case DIRSYNC:
        break;
    }
    return flushfailed(ob, err);
}

void giveuprecord(recordout &w)
{
    abandon(w.d);
}

bool saverecord(const outbox &ob, const record &rec, std::string &err)
{
    bodies copy;
    if (rec.at == WALK && !openbodies(ob, copy, err))
        return false;
    recordout w;
    if (!startrecord(w, ob, rec, err)) {
        closebodies(copy);
        return false;
    }
    for (long i = 0; rec.at == WALK && (i = nextnum(rec.pairs, i)) >= 0; i++) {
        noted n = bodyof(copy, i);
        if (n.len != -2)
            notebody(w, i, n);
    }
    closebodies(copy);
    return endrecord(w, ob, err);
}

bool saverecord(const outbox &ob, const record &rec, std::string &err,
                const std::vector<noted> &lens)
{
    recordout w;
    if (!startrecord(w, ob, rec, err))
        return false;
    notelens(w, lens);
    return endrecord(w, ob, err);
}

bool droprecord(const outbox &ob, std::string &err)
{
    if (!syncdir(ob, err))
        return false;
    if (unlinkat(ob.fd, recordfile, 0) < 0)
        return cannot(err, "remove the run record " + recordname(ob.path));
    return syncdir(ob, err);
}

bool dropleftover(const outbox &ob, std::string &err)
{
    if (unlinkat(ob.fd, asidefile, 0) == 0 || errno == ENOENT || errno == EROFS)
        return true;
    return cannot(err, "remove " + ob.path + "/" + asidefile);
}
