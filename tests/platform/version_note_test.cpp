/*
 * Tests ReadVersionNote, which finds the ELF note with the expected owner name and type and copies
 * its fixed version block out, returning 1, or 0 with a reason in LastError. The test program
 * embeds such a note through the macro, so the real case is read from /proc/self/exe and checked
 * with readelf. For other cases, Craft settings drive NoteArea and ElfFile, which use Bytes to
 * write a 64-bit file whose notes lie in a PT_NOTE segment or only in a SHT_NOTE section; each
 * case changes one setting. A last test damages a copy of the real program.
 */
#include "platform/version_note.h"

#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/lasterror.h"
#include "testutil.h"

// The test program carries the product's version note like our programs do.
KALDERO_PRODUCT_VERSION_NOTE();

namespace {

using namespace platform;

// ---- A small ELF writer for hand-made files ------------------------------------------------

struct Craft {
  // Byte order of every multi-byte field, note headers included.
  bool bigEndian = false;
  bool viaSections = false;  // notes only in a section, no program headers
  unsigned char elfClass = ELFCLASS64;
  uint64_t align = 4;
  uint32_t type = kVersionNoteType;
  std::string name = "KALDERO";
  // Bytes of version block written; 52 is thirteen 32-bit words, six taken from the word table in
  // NoteArea and the rest zero.
  uint32_t descSize = 52;
  uint32_t signature = kFixedVersionSignature;
  uint64_t extraAreaSize = 0;      // the note area claims this many bytes beyond the file
  uint32_t descSizeOverride = 0;   // written in place of descSize when set
};

// Put writes byte i from the low end for little endian and from the high end for big endian, so
// U16(0x1234) gives 34 12 or 12 34.
class Bytes {
 public:
  explicit Bytes(bool big) : big_(big) {}
  void U8(uint8_t v) { data_.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Raw(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    data_.insert(data_.end(), b, b + n);
  }
  // Adds zeros until the size is a multiple of align; nothing is added when already aligned.
  void PadTo(uint64_t align) {
    while (data_.size() % align) data_.push_back(0);
  }
  size_t size() const { return data_.size(); }
  std::string str() const { return std::string(data_.begin(), data_.end()); }

 private:
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? (n - 1 - i) * 8 : i * 8;
      data_.push_back(static_cast<unsigned char>(v >> shift));
    }
  }
  bool big_;
  std::vector<unsigned char> data_;
};

// The note area: a GNU note first (so the reader has to step over another note), then ours.
std::string NoteArea(const Craft& c) {
  Bytes b(c.bigEndian);
  // GNU note header: name size 4 for "GNU" and its null, then a 16-byte descriptor the reader has
  // to skip.
  b.U32(4);
  b.U32(16);
  b.U32(NT_GNU_ABI_TAG);
  b.Raw("GNU", 4);
  b.PadTo(c.align);
  for (uint32_t w : {0u, 3u, 2u, 0u}) b.U32(w);
  b.PadTo(c.align);
  b.U32(static_cast<uint32_t>(c.name.size() + 1));
  // Only the header claims the override; the body below still holds descSize bytes.
  b.U32(c.descSizeOverride ? c.descSizeOverride : c.descSize);
  b.U32(c.type);
  b.Raw(c.name.c_str(), c.name.size() + 1);
  b.PadTo(c.align);
  // In the order the tests read them back: signature, structVersion, fileVersionMS, fileVersionLS,
  // productVersionMS, productVersionLS.
  const uint32_t words[] = {c.signature, 0x00010000, 0x00030000, 0x00120017, 0x00040001, 0x00020003};
  for (uint32_t i = 0; i < c.descSize / 4; ++i) b.U32(i < 6 ? words[i] : 0);
  b.PadTo(c.align);
  return b.str();
}

// The ELF header comes first. In segment mode, one program header follows, then the notes; in
// section mode, the notes, a name string table and, at an 8-byte boundary, three section headers
// (null, note, string table). elfClass only changes the ident byte; the layout stays 64-bit.
std::string ElfFile(const Craft& c) {
  const std::string notes = NoteArea(c);
  // Names sit at offsets 1 and 12, which the two section headers use; sizeof counts the final
  // null, giving 22 bytes.
  const char strtab[] = "\0.note.test\0.shstrtab";
  const uint64_t ehSize = 64, phSize = 56, shSize = 64;
  const uint64_t notesAt = c.viaSections ? ehSize : ehSize + phSize;
  const uint64_t strAt = notesAt + notes.size();
  // Rounds up to 8, e.g. 222 becomes 224.
  const uint64_t shAt = (strAt + sizeof strtab + 7) / 8 * 8;

  Bytes b(c.bigEndian);
  b.Raw(ELFMAG, SELFMAG);
  b.U8(c.elfClass);
  b.U8(c.bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
  b.U8(EV_CURRENT);
  while (b.size() < EI_NIDENT) b.U8(0);
  b.U16(ET_EXEC);
  b.U16(c.bigEndian ? EM_PPC64 : EM_X86_64);
  b.U32(EV_CURRENT);
  b.U64(0);                                  // entry
  b.U64(c.viaSections ? 0 : ehSize);         // phoff
  b.U64(c.viaSections ? shAt : 0);           // shoff
  b.U32(0);                                  // flags
  b.U16(ehSize);
  b.U16(phSize);
  // One program header, or three sections with the string table at index 2.
  b.U16(c.viaSections ? 0 : 1);
  b.U16(shSize);
  b.U16(c.viaSections ? 3 : 0);
  b.U16(c.viaSections ? 2 : 0);
  if (!c.viaSections) {
    b.U32(PT_NOTE);
    b.U32(PF_R);
    b.U64(notesAt);
    b.U64(notesAt);
    b.U64(notesAt);
    // extraAreaSize stretches both sizes past the end of the file.
    b.U64(notes.size() + c.extraAreaSize);
    b.U64(notes.size() + c.extraAreaSize);
    b.U64(c.align);
  }
  b.Raw(notes.data(), notes.size());
  if (c.viaSections) {
    b.Raw(strtab, sizeof strtab);
    b.PadTo(8);
    // Sixteen zero words make the 64-byte null section header.
    for (int i = 0; i < 16; ++i) b.U32(0);  // the null section
    b.U32(1);
    b.U32(SHT_NOTE);
    b.U64(SHF_ALLOC);
    b.U64(0);
    b.U64(notesAt);
    b.U64(notes.size() + c.extraAreaSize);
    b.U32(0);
    b.U32(0);
    b.U64(c.align);
    b.U64(0);
    b.U32(12);
    b.U32(SHT_STRTAB);
    b.U64(0);
    b.U64(0);
    b.U64(strAt);
    b.U64(sizeof strtab);
    b.U32(0);
    b.U32(0);
    b.U64(1);
    b.U64(0);
  }
  return b.str();
}

// ---- Tests ---------------------------------------------------------------------------------

TEST(VersionNote, TheTestProgramCarriesTheProductVersion) {
  FixedVersionInfo info{};
  ASSERT_EQ(ReadVersionNote("/proc/self/exe", &info), 1) << LastError();
  EXPECT_EQ(info.signature, 0xFEEF04BDu);
  EXPECT_EQ(info.structVersion, 0x00010000u);
  EXPECT_EQ(info.fileVersionMS, 0x00030000u);  // 3.0
  EXPECT_EQ(info.fileVersionLS, 0x00120017u);  // 18.23
  EXPECT_EQ(info.productVersionMS, 0x00030000u);
  EXPECT_EQ(info.productVersionLS, 0x00120017u);
  EXPECT_EQ(ReadVersionNote(testutil::Program("platform_tests").c_str(), &info), 1);
}

TEST(VersionNote, TheBinutilsSeeTheNoteAsWell) {
  const testutil::RunResult r =
      testutil::Shell("readelf -n " + testutil::Quote(testutil::Program("platform_tests")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Owner name and descriptor size 0x34, which is 52, also the default Craft block size.
  EXPECT_NE(r.out.find("KALDERO              0x00000034"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0x00004b56"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("description data: bd 04 ef fe 00 00 01 00 00 00 03 00 17 00 12 00 00 00 "
                       "03 00 17 00 12 00"),
            std::string::npos)
      << r.out;
}

TEST(VersionNote, FilesWithoutTheNoteHaveNoVersion) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "text", "just some text, long enough to fill an ELF header........");
  testutil::WriteFile(dir / "empty", "");
  // ELF magic with zeros after it, so even the class byte is invalid.
  testutil::WriteFile(dir / "magic", std::string(ELFMAG) + std::string(100, '\0'));
  ::mkdir((dir / "folder").c_str(), 0700);
  // Besides the non-ELF files and missing paths, /bin/true is a program expected to lack the note.
  const struct {
    std::string path;
    uint32_t error;
  } cases[] = {
      {"/bin/true", kErrorResourceTypeNotFound},
      {dir / "text", kErrorInvalidData},
      {dir / "empty", kErrorInvalidData},
      {dir / "magic", kErrorInvalidData},
      {dir / "folder", kErrorAccessDenied},
      {dir / "missing", kErrorFileNotFound},
      {dir / "missing/below", kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    FixedVersionInfo info;
    // The 0x5A fill shows that a failed read leaves the output untouched.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(ReadVersionNote(c.path.c_str(), &info), 0) << c.path;
    EXPECT_EQ(LastError(), c.error) << c.path;
    EXPECT_EQ(info.signature, 0x5A5A5A5Au) << "left unchanged";
  }
  FixedVersionInfo info;
  EXPECT_EQ(ReadVersionNote(nullptr, &info), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(VersionNote, HandMadeFiles) {
  testutil::TempDir dir;
  // Each case changes Craft defaults, and error 0 means the note is found. A 64-byte block is
  // accepted but a 48-byte one is not, and names one letter off either way are refused as not the
  // note.
  const struct {
    const char* what;
    Craft craft;
    uint32_t error;  // 0: found
  } cases[] = {
      {"little endian segment", {}, 0},
      {"big endian segment", {.bigEndian = true}, 0},
      {"section only", {.viaSections = true}, 0},
      {"big endian section", {.bigEndian = true, .viaSections = true}, 0},
      {"8-byte padded area", {.align = 8}, 0},
      {"longer block", {.descSize = 64}, 0},
      {"other type", {.type = 1}, kErrorResourceTypeNotFound},
      {"other name", {.name = "KALDEROX"}, kErrorResourceTypeNotFound},
      {"shorter name", {.name = "KALDER"}, kErrorResourceTypeNotFound},
      {"block too short", {.descSize = 48}, kErrorResourceTypeNotFound},
      {"bad signature", {.signature = 0xFEEF04BC}, kErrorResourceTypeNotFound},
      {"area beyond the file", {.extraAreaSize = 4096}, kErrorInvalidData},
      {"section beyond the file", {.viaSections = true, .extraAreaSize = 4096}, kErrorInvalidData},
      {"description beyond the area", {.descSizeOverride = 0x7FFFFFF0}, kErrorInvalidData},
      {"32-bit class", {.elfClass = ELFCLASS32}, kErrorInvalidData},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("elf" + std::to_string(i++));
    testutil::WriteFile(path, ElfFile(c.craft));
    FixedVersionInfo info{};
    const int found = ReadVersionNote(path.c_str(), &info);
    if (c.error == 0) {
      ASSERT_EQ(found, 1) << c.what << ": error " << LastError();
      EXPECT_EQ(info.signature, kFixedVersionSignature) << c.what;
      EXPECT_EQ(info.fileVersionMS, 0x00030000u) << c.what;
      EXPECT_EQ(info.fileVersionLS, 0x00120017u) << c.what;
      // These come from the word table, unlike the real note, where product equals file version.
      EXPECT_EQ(info.productVersionMS, 0x00040001u) << c.what;
      EXPECT_EQ(info.productVersionLS, 0x00020003u) << c.what;
      // The hand-made file is a real ELF file to the binutils, note included.
      const testutil::RunResult r = testutil::Shell("readelf -n " + testutil::Quote(path));
      EXPECT_NE(r.out.find("KALDERO"), std::string::npos) << c.what << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("0x00004b56"), std::string::npos) << c.what << "\n" << r.out;
    } else {
      EXPECT_EQ(found, 0) << c.what;
      EXPECT_EQ(LastError(), c.error) << c.what;
    }
  }
}

TEST(VersionNote, ADamagedCopyOfARealProgramIsRefused) {
  const std::string original = testutil::ReadFile(testutil::Program("platform_tests"));
  const VersionNote note = MakeVersionNote(3, 0, 18, 23, 3, 0, 18, 23);
  const std::string pattern(reinterpret_cast<const char*>(&note), sizeof note);
  // at is where the note header starts: name size, descriptor size and type, then the name and the
  // descriptor.
  const size_t at = original.find(pattern);
  ASSERT_NE(at, std::string::npos);
  testutil::TempDir dir;

  std::string huge = original;
  const uint32_t hugeSize = 0x7FFFFFF0;
  // The second header word becomes a descriptor size far past the file, written in host byte
  // order.
  std::memcpy(&huge[at + 4], &hugeSize, 4);
  testutil::WriteFile(dir / "huge", huge);

  std::string wrongSignature = original;
  // 12 header bytes plus the 8-byte name put the signature at at+20; flipping its low bit spoils
  // it.
  wrongSignature[at + 20] ^= 1;
  testutil::WriteFile(dir / "signature", wrongSignature);

  // 100 bytes keep the 64-byte ELF header but drop everything it points to.
  testutil::WriteFile(dir / "cut", original.substr(0, 100));

  const struct {
    const char* name;
    uint32_t error;
  } cases[] = {
      {"huge", kErrorInvalidData},
      {"signature", kErrorResourceTypeNotFound},
      {"cut", kErrorInvalidData},
  };
  for (const auto& c : cases) {
    FixedVersionInfo info{};
    EXPECT_EQ(ReadVersionNote((dir / c.name).c_str(), &info), 0) << c.name;
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
}

}  // namespace
