// Appending the signature file to an article body, and taking it off again.
#include "sign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Copies len bytes of in from its start to out at offset at, in blocks large enough
// that a big signature costs no more than cat's copy. (The kernel's copy_file_range
// was measured slower than this here, and is not used.)
static bool copy(int in, int out, off_t at, off_t len)
{
    static char buf[512 * 1024];
    for (off_t inoff = 0; inoff < len;) {
        ssize_t n = pread(in, buf, std::min<off_t>(sizeof buf, len - inoff), inoff);
        if (n < 0 && errno == EINTR)
            continue;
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

// Opens the signature for reading, creating it empty when missing. A device, FIFO or
// directory is refused: it could block the run or never reach its end.
static int opensig(const std::string &sig, off_t &len, std::string &err)
{
    int fd = open(sig.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        err = "signature " + sig + " not appended: " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        err = "signature " + sig + " not appended: not a regular file";
        close(fd);
        return -1;
    }
    len = st.st_size;
    return fd;
}

signresult append(const std::string &article, const std::string &sig)
{
    signresult r{NOBODY, -1, ""};
    int out = open(article.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        // A missing body, a directory or a FIFO in its place is left to the posting
        // step, which reports it; any other failure means the article goes unsigned.
        if (errno != ENOENT && errno != EISDIR && errno != ENXIO) {
            r.state = UNSIGNED;
            r.err = "cannot sign " + article + ": " + strerror(errno);
        }
        return r;
    }
    struct stat st;
    if (fstat(out, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(out);
        return r;
    }
    r.oldlen = st.st_size;
    r.state = UNSIGNED;
    off_t len;
    int in = opensig(sig, len, r.err);
    if (in < 0) {
        close(out);
        return r;
    }
    if (copy(in, out, r.oldlen, len)) {
        r.state = SIGNED;
    } else {
        r.err = "cannot sign " + article + ": " + strerror(errno);
        if (ftruncate(out, r.oldlen) < 0) {
            r.state = DAMAGED;
            r.err += "; cutting it back failed: " + std::string(strerror(errno));
        }
    }
    close(in);
    close(out);
    return r;
}

bool unsign(const std::string &article, off_t oldlen, std::string &err)
{
    if (truncate(article.c_str(), oldlen) == 0)
        return true;
    err = "cannot take the signature off " + article + ": " + strerror(errno);
    return false;
}
