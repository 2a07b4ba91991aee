// What this user's RNEWS runs handed over, server by server.
#include "handed.h"

#include "io.h"
#include "quorvel/durable.h"
#include "quorvel/state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

// The list is a directory: its format in the file "format", and 256 files of lines,
// one for each first two hex digits of a key, so that an RNEWS run reads a small one.
//   format   "quorvel handed list 2\n"
//   00 .. ff a line an event: "<seconds> o|t|n <key>[ <nonce>]\n": o handed over, t taken
//            or held, n answered and not held; the key's last line says where it stands.
// A list with no format file is an earlier release's, format 1: the same lines without
// n or a nonce, so it is read as it is, and the format file is added.
//
// An o line stays until an answer settles its key, however long that is; no time in a
// line decides anything but how soon a settled one may go. A settled line goes once it
// is a week old or a later line of its key stands after it, and a file keeps its
// newest hundred settled lines at most. Every file is looked over once a day.
static const char format[] = "quorvel handed list 2\n";
static const long maxage = 7 * 24 * 3600;
static const size_t keep = 100;

std::string handedpath()
{
    std::string dir = statedir();
    return dir.empty() ? "" : dir + "/handed";
}

std::string keyof(const std::string &server, const std::string &id)
{
    SHA2_CTX h;
    char hex[SHA256_DIGEST_STRING_LENGTH];
    std::string what = server + '\0' + id;
    SHA256Init(&h);
    SHA256Update(&h, reinterpret_cast<const uint8_t *>(what.data()), what.size());
    return std::string(SHA256End(&h, hex)).substr(0, 32);
}

// The list's directory once listready has found it usable, else "".
static std::string usable;

std::string handedfile(const std::string &key)
{
    std::string dir = usable.empty() ? handedpath() : usable;
    return dir.empty() ? "" : dir + "/" + key.substr(0, 2);
}

// Reads the whole file into text; false with errno when a read fails, and what was
// read then is not the file: nothing may be concluded from it, or written back.
static bool readall(int fd, std::string &text)
{
    text.clear();
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, text.size())) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, n);
    return n == 0;
}

// Reads the format file; writes this release's where there is none. Gives the
// format's number (0 for a file that names none); -1 with errno on failure.
static long readformat(const std::string &dir)
{
    std::string path = dir + "/format";
    for (int tries = 0; tries < 2; tries++) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::string text;
            bool read = readall(fd, text);
            int e = errno;
            close(fd);
            if (!read) {
                errno = e;
                return -1;
            }
            const char lead[] = "quorvel handed list ";
            if (text.compare(0, sizeof lead - 1, lead) != 0)
                return 0;
            return atol(text.c_str() + sizeof lead - 1);
        }
        if (errno != ENOENT)
            return -1;
        // Written aside and linked into place, so that two RNEWS starting together
        // agree on one file, and no reader ever sees half of it.
        std::string tmp = path + "." + std::to_string(getpid()), text = format;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        bool ok = writeall(fd, text.data(), text.size(), -1) && fsync(fd) == 0;
        int e = errno;
        ok = close(fd) == 0 && ok;
        if (ok && link(tmp.c_str(), path.c_str()) < 0 && errno != EEXIST) {
            ok = false;
            e = errno;
        }
        unlink(tmp.c_str());
        if (!ok) {
            errno = e;
            return -1;
        }
    }
    return -1;
}

bool listready(std::string &why)
{
    static int ready = -1; // -1 not yet looked at
    static std::string said, lookedat;
    std::string dir = handedpath();
    struct stat st;
    if (ready < 0 || dir != lookedat || (ready == 1 && stat((dir + "/format").c_str(), &st) < 0)) {
        lookedat = dir;
        usable.clear();
        long n = 0;
        ready = 0;
        if (dir.empty())
            said = "neither XDG_STATE_HOME nor HOME names a directory to keep it in";
        else if (!makedirs(dir))
            said = "cannot make " + dir + ": " + strerror(errno);
        else if ((n = readformat(dir)) < 0)
            said = "cannot keep " + dir + "/format: " + strerror(errno);
        else if (n != 2)
            said = dir + " is of format " + std::to_string(n) +
                   ", which a later release wrote and this one does not read; it is left as it is";
        else
            ready = 1;
        if (ready)
            usable = dir;
    }
    why = said;
    return ready == 1;
}

// Opens the file of the list and takes its lock; -1 when it cannot be had. A file that
// another run replaced meanwhile is opened again, so that no line goes to one that is
// gone.
static int openlist(const std::string &path, bool create)
{
    for (int tries = 0; tries < 5; tries++) {
        int fd = open(path.c_str(),
                      O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return -1;
        struct stat st, now;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == getuid()) {
            if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                return fd;
        }
        close(fd);
    }
    return -1;
}

// One line of the list, taken apart.
struct line {
    long t = 0;
    char answer = 0;
    std::string key, nonce;
};

static bool parseline(const std::string &text, size_t at, size_t end, line &l)
{
    size_t sp1 = text.find(' ', at), sp2 = sp1 == std::string::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= end || sp2 != sp1 + 2)
        return false;
    l.t = atol(text.c_str() + at);
    l.answer = text[sp1 + 1];
    size_t sp3 = text.find(' ', sp2 + 1);
    if (sp3 > end)
        sp3 = end;
    l.key = text.substr(sp2 + 1, sp3 - sp2 - 1);
    l.nonce = sp3 < end ? text.substr(sp3 + 1, end - sp3 - 1) : "";
    return true;
}

// The key's last line decides. The text is searched as it is, with no line taken apart
// but the key's own, since every RNEWS run reads the whole file.
static handed lookup(const std::string &text, const std::string &key, std::string &nonce,
                     long *when = nullptr)
{
    handed h = FRESH;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t start = text.rfind('\n', at), end = text.find('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        line l;
        if (end == std::string::npos || !parseline(text, start, end, l) || l.key != key)
            continue;
        h = l.answer == 't' ? TAKEN : l.answer == 'o' ? MAYBE : FRESH;
        nonce = l.nonce;
        if (when)
            *when = l.t;
    }
    return h;
}

// Writes back the lines that still count, aside and then in place of the file, which
// this run holds locked: each key's last line, unless it is settled and old, and of
// those settled the newest keep. A line dated ahead of the clock is as good as new.
static void prune(const std::string &path, const std::string &text)
{
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<line> lines;
    std::map<std::string, size_t> last;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        line l;
        if (!parseline(text, at, end, l))
            continue;
        last[l.key] = lines.size();
        lines.push_back(l);
        spans.push_back({at, end + 1 - at});
    }
    long now = time(nullptr);
    std::vector<bool> stays(lines.size());
    size_t settled = 0;
    for (size_t i = lines.size(); i-- > 0;) {
        const line &l = lines[i];
        if (last[l.key] != i)
            continue;
        bool open = l.answer == 'o';
        stays[i] = open || (now - l.t <= maxage && settled < keep);
        settled += !open && stays[i];
    }
    std::string kept;
    for (size_t i = 0; i < lines.size(); i++)
        if (stays[i])
            kept.append(text, spans[i].first, spans[i].second);
    if (kept.size() == text.size())
        return;
    // On the disk before it takes the old file's place: a power cut must leave the old
    // lines or the new ones, never an empty file where a hand-over was noted. A prune
    // that fails leaves the old lines, which only cost room.
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash + 1);
    int dir = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    durable d;
    if (dir < 0)
        return;
    if (openaside(d, dir, name, name + ".new", 0600)) {
        add(d, kept);
        commit(d);
    }
    close(dir);
}

// Looks over every file of the list once a day, so that old lines go also from a file
// that nothing is written to. A stamp dated ahead of the clock counts as a day old.
static void sweep(const std::string &dir)
{
    std::string stamp = dir + "/swept";
    struct stat st;
    long now = time(nullptr);
    if (stat(stamp.c_str(), &st) == 0 && st.st_mtime <= now && now - st.st_mtime < 24 * 3600)
        return;
    int fd = open(stamp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    close(fd);
    utime(stamp.c_str(), nullptr);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 256; i++) {
        std::string path = dir + "/" + hex[i >> 4] + hex[i & 15];
        int lf = openlist(path, false);
        std::string text;
        if (lf < 0)
            continue;
        if (readall(lf, text))
            prune(path, text);
        close(lf);
    }
}

static bool addline(int fd, char answer, const std::string &key, const std::string &nonce)
{
    std::string l = std::to_string((long)time(nullptr)) + " " + answer + " " + key +
                    (nonce.empty() ? "" : " " + nonce) + "\n";
    return writeall(fd, l.data(), l.size(), -1);
}

// Reads the key's file into text; false, with unread saying so, when it cannot be read
// whole: a hand-over noted there may be among what was not read.
static bool readlist(int fd, const std::string &path, std::string &text, std::string *unread)
{
    if (readall(fd, text))
        return true;
    if (unread)
        *unread = path + ": " + strerror(errno);
    return false;
}

handed peek(const std::string &key, std::string &nonce, std::string *unread, long *when)
{
    std::string why, path, text;
    int fd = listready(why) ? openlist(path = handedfile(key), true) : -1;
    if (fd < 0)
        return MAYBE;
    handed h = readlist(fd, path, text, unread) ? lookup(text, key, nonce, when) : MAYBE;
    close(fd);
    return h;
}

handed handover(const std::string &key, const std::string &nonce, std::string *unread)
{
    std::string why, path, seen, text;
    int fd = listready(why) ? openlist(path = handedfile(key), true) : -1;
    if (fd < 0)
        return MAYBE;
    bool read = readlist(fd, path, text, unread);
    handed h = read ? lookup(text, key, seen) : MAYBE;
    // Bytes given by hand that the server took are a new article under a nonce of its
    // own: its hand-over is noted as any other.
    if (h == TAKEN && !nonce.empty())
        h = FRESH;
    if (h != TAKEN && !addline(fd, 'o', key, nonce))
        h = MAYBE;
    if (read && std::count(text.begin(), text.end(), '\n') >= (long)(keep + keep / 2) &&
        readall(fd, text))
        prune(path, text);
    close(fd);
    sweep(usable);
    return h;
}

// One line appended needs no lock: it goes in whole, and should a prune replace the file
// meanwhile and take it with the old one, the article is only asked for again.
void settle(const std::string &key, char answer)
{
    std::string why;
    if (!listready(why))
        return;
    std::string path = handedfile(key);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    addline(fd, answer, key, "");
    close(fd);
}

void answered(const std::string &keys, int status, bool asked)
{
    char answer = status == EX_OK ? 't' : status == EX_DATAERR ? 'n' : 0;
    if (!asked && (status == EX_UNAVAILABLE || status == EX_NOPERM || status == EX_NOHOST))
        answer = 'n';
    for (size_t at = 0; answer && at < keys.size();) {
        size_t end = std::min(keys.find(',', at), keys.size());
        settle(keys.substr(at, end - at), answer);
        at = end + 1;
    }
}
