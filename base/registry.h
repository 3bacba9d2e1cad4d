// Registry access in two layers over the registry store (platform/registry_store.h). The general
// layer creates keys, sets default values, deletes key trees and writes, reads and removes single
// values under a root; it addresses a value by one path whose part behind the last backslash is
// the value name. The product layer reads and writes typed values of the product's key: readers
// look under the current user first and under the machine second, writers where the caller says,
// and a NULL value removes the value; it also stores short texts encrypted.
//
// Every operation with a 1/0 result leaves a code for platform::LastError(): that of its last
// store call (0 after success), 87 for an invalid argument, 234 where stated.
#pragma once

#include <cstdint>

#include "platform/registry_store.h"

// A root key: a store root and the key path below it that the root stands for.
struct RegistryRootKey {
  int root;
  const char* prefix;
};
using HKEY = const RegistryRootKey*;

inline constexpr RegistryRootKey kRegistryCurrentUser{platform::kRegistryUser, ""};
inline constexpr RegistryRootKey kRegistryLocalMachine{platform::kRegistryMachine, ""};
// The classes root is the machine's "SOFTWARE\Classes".
inline constexpr RegistryRootKey kRegistryClassesRoot{platform::kRegistryMachine, "SOFTWARE\\Classes"};
inline constexpr HKEY HKEY_CURRENT_USER = &kRegistryCurrentUser;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &kRegistryLocalMachine;
inline constexpr HKEY HKEY_CLASSES_ROOT = &kRegistryClassesRoot;

inline constexpr uint32_t REG_SZ = platform::kRegSz;
inline constexpr uint32_t REG_EXPAND_SZ = platform::kRegExpandSz;
inline constexpr uint32_t REG_BINARY = platform::kRegBinary;
inline constexpr uint32_t REG_DWORD = platform::kRegDword;
inline constexpr uint32_t REG_MULTI_SZ = platform::kRegMultiSz;

// The product's key, the same under the current user and the machine.
inline constexpr char kProductRegKey[] = "SOFTWARE\\HALDEN SYSTEMS\\QORDEX";

// The stored form of a protected text: 68 bytes encrypted as one buffer with the cipher's key in
// force (base/blowfish.h); before encryption a check word, the same word again, and the text (at
// most 63 characters) with its terminator, the bytes behind it random.
struct ProtectedRegValue {
  uint8_t check[2];
  uint8_t checkCopy[2];
  char text[64];
};
static_assert(sizeof(ProtectedRegValue) == 68);

// --- General layer ---

// Creates subKey (and the keys above it) when missing. NULL subKey: 87.
int RegistryCreateKey(HKEY root, const char* subKey);

// Sets the default value of subKey (created when missing) to text as REG_SZ of strlen(text)
// bytes. NULL subKey or text: 87.
int RegistrySetDefault(HKEY root, const char* subKey, const char* text);

// Deletes subKey with all its subkeys, depth first. A key that cannot be opened, and a NULL or
// empty subKey (which would be the whole root), fail with 87. When a subkey cannot be deleted the
// call stops with 0; what was deleted stays deleted.
int RegistryDeleteTree(HKEY root, const char* subKey);

// Writes the value addressed by keyPath "\" name (the joined address must fit into 259
// characters, else 87), creating its key when missing. size below 0 means strlen(data) + 1 for
// REG_SZ and REG_EXPAND_SZ; for other types, and for NULL data with a size or a negative size,
// the result is 87.
int RegistryWriteValue(HKEY root, const char* keyPath, const char* name, const void* data, int size,
                       uint32_t type);

// Reads the addressed value into buffer (size bytes), type (when given) receiving its type.
// Success: the bytes behind the value are zeroed up to size. A missing value (2) or one longer
// than size (234) zeroes the whole buffer; a key that cannot be opened leaves it untouched. A
// string that fills the buffer is returned without a terminator. NULL keyPath or name, a negative
// size or a NULL buffer with a size: 87. Under the machine root, the keys that describe processor
// and system are read from the system's own view while the store does not hold them
// (platform/system_info.h).
int RegistryReadValue(HKEY root, const char* keyPath, const char* name, void* buffer, int size,
                      uint32_t* type);

// Deletes the addressed value (2 when it or its key is missing).
int RegistryRemoveValue(HKEY root, const char* keyPath, const char* name);

// --- Product layer (kProductRegKey; perUser non-zero: the current user, 0: the machine) ---

// The value's bytes as stored. A text that fills the buffer without a terminator gives 0 with 234
// and an empty (zeroed) buffer.
int ProductRegGetString(const char* name, char* buffer, int size);
// text as REG_SZ with its terminator; NULL removes the value.
int ProductRegSetString(int perUser, const char* name, const char* text);

// A list of texts, each ended by a NUL, the list by another. A REG_SZ value gets the second NUL;
// when it does not fit, or a list fills the buffer without its end, 0 with 234 (buffer zeroed).
int ProductRegGetMultiString(const char* name, char* buffer, int size);
int ProductRegSetMultiString(int perUser, const char* name, const char* data, int size);

// The value's bytes (at most 4) as a little-endian number; 0 when neither root has one.
uint32_t ProductRegGetDword(const char* name);
int ProductRegSetDword(int perUser, const char* name, uint32_t value);

// The value completed to a full path: a relative value against the program's folder (the one
// ProductRegSetPath strips), "." and ".." segments resolved, '\' read as '/'. 0 when the value
// cannot be read or the full path does not fit (122).
int ProductRegGetPath(const char* name, char* buffer, int size);
// A path inside the program's folder (compared case-sensitively) is stored relative to it, any
// other unchanged; a path of 260 characters or more is refused (87). NULL removes the value.
int ProductRegSetPath(int perUser, const char* name, const char* path);

int ProductRegGetBinary(const char* name, void* buffer, int size);
int ProductRegSetBinary(int perUser, const char* name, const void* data, int size);

// A protected value (REG_BINARY of exactly 68 bytes whose check words agree after decryption) or
// a plain REG_SZ text of at most 67 characters, copied into out (cut to size). Anything else: out
// empty (when size is not 0) and 0; the machine is asked only when the user has no readable value.
int ProductRegGetProtected(const char* name, char* out, int size);
// Stores the first 63 characters of text as a ProtectedRegValue; NULL removes the value.
int ProductRegSetProtected(int perUser, const char* name, const char* text);

// The name of the index-th subkey (from 0) of the product key, or of its subkey subPath when that
// is given and not empty, cut to size (234 when it does not fit). Listed from the current user
// when the key exists there (with subkeys or without), else from the machine; 259 past the last
// one, 2 when neither has the key. NULL name or size 0 or less: 87.
int ProductRegEnumSubkey(const char* subPath, int index, char* name, int size);
