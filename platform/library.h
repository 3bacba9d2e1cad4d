// Shared libraries loaded at run time: the stand-in for loading a library by its path and looking
// up its exports by name.
#pragma once

namespace platform {

// Loads the shared library `name` and returns its handle (release with FreeLibraryHandle):
// - an absolute path as it is;
// - a relative path holding a '/' against the running program's folder, never the current one;
// - a bare name (no '/') through the system loader's search of the system's library folders,
//   which never looks in the current folder.
// Symbols are bound at once, so a library with an unresolvable reference fails here instead of
// at a later call. NULL with the last error set: 126 for a library that cannot be loaded (missing,
// no library, a folder), 87 for NULL or an empty name, 206 when the full path does not fit.
void* LoadLibraryPath(const char* name);

// The address of the export `symbol` of the library, NULL with last error 127 when it has none.
void* LibrarySymbol(void* handle, const char* symbol);

// Unloads a handle from LoadLibraryPath; NULL is ignored.
void FreeLibraryHandle(void* handle);

}  // namespace platform
