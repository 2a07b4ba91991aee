// Writing and waiting on descriptors, every wait bounded where the caller says so.
#pragma once

#include <cstddef>

// Waits up to ms for fd to be ready for events; a negative ms waits as long as it takes.
bool waitfd(int fd, short events, int ms);

// Whether the other end of the socket fd has closed it.
bool hungup(int fd);

// Writes all n bytes at p to fd, which may be a non-blocking socket: each wait for room
// is bounded by ms. A socket whose peer is gone gives false, never SIGPIPE.
bool writeall(int fd, const char *p, size_t n, int ms);
