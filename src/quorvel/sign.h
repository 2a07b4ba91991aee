// Appending the signature file to an article body, and taking it off again.
#pragma once

#include "outbox.h"

#include <string>
#include <sys/types.h>

enum signstate {
    SIGNED,   // the signature was appended: the body now ends in the whole of it
    ALREADY,  // the body already ends in the whole signature (or it is empty): unchanged
    NOBODY,   // the body is missing or not a regular file: nothing was touched
    UNSIGNED, // the body is as it was and err says why it was not signed
    DAMAGED,  // a failed copy could not be undone: the body must not be posted
};

struct signresult {
    signstate state;
    off_t oldlen;    // the body's length before signing, for unsign
    std::string err; // why, for UNSIGNED and DAMAGED
    bool made;       // the signature file did not exist, and was made empty
};

// Adds the signature file sig to the end of the outbox's body file name, creating sig empty
// when it does not exist. Only a regular file is taken as a signature. A body that
// already ends in the whole signature is not signed again: a run cut off after signing,
// or a reader that signs bodies itself, never leads to a second signature.
signresult append(const outbox &ob, const std::string &name, const std::string &sig);

// Cuts the body back to the length it had before append. Where was says what the
// signed body was, a body that is no longer that (saved anew meanwhile) is left as it
// is: it holds no signature of this run's.
bool unsign(const outbox &ob, const std::string &name, off_t oldlen, std::string &err,
            const struct statx *was = nullptr);

enum cutstate {
    CUT,     // what followed oldlen was the signature, or a first part of it: it is gone
    ASWAS,   // the body is no longer than oldlen
    FOREIGN, // what follows oldlen is not the signature: the body is left alone
    NOTCUT,  // it could not be read or cut; err says why
};

// Takes off what a run that was cut off while signing had appended after oldlen.
cutstate cutsig(const outbox &ob, const std::string &name, off_t oldlen, const std::string &sig,
                std::string &err);

// Whether the body is the one that had oldlen bytes, signed or not: it has that length,
// or what follows is the signature or a first part of it. Gives -1 when it cannot be read.
int signedas(const outbox &ob, const std::string &name, off_t oldlen, const std::string &sig,
             std::string &err);
