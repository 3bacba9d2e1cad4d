// Blowfish stream cipher for protected settings (profile values, registry values): the block
// cipher's encryption direction on our own start tables, driven in a byte-wise feedback mode, and
// the key and start value in force, which an owner-only key file may replace.
#pragma once

#include <cstdint>

// A key schedule: the P-array, then the S-boxes S0 to S3. The start tables have the same layout.
struct BlowfishContext {
  uint32_t P[18];
  uint32_t S[4][256];
};

// The published start tables (the fractional hexadecimal digits of pi). Our own start tables use
// them unchanged except for S3, which lacks one run of four entries (see blowfish.cpp); stored
// values depend on that difference, so it must never be "fixed".
extern const BlowfishContext kBlowfishPublishedTables;
extern const BlowfishContext kBlowfishSystemTables;

// Builds the key schedule from our own start tables and key[0 .. keyLength-1], taken cyclically.
// keyLength must be at least 1; a NULL context or key, or a keyLength below 1, does nothing.
void BlowfishInit(BlowfishContext* context, const uint8_t* key, int keyLength);

// The same from the start tables `start` (kBlowfishPublishedTables gives standard Blowfish).
void BlowfishInitFromTables(BlowfishContext* context, const BlowfishContext* start,
                            const uint8_t* key, int keyLength);

// Encrypts the 64-bit block (left = upper half, right = lower half) in place, 16 rounds.
void BlowfishEncryptBlock(const BlowfishContext* context, uint32_t* left, uint32_t* right);

// The round function ((S0[x3] + S1[x2]) ^ S2[x1]) + S3[x0], x3 the highest byte of x.
uint32_t BlowfishF(const BlowfishContext* context, uint32_t x);

// Encrypts (decrypt 0) or decrypts (decrypt not 0) buffer[0 .. length-1] in place under key,
// starting the register from the start value in force (BlowfishGetKeyInForce), which is the same
// in every call of a process. A length of 0 or less, a NULL key or buffer, or a keyLength below 1
// leaves the buffer untouched. Keeps no state but the key file's path; any number of threads may
// call it at once.
void BlowfishCryptBuffer(const uint8_t* key, int keyLength, uint8_t* buffer, int length,
                         int decrypt);

// The same with an explicit start value of the register (startLeft upper, startRight lower half),
// so that a caller who took key and start value from one BlowfishGetKeyInForce uses both.
void BlowfishCryptBufferWithStart(const uint8_t* key, int keyLength, uint32_t startLeft,
                                  uint32_t startRight, uint8_t* buffer, int length, int decrypt);

// The length of the key that protected values are encrypted under.
constexpr int kBlowfishKeyLength = 16;

// Encrypts or decrypts a protected value (profile and registry values) in place under the key and
// the start value in force, both from the setting (BlowfishGetKeyInForce). Every caller that
// protects a stored value uses this, so all of them agree on both.
void BlowfishCryptProtected(uint8_t* buffer, int length, int decrypt);

// The key file's name in the common product folder (platform::ApplicationDataFolder of
// kAppDataCommon, then platform::kProductFolderName).
inline constexpr char kBlowfishKeyFileName[] = "zarn.key";

// The key and start value that protected values are encrypted under. Holds key material: a
// caller wipes its copy (explicit_bzero) when done.
struct BlowfishKeySetting {
  uint8_t key[kBlowfishKeyLength];
  uint32_t startLeft;
  uint32_t startRight;
};

// Reads the key file at path into *out. Returns 1 when the file was taken; 0 when it is absent,
// not a regular file, open to group or others in any way (mode & 077), or not exactly of this
// form, and *out then holds the built-in values:
//
//   key=<32 hexadecimal digits>\n      the 16 key bytes, first byte first
//   iv=<16 hexadecimal digits>\n       the start value: the first 8 digits the upper half
//
// Digits in either case; nothing else in the file (no blanks, no carriage returns, no comments);
// the last line feed may be missing.
int BlowfishReadKeyFile(const char* path, BlowfishKeySetting* out);

// Sets the path of the key file that BlowfishGetKeyInForce reads, in place of the one it finds
// itself; NULL or "" means none. The path is copied. Returns 1; 0 for a path of 4096 characters or
// more, which leaves no key file set.
int BlowfishSetKeyFilePath(const char* path);

// Fills *out with the key and start value in force: those of the key file when it is present and
// valid (result 1), else the built-in values (result 0). The key file is the one set by
// BlowfishSetKeyFilePath, else kBlowfishKeyFileName in the common product folder, whose path the
// first call of the process finds by itself (so no other module's lookup changes the result).
// The file is read afresh on every call.
int BlowfishGetKeyInForce(BlowfishKeySetting* out);
