// What this user's RNEWS runs handed over lately, server by server.
#include "handed.h"

#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A line an event: "<seconds since the epoch> o|t <key>\n", o for handed over, t for
// taken; the last line for a key says where it stands. The key is the start of a
// SHA-256 of the server and the id, so that the file names neither. Lines older than a
// day, and all but the last twenty thousand (two an article), are dropped when the
// file grows.
static const long maxage = 24 * 3600;
static const size_t keep = 20000;

std::string handedpath()
{
    const char *state = getenv("XDG_STATE_HOME"), *home = getenv("HOME");
    if (state && *state == '/')
        return std::string(state) + "/quorvel/handed";
    if (home && *home == '/')
        return std::string(home) + "/.local/state/quorvel/handed";
    return "";
}

static std::string keyof(const std::string &server, const std::string &id)
{
    SHA2_CTX h;
    char hex[SHA256_DIGEST_STRING_LENGTH];
    std::string what = server + '\0' + id;
    SHA256Init(&h);
    SHA256Update(&h, reinterpret_cast<const uint8_t *>(what.data()), what.size());
    return std::string(SHA256End(&h, hex)).substr(0, 32);
}

// Makes each missing directory above path, for the user alone.
static void makedirs(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0700);
}

// Opens the list and takes its lock; -1 when it cannot be had. A list that another
// run replaced meanwhile is opened again, so that no line goes to a file that is gone.
static int openlist(const std::string &path)
{
    for (int tries = 0; tries < 5; tries++) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT && tries == 0) {
            makedirs(path);
            continue;
        }
        if (fd < 0)
            return -1;
        struct stat st, now;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == getuid()) {
            if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                return fd;
        }
        close(fd);
    }
    return -1;
}

static bool append(int fd, char state, const std::string &key)
{
    std::string line = std::to_string((long)time(nullptr)) + " " + state + " " + key + "\n";
    return writeall(fd, line.data(), line.size(), -1);
}

// The list's lines, those still young enough.
static std::vector<std::string> readlist(int fd, size_t &all)
{
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, text.size())) > 0;)
        text.append(buf, n);
    std::vector<std::string> lines;
    long now = time(nullptr);
    all = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        all++;
        std::string line = text.substr(at, end - at);
        long t = atol(line.c_str());
        if (t > 0 && now - t < maxage && t <= now + 60)
            lines.push_back(line);
    }
    return lines;
}

// Writes the young lines back, the last keep of them, aside and then in place of the
// list, which this run holds locked.
static void prune(const std::string &path, const std::vector<std::string> &lines)
{
    std::string tmp = path + ".new", text;
    for (size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); i++)
        text += lines[i] + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = writeall(fd, text.data(), text.size(), -1);
    if (close(fd) < 0 || !ok || rename(tmp.c_str(), path.c_str()) < 0)
        unlink(tmp.c_str());
}

handed handout(const std::string &server, const std::string &id)
{
    std::string path = handedpath(), key = keyof(server, id);
    int fd = path.empty() ? -1 : openlist(path);
    if (fd < 0)
        return MAYBE;
    size_t all;
    std::vector<std::string> lines = readlist(fd, all);
    handed h = FRESH;
    for (const std::string &l : lines) {
        size_t sp = l.find(' ');
        if (sp != std::string::npos && l.size() == sp + 3 + key.size() &&
            l.compare(sp + 3, key.size(), key) == 0)
            h = l[sp + 1] == 't' ? TAKEN : MAYBE;
    }
    if (h != TAKEN && !append(fd, 'o', key))
        h = MAYBE;
    if (all > keep + keep / 2 || all > lines.size() + keep / 10) {
        lines.clear();
        readlist(fd, all).swap(lines);
        prune(path, lines);
    }
    close(fd);
    return h;
}

void taken(const std::string &server, const std::string &id)
{
    std::string path = handedpath();
    int fd = path.empty() ? -1 : openlist(path);
    if (fd < 0)
        return;
    append(fd, 't', keyof(server, id));
    close(fd);
}
