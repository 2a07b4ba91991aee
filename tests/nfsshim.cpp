// An outbox on a share, as quorvel sees one, for the tests: loaded with LD_PRELOAD, it
// makes the file system of every descriptor NFS, refuses every read lease with EAGAIN,
// as NFS does to a client that holds no delegation (and SMB to one without an oplock),
// and, with NFSSHIM_SKEW=S, dates every file S seconds off this machine's clock, as a
// server whose clock stands apart stamps them.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

extern "C" {

int fstatfs(int fd, struct statfs *buf)
{
    static auto real = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
    int r = real(fd, buf);
    if (r == 0)
        buf->f_type = NFS_SUPER_MAGIC;
    return r;
}

int fstatfs64(int fd, struct statfs64 *buf)
{
    static auto real = (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
    int r = real(fd, buf);
    if (r == 0)
        buf->f_type = NFS_SUPER_MAGIC;
    return r;
}

static int leaseless(const char *name, int fd, int cmd, va_list ap)
{
    static auto real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, name);
    void *arg = va_arg(ap, void *);
    if (cmd == F_SETLEASE) {
        errno = EAGAIN;
        return -1;
    }
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int r = leaseless("fcntl", fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    int r = leaseless("fcntl64", fd, cmd, ap);
    va_end(ap);
    return r;
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *sx)
{
    static auto real =
        (int (*)(int, const char *, int, unsigned int, struct statx *))dlsym(RTLD_NEXT, "statx");
    int r = real(dirfd, path, flags, mask, sx);
    const char *skew = getenv("NFSSHIM_SKEW");
    long s = skew ? atol(skew) : 0;
    if (r == 0)
        for (struct statx_timestamp *t :
             {&sx->stx_atime, &sx->stx_btime, &sx->stx_ctime, &sx->stx_mtime})
            t->tv_sec += s;
    return r;
}
}
