// The pairs quorvel handed over whose answer it never saw.
#include "sent.h"

#include "durable.h"
#include "mark.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A first line that names the format, then a mark a line:
//   quorvel sent pairs 1
//   1234567 b1798855960.123456789
static const char head[] = "quorvel sent pairs 1\n", file[] = ".quorvel.sent",
                  aside[] = ".quorvel.sent.new";

// A note for every pair an outbox can hold, each line no longer than a mark's: notes
// beyond that are no outbox's, and are set aside unread.
static const size_t maxline = 80, maxnotes = maxpair + 1,
                    maxsize = sizeof head - 1 + maxnotes * maxline;

// FNV-1a: a pair taken for a noted one by a collision is only asked for once more.
static uint64_t hashof(const std::string &mark)
{
    return fnv(fnvstart, mark);
}

// Says that what could not be done to the notes' file name, as errno has it.
static bool fail(std::string &err, const std::string &what, const outbox &ob, const char *name)
{
    return cannot(err, what + " " + ob.path + "/" + name);
}

// Sets the notes aside, all of them unread: every pair counts as noted.
static bool setaside(sent &s, std::string &err, const outbox &ob, const std::string &why)
{
    s.marks.clear();
    s.unreadable = true;
    err = "the notes " + ob.path + "/" + file + " " + why;
    return false;
}

bool loadsent(const outbox &ob, sent &s, std::string &err)
{
    s = sent{};
    // Notes being written when a run was cut off: the ones in place are the last whole.
    unlinkat(ob.fd, aside, 0);
    int fd = openin(ob, file);
    if (fd < 0 && errno == ENOENT)
        return true;
    s.present = true;
    // Anyone who may write the outbox may put a file there under the notes' name: one
    // that is not a file of the user's own, or larger than the notes of any outbox, is
    // not read, and the notes are written anew.
    struct stat st;
    if (fd < 0 && errno != ELOOP) {
        s.unreadable = true;
        return fail(err, "read", ob, file);
    }
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || !ownfile(ob, st)) {
        if (fd >= 0)
            close(fd);
        return setaside(s, err, ob, "are not a file of this user's own");
    }
    if ((size_t)st.st_size > maxsize) {
        close(fd);
        return setaside(s, err, ob, "are larger than the notes of any outbox");
    }
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        s.unreadable = true;
        return fail(err, "read", ob, file);
    }
    char line[maxline + 2];
    bool first = true, ok = true;
    mark m;
    while (ok && fgets(line, sizeof line, f)) {
        std::string l = line;
        if (l.back() != '\n' || l.size() > maxline)
            ok = false; // a line no note has, or the last one cut short
        else if (first)
            ok = l == head;
        else if (s.marks.size() >= maxnotes)
            ok = false; // grown past any outbox's notes since it was looked at
        else if ((ok = parsemark(l.erase(l.size() - 1), m)))
            s.marks.push_back(hashof(l));
        first = false;
    }
    bool read = !ferror(f);
    int e = errno;
    fclose(f);
    errno = e;
    if (!read) {
        s.unreadable = true;
        s.marks.clear();
        return fail(err, "read", ob, file);
    }
    if (!ok || first)
        return setaside(s, err, ob, "are not of a format this release reads");
    std::sort(s.marks.begin(), s.marks.end());
    return true;
}

bool hasnote(const sent &s, const std::string &mark)
{
    return std::binary_search(s.marks.begin(), s.marks.end(), hashof(mark));
}

bool putsent(sentout &w, const outbox &ob, const std::string &mark)
{
    if (w.failed)
        return false;
    if (!w.open) {
        if (!(w.open = openaside(w.d, ob.fd, file, aside, 0644))) {
            w.failed = errno;
            return false;
        }
        add(w.d, head);
    }
    add(w.d, mark + "\n");
    return !w.d.error;
}

bool endsent(sentout &w, const outbox &ob, std::string &err)
{
    if (w.failed) {
        errno = w.failed;
        return fail(err, "write", ob, aside);
    }
    if (!w.open) // no note is left
        return dropsent(ob, err);
    // An empty directory put there under the notes' name gives way to them.
    unlinkat(ob.fd, file, AT_REMOVEDIR);
    switch (commit(w.d)) {
    case WRITTEN:
        return true;
    case ASIDE:
        return fail(err, "write", ob, file);
    case DIRSYNC:
        break;
    }
    return flushfailed(ob, err);
}

bool dropsent(const outbox &ob, std::string &err)
{
    if (unlinkat(ob.fd, file, 0) == 0 || errno == ENOENT)
        return true;
    if (errno == EISDIR && unlinkat(ob.fd, file, AT_REMOVEDIR) == 0)
        return true;
    return fail(err, "remove", ob, file);
}
