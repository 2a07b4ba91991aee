// Where this user's state lives, for quorvel and RNEWS alike: quorvel's first-run time
// and RNEWS's list of hand-overs are kept side by side, so both find the place here.
#pragma once

#include <string>

// The state directory: $XDG_STATE_HOME/quorvel, else ~/.local/state/quorvel; "" where
// neither names one (an absolute path).
std::string statedir();

// Makes each missing directory of path, for the user alone. false with errno set where
// one cannot be made, or path is no directory then.
bool makedirs(const std::string &path);
