// Loading an outside plug-in library by an absolute path, only when nobody but its owner and group
// can have replaced it: the loader's search path and the current folder are never used.
#pragma once

namespace platform {

// Loads the shared library at path (absolute) with its symbols bound at once, unless path is not
// absolute, is no regular file, or the file or its folder may be written by others than their
// owner and group. The handle (never unloaded by the caller), or NULL with the last error set
// (2 missing, 5 refused for its rights, 87 not absolute, 193 not loadable).
void* LoadTrustedLibrary(const char* path);

// The address of the exported symbol name in a loaded library; NULL when it has none.
void* LibrarySymbol(void* handle, const char* name);

}  // namespace platform
