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

// O_NONBLOCK keeps an open of a FIFO from waiting for a writer; the descriptor is
// only tested or read once, so its mode does not matter.
static int openread(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool exist(const std::string &path)
{
    int fd = openread(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

found readheader(const std::string &path, orec &outp, std::string &err)
{
    int fd = openread(path);
    if (fd < 0) {
        err = strerror(errno);
        return ABSENT;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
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

// Renames without replacing an existing file. Where the file system cannot refuse a
// replacement itself, link and unlink do the same: link never replaces.
static int noreplace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from.c_str(), to.c_str()) < 0)
        return -1;
    return unlink(from.c_str());
}

bool movepair(const std::string &outpath, long from, long to, std::string &err)
{
    std::string fromdat = newsname(outpath, from, "dat"), todat = newsname(outpath, to, "dat");
    std::string fromtxt = newsname(outpath, from, "txt"), totxt = newsname(outpath, to, "txt");
    if (noreplace(fromdat, todat) < 0) {
        err = "cannot move " + fromdat + " to " + todat + ": " + strerror(errno);
        return false;
    }
    if (noreplace(fromtxt, totxt) == 0)
        return true;
    int e = errno;
    // A header without its body moves alone, unless a stray body waits at the target.
    if (e == ENOENT) {
        struct stat st;
        if (lstat(totxt.c_str(), &st) < 0)
            return true;
        e = EEXIST;
    }
    err = "cannot move " + fromtxt + " to " + totxt + ": " + strerror(e);
    // Put the header back so that it never meets another pair's body.
    if (noreplace(todat, fromdat) < 0)
        err += "; its header is left as " + todat;
    return false;
}
