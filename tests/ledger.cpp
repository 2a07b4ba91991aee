// Numbered test articles, and the checks of quorvel's promise on them.
#include "ledger.h"

#include <cstdlib>
#include <sys/stat.h>

// The number is written into both the sender and the subject; ofheader reads it back from the
// subject, so an article stays known whatever file number its pair has.
std::string arthdr(long n)
{
    std::string i = std::to_string(n);
    return hdr("user" + i + "@example.net", "Subject " + i, "local.test");
}

std::string artbody(long n)
{
    return "Body " + std::to_string(n) + "\n";
}

// Files are numbered by position, not by article: ns of {100, 101} gives news0 and news1. The
// checks therefore tell articles by their contents.
void layarticles(const scratch &s, const std::vector<long> &ns)
{
    for (size_t k = 0; k < ns.size(); k++) {
        std::string at = s.out + "/news" + std::to_string(k);
        writefile(at + ".dat", arthdr(ns[k]));
        writefile(at + ".txt", artbody(ns[k]));
    }
}

// The article a header or body is of, or -1.
static long ofheader(const std::string &bytes)
{
    // The size test comes first so that the fixed offsets below lie inside the data; the number
    // starts at 158, just after the eight characters of "Subject " at 150.
    if (bytes.size() < 450 || bytes.compare(150, 8, "Subject ") != 0)
        return -1;
    return atol(bytes.c_str() + 158);
}

// Hands back in rest whatever follows the first line, so "Body 12\n-- \nsig\n" gives 12 and "--
// \nsig\n". On -1 rest is left as it was.
static long ofbody(const std::string &bytes, std::string &rest)
{
    if (bytes.compare(0, 5, "Body ") != 0)
        return -1;
    size_t end = bytes.find('\n');
    if (end == std::string::npos)
        return -1;
    rest = bytes.substr(end + 1);
    return atol(bytes.c_str() + 5);
}

// Whether every header of article n in the outbox is one file under several names.
static bool linked(const std::string &out, const std::map<long, long> &dats, long n)
{
    // Hard links share device and inode, so the set folds them into one entry; a name that cannot
    // be looked up adds none.
    std::set<std::pair<dev_t, ino_t>> files;
    for (auto &d : dats) {
        struct stat st;
        if (d.second == n &&
            stat((out + "/news" + std::to_string(d.first) + ".dat").c_str(), &st) == 0)
            files.insert({st.st_dev, st.st_ino});
    }
    return files.size() == 1;
}

std::string checkoutbox(const scratch &s, const std::string &sig, const std::set<long> &waiting)
{
    std::map<std::string, std::string> files = listdir(s.out);
    bool record = files.count(".quorvel") > 0;
    std::map<long, long> dats, txts; // number -> article
    std::map<long, int> headers, bodies;
    std::string bad;
    for (auto &f : files) {
        const std::string &name = f.first;
        if (name == ".quorvel" || name == ".quorvel.new" ||
            name == ".quorvel.sent.new") // the next run's to finish
            continue;
        long i = -1;
        char ext[4] = "";
        // sscanf alone would take news007.dat for number 7, or cut a longer extension to three
        // characters; rebuilding the name and comparing it rejects both.
        if (sscanf(name.c_str(), "news%ld.%3s", &i, ext) != 2 ||
            name != "news" + std::to_string(i) + "." + ext) {
            bad += "a file that is not quorvel's to leave: " + name + "\n";
            continue;
        }
        std::string rest;
        long n = std::string(ext) == "dat" ? ofheader(f.second) : ofbody(f.second, rest);
        if (n < 0) {
            bad += name + " is no article's\n";
            continue;
        }
        if (std::string(ext) == "dat") {
            dats[i] = n;
            headers[n]++;
            continue;
        }
        txts[i] = n;
        bodies[n]++;
        // An empty rest is a body not signed yet. The compare accepts any first part of sig, as a
        // signing cut short leaves, but only beside a record.
        if (!rest.empty() && rest != sig && !(record && sig.compare(0, rest.size(), rest) == 0))
            bad += name + " is not signed once: " + rest + "\n";
    }
    long last = -1;
    for (auto &d : dats) {
        auto t = txts.find(d.first);
        if (t != txts.end() && t->second != d.second)
            bad += "news" + std::to_string(d.first) + " pairs article " + std::to_string(d.second) +
                   "'s header with " + std::to_string(t->second) + "'s body\n";
        if (!record && t == txts.end())
            bad += "news" + std::to_string(d.first) + " has lost its body\n";
        // The map runs by file number, so articles 0, 2, 1 are reported at the third. Equal
        // neighbours pass here, since doubles are judged below.
        if (d.second < last)
            bad += "news" + std::to_string(d.first) + " is out of its order\n";
        last = d.second;
    }
    // Each header was checked for its body above, so here unequal counts also reveal a body that
    // has no header.
    if (!record && txts.size() != dats.size())
        bad += "a body without its header\n";
    // A second name of one file may be left only by a move whose link could be neither
    // finished nor undone, which the record then covers.
    for (auto &h : headers)
        if (h.second > 1 && !(record && linked(s.out, dats, h.first)))
            bad += "article " + std::to_string(h.first) + " is there twice\n";
    // Counted by article, not by file number, so a pair caught halfway through a move, its halves
    // under different numbers, is not lost.
    for (long n : waiting)
        if (!headers.count(n) || !bodies.count(n))
            bad += "article " + std::to_string(n) + " is lost\n";
    return bad;
}

std::map<long, int> handedover(const scratch &s, const std::string &sig, std::string &bad)
{
    std::map<long, int> count;
    for (const launch &l : launches(s)) {
        if (!l.posted || l.args.size() != 4)
            continue;
        // Skips ten characters, the two of "-s" and the eight of "Subject ".
        long n = atol(l.args[2].c_str() + 10); // "-sSubject n"
        count[n]++;
        // A wrong body is still counted, so the article does not also show up as waiting.
        if (l.body != artbody(n) + sig)
            bad += "article " + std::to_string(n) + " went out as: " + l.body + "\n";
    }
    return count;
}

std::set<long> waiting(const scratch &s, const std::string &sig, const std::vector<long> &all)
{
    std::string bad;
    std::map<long, int> done = handedover(s, sig, bad);
    std::set<long> w;
    // An entry exists only after at least one hand-over, so its presence is enough. The complaints
    // in bad are dropped here; callers that want them call handedover themselves.
    for (long n : all)
        if (!done.count(n))
            w.insert(n);
    return w;
}
