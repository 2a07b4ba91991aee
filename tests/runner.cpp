// Runs the built quorvel in a fresh temporary outbox, for the end-to-end tests.
#include "runner.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives each test a scratch directory, starts the program in it as a child process, and reads back
// what it left behind. run() first lets the outbox age with settle(), then forks; child() sets up
// descriptors, limits and user and execs the program, while the parent polls for its end or kills
// it. What the recording RNEWS saw comes back through files under log, which launches() parses, so
// the processes share nothing but the file system. The remaining helpers build input records,
// decode header fields in C++ and through Python, and mount a FAT-like file system.
static const uid_t nobody = 65534;

scratch makescratch()
{
    char tmpl[] = "/tmp/quorvel-test-XXXXXX";
    scratch s;
    s.dir = mkdtemp(tmpl);
    s.out = s.dir + "/out";
    s.sig = s.dir + "/sig";
    s.log = s.dir + "/log";
    mkdir(s.out.c_str(), 0755);
    mkdir(s.log.c_str(), 0777);
    return s;
}

void removescratch(const scratch &s)
{
    // An empty dir means there is nothing to delete, so no shell command is built from it.
    if (s.dir.empty())
        return;
    // The chmod comes first because rm cannot empty a directory whose permissions a test took
    // away, unless it runs as root.
    std::string cmd = "chmod -R u+rwx '" + s.dir + "' 2>/dev/null; rm -rf '" + s.dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", s.dir.c_str());
}

void givetonobody(const scratch &s)
{
    // The ids must match the constant that child() switches to. Only root can give files away like
    // this.
    std::string cmd = "chown -R 65534:65534 '" + s.dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "cannot chown %s\n", s.dir.c_str());
}

std::string hdr(const std::string &from, const std::string &title, const std::string &to)
{
    // The fields start at 0, 150 and 300, and each replaces as many zeros as it has bytes, so the
    // record stays 450 long. A field may have at most 149 bytes, or its terminating zero is lost.
    std::string rec(450, '\0');
    rec.replace(0, from.size(), from);
    rec.replace(150, title.size(), title);
    rec.replace(300, to.size(), to);
    return rec;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one. launches() uses this for entries that may be absent.
std::string readfile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writefile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::map<std::string, std::string> listdir(const std::string &dir)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name, path = dir + "/" + name;
        struct stat st;
        // The notes of pairs handed over without an answer go with a failed hand-over;
        // the rows about them read that file themselves.
        if (name == "." || name == ".." || name == ".quorvel.sent" || lstat(path.c_str(), &st) < 0)
            continue;
        // The type is checked before reading, since opening a FIFO for reading would block until a
        // writer came.
        files[name] = S_ISDIR(st.st_mode)    ? "<dir>"
                      : S_ISFIFO(st.st_mode) ? "<fifo>"
                                             : readfile(path);
    }
    closedir(d);
    return files;
}

// Launches are numbered from 0, and the first missing number ends the list. A launch without a
// body is skipped but does not end it, so an index in the result can be lower than the directory's
// number.
std::vector<launch> launches(const scratch &s)
{
    std::vector<launch> all;
    for (int n = 0;; n++) {
        std::string dir = s.log + "/" + std::to_string(n);
        struct stat st;
        if (stat(dir.c_str(), &st) < 0)
            break;
        if (stat((dir + "/body").c_str(), &st) < 0) // killed before it had read its input
            continue;
        launch l;
        std::string args = readfile(dir + "/args");
        // Each argument ends in a zero byte, which also keeps empty ones: "a\0\0bc\0" gives "a",
        // "" and "bc".
        for (size_t at = 0; at < args.size();) {
            size_t end = args.find('\0', at);
            l.args.push_back(args.substr(at, end - at));
            at = end + 1;
        }
        l.body = readfile(dir + "/body");
        l.fds = readfile(dir + "/fds");
        l.mark = readfile(dir + "/mark");
        l.stat = readfile(dir + "/stat");
        l.posted = stat((dir + "/posted").c_str(), &st) == 0;
        all.push_back(l);
    }
    return all;
}

std::string quorvelbin()
{
    const char *installed = getenv("QUORVEL_BIN");
    // A variable that is set but empty counts as unset, and the path compiled in is used.
    return installed && *installed ? installed : QUORVEL_BIN;
}

std::string fakedir()
{
    return FAKE_DIR;
}

int loopback(std::string &port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty port converts to 0, which lets the kernel choose a free one; getsockname then tells
    // which. The socket is only bound, so the caller has to call listen before anyone can connect.
    sa.sin_port = htons(atoi(port.c_str()));
    if (fd >= 0) // so that a row may listen on the port again
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
        getsockname(fd, (struct sockaddr *)&sa, &len) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = std::to_string(ntohs(sa.sin_port));
    return fd;
}

bool waitfor(const std::string &path, int seconds)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// In the child: lays out the descriptors, limits and user the options ask for, then
// becomes quorvel.
static void child(const scratch &s, const runopts &o, int outfd)
{
    // Both this process and run() set the group, so it exists whichever of them gets there first,
    // and run() can kill the whole group on a timeout.
    setpgid(0, 0);
    dup2(outfd, 1);
    close_range(3, ~0U, 0); // so that any descriptor RNEWS gets beyond 2 is quorvel's
    if (o.closedin)
        close(0);
    if (o.closedout) {
        close(1);
        close(2);
    }
    if (o.fsize >= 0) {
        // With the signal ignored, which survives the exec, a write past the limit fails with
        // EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {(rlim_t)o.fsize, (rlim_t)o.fsize};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (o.nofile >= 0) {
        struct rlimit rl = {(rlim_t)o.nofile, (rlim_t)o.nofile};
        setrlimit(RLIMIT_NOFILE, &rl);
    }
#ifndef __SANITIZE_ADDRESS__ // its shadow memory alone is terabytes of address space
    if (o.memory >= 0) {
        struct rlimit rl = {(rlim_t)o.memory, (rlim_t)o.memory};
        setrlimit(RLIMIT_AS, &rl);
    }
#endif
    if (o.ignorechld)
        signal(SIGCHLD, SIG_IGN);
    // The group has to change first, because after setuid the process may no longer change it.
    if (o.asnobody && geteuid() == 0 && (setgid(nobody) < 0 || setuid(nobody) < 0))
        _exit(126);
    std::string path = "PATH=" + (o.path.empty() ? std::string(FAKE_DIR) : o.path);
    std::string log = "FAKE_RNEWS_LOG=" + s.log;
    // The environment is built from nothing: the test's own variables do not reach the program
    // unless o.env names them. The pointers go into local strings, which must stay unchanged until
    // execve.
    std::vector<char *> env = {&path[0], &log[0]};
    std::vector<std::string> extra = o.env;
    for (std::string &e : extra)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    std::vector<std::string> args = o.args;
    std::string bin = o.bin.empty() ? quorvelbin() : o.bin;
    std::vector<std::string> wrap = o.wrap;
    std::vector<char *> argv;
    for (std::string &w : wrap)
        argv.push_back(&w[0]);
    argv.push_back(&bin[0]);
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // With a wrapper, argv[0] is its first word. execve does not search PATH, so that word has to
    // be a path.
    execve(argv[0], argv.data(), env.data());
    _exit(127);
}

void ranbefore(const std::string &home)
{
    mkdir(home.c_str(), 0700);
    mkdir((home + "/quorvel").c_str(), 0700);
    writefile(home + "/quorvel/since", "quorvel first run 1\n0\n");
}

void settle(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    struct timespec newest = {0, 0}, now;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        struct stat st;
        // The change time is used because, unlike the modification time, a program cannot simply
        // set it back. The entry "." is included, so a removal or rename in dir counts as a change
        // too.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_ctim.tv_sec > newest.tv_sec ||
             (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec)))
            newest = st.st_ctim;
    }
    closedir(d);
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative: from 9.9 s to 10.1 s it is 1000000 - 800000 = 200000
    // microseconds, and the wait is then 900000. A newest time in the future gives a negative age
    // and no wait.
    long long ago =
        (now.tv_sec - newest.tv_sec) * 1000000LL + (now.tv_nsec - newest.tv_nsec) / 1000;
    if (ago >= 0 && ago < 1100000)
        usleep(1100000 - ago);
}

runresult run(const scratch &s, const runopts &o)
{
    // A status of -1 stands for a run that has not ended, which is what the check after the
    // polling loop relies on.
    runresult r{"", -1, false};
    if (!o.fresh)
        settle(s.out);
    std::string outfile = s.dir + "/" + o.outname;
    int outfd, pipefd[2] = {-1, -1};
    if (o.closedpipe) {
        if (pipe2(pipefd, O_CLOEXEC) < 0)
            return r;
        outfd = pipefd[1];
    } else {
        outfd = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    pid_t pid = fork();
    if (pid == 0)
        child(s, o, outfd);
    // Once the parent's copy of the read end is gone, a write to the pipe finds no reader and
    // fails.
    if (o.closedpipe)
        close(pipefd[0]);
    close(outfd);
    setpgid(pid, pid);
    // This runs to its end before polling starts, so its time does not count towards the timeout.
    if (o.meanwhile)
        o.meanwhile(pid);
    int status = 0;
    for (int i = 0; i < o.timeout * 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        usleep(10000);
    }
    if (r.status < 0) {
        r.timedout = true;
        // The negative pid reaches the whole process group, including helpers the program started.
        // The waitpid after it reaps the child; status stays -1.
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (!o.closedpipe)
        r.out = readfile(outfile);
    return r;
}

// The field's text from its folded, encoded form, as a reader shows it (RFC 2047 6.2:
// blanks between two encoded-words are dropped).
std::string decoded(std::string v, std::string &bad)
{
    // Only the line breaks go; the blank that starts a continuation line stays and separates words
    // below.
    for (size_t at; (at = v.find("\r\n")) != std::string::npos;)
        v.erase(at, 2);
    std::string out;
    bool lastword = false;
    for (size_t at = 0; at < v.size();) {
        size_t b = v.find_first_not_of(' ', at);
        std::string blanks = v.substr(at, b - at);
        size_t e = std::min(v.find(' ', b), v.size());
        std::string w = v.substr(b, e - b);
        at = e;
        bool b64 = w.rfind("=?UTF-8?B?", 0) == 0;
        // Twelve is the ten-character prefix plus the closing "?=", so the substr calls below
        // cannot underflow.
        bool word = (w.rfind("=?UTF-8?Q?", 0) == 0 || b64) && w.size() >= 12 &&
                    w.compare(w.size() - 2, 2, "?=") == 0;
        if (word && w.size() > 75)
            bad += "an encoded-word of " + std::to_string(w.size()) + " characters\n";
        // "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" gives "ab", but "a =?UTF-8?Q?b?=" keeps its blank and
        // gives "a b".
        if (!(word && lastword))
            out += blanks;
        if (!word) {
            out += w;
        } else if (b64) {
            static const std::string abc =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            unsigned bits = 0, n = 0;
            for (char c : w.substr(10, w.size() - 12)) {
                if (c == '=')
                    break;
                bits = bits << 6 | (unsigned)abc.find(c);
                if ((n += 6) >= 8)
                    out += (char)(bits >> (n -= 8) & 0xff);
            }
        } else {
            std::string q = w.substr(10, w.size() - 12);
            for (size_t i = 0; i < q.size(); i++) {
                if (q[i] == '_')
                    out += ' ';
                else if (q[i] == '=' && i + 2 < q.size())
                    out += (char)std::stoi(q.substr(i + 1, 2), nullptr, 16), i += 2;
                else
                    out += q[i];
            }
        }
        lastword = word;
    }
    return out;
}

bool mountfat(const std::string &back, const std::string &dir)
{
    if (geteuid() != 0 || system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0)
        return false;
    // The daemon is a grandchild, so that it is no child of the test's to wait for.
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl("/usr/bin/python3", "python3", SOURCE_DIR "/tests/vfatfs.py", back.c_str(),
              dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid < 0 || waitpid(pid, nullptr, 0) != pid)
        return false;
    for (int i = 0; i < 500; i++) {
        // Until the daemon has mounted, statfs describes the file system beneath dir, so success
        // alone is not enough and the type is compared. The wait lasts about five seconds.
        struct statfs fs;
        if (statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0x65735546) // FUSE's
            return true;
        usleep(10000);
    }
    return false;
}

void unmountfat(const std::string &dir)
{
    // Only a busy mount is tried again; another error ends the loop at once.
    for (int i = 0; i < 500 && umount2(dir.c_str(), 0) < 0 && errno == EBUSY; i++)
        usleep(10000);
}

std::string signrecord(const std::string &text)
{
    uint64_t h = 14695981039346656037ull; // FNV-1a, as the record's check line has it
    // The bytes are taken as unsigned, since sign extension would change the hash for those above
    // 127. The product wraps modulo 2^64, as FNV requires.
    for (unsigned char ch : text)
        h = (h ^ ch) * 1099511628211ull;
    char check[40];
    snprintf(check, sizeof check, "check %016lx\n", (unsigned long)h);
    return text + check;
}

std::string longcp437()
{
    std::string text;
    while (text.size() < 149)
        text += "Gr\x81\xe1"
                "e aus K\x94ln, \x84rger ";
    // The phrase has 22 bytes, so seven copies make 154 and five are cut. The 149 left fill a
    // field of hdr() up to its terminating zero.
    return text.substr(0, 149);
}

static std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes)
        h += {digits[c >> 4], digits[c & 15]};
    return h;
}

std::string decoderecord(const std::string &label, const std::string &wire,
                         const std::vector<want> &wants)
{
    // Labels, wire bytes and values go as hex so that blanks and line breaks in them cannot split
    // a record's lines.
    std::string r = "case " + hex(label) + "\nwire " + hex(wire) + "\n";
    for (const want &w : wants)
        r += "want " + w.field + " " + w.kind + " " + hex(w.value) + "\n";
    return r + "end\n";
}

std::string pydecode(const std::string &records)
{
    char dir[] = "/tmp/quorvel-decode-XXXXXX";
    if (!mkdtemp(dir))
        return "cannot make a directory for the decoder";
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    writefile(in, records);
    std::string cmd =
        "/usr/bin/python3 " SOURCE_DIR "/tests/decode.py < " + in + " > " + out + " 2>&1";
    // The decoder's error output goes to the same file, so its message is in the text returned on
    // failure. The files are removed on both outcomes, before rmdir, which needs an empty
    // directory.
    int status = system(cmd.c_str());
    std::string said = readfile(out);
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
    return status == 0 ? said : "the decoder failed: " + said;
}
