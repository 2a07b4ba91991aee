// What this user's RNEWS runs handed over lately, server by server.
#include "handed.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The list is 256 files, one for each first two hex digits of a key, so that an RNEWS
// run reads a small one. A line an event: "<seconds since the epoch> o|t <key>\n", o
// for handed over, t for taken; the last line for a key says where it stands. The key
// is the start of a SHA-256 of the server and the id, so that the files name neither.
// Lines older than a day, and all but the last hundred of a file (two an article, some
// 12800 articles in all), are dropped when the file grows.
static const long maxage = 24 * 3600;
static const size_t keep = 100;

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

// The file of the list that holds key's lines; "" when there is no list.
static std::string fileof(const std::string &key)
{
    std::string dir = handedpath();
    return dir.empty() ? "" : dir + "/" + key.substr(0, 2);
}

std::string handedfile(const std::string &server, const std::string &id)
{
    return fileof(keyof(server, id));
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

// The whole list as it stands.
static std::string readlist(int fd)
{
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, text.size())) > 0;)
        text.append(buf, n);
    return text;
}

static bool young(long t, long now)
{
    return t > 0 && now - t < maxage && t <= now + 60;
}

// Writes the young lines back, the last keep of them, aside and then in place of the
// list, which this run holds locked.
static void prune(const std::string &path, const std::string &text)
{
    std::vector<size_t> starts;
    long now = time(nullptr);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (young(atol(text.c_str() + at), now))
            starts.push_back(at);
    std::string tmp = path + ".new", kept;
    for (size_t i = starts.size() > keep ? starts.size() - keep : 0; i < starts.size(); i++)
        kept.append(text, starts[i], text.find('\n', starts[i]) + 1 - starts[i]);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = writeall(fd, kept.data(), kept.size(), -1);
    if (close(fd) < 0 || !ok || rename(tmp.c_str(), path.c_str()) < 0)
        unlink(tmp.c_str());
}

// The key's last young line decides. The text is searched as it is, with no line taken
// apart, since every RNEWS run reads the whole list.
static handed lookup(const std::string &text, const std::string &key)
{
    handed h = FRESH;
    long now = time(nullptr);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + key.size();
        if (at < 4 || text[at - 1] != ' ' || text[at - 3] != ' ' || end >= text.size() ||
            text[end] != '\n')
            continue;
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        if (young(atol(text.c_str() + start), now))
            h = text[at - 2] == 't' ? TAKEN : MAYBE;
    }
    return h;
}

handed handout(const std::string &server, const std::string &id)
{
    std::string key = keyof(server, id), path = fileof(key);
    int fd = path.empty() ? -1 : openlist(path);
    if (fd < 0)
        return MAYBE;
    std::string text = readlist(fd);
    handed h = lookup(text, key);
    if (h != TAKEN && !append(fd, 'o', key))
        h = MAYBE;
    // Lines go in in time order: the first is the oldest.
    size_t lines = std::count(text.begin(), text.end(), '\n');
    if (lines >= keep + keep / 2 || (!text.empty() && !young(atol(text.c_str()), time(nullptr))))
        prune(path, readlist(fd));
    close(fd);
    return h;
}

handed peek(const std::string &server, const std::string &id)
{
    std::string key = keyof(server, id), path = fileof(key);
    int fd = path.empty() ? -1 : openlist(path);
    if (fd < 0)
        return MAYBE;
    handed h = lookup(readlist(fd), key);
    close(fd);
    return h;
}

// One line appended needs no lock: it goes in whole, and should a prune replace the list
// meanwhile and take it with the old file, the article is only asked for again.
void taken(const std::string &server, const std::string &id)
{
    std::string key = keyof(server, id), path = fileof(key);
    int fd = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    append(fd, 't', key);
    close(fd);
}
