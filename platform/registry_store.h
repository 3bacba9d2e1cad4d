// The registry's stand-in: a store of our own in text files, one per root, that a person can
// read and diff, changed only under a lock so that concurrent processes lose no update.
//
// Roots and files:
//   machine  <common product folder>/registry/machine.reg  folder 0755, file 0644; made and changed
//            only by root (effective uid 0): any other writer gets 5, as a machine write without
//            administrator rights does. Everyone may read it.
//   user     <user product folder>/registry/user.reg      folder 0700, file 0600
// $KALDERO_REGISTRY_DIR, when it names a folder by an absolute path, holds both files instead
// (for tests and installations). The classes root is the machine store's "SOFTWARE\Classes"
// (base/registry.h).
//
// Format: a comment line, then one section per key, "[" path "]", the key's name parts joined by
// '\' with '%', '[', ']', '=', '"' and control bytes in a part written as %HH; below it one line
// per value, name "=" type ":" data, where the name is @ for the default value or a quoted text:
//   "Name"=sz:"text"          REG_SZ (1); expand_sz (2) and multi_sz (7) alike: the quoted text
//                             is the data without its final NUL
//   "Name"=dword:0003001a     REG_DWORD (4) of 4 bytes, as the number
//   "Name"=hex:01,ff          REG_BINARY (3)
//   "Name"=hex(N):..          any other type or size (a text without a final NUL), as bytes
// Quoted texts escape \\ \" \[ \] \= \r \n \t \0 and other control bytes as \xHH; bytes above 127
// stand for themselves. So every value comes back byte for byte.
//
// Names: key name parts and value names are compared with A-Z folded and keep their spelling;
// key name parts hold 1 to 255 characters and no '\'. Keys persist when empty; creating "A\B"
// creates "A"; deleting "A\B" keeps "A"; a key with subkeys cannot be deleted (5). Subkeys are
// listed in the order of their upper-cased names.
//
// Results are the Windows codes: 0 success, 2 key or value missing, 5 access denied, 13 a store
// file that cannot be parsed, 87 an invalid name, 234 a name that does not fit, 259 no more items,
// else the code of the failing system call. A change is one read-modify-write under the locks of
// platform/store_lock.h, which no account that may only read the store can hold ("<store>.lock"
// beside the file, made 0600 for the 0644 machine store), and the store file is then replaced
// through the whole-file writer's configuration store rules (a link is followed to the file it
// names); a read holds a read lock on the file, which only an in-place change can hold up. A wait
// on the store file itself (for an in-place change) ends after kStoreLockWaitMs with 1460; a lock
// file that others could hold is refused with 33. A store file is at most 64 MiB: a larger one is
// not read (223), and a change that would make it larger is refused with 223, the store as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum RegistryRoot : int {
  kRegistryMachine = 0,
  kRegistryUser = 1,
};

// Value types, as Windows numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

inline constexpr char kRegistryDirVariable[] = "KALDERO_REGISTRY_DIR";
inline constexpr size_t kRegistryMaxNamePart = 255;

// The store file of root; empty when its folder cannot be had.
std::string RegistryStorePath(int root);

// Creates the key path (and the keys above it) when missing. An empty path is the root itself.
uint32_t RegStoreCreateKey(int root, const std::string& path);

// 0 when the key exists (the root always does), else 2.
uint32_t RegStoreOpenKey(int root, const std::string& path);

// Sets the value name of an existing key (2 when the key is missing) to size bytes of data.
uint32_t RegStoreSetValue(int root, const std::string& path, const std::string& name,
                          uint32_t type, const void* data, size_t size);

// The type and whole data of a value; 2 when the key or the value is missing.
uint32_t RegStoreQueryValue(int root, const std::string& path, const std::string& name,
                            uint32_t* type, std::string* data);

// Removes a value; 2 when the key or the value is missing.
uint32_t RegStoreDeleteValue(int root, const std::string& path, const std::string& name);

// The name of the index-th subkey of path (from 0, in the order above); 259 past the last one,
// 2 when the key is missing.
uint32_t RegStoreEnumKey(int root, const std::string& path, uint32_t index, std::string* name);

// Deletes a key without subkeys with its values (5 when it has subkeys, 2 when it is missing, 87
// for the root).
uint32_t RegStoreDeleteKey(int root, const std::string& path);

}  // namespace platform
