// Putting the outbox back in order: renumbering the pairs that stayed, and finishing
// what a run that was cut off had left half done.
#pragma once

#include "record.h"

#include <string>
#include <vector>

struct settled {
    bool ok = true;                 // false: the record stays, for the next run to finish
    std::vector<std::string> notes; // what was done, one line each
    std::vector<std::string> errs;  // what could not be done, one line each
    // The pairs could not all be renumbered, but each is whole where it stands: the
    // record stays and says so, and the next walk covers pairs 0 to reach-1, gaps and
    // all, so that they are posted where they are. stuck says why.
    long reach = 0;
    std::string stuck;
};

// Renumbers the pairs in present (rising numbers below rec.end) as 0, 1, 2, ... in their
// order, so that the next run, which starts at 0 and stops at the first gap, finds every
// one of them; then removes the record. A pair that cannot be moved, with nothing left
// half moved, leaves the rest where they stand, and reach set.
settled compact(const std::string &outpath, record &rec, const std::vector<long> &present);

// Finishes the work of the run that left rec: removes what it had posted, takes off
// signatures it had appended to pairs it did not post, completes a move it was making,
// and then compacts. sig is the signature file, to tell its bytes from a body's. A file
// of rec's range left that no later run would post or remove is reported.
settled recover(const std::string &outpath, record &rec, const std::string &sig);
