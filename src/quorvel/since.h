// When this release first ran for the user: what tells a pair that an earlier release
// may have handed over, under the id that release gave it, from one written since.
#pragma once

#include <string>

// The time, in seconds, at which this release first ran for the user, as the file
// "since" in the state directory (state.h) holds it; on the first run it is made, with the time
// now. -1 where it cannot be kept, or a later release keeps it in a format of its own:
// then no pair counts as an earlier release's.
long long firstran();
