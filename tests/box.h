// The scratch outbox as a run opens it, for the tests of the code that works in it: its
// descriptor is closed when the row's scope ends.
#pragma once

#include "outbox.h"

#include <string>

struct openbox {
    outbox ob;
    explicit openbox(const std::string &path)
    {
        openoutbox(path, ob);
    }
    ~openbox()
    {
        closeoutbox(ob);
    }
    openbox(const openbox &) = delete;
    openbox &operator=(const openbox &) = delete;
};
