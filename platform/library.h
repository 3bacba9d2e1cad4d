// Shared libraries loaded at run time: the stand-in for loading a library by its path and looking
// up its exports by name, and for plug-ins that are loaded only when nobody else may have replaced
// them.
#pragma once

namespace platform {

// Loads the shared library `name` and returns its handle (release with FreeLibraryHandle):
// - an absolute path as it is;
// - a relative path holding a '/' against the running program's folder, never the current one;
// - a bare name (no '/') through the system loader's search of the system's library folders,
//   which never looks in the current folder.
// Symbols are bound at once, so a library with an unresolvable reference fails here instead of
// at a later call. NULL with the last error set: 126 for a library that cannot be loaded (missing,
// no library, a folder or any other entry that is no regular file, which is not even opened),
// 87 for NULL or an empty name, 206 when the full path does not fit.
void* LoadLibraryPath(const char* name);

// The address of the export `symbol` of the library, NULL with last error 127 when it has none.
void* LibrarySymbol(void* handle, const char* symbol);

// Loads an outside plug-in at path (absolute) with its symbols bound at once, only when no account
// but root and the running one can have put other code there: path is resolved (every link
// followed), and the file it leads to and every folder from the file's own up to '/' must be
// owned by root or the running account and be writable by nobody else (the owner's group may
// write); a folder others may write passes only when it is sticky. The file is opened once, that
// descriptor is checked and loaded (through /proc/self/fd, which stays open), so nothing put at
// the path after the checks is loaded. The loader's search path and the current folder are never
// used. The handle (FreeLibraryHandle releases it), or NULL with the last error set (2 or 3
// missing, 5 refused: no regular file or not trusted, 87 not absolute, 193 not loadable).
void* LoadTrustedLibrary(const char* path);

// Unloads a handle from LoadLibraryPath; NULL is ignored.
void FreeLibraryHandle(void* handle);

}  // namespace platform
