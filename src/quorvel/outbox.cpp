// The outbox on disk: how article pairs are named, found, read and moved.
#include "outbox.h"
#include "mark.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

std::string field(const char (&f)[150])
{
    return std::string(f, strnlen(f, sizeof f));
}

bool openoutbox(const std::string &path, outbox &ob)
{
    ob.path = path;
    ob.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ob.fd < 0)
        return false;
    // File systems that number their files anew at each mount: Linux's vfat and exFAT
    // (iunique), and FUSE, whose daemon may do the same; and those whose files may be
    // written from another machine, which no lease here sees: a FUSE one may be either.
    struct statfs fs;
    unsigned long type = fstatfs(ob.fd, &fs) == 0 ? (unsigned long)fs.f_type : 0;
    ob.freshinodes =
        type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC || type == FUSE_SUPER_MAGIC;
    ob.shared = type == 0 || type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC ||
                type == 0xFF534D42 /* CIFS */ || type == 0xFE534D42 /* SMB2 */ ||
                type == V9FS_MAGIC || type == FUSE_SUPER_MAGIC;
    ob.leases = !ob.shared || type == FUSE_SUPER_MAGIC;
    ob.owners = !ob.freshinodes && !(ob.shared && type != NFS_SUPER_MAGIC && type != V9FS_MAGIC);
    return true;
}

void closeoutbox(outbox &ob)
{
    if (ob.fd >= 0)
        close(ob.fd);
    ob.fd = -1;
}

bool stillthere(const outbox &ob, std::string &err)
{
    struct stat st;
    err.clear();
    if (fstat(ob.fd, &st) < 0)
        cannot(err, "look at the outbox " + ob.path);
    return err.empty() && st.st_nlink > 0;
}

bool ownfile(const outbox &ob, const struct stat &st)
{
    return !ob.owners || st.st_uid == geteuid();
}

bool syncdir(const outbox &ob, std::string &err)
{
    return fsync(ob.fd) == 0 || flushfailed(ob, err);
}

bool cannot(std::string &err, const std::string &what)
{
    err = "cannot " + what + ": " + strerror(errno);
    return false;
}

bool flushfailed(const outbox &ob, std::string &err)
{
    return cannot(err, "flush the outbox " + ob.path);
}

std::string newsfile(long i, const char *ext)
{
    return (ext[0] >= 'A' && ext[0] <= 'Z' ? "NEWS" : "news") + std::to_string(i) + "." + ext;
}

std::string newsname(const std::string &outpath, long i, const char *ext)
{
    return outpath + "/" + newsfile(i, ext);
}

std::string base(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The number of a pair file's name, news<i>.dat or .txt in either case, as newsname
// writes it: decimal, no sign, no leading zero. -1 for any other name; -2 for a number
// above maxpair.
static long pairnumber(const char *name)
{
    bool upper = strncmp(name, "NEWS", 4) == 0;
    if (!upper && strncmp(name, "news", 4) != 0)
        return -1;
    const char *p = name + 4, *digits = p;
    long n = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (n <= maxpair) // past it the number only grows, and stays above it
            n = n * 10 + (*p - '0');
    if (p == digits || (*digits == '0' && p - digits > 1))
        return -1;
    if (strcmp(p, upper ? ".DAT" : ".dat") != 0 && strcmp(p, upper ? ".TXT" : ".txt") != 0)
        return -1;
    return n > maxpair ? -2 : n;
}

bool scan(const outbox &ob, numbers &nums, std::vector<std::string> &above, std::string &err)
{
    nums = numbers{};
    above.clear();
    // A descriptor of its own, so that the listing starts at the beginning and the run's
    // descriptor keeps its lock.
    int fd = openat(ob.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        cannot(err, "list the outbox " + ob.path);
        if (fd >= 0)
            close(fd);
        return false;
    }
    errno = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr; errno = 0) {
        long n = pairnumber(e->d_name);
        if (n >= 0)
            addnum(nums, n);
        else if (n == -2)
            above.push_back(ob.path + "/" + e->d_name);
    }
    int e = errno;
    closedir(d);
    if (e != 0) {
        err = "cannot list the outbox " + ob.path + ": " + strerror(e);
        return false;
    }
    std::sort(above.begin(), above.end());
    return true;
}

bool samefile(const struct statx &a, const struct statx &b)
{
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor;
}

std::string markfrom(const outbox &ob, const struct statx &sx, markuse use)
{
    bool born = sx.stx_mask & STATX_BTIME;
    // A body's modification time changes as it is signed: only its birth marks it.
    if (use == BODYMARK && !born)
        return "";
    const struct statx_timestamp &t = born ? sx.stx_btime : sx.stx_mtime;
    mark m;
    m.hasino = use == OLDMARK || !ob.freshinodes;
    m.ino = sx.stx_ino;
    m.kind = born ? 'b' : 'm';
    m.sec = t.tv_sec;
    m.nsec = t.tv_nsec;
    return formatmark(m);
}

std::string markof(const outbox &ob, int fd, markuse use)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MTIME | STATX_BTIME, &sx) < 0)
        return "";
    return markfrom(ob, sx, use);
}

// Finds one file of a pair under its two names. Gives 1 with st filled and ext set to
// the name's extension when it is there, 0 when it is not, -1 on a failure (err says
// it), and 2 when both names are there as two files. On a file system that ignores
// case both names find one file, which is then taken under its lower-case name.
static int findfile(const outbox &ob, long i, const char *lower, const char *upper,
                    struct statx &st, const char *&ext, std::string &err)
{
    struct statx up;
    int found = 0;
    for (const char *e : {lower, upper}) {
        std::string name = newsfile(i, e);
        struct statx &at = e == lower ? st : up;
        if (statx(ob.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &at) ==
            0) {
            if (found && !samefile(up, st))
                return 2;
            if (!found)
                ext = e;
            if (!found && e == upper)
                st = up;
            found = 1;
        } else if (errno != ENOENT) {
            cannot(err, "look for " + ob.path + "/" + name);
            return -1;
        }
    }
    return found;
}

bool look(const outbox &ob, long i, slot &s, std::string &err)
{
    struct statx st;
    s = slot{};
    int dat = findfile(ob, i, "dat", "DAT", st, s.datext, err);
    if (dat < 0)
        return false;
    if (dat > 0) {
        s.dat = true;
        s.datmark = markfrom(ob, st, PAIRMARK);
        s.datst = st;
    }
    int txt = findfile(ob, i, "txt", "TXT", st, s.txtext, err);
    if (txt < 0)
        return false;
    if (txt > 0) {
        s.txt = S_ISREG(st.stx_mode) ? (off_t)st.stx_size : -2;
        s.txtmark = markfrom(ob, st, BODYMARK);
        s.txtst = st;
    }
    if (!dat && txt == 1)
        s.datext = s.txtext[0] == 'T' ? "DAT" : "dat";
    if (!txt && dat == 1)
        s.txtext = s.datext[0] == 'D' ? "TXT" : "txt";
    s.datname = newsfile(i, s.datext);
    s.txtname = newsfile(i, s.txtext);
    s.datpath = ob.path + "/" + s.datname;
    s.txtpath = ob.path + "/" + s.txtname;
    if (dat == 2 || txt == 2) {
        const char *lower = dat == 2 ? "dat" : "txt", *upper = dat == 2 ? "DAT" : "TXT";
        s.twice = "both " + newsname(ob.path, i, lower) + " and " + newsname(ob.path, i, upper) +
                  " are there; the pair is left alone until one of them is removed";
    }
    return true;
}

// A header or body that is a symbolic link could show or change a file outside the
// outbox, so it is never followed. O_NONBLOCK keeps an open of a FIFO from waiting for
// a writer; on the regular file that is taken it has no effect.
int openin(const outbox &ob, const std::string &name, int flags)
{
    return openat(ob.fd, name.c_str(),
                  (flags ? flags : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

std::string whynot(int e)
{
    return e == ELOOP ? "a symbolic link, which is not followed" : strerror(e);
}

bool isregular(int fd, std::string &err)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        err = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        err = "not a regular file";
    else
        return true;
    return false;
}

found readheader(const outbox &ob, const std::string &name, orec &outp, std::string &err,
                 std::string *mark, struct statx *sx)
{
    int fd = openin(ob, name);
    if (fd < 0) {
        err = whynot(errno);
        return errno == ENOENT ? ABSENT : BROKEN;
    }
    if (!isregular(fd, err)) {
        close(fd);
        return BROKEN;
    }
    orec rec{};
    size_t got = 0;
    while (got < sizeof rec) {
        ssize_t n = read(fd, reinterpret_cast<char *>(&rec) + got, sizeof rec - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = strerror(errno);
            close(fd);
            return BROKEN;
        }
        if (n == 0)
            break;
        got += n;
    }
    struct statx st {
    };
    bool seen = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
    if (mark)
        *mark = !seen ? ""
                      : markfrom(ob, st, PAIRMARK) +
                            (ob.freshinodes ? "|" + markfrom(ob, st, OLDMARK) : "");
    if (sx)
        *sx = st;
    close(fd);
    if (got < sizeof rec) {
        // A header is all of one record: what to do about one cut short is the user's.
        err = "short header record (" + std::to_string(got) +
              " of 450 bytes), which its reader wrote wrong or is still writing: write the "
              "article again, or remove the pair";
        return BROKEN;
    }
    outp = rec;
    return HEADER;
}

// Whether another process of this machine holds the file open for writing: a read
// lease cannot be had then. Where a refusal tells nothing (see outbox.leases), or the
// lease fails otherwise (a file of another owner, a file system without leases), the
// answer is no: whether the file is quiet decides alone.
static bool heldopen(const outbox &ob, const std::string &name)
{
    if (!ob.leases)
        return false;
    int fd = openin(ob, name);
    if (fd < 0)
        return false;
    bool held = fcntl(fd, F_SETLEASE, F_RDLCK) < 0 && errno == EAGAIN;
    close(fd); // which lets go of the lease
    return held;
}

static long long ns(const struct statx_timestamp &t)
{
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long clockns(clockid_t id)
{
    struct timespec t;
    clock_gettime(id, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool setclock(outbox &ob, const std::string &name)
{
    struct statx sx;
    if (statx(ob.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) < 0 ||
        !(sx.stx_mask & STATX_CTIME) || sx.stx_ctime.tv_sec <= 0)
        return false;
    ob.clockat = ns(sx.stx_ctime);
    ob.monoat = clockns(CLOCK_MONOTONIC);
    return true;
}

// The time now by the clock that stamps the outbox's files: the one setclock read,
// carried on by this machine's monotonic clock, so that neither a step of the clock
// nor a clock of quorvel's own that differs from the kernel's moves it; before that,
// this machine's, which stamps only a local file system's files. False for a share
// whose clock is not known yet.
static bool outboxnow(const outbox &ob, long long &now)
{
    if (ob.clockat >= 0)
        now = ob.clockat + (clockns(CLOCK_MONOTONIC) - ob.monoat);
    else if (!ob.shared)
        now = clockns(CLOCK_REALTIME);
    else
        return false;
    return true;
}

sight lookat(const outbox &ob, const slot &s)
{
    sight w;
    long long now = 0;
    bool clock = outboxnow(ob, now);
    // a minute's age is told well enough by this machine's clock where none better is
    long long wall = clock ? now : clockns(CLOCK_REALTIME);
    // FAT keeps its times in 2 s steps: a change may be dated up to that much before it
    long long grain = ob.freshinodes ? 2000000000LL : 0, newest = 0, age = -1;
    bool open = false;
    for (const std::string *name : {&s.datname, &s.txtname}) {
        const struct statx &sx = name == &s.datname ? s.datst : s.txtst;
        if (name == &s.datname ? !s.dat : s.txt == -1)
            continue;
        open = open || (S_ISREG(sx.stx_mode) && heldopen(ob, *name));
        // a modification time set ahead of the change time counts too
        newest = std::max({newest, ns(sx.stx_ctime), ns(sx.stx_mtime)});
        // by its modification time, which a user may set back for a file left long ago
        long long since = std::max(0LL, (wall - ns(sx.stx_mtime)) / 1000000000LL);
        age = age < 0 ? since : std::min(age, since);
        w.stamp += *name + " " + std::to_string(sx.stx_ino) + " " + std::to_string(sx.stx_size) +
                   " " + std::to_string(ns(sx.stx_mtime)) + " " + std::to_string(ns(sx.stx_ctime)) +
                   "\n";
    }
    bool half = !s.dat || s.txt == -1;
    w.is = open                                            ? HELD
           : half && age < 60                              ? YOUNG
           : !clock || now - newest < 1000000000LL + grain ? UNSETTLED
                                                           : QUIET;
    return w;
}

bool unchanged(const outbox &ob, const std::string &name, const struct statx &was)
{
    struct statx now;
    if (statx(ob.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &now) < 0)
        return errno == ENOENT;
    return samestate(now, was);
}

bool samestate(const struct statx &a, const struct statx &b)
{
    bool born = (a.stx_mask & STATX_BTIME) && (b.stx_mask & STATX_BTIME);
    return samefile(a, b) && a.stx_size == b.stx_size && ns(a.stx_mtime) == ns(b.stx_mtime) &&
           (!born || ns(a.stx_btime) == ns(b.stx_btime));
}

// Where the file system cannot refuse a replacement itself, link and unlink do the
// same, since link never replaces; a link whose unlink fails is taken back, so that one
// file never has two names in the outbox.
//
// A file system with neither (FAT and exFAT through FUSE, sshfs without its hardlink
// extension) gets a plain rename once lstat has found the target's name free. Between
// the two calls another program could create that very name, and the rename would then
// replace its file. Runs of quorvel cannot: they hold the outbox's lock. A reader
// writes a new article under the next number after the last pair, while every target
// here is a number below a pair that is there; so only a reader that fills gaps, at the
// very moment of the move, could lose a file, which is too narrow to give up renumbering
// on such file systems for.
int noreplace(const outbox &ob, const std::string &from, const std::string &to)
{
    const char *f = from.c_str(), *t = to.c_str();
    if (renameat2(ob.fd, f, ob.fd, t, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(ob.fd, f, ob.fd, t, 0) < 0) {
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
            return -1;
        struct stat st;
        if (fstatat(ob.fd, t, &st, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        if (errno != ENOENT)
            return -1;
        return renameat(ob.fd, f, ob.fd, t);
    }
    std::string err;
    if (syncdir(ob, err) && unlinkat(ob.fd, f, 0) == 0)
        return 0;
    int e = errno, undone = unlinkat(ob.fd, t, 0);
    errno = e;
    return undone == 0 ? -1 : -2;
}

moved movepair(const outbox &ob, long from, long to, std::string &err)
{
    slot f, t;
    auto unmoved = [&](const std::string &a, const std::string &b, int e) {
        err = "cannot move " + a + " to " + b + ": " + strerror(e);
        return UNMOVED;
    };
    if (!look(ob, from, f, err) || !look(ob, to, t, err))
        return UNMOVED;
    if (!f.twice.empty()) {
        err = f.twice;
        return UNMOVED;
    }
    std::string todat = newsfile(to, f.datext), totxt = newsfile(to, f.txtext);
    std::string todatpath = ob.path + "/" + todat, totxtpath = ob.path + "/" + totxt;
    // Whatever waits at the target would meet this pair: nothing moves.
    if (t.txt != -1 || !t.twice.empty())
        return unmoved(f.txtpath, totxtpath, EEXIST);
    if (t.dat)
        return unmoved(f.datpath, todatpath, EEXIST);
    int r = noreplace(ob, f.datname, todat);
    if (r < 0) {
        unmoved(f.datpath, todatpath, errno);
        if (r == -1)
            return UNMOVED;
        err += "; " + todatpath + " is left as a second name of it";
        return HALFWAY;
    }
    if (f.txt == -1)
        return MOVED;
    if (!syncdir(ob, err)) {
        r = -1;
    } else {
        r = noreplace(ob, f.txtname, totxt);
        if (r == 0 || (r == -1 && errno == ENOENT)) // a body gone since: the header moved alone
            return MOVED;
        unmoved(f.txtpath, totxtpath, errno);
    }
    if (r == -2)
        err += "; " + totxtpath + " is left as a second name of it";
    // Put the header back so that it never waits without its body.
    r = noreplace(ob, todat, f.datname);
    if (r == -2)
        err += "; its header is left as both " + todatpath + " and " + f.datpath;
    else if (r < 0)
        err += "; its header is left as " + todatpath;
    return r == 0 ? UNMOVED : HALFWAY;
}

std::vector<std::string> removepair(const outbox &ob, const slot &s, const struct statx *dat,
                                    const struct statx *txt, std::string *changed)
{
    std::vector<std::string> errs;
    if (!s.twice.empty())
        return {s.twice};
    for (const std::string *name : {&s.txtname, &s.datname}) {
        const struct statx *was = name == &s.txtname ? txt : dat;
        if (was && !unchanged(ob, *name, *was)) {
            if (changed)
                *changed = *name;
            break;
        }
        if (unlinkat(ob.fd, name->c_str(), 0) < 0 && errno != ENOENT) {
            errs.push_back("cannot remove " + ob.path + "/" + *name + ": " + strerror(errno));
            break;
        }
    }
    return errs;
}
