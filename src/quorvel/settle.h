// Putting the outbox back in order: renumbering the pairs that stayed, and finishing
// what a run that was cut off had left half done.
#pragma once

#include "record.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct settled {
    bool ok = true;                // false: the record stays, for the next run to finish
    std::vector<std::string> told; // what was done, one line each
    std::vector<std::string> errs; // what could not be done, one line each
    // The pairs could not all be renumbered, but each is whole where it stands, and the
    // walk finds it there: stuck says why, and from which pair up they stay.
    std::string stuck;
    // Pairs to hand over as they stand, by their numbers now, each with the length its
    // body had before the run that was cut off grew it.
    std::vector<std::pair<long, off_t>> asis;
};

// Renumbers the pairs in present (numbers below rec.end) as 0, 1, 2, ... in their
// order, after recording the plan; then removes the record. A pair that cannot be moved,
// with nothing left half moved, leaves the rest where they stand, and stuck set. Each
// move is told only when telling is set, so that a run of many moves holds no more.
settled compact(const outbox &ob, record &rec, numbers present, bool telling);

// Finishes the work of the run that left rec: removes what it had posted, takes off
// signatures it had appended to pairs it did not post, completes the moves its plan
// names, and then compacts. sig is the signature file, to tell its bytes from a body's.
settled recover(const outbox &ob, record &rec, const std::string &sig);
