// Appending the signature file to an article body, and taking it off again.
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Large enough that a big signature costs no more than cat's copy. (The kernel's
// copy_file_range was measured slower than this here, and is not used.)
static char buf[512 * 1024];

static ssize_t readat(int fd, char *to, size_t n, off_t at)
{
    ssize_t got;
    while ((got = pread(fd, to, n, at)) < 0 && errno == EINTR)
        ;
    return got;
}

// Copies len bytes of in from its start to out at offset at.
static bool copy(int in, int out, off_t at, off_t len)
{
    for (off_t inoff = 0; inoff < len;) {
        ssize_t n = readat(in, buf, std::min<off_t>(sizeof buf, len - inoff), inoff);
        if (n <= 0) // an error, or the signature shrank under us: what is left went across
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(out, buf + done, n - done, at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
            at += w;
        }
        inoff += n;
    }
    return true;
}

// Whether len bytes of a from offset aat equal those of b from its start. Gives -1 on
// a read error.
static int same(int a, off_t aat, int b, off_t len)
{
    const size_t half = sizeof buf / 2;
    for (off_t off = 0; off < len;) {
        size_t n = std::min<off_t>(half, len - off);
        ssize_t x = readat(a, buf, n, aat + off), y = readat(b, buf + half, n, off);
        if (x < 0 || y < 0)
            return -1;
        if ((size_t)x != n || (size_t)y != n || memcmp(buf, buf + half, n) != 0)
            return 0;
        off += n;
    }
    return 1;
}

// Opens the signature for reading, creating it empty when missing and create says so;
// made tells that it was. A device, FIFO or directory is refused: it could block the
// run or never reach its end.
static int opensig(const std::string &sig, bool create, off_t &len, std::string &err,
                   bool *made = nullptr)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(sig.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(sig.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 && made)
            *made = true;
        else if (fd < 0 && errno == EEXIST) // made by another meanwhile
            fd = open(sig.c_str(), flags);
    }
    if (fd < 0) {
        err = strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        err = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
    } else {
        len = st.st_size;
        return fd;
    }
    close(fd);
    return -1;
}

// Opens a body for signing, never through a symbolic link. Gives its length in len.
static int openbody(const outbox &ob, const std::string &name, off_t &len)
{
    int fd = openin(ob, name, O_RDWR);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR; // left to the posting step, which says what it is
        return -1;
    }
    len = st.st_size;
    return fd;
}

// Whether the open file is the one seen as was, as it was then.
static bool stillis(int fd, const struct statx &was)
{
    struct statx now;
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &now) == 0 &&
           samestate(now, was);
}

// Cuts the body name back to len bytes, unless it is no longer the file was saw.
static bool cutback(const outbox &ob, const std::string &name, off_t len,
                    const struct statx *was = nullptr)
{
    off_t now;
    int fd = openbody(ob, name, now);
    if (fd < 0)
        return false;
    if (was && !stillis(fd, *was)) {
        close(fd);
        return true;
    }
    bool ok = ftruncate(fd, len) == 0;
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

signresult append(const outbox &ob, const std::string &name, const std::string &sig)
{
    signresult r{NOBODY, -1, "", false};
    std::string article = ob.path + "/" + name;
    int out = openbody(ob, name, r.oldlen);
    if (out < 0) {
        // A missing body, a directory, FIFO or link in its place is left to the posting
        // step, which reports it; any other failure means the article goes unsigned.
        if (errno != ENOENT && errno != EISDIR && errno != ENXIO && errno != ELOOP) {
            r.state = UNSIGNED;
            cannot(r.err, "sign " + article);
        }
        return r;
    }
    r.state = UNSIGNED;
    off_t len;
    int in = opensig(sig, true, len, r.err, &r.made);
    if (in < 0) {
        r.err = "signature " + sig + " not appended to " + article + ": " + r.err;
        close(out);
        return r;
    }
    int tail = len == 0 ? 1 : r.oldlen >= len ? same(out, r.oldlen - len, in, len) : 0;
    if (tail == 1) {
        r.state = ALREADY;
    } else if (tail == 0 && copy(in, out, r.oldlen, len)) {
        r.state = SIGNED;
    } else {
        cannot(r.err, "sign " + article);
        if (tail == 0 && ftruncate(out, r.oldlen) < 0) {
            r.state = DAMAGED;
            r.err += "; cutting it back failed: " + std::string(strerror(errno));
        }
    }
    close(in);
    // A failed close may mean the signature never reached the file whole.
    if (close(out) < 0 && r.state == SIGNED) {
        cannot(r.err, "sign " + article);
        r.state = UNSIGNED;
        if (!cutback(ob, name, r.oldlen)) {
            r.state = DAMAGED;
            r.err += "; cutting it back failed: " + std::string(strerror(errno));
        }
    }
    return r;
}

bool unsign(const outbox &ob, const std::string &name, off_t oldlen, std::string &err,
            const struct statx *was)
{
    if (cutback(ob, name, oldlen, was))
        return true;
    cannot(err, "take the signature off " + ob.path + "/" + name);
    return false;
}

// What follows oldlen in the body: nothing (ASWAS, also for a shorter body), the
// signature or a first part of it (CUT, and it is cut off when cut is set), other bytes
// (FOREIGN), or an error (NOTCUT).
static cutstate tail(const outbox &ob, const std::string &name, off_t oldlen,
                     const std::string &sig, bool cut, off_t &size, std::string &err)
{
    off_t len = 0;
    std::string article = ob.path + "/" + name;
    int out = openbody(ob, name, size);
    if (out < 0) {
        cannot(err, "open " + article);
        return NOTCUT;
    }
    if (size <= oldlen) {
        close(out);
        return ASWAS;
    }
    int in = opensig(sig, false, len, err);
    int match = in < 0 || size - oldlen > len ? 0 : same(out, oldlen, in, size - oldlen);
    cutstate c = match == 1 ? CUT : match == 0 ? FOREIGN : NOTCUT;
    if (match < 0)
        cannot(err, "read " + article);
    if (c == CUT && cut && ftruncate(out, oldlen) < 0) {
        cannot(err, "take the signature off " + article);
        c = NOTCUT;
    }
    if (in >= 0)
        close(in);
    close(out);
    return c;
}

cutstate cutsig(const outbox &ob, const std::string &name, off_t oldlen, const std::string &sig,
                std::string &err)
{
    off_t size;
    return tail(ob, name, oldlen, sig, true, size, err);
}

int signedas(const outbox &ob, const std::string &name, off_t oldlen, const std::string &sig,
             std::string &err)
{
    off_t size = -1;
    cutstate c = tail(ob, name, oldlen, sig, false, size, err);
    if (c == NOTCUT)
        return -1;
    return c == CUT || (c == ASWAS && size == oldlen);
}
