// Files replaced whole: one writer for everything quorvel keeps on the disk.
#include "durable.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A write may take only part of the text, so the loop goes on from done; empty text succeeds
// without a write.
static bool writeall(int fd, const std::string &text)
{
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

bool openaside(durable &d, int dir, const std::string &name, const std::string &aside, mode_t mode)
{
    d = durable{};
    d.dir = dir;
    d.name = name;
    d.aside = aside;
    // O_TRUNC empties a file left aside by an earlier run, and O_NOFOLLOW makes a symbolic link at
    // that name fail the open.
    d.fd = openat(dir, aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    return d.fd >= 0;
}

void add(durable &d, const std::string &text)
{
    if (d.error) // the file cannot be committed: nothing more is kept of it
        return;
    d.buf += text;
    // Below 65536 bytes text only gathers here, so a write error may first show in commit.
    if (d.buf.size() < (size_t)64 << 10)
        return;
    if (!writeall(d.fd, d.buf))
        d.error = errno;
    d.buf.clear();
}

durablestep commit(durable &d)
{
    bool ok = !d.error && writeall(d.fd, d.buf) && fsync(d.fd) == 0;
    // Taken before close and unlinkat can change errno; an error kept by add wins, since errno may
    // be stale by then.
    int e = d.error ? d.error : errno;
    if (close(d.fd) < 0 && ok) {
        ok = false;
        e = errno;
    }
    d.fd = -1;
    // Renaming only after the fsync keeps name from ever standing for unflushed data.
    if (ok && renameat(d.dir, d.aside.c_str(), d.dir, d.name.c_str()) < 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlinkat(d.dir, d.aside.c_str(), 0);
        errno = e;
        return ASIDE;
    }
    return fsync(d.dir) == 0 ? WRITTEN : DIRSYNC;
}

void abandon(durable &d)
{
    if (d.fd >= 0)
        close(d.fd);
    d.fd = -1;
    int e = errno;
    unlinkat(d.dir, d.aside.c_str(), 0);
    errno = e;
}

uint64_t fnv(uint64_t h, const std::string &text)
{
    // Unsigned, so that byte 0xE9 enters as 233 and is not sign-extended into the high bits.
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}
