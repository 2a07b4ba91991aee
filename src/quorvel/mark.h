// What marks a written file for as long as it lives: the one text that quorvel makes and
// RNEWS reads, in RNEWS_MARK and in the outbox's notes, since RNEWS makes the article's
// Message-ID of it.
#pragma once

#include <string>

// "<ino> b<sec>.<nsec>": the file's inode and the time it was made, "m" and its
// modification time where the file system keeps no birth time; the time alone where
// inode numbers do not last (vfat, exFAT and FUSE number their files anew at each mount).
struct mark {
    bool hasino = false;
    unsigned long long ino = 0;
    char kind = 'b'; // 'b' the birth time, 'm' the modification time
    long long sec = 0;
    unsigned nsec = 0; // below 1000000000
};

std::string formatmark(const mark &m);

// Reads a mark as formatmark writes it, and nothing else; false for any other text.
bool parsemark(const std::string &text, mark &m);
