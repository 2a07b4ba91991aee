// The outbox on disk: how article pairs are named, found, read and moved.
#include "outbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string field(const char (&f)[150])
{
    return std::string(f, strnlen(f, sizeof f));
}

std::string newsname(const std::string &outpath, long i, const char *ext)
{
    return outpath + "/news" + std::to_string(i) + "." + ext;
}

bool look(const std::string &outpath, long i, slot &s, std::string &err)
{
    struct stat st;
    s = slot{};
    for (const char *ext : {"dat", "txt"}) {
        std::string path = newsname(outpath, i, ext);
        if (lstat(path.c_str(), &st) < 0) {
            if (errno == ENOENT || errno == ENOTDIR) // an outbox that is not there is empty
                continue;
            err = "cannot look for " + path + ": " + strerror(errno);
            return false;
        }
        if (ext[0] == 'd') {
            s.dat = true;
            s.datdev = st.st_dev;
            s.datino = st.st_ino;
        } else {
            s.txt = S_ISREG(st.st_mode) ? st.st_size : -2;
            s.txtdev = st.st_dev;
            s.txtino = st.st_ino;
        }
    }
    return true;
}

// A header or body that is a symbolic link could show or change a file outside the
// outbox, so it is never followed. O_NONBLOCK keeps an open of a FIFO from waiting for
// a writer; the descriptor is only read once, so its mode does not matter.
static int openread(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

found readheader(const std::string &path, orec &outp, std::string &err)
{
    int fd = openread(path);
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
    close(fd);
    if (got < sizeof rec) {
        err = "short header record (" + std::to_string(got) + " of 450 bytes)";
        return BROKEN;
    }
    outp = rec;
    return HEADER;
}

// Where the file system cannot refuse a replacement itself, link and unlink do the
// same, since link never replaces; a link whose unlink fails is taken back, so that one
// file never has two names in the outbox.
int noreplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from.c_str(), to.c_str()) < 0)
        return -1;
    if (unlink(from.c_str()) == 0)
        return 0;
    int e = errno, undone = unlink(to.c_str());
    errno = e;
    return undone == 0 ? -1 : -2;
}

bool movepair(const std::string &outpath, long from, long to, std::string &err)
{
    std::string fromdat = newsname(outpath, from, "dat"), todat = newsname(outpath, to, "dat");
    std::string fromtxt = newsname(outpath, from, "txt"), totxt = newsname(outpath, to, "txt");
    auto cannot = [&](const std::string &a, const std::string &b, int e) {
        err = "cannot move " + a + " to " + b + ": " + strerror(e);
        return false;
    };
    // A body waiting at the target would meet this header: nothing moves.
    struct stat st;
    if (lstat(totxt.c_str(), &st) == 0)
        return cannot(fromtxt, totxt, EEXIST);
    if (errno != ENOENT)
        return cannot(fromtxt, totxt, errno);
    int r = noreplace(fromdat, todat);
    if (r < 0) {
        cannot(fromdat, todat, errno);
        if (r == -2)
            err += "; " + todat + " is left as a second name of it";
        return false;
    }
    r = noreplace(fromtxt, totxt);
    if (r == 0 || (r == -1 && errno == ENOENT))
        return true;
    cannot(fromtxt, totxt, errno);
    if (r == -2)
        err += "; " + totxt + " is left as a second name of it";
    // Put the header back so that it never waits without its body.
    r = noreplace(todat, fromdat);
    if (r == -2)
        err += "; its header is left as both " + todat + " and " + fromdat;
    else if (r < 0)
        err += "; its header is left as " + todat;
    return false;
}
