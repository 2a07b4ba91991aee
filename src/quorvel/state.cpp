// Where this user's state lives.
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

// Works out the path from the environment alone; only makedirs touches the disk, and firstran
// skips it for an empty path.
std::string statedir()
{
    const char *state = getenv("XDG_STATE_HOME"), *home = getenv("HOME");
    if (state && *state == '/')
        return std::string(state) + "/quorvel";
    if (home && *home == '/')
        return std::string(home) + "/.local/state/quorvel";
    return "";
}

bool makedirs(const std::string &path)
{
    // For /a/b this makes /a, then /a/b: at npos, substr gives the whole path.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        if (mkdir(path.substr(0, at).c_str(), 0700) < 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    // mkdir gives EEXIST for a plain file too, so the type is checked here.
    struct stat st;
    if (stat(path.c_str(), &st) < 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}
