// What Windows security attributes and access checks become here: the modes of what the programs
// create, and an access check against the effective user and group.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace platform {

// A security descriptor as the callers build it. Only a present NULL DACL ("every account has
// full access") has a meaning here, and it means the plain creation modes below.
struct SecurityDescriptor {
  uint32_t revision = 0;
  int daclPresent = 0;
  int daclIsNull = 0;
};

// The security attributes of a create call: the descriptor and whether the new handle is inherited
// by child processes.
struct SecurityAttributes {
  uint32_t length = sizeof(SecurityAttributes);
  SecurityDescriptor* descriptor = nullptr;
  int inheritHandle = 0;
};

// The modes of the files and folders the programs create (logs, profiles, stores, outputs and
// their folders), whatever the attributes say: no other account may change what is made, whatever
// the umask (which may still take more away).
inline constexpr mode_t kFileCreateMode = 0644;
inline constexpr mode_t kFolderCreateMode = 0755;

// The mode to create the file (or folder) at path with: kFileCreateMode (kFolderCreateMode), with
// write for the group when the folder that is to hold it is a setgid folder, the group folder
// that an installation shares among its accounts. Never writable for others.
mode_t FileCreateMode(const char* path);
mode_t FolderCreateMode(const char* path);

// open(2) flags that the attributes ask for: O_CLOEXEC unless attrs is given and inheritHandle is
// set. NULL attributes (default security) give a handle that is not inherited.
int HandleFlagsFor(const SecurityAttributes* attrs);

// Windows access rights that CheckAccess understands (the generic rights and the file rights).
inline constexpr uint32_t kAccessGenericRead = 0x80000000;
inline constexpr uint32_t kAccessGenericWrite = 0x40000000;
inline constexpr uint32_t kAccessGenericExecute = 0x20000000;
inline constexpr uint32_t kAccessGenericAll = 0x10000000;
inline constexpr uint32_t kAccessFileReadData = 0x0001;
inline constexpr uint32_t kAccessFileWriteData = 0x0002;
inline constexpr uint32_t kAccessFileAppendData = 0x0004;
inline constexpr uint32_t kAccessFileExecute = 0x0020;

// Whether the calling process may access path as desiredAccess asks, judged by its effective user
// and group ids (faccessat with AT_EACCESS): read rights ask for read, write and append rights for
// write, execute rights for execute (search for a folder), generic all for read and write; rights
// without such a meaning ask for nothing beyond existence. Returns 1 when granted; 0 otherwise,
// with the last error set (5 access denied, 2 or 3 for a missing file or folder, 87 for NULL).
int CheckAccess(const char* path, uint32_t desiredAccess);

}  // namespace platform
