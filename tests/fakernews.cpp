// A recording stand-in for RNEWS, for tests. Launch n (counted from 0 within the log
// directory $FAKE_RNEWS_LOG) stores its arguments, each followed by a zero byte, in
// n/args, its standard input in n/body, the descriptors it got beyond the standard three
// in n/fds, RNEWS_MARK in n/mark and RNEWS_STAT in n/stat, makes n/ready to show it has
// them, then does
// word n of $FAKE_RNEWS_PLAN:
//   ok          exit 0 (also for a missing word)
//   exit:N      exit with status N
//   kill:N      die by signal N
//   print:TEXT  write TEXT and a line end to standard output, exit 0
//   sleep:S     sleep S seconds, exit 0
//   wait:S:N    sleep S seconds, exit with status N
// A launch whose subject is one of the '|'-separated $FAKE_RNEWS_FAILFIRST and that is
// the first launch with that subject exits 75 instead, whatever its plan says. Each
// launch that exits 0 makes n/posted just before, so that a test can tell the articles
// that were handed over from those that a kill cut short.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static bool save(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

static std::string openfds()
{
    std::string fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return "?";
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d))
            fds += std::to_string(fd) + " ";
    }
    closedir(d);
    return fds;
}

static std::string planword(int n)
{
    const char *plan = getenv("FAKE_RNEWS_PLAN");
    std::string words = plan ? plan : "", word;
    size_t at = 0;
    for (int i = 0; i <= n; i++) {
        at = words.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return "ok";
        size_t end = words.find(' ', at);
        word = words.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
    return word;
}

// Whether this launch is the first of a subject that fails its first try.
static bool firsttry(const char *log, int n, const std::string &subject)
{
    const char *list = getenv("FAKE_RNEWS_FAILFIRST");
    std::string fails = "|" + std::string(list ? list : "") + "|";
    if (subject.size() <= 2 || fails.find("|" + subject.substr(2) + "|") == std::string::npos)
        return false;
    for (int i = 0; i < n; i++) {
        FILE *f = fopen((std::string(log) + "/" + std::to_string(i) + "/args").c_str(), "rb");
        if (!f)
            continue;
        char buf[4096];
        size_t got = fread(buf, 1, sizeof buf, f);
        fclose(f);
        if (std::string(buf, got).find(std::string(1, '\0') + subject + '\0') != std::string::npos)
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    const char *log = getenv("FAKE_RNEWS_LOG");
    if (!log) {
        fprintf(stderr, "fakernews: FAKE_RNEWS_LOG is not set\n");
        return 111;
    }
    int n = 0;
    std::string dir;
    for (;; n++) {
        dir = std::string(log) + "/" + std::to_string(n);
        if (mkdir(dir.c_str(), 0777) == 0)
            break;
        if (errno != EEXIST)
            return 112;
    }
    std::string fds = openfds(), args, body;
    for (int i = 0; i < argc; i++)
        args.append(argv[i], strlen(argv[i]) + 1);
    char buf[65536];
    ssize_t got;
    while ((got = read(0, buf, sizeof buf)) > 0)
        body.append(buf, got);
    const char *mark = getenv("RNEWS_MARK"), *stat = getenv("RNEWS_STAT");
    if (got < 0 || !save(dir + "/args", args) || !save(dir + "/body", body) ||
        !save(dir + "/fds", fds) || !save(dir + "/mark", mark ? mark : "") ||
        !save(dir + "/stat", stat ? stat : "") || !save(dir + "/ready", ""))
        return 113;

    std::string subject = argc > 2 ? argv[2] : "";
    if (firsttry(log, n, subject))
        return 75;
    std::string word = planword(n);
    std::string arg = word.substr(word.find(':') + 1);
    if (word.rfind("exit:", 0) == 0)
        return atoi(arg.c_str());
    if (word.rfind("kill:", 0) == 0) {
        signal(atoi(arg.c_str()), SIG_DFL);
        raise(atoi(arg.c_str()));
    }
    if (word.rfind("print:", 0) == 0)
        printf("%s\n", arg.c_str());
    if (word.rfind("sleep:", 0) == 0)
        sleep(atoi(arg.c_str()));
    if (word.rfind("wait:", 0) == 0) {
        sleep(atoi(arg.c_str()));
        return atoi(arg.c_str() + arg.find(':') + 1);
    }
    return save(dir + "/posted", "") ? 0 : 114;
}
