// Version information of our programs and libraries: an ELF note that carries the fixed version
// block (the same 52 bytes a Windows version resource holds), a macro that embeds it, and a reader
// that finds it in a file.
//
// The note: name "KALDERO" (namesz 8, with its terminator), type kVersionNoteType (0x4B56, "KV"),
// description the 52-byte FixedVersionInfo in the file's byte order. The macro puts it in a
// section ".note.kaldero.version" of type SHT_NOTE that the linker places in a PT_NOTE segment,
// so `readelf -n` lists it as well.
#pragma once

#include <cstdint>

namespace platform {

// The fixed version block: thirteen 32-bit words. A version's "most significant" word holds
// major << 16 | minor, its "least significant" word build << 16 | revision.
struct FixedVersionInfo {
  uint32_t signature;  // kFixedVersionSignature
  uint32_t structVersion;
  uint32_t fileVersionMS;
  uint32_t fileVersionLS;
  uint32_t productVersionMS;
  uint32_t productVersionLS;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOS;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateMS;
  uint32_t fileDateLS;
};
static_assert(sizeof(FixedVersionInfo) == 52, "the fixed version block is 52 bytes");

inline constexpr uint32_t kFixedVersionSignature = 0xFEEF04BD;
inline constexpr uint32_t kFixedVersionStructVersion = 0x00010000;
inline constexpr uint32_t kVersionNoteType = 0x4B56;
inline constexpr char kVersionNoteName[8] = "KALDERO";

// The version that the product's programs and libraries carry.
inline constexpr uint16_t kProductVersion[4] = {3, 0, 18, 23};

// One ELF note entry as it lies in the file (all parts 4-byte aligned).
struct VersionNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[8];
  FixedVersionInfo info;
};
static_assert(sizeof(VersionNote) == 72, "an ELF note entry without padding");

constexpr VersionNote MakeVersionNote(uint16_t fileMajor, uint16_t fileMinor, uint16_t fileBuild,
                                      uint16_t fileRevision, uint16_t productMajor,
                                      uint16_t productMinor, uint16_t productBuild,
                                      uint16_t productRevision) {
  return VersionNote{
      sizeof(kVersionNoteName),
      sizeof(FixedVersionInfo),
      kVersionNoteType,
      {'K', 'A', 'L', 'D', 'E', 'R', 'O', '\0'},
      {kFixedVersionSignature, kFixedVersionStructVersion,
       static_cast<uint32_t>(fileMajor) << 16 | fileMinor,
       static_cast<uint32_t>(fileBuild) << 16 | fileRevision,
       static_cast<uint32_t>(productMajor) << 16 | productMinor,
       static_cast<uint32_t>(productBuild) << 16 | productRevision, 0, 0, 0, 0, 0, 0, 0}};
}

// Reads the fixed version block of the ELF64 file path (either byte order) into *info: the first
// note named "KALDERO" of type kVersionNoteType with a description of at least 52 bytes and the
// right signature, looked for in the PT_NOTE segments, else in the SHT_NOTE sections. Returns 1;
// 0 when the file has no such note (last error 1813), is no ELF64 file or is damaged (13), or
// cannot be read (its error); *info is then unchanged. Sizes from the file are checked before use.
int ReadVersionNote(const char* path, FixedVersionInfo* info);

}  // namespace platform

// Embeds the version note in the binary (program or shared library) whose source uses it. Use it
// once per binary, at namespace scope of one source file.
#define KALDERO_VERSION_NOTE(fileMajor, fileMinor, fileBuild, fileRevision, productMajor,       \
                             productMinor, productBuild, productRevision)                     \
  [[gnu::used, gnu::section(".note.kaldero.version"), gnu::aligned(4)]]                       \
  static constexpr ::platform::VersionNote kalderoVersionNote = ::platform::MakeVersionNote(  \
      fileMajor, fileMinor, fileBuild, fileRevision, productMajor, productMinor, productBuild, \
      productRevision)

// The product's own version (kProductVersion) as both file and product version.
#define KALDERO_PRODUCT_VERSION_NOTE()                                                         \
  KALDERO_VERSION_NOTE(::platform::kProductVersion[0], ::platform::kProductVersion[1],         \
                       ::platform::kProductVersion[2], ::platform::kProductVersion[3],         \
                       ::platform::kProductVersion[0], ::platform::kProductVersion[1],         \
                       ::platform::kProductVersion[2], ::platform::kProductVersion[3])
