// Whole writes to a descriptor: a pipe or terminal may take fewer bytes than asked, and a signal
// may interrupt the call; the rest is written on.
#pragma once

#include <cstddef>

namespace platform {

// Writes len bytes to fd, going on after short writes and EINTR. False (errno set) on an error;
// what was written before it stays written.
bool WriteAll(int fd, const char* data, size_t len);

}  // namespace platform
