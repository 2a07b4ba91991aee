// The time this release first ran for the user, kept in quorvel's state directory.
#include "since.h"

#include "durable.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One line that names the format, then the time:
//   quorvel first run 1
//   1798855960
// A release that knows no id but its own made the file, so a pair written before it
// may be an earlier release's, and one written since is not. Nothing else reads a
// program's files: a touch, a copy or a rebuild of quorvel changes nothing.
static const char head[] = "quorvel first run ", name[] = "since", aside[] = "since.new";
static const long format = 1;

// Reads the file: 1 with when set, 0 where there is none of this release's to read
// (none, a damaged one, one not the user's own), -1 where a later release wrote it.
static int readsince(int dir, long long &when)
{
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    char buf[64];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    long f;
    char nl;
    if (sscanf(buf, "quorvel first run %ld%c", &f, &nl) == 2 && nl == '\n' && f > format)
        return -1;
    std::string text(buf, n), lead = head + std::to_string(format) + "\n";
    if (text.compare(0, lead.size(), lead) != 0)
        return 0;
    const char *at = buf + lead.size();
    char *end;
    errno = 0;
    when = strtoll(at, &end, 10);
    return errno == 0 && end != at && *end == '\n' && end[1] == '\0' && when >= 0;
}

// Writes the file with the time when, as every file quorvel keeps is written.
static bool writesince(int dir, long long when)
{
    durable d;
    if (!openaside(d, dir, name, aside, 0600))
        return false;
    add(d, head + std::to_string(format) + "\n" + std::to_string(when) + "\n");
    return commit(d) == WRITTEN;
}

long long firstran()
{
    std::string path = statedir();
    if (path.empty() || !makedirs(path))
        return -1;
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    long long when = -1;
    int got = readsince(dir, when);
    if (got == 0 && !writesince(dir, when = time(nullptr)))
        when = -1;
    close(dir);
    return got < 0 ? -1 : when;
}
