// Full paths of the running program and of the libraries loaded into it.
//
// Both functions fill buf by the layer's rule (platform/textbuffer.h): the length when the path
// fits into size characters with its terminator; else the size it needs, buf untouched, last
// error 122; 0 on failure with the last error set.
#pragma once

#include <cstdint>

namespace platform {

// The running program's full path, as the kernel reports it (/proc/self/exe).
uint32_t ExecutablePath(char* buf, uint32_t size);

// The full path of the loaded module (the program or a shared library) that holds address, found
// by dladdr; the program's path (ExecutablePath) for an address in the program and for NULL.
// 0 with the last error 126 (module not found) for an address in no module.
uint32_t ModulePathOfAddress(const void* address, char* buf, uint32_t size);

// The full path of the library behind a handle from dlopen, found by dlinfo; the program's path
// for NULL and for the program's own handle (dlopen(NULL)). A name the loader kept relative is
// made absolute.
uint32_t ModulePathOfHandle(void* handle, char* buf, uint32_t size);

}  // namespace platform
