// SHA-256 (FIPS 180-4), for the Message-ID and the session key. It is our own so that
// an RNEWS that only hands its article to a holder need not load libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sha256 {
    uint32_t h[8];
    uint64_t length = 0; // octets taken so far
    unsigned char block[64];
};

void sha256begin(sha256 &s);
void sha256add(sha256 &s, const void *data, size_t n);
// The digest, as 64 lower-case hex digits.
std::string sha256end(sha256 &s);
