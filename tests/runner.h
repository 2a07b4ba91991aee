// Runs the built quorvel in a fresh temporary outbox, for the end-to-end tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// A scratch directory holding out/ (the outbox), sig (the signature) and log/ (what
// the recording RNEWS saw). It is removed again when the test ends.
struct scratch {
    std::string dir, out, sig, log;
};
scratch makescratch();
void removescratch(const scratch &s);

// A 450-byte header record with the three fields, each zero-terminated.
std::string hdr(const std::string &from, const std::string &title, const std::string &to);

std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);
// Every file in dir with its bytes; a directory or FIFO shows as "<dir>" or "<fifo>". The
// outbox's notes of pairs handed over without an answer, .quorvel.sent, are left out.
std::map<std::string, std::string> listdir(const std::string &dir);

// One launch of the recording RNEWS: its argument vector and its standard input.
struct launch {
    std::vector<std::string> args;
    std::string body;
    std::string fds = "";  // descriptors it got beyond the standard three
    bool posted = false;   // it exited 0: the article counts as handed over
    std::string mark = ""; // RNEWS_MARK as it got it
    std::string stat = ""; // RNEWS_STAT as it got it
};
std::vector<launch> launches(const scratch &s);

struct runopts {
    std::vector<std::string> args;  // arguments after the program name
    std::vector<std::string> env;   // extra NAME=value settings
    std::string path;               // PATH, the recording RNEWS's directory by default
    std::string bin;                // the program to run, the built quorvel by default
    std::string outname = "stdout"; // the file in the scratch directory for its output
    bool closedout = false;         // start with standard output and error closed
    bool closedin = false;          // start with standard input closed
    bool closedpipe = false;        // standard output a pipe nobody reads
    bool asnobody = false;          // run as an unprivileged user (when root)
    long fsize = -1;                // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
    long nofile = -1;               // RLIMIT_NOFILE, when not -1
    long memory = -1;        // RLIMIT_AS in bytes, when not -1 (none under the address sanitizer)
    bool ignorechld = false; // start with SIGCHLD ignored, as some daemons leave it
    std::vector<std::string> wrap;        // a command that runs quorvel, such as strace
    int timeout = 20;                     // seconds before the run is killed and fails
    std::function<void(pid_t)> meanwhile; // called once the run has started
    // Start at once, though the outbox's files were written a moment ago. Otherwise the
    // run starts once they are a second old, as pairs that their reader has left are:
    // quorvel waits a second for a pair written just now, which may not be whole yet.
    bool fresh = false;
};

struct runresult {
    std::string out; // standard output, bytes as written
    int status;      // exit status, or 128 + the signal that ended it
    bool timedout;
};
runresult run(const scratch &s, const runopts &o);

// Waits until no file in dir has changed for a second: its pairs are then untouched.
void settle(const std::string &dir);

// Has the state directory of XDG_STATE_HOME=home say that this release of quorvel first
// ran for the user long before any pair of the test was written, so that none counts as
// an earlier release's.
void ranbefore(const std::string &home);

// Gives the scratch tree to the unprivileged user, for runs with asnobody.
void givetonobody(const scratch &s);

// Where the built quorvel and the recording RNEWS are. QUORVEL_BIN in the environment
// names another quorvel to test, such as an installed one.
std::string quorvelbin();
std::string fakedir();

// A TCP socket bound to a free port on 127.0.0.1, which it gives, or to port where it
// names one already; -1 on failure.
int loopback(std::string &port);

// Waits up to seconds for path to appear.
bool waitfor(const std::string &path, int seconds);

// A header field's text from its folded, RFC 2047 encoded form (Q or B), as a reader shows it
// (blanks between two encoded-words are dropped). bad gets a line for every
// encoded-word longer than 75 characters.
std::string decoded(std::string v, std::string &bad);

// Mounts tests/vfatfs.py, a FAT-like file system that numbers its files anew at each
// mount, at dir over the files of back; false where it cannot be had (not root, no
// python3-fusepy). unmountfat ends it again.
bool mountfat(const std::string &back, const std::string &dir);
void unmountfat(const std::string &dir);

// A run record's text with the check line that makes it whole: a record as a run of
// this release or an earlier one left it, or one no run would write.
std::string signrecord(const std::string &text);

// A subject of 149 characters in code page 437, umlauts and sharp s among them.
std::string longcp437();

// Python's email package (Debian's python3, policy default) as a decoder quorvel did not
// write: tests/decode.py takes records, each a label, a header block as it went on the
// wire and the texts its fields must decode to, and gives a line for each difference,
// then "checked N".
struct want {
    std::string field, kind, value; // kind: text, or name, addr, comment of From
};
std::string decoderecord(const std::string &label, const std::string &wire,
                         const std::vector<want> &wants);
std::string pydecode(const std::string &records);
