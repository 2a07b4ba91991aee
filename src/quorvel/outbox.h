// The outbox on disk: how article pairs are named, found, read and moved.
#pragma once

#include "numbers.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The 450-byte header record another program writes as news<i>.dat. Each field is
// zero-terminated 8-bit text; a field whose 150 bytes hold no zero is used whole.
struct orec {
    char from[150];  // sender, handed to RNEWS as -f
    char title[150]; // subject, handed to RNEWS as -s
    char to[150];    // newsgroup, handed to RNEWS as -n
};
static_assert(sizeof(orec) == 450, "the header record is 450 bytes on disk");

// The text of one field: its bytes up to the first zero, or all 150 of them.
std::string field(const char (&f)[150]);

// The outbox a run works on: the directory, opened once (and locked by the run), and
// the path as typed, which only messages show. Every file of it is reached by its name
// relative to fd, so that an outbox renamed, replaced, mounted over or reached through
// a symbolic link pointed elsewhere while a run goes never has a file of another
// directory read, posted, changed or removed.
struct outbox {
    int fd = -1;
    std::string path;
    bool freshinodes = false; // its file system numbers files anew at each mount
    bool shared = false;      // its files may be written, and stamped, by another machine
    // A refused read lease means that a process holds the file open for writing: true
    // where leases are this kernel's own (local file systems, and FUSE, whose opens all
    // come through the mount). NFS refuses one to a client that holds no delegation,
    // SMB to one without an oplock: there a refusal tells nothing.
    bool leases = true;
    // Its files have owners of their own. vfat, exFAT and SMB give every file the owner
    // the mount names, and a FUSE file system may give the remote side's.
    bool owners = true;
    // The time the clock that stamps the outbox's files gave a file the run wrote there,
    // and this machine's monotonic clock then, in nanoseconds: see setclock. -1 for none.
    long long clockat = -1, monoat = 0;
};

// Opens the directory at path as the outbox; false with errno set.
bool openoutbox(const std::string &path, outbox &ob);
void closeoutbox(outbox &ob);

// Whether the outbox is still a directory of the file system: false once it has been
// removed from every path, when nothing more of it may be posted, and false with err
// set when it cannot be told.
bool stillthere(const outbox &ob, std::string &err);

// Whether a file of the outbox, as fstat gives it, is this user's own, or of a file
// system whose files carry no owner of their own.
bool ownfile(const outbox &ob, const struct stat &st);

// Flushes the outbox directory, so that the renames and removals made in it so far
// survive a power cut.
bool syncdir(const outbox &ob, std::string &err);

// Says, in err, "cannot <what>: " and errno's text; gives false. Every failure of a
// call is said so.
bool cannot(std::string &err, const std::string &what);

// Says, in err, that the outbox could not be flushed, as errno has it; gives false.
bool flushfailed(const outbox &ob, std::string &err);

// The name of a file of pair i: "news", i, ".", ext. A DOS program writes its names in
// capitals, and an ext in capitals gives them: "NEWS", i, ".DAT".
std::string newsfile(long i, const char *ext);

// The same as messages show it: the outbox's path as typed, "/", and the name.
std::string newsname(const std::string &outpath, long i, const char *ext);

// What the outbox holds under one number, seen without opening anything. A symbolic
// link counts as a file that is there, but never as a regular one. Each file is
// news<i>.dat (.txt), else NEWS<i>.DAT (.TXT), and keeps the case it was found in.
struct slot {
    bool dat = false; // a header file of any kind is there
    off_t txt = -1;   // the body's length; -1 when there is none, -2 when not a regular file
    std::string datmark, txtmark; // what marks each file (see markof), "" for none
    // What look saw of each, where it is there: which file it is, to tell a second name
    // of one, its size and times.
    struct statx datst = {}, txtst = {};
    // The files' names in the outbox as found, and their paths as messages show them; a
    // file that is not there takes the case of the other.
    std::string datname, txtname, datpath, txtpath;
    const char *datext = "dat", *txtext = "txt"; // their extensions, in that case
    // A file of the pair is there in both cases, so which one is meant cannot be told:
    // the pair is left alone, and twice says what the user must sort out.
    std::string twice;
};

// Whether two looks saw one file: a second name of it, say.
bool samefile(const struct statx &a, const struct statx &b);
// Whether they saw one file as it was: the same file, size and modification time (and
// birth time, where both have one), so that nothing written to it between is missed.
bool samestate(const struct statx &a, const struct statx &b);

// A file's name without the outbox, for messages.
std::string base(const std::string &path);

// The highest number a walk reaches; a pair above it is reported instead, on every run.
const long maxpair = (1L << 20) - 1;

// What the outbox holds, from its listing: the numbers that have a file of a pair, in
// either case, rising, and the names of pair files numbered above maxpair. An outbox
// that is not there holds nothing. Gives false and err when it cannot be listed.
bool scan(const outbox &ob, numbers &nums, std::vector<std::string> &above, std::string &err);

// Looks at pair i. Only absence counts as absent: any other failure gives false and err.
bool look(const outbox &ob, long i, slot &s, std::string &err);

// The reason an open of a pair file failed; a symbolic link is named as one.
std::string whynot(int e);

// Whether the open file fd is a regular file; otherwise err says why not.
bool isregular(int fd, std::string &err);

// What reading a header file found.
enum found {
    ABSENT, // there is no such file
    BROKEN, // it is there, but not a regular file of 450 bytes or more; err says why
    HEADER, // outp holds its record
};

// Fills outp from the first 450 bytes of the header file name, which is never followed
// if it is a symbolic link. Unless HEADER is given, outp is left as it was. mark, when
// given, gets what marks this header file for RNEWS: markof's, and where the file
// system numbers its files anew, "|" and the mark an earlier release gave it, under
// which it may have been handed over.
// sx, when given, gets what the open header file is.
found readheader(const outbox &ob, const std::string &name, orec &outp, std::string &err,
                 std::string *mark = nullptr, struct statx *sx = nullptr);

// Opens a file of the outbox for reading (or, with O_RDWR in flags, for writing too),
// never through a symbolic link, and without waiting on a FIFO; -1 with errno set.
int openin(const outbox &ob, const std::string &name, int flags = 0);

enum markuse {
    PAIRMARK, // a header file: what marks the written article
    BODYMARK, // a body file, which signing changes: its birth alone marks it
    OLDMARK,  // a header, as releases up to 1.1.0 marked it
};

// What tells one written file from any other for as long as it lives: its inode and
// the time it was made (its birth time, or its modification time where the file system
// keeps none), in nanoseconds, as "<ino> b<sec>.<nsec>". Renames and links keep them,
// and quorvel never writes a header, so every hand-over of one pair has the same mark;
// two files that are there at once never share an inode. A file system that numbers
// its files anew at each mount (vfat, exFAT, FUSE) gives no inode that lasts a reboot:
// there the mark is the time alone. "" when fd cannot be looked at, and for a body
// whose birth time the file system does not keep.
std::string markof(const outbox &ob, int fd, markuse use);
// The same from what statx gave of a file of the outbox.
std::string markfrom(const outbox &ob, const struct statx &sx, markuse use);

// Notes the change time of the outbox's file name, which the run has just written, as
// the outbox's clock. On a share that clock is the server's, which stamps its files,
// and may stand seconds away from this machine's: held against it, a file being
// written could look quiet. Gives false where the file cannot be looked at.
bool setclock(outbox &ob, const std::string &name);

// What a look at a pair's files saw of whoever writes them. A pair is taken only whole
// and quiet: no process of this machine holds a file of it open for writing (a read
// lease can be had on it, where a refusal means that), and neither has changed for a
// second: a writer that closes its file between pieces holds no lease, and one on
// another machine is seen by none.
enum stillness {
    HELD,      // a writer holds one of the files open
    YOUNG,     // half a pair, modified within the last minute: its other half may yet come
    UNSETTLED, // one changed within the last second (allowing for FAT's 2 s steps), or no
               // clock tells: a share's before the run wrote there, a file dated ahead
    QUIET,     // neither changed for a second, by the clock that stamps them
};
struct sight {
    stillness is = QUIET;
    std::string stamp; // which files they are, their sizes and times, to tell a change
                       // between two looks
};
// From what look saw of the pair, and a lease on each of its regular files.
sight lookat(const outbox &ob, const slot &s);

// Whether a file of the outbox still holds what was seen of it as was: the same file,
// of the same size and modification time, so that nothing written there since is taken
// for it. A name that holds nothing counts as unchanged: there is nothing of it to keep.
bool unchanged(const outbox &ob, const std::string &name, const struct statx &was);

enum moved {
    MOVED,   // the pair is under its new number
    UNMOVED, // nothing moved: the pair is whole where it was
    HALFWAY, // it is split between the two numbers, or a file has a second name
};

// Moves pair from to pair to, header first, then body, each file keeping its case,
// without ever replacing a file: anything at the target, in either case, stops the move
// before anything moved. The header's rename is flushed before the body's, so that a
// disk which keeps no order never has the body arrive first. A pair without its body
// moves as its header alone. Unless MOVED is given, err says why and what moved.
moved movepair(const outbox &ob, long from, long to, std::string &err);

// Renames the outbox's file from to to unless to exists. Gives 0, or -1 with errno set;
// -2 when the link that stands in for a rename could be undone no more than it could be
// finished, so that to is a second name of from. A link is flushed before the old name
// goes, so that a disk which keeps no order never keeps the unlink without the link.
int noreplace(const outbox &ob, const std::string &from, const std::string &to);

// Deletes the body file of the pair look found, then its header file. Gives one message
// per file that could not be deleted; after a failed body the header is left alone, so
// that the body is never left without it. Where dat and txt say what was posted, a file
// that no longer is that (an editor saved a new version over it meanwhile) is not
// removed, and changed gets its name: a new body keeps its header beside it.
std::vector<std::string> removepair(const outbox &ob, const slot &s,
                                    const struct statx *dat = nullptr,
                                    const struct statx *txt = nullptr,
                                    std::string *changed = nullptr);
