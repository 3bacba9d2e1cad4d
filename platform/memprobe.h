// Probing memory of our own process without faulting: the stand-in for the system's test of
// whether a pointer may be read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Copies n bytes from address into out when the whole range is readable; false (and nothing
// guaranteed in out) when any part of it is not mapped or not readable.
bool CopyIfReadable(uintptr_t address, void* out, size_t n);

}  // namespace platform
