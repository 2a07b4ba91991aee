// Appending the signature file to an article body, and taking it off again.
#pragma once

#include <string>
#include <sys/types.h>

enum signstate {
    SIGNED,   // the body now ends in the whole signature
    NOBODY,   // the body is missing or not a regular file: nothing was touched
    UNSIGNED, // the body is as it was and err says why it was not signed
    DAMAGED,  // a failed copy could not be undone: the body must not be posted
};

struct signresult {
    signstate state;
    off_t oldlen;    // the body's length before signing, for unsign
    std::string err; // why, for UNSIGNED and DAMAGED
};

// Adds the signature file sig to the end of the body file article, creating sig empty
// when it does not exist. Only a regular file is taken as a signature.
signresult append(const std::string &article, const std::string &sig);

// Cuts the body back to the length it had before append.
bool unsign(const std::string &article, off_t oldlen, std::string &err);
