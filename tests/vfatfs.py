#!/usr/bin/python3
"""A FAT-like file system for the tests: a directory served through FUSE that, as
Linux's vfat does, numbers every file anew at each mount (vfat's iunique), keeps times
in 2 s steps and no birth time, and has no hard links. Renames keep a file's number
within a mount.

    vfatfs.py BACKING MOUNTPOINT

runs in the foreground until the file system is unmounted. As root only."""
import errno
import os
import random
import sys

from fusepy import FUSE, FuseOSError, Operations


class Fat(Operations):
    def __init__(self, root):
        self.root = root
        self.inodes = {}
        # Numbers as a fresh mount hands them out: none is that of an earlier mount.
        self.next = random.SystemRandom().randrange(1 << 20, 1 << 40)

    def _path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def _ino(self, p):
        if p not in self.inodes:
            self.inodes[p] = self.next
            self.next += 1
        return self.inodes[p]

    def _os(self, call, *args):
        try:
            return call(*args)
        except OSError as e:
            raise FuseOSError(e.errno)

    def getattr(self, p, fh=None):
        st = self._os(os.lstat, self._path(p))
        attrs = {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size")}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            attrs[k] = int(getattr(st, k)) // 2 * 2
        attrs["st_ino"] = self._ino(p)
        return attrs

    def readdir(self, p, fh):
        return [".", ".."] + self._os(os.listdir, self._path(p))

    def access(self, p, mode):
        self._os(os.lstat, self._path(p))
        return 0

    def create(self, p, mode, fi=None):
        return self._os(os.open, self._path(p), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def open(self, p, flags):
        return self._os(os.open, self._path(p), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, p, size, offset, fh):
        return self._os(os.pread, fh, size, offset)

    def write(self, p, data, offset, fh):
        return self._os(os.pwrite, fh, data, offset)

    def truncate(self, p, length, fh=None):
        if fh is not None:
            self._os(os.ftruncate, fh, length)
        else:
            self._os(os.truncate, self._path(p), length)

    def flush(self, p, fh):
        return 0

    def release(self, p, fh):
        self._os(os.close, fh)
        return 0

    def fsync(self, p, datasync, fh):
        self._os(os.fsync, fh)
        return 0

    def unlink(self, p):
        self._os(os.unlink, self._path(p))
        self.inodes.pop(p, None)

    def rename(self, old, new):
        self._os(os.rename, self._path(old), self._path(new))
        if old in self.inodes:
            self.inodes[new] = self.inodes.pop(old)

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)  # FAT has no hard links

    def symlink(self, target, source):
        raise FuseOSError(errno.EPERM)

    def mkdir(self, p, mode):
        self._os(os.mkdir, self._path(p), mode)

    def rmdir(self, p):
        self._os(os.rmdir, self._path(p))

    def chmod(self, p, mode):
        self._os(os.chmod, self._path(p), mode)

    def chown(self, p, uid, gid):
        self._os(os.chown, self._path(p), uid, gid)

    def utimens(self, p, times=None):
        self._os(os.utime, self._path(p), times)

    def statfs(self, p):
        sv = os.statvfs(self._path(p))
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                            "f_favail", "f_ffree", "f_files", "f_flag",
                                            "f_frsize", "f_namemax")}


if __name__ == "__main__":
    FUSE(Fat(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True, use_ino=True,
         allow_other=True, direct_io=True, attr_timeout=0, entry_timeout=0)
