// A set of pair numbers, a bit each up to the highest, so that a walk over many pairs
// holds an eighth of a byte a number, not a word a pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct numbers {
    std::vector<uint64_t> w;
};

inline void addnum(numbers &n, long i)
{
    if ((size_t)(i >> 6) >= n.w.size())
        n.w.resize((i >> 6) + 1, 0);
    n.w[i >> 6] |= 1ull << (i & 63);
}

inline void dropnum(numbers &n, long i)
{
    if ((size_t)(i >> 6) < n.w.size())
        n.w[i >> 6] &= ~(1ull << (i & 63));
}

inline bool hasnum(const numbers &n, long i)
{
    return i >= 0 && (size_t)(i >> 6) < n.w.size() && (n.w[i >> 6] >> (i & 63) & 1);
}

// The lowest number of the set at or above i; -1 past the highest.
inline long nextnum(const numbers &n, long i)
{
    if (i < 0)
        i = 0;
    for (size_t k = i >> 6; k < n.w.size(); k++) {
        uint64_t bits = k == (size_t)(i >> 6) ? n.w[k] & (~0ull << (i & 63)) : n.w[k];
        if (bits)
            return (long)(k << 6) + __builtin_ctzll(bits);
    }
    return -1;
}

// One above the highest number of the set; 0 for an empty one.
inline long endnum(const numbers &n)
{
    for (size_t k = n.w.size(); k-- > 0;)
        if (n.w[k])
            return (long)(k << 6) + 64 - __builtin_clzll(n.w[k]);
    return 0;
}

inline long countnum(const numbers &n)
{
    long c = 0;
    for (uint64_t x : n.w)
        c += __builtin_popcountll(x);
    return c;
}

// How many numbers of the set are below i.
inline long ranknum(const numbers &n, long i)
{
    long c = 0;
    for (size_t k = 0; k < n.w.size() && (long)(k << 6) < i; k++) {
        uint64_t bits = n.w[k];
        if ((long)(k << 6) + 64 > i)
            bits &= (1ull << (i & 63)) - 1;
        c += __builtin_popcountll(bits);
    }
    return c;
}
