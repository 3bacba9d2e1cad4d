// Finding our version note in an ELF64 file: the headers are parsed here with <elf.h>, every size
// and offset is checked against the file before it is used.
#include "platform/version_note.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <vector>

#include "platform/fd.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

// A note area larger than this is no version information of ours; it is skipped, not read.
constexpr uint64_t kMaxNoteArea = 1 << 20;
// More headers than this make no sense for the files we read; it bounds a damaged file's loop.
constexpr uint32_t kMaxHeaders = 65535;

enum class Scan { kFound, kNotFound, kDamaged };

class ElfFile {
 public:
  ElfFile(int fd, int64_t size) : fd_(fd), size_(static_cast<uint64_t>(size)) {}

  bool ReadHeader() {
    if (!ReadExact(0, &header_, sizeof header_)) return false;
    if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) return false;
    if (header_.e_ident[EI_CLASS] != ELFCLASS64) return false;
    const unsigned char data = header_.e_ident[EI_DATA];
    if (data != ELFDATA2LSB && data != ELFDATA2MSB) return false;
    swap_ = (data == ELFDATA2MSB) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
    return true;
  }

  Scan ScanSegments(FixedVersionInfo* info) {
    const uint64_t offset = Word(header_.e_phoff);
    const uint32_t entSize = Word(header_.e_phentsize);
    uint32_t count = Word(header_.e_phnum);
    if (offset == 0 || count == 0) return Scan::kNotFound;
    if (count == PN_XNUM) {
      Elf64_Shdr first;
      if (!SectionHeader(0, &first)) return Scan::kDamaged;
      count = static_cast<uint32_t>(Word(first.sh_info));
    }
    if (entSize < sizeof(Elf64_Phdr) || count > kMaxHeaders) return Scan::kDamaged;
    for (uint32_t i = 0; i < count; ++i) {
      Elf64_Phdr ph;
      if (!ReadExact(offset + static_cast<uint64_t>(i) * entSize, &ph, sizeof ph)) {
        return Scan::kDamaged;
      }
      if (Word(ph.p_type) != PT_NOTE) continue;
      const Scan s = ScanNoteArea(Word(ph.p_offset), Word(ph.p_filesz), Word(ph.p_align), info);
      if (s != Scan::kNotFound) return s;
    }
    return Scan::kNotFound;
  }

  Scan ScanSections(FixedVersionInfo* info) {
    if (Word(header_.e_shoff) == 0) return Scan::kNotFound;
    uint64_t count = Word(header_.e_shnum);
    if (count == 0) {
      Elf64_Shdr first;
      if (!SectionHeader(0, &first)) return Scan::kDamaged;
      count = Word(first.sh_size);
    }
    if (Word(header_.e_shentsize) < sizeof(Elf64_Shdr) || count > kMaxHeaders) {
      return Scan::kDamaged;
    }
    for (uint32_t i = 0; i < count; ++i) {
      Elf64_Shdr sh;
      if (!SectionHeader(i, &sh)) return Scan::kDamaged;
      if (Word(sh.sh_type) != SHT_NOTE) continue;
      const Scan s = ScanNoteArea(Word(sh.sh_offset), Word(sh.sh_size), Word(sh.sh_addralign), info);
      if (s != Scan::kNotFound) return s;
    }
    return Scan::kNotFound;
  }

 private:
  bool ReadExact(uint64_t offset, void* buf, uint64_t len) {
    if (offset > size_ || len > size_ - offset) return false;
    return ReadAt(fd_, buf, len, static_cast<int64_t>(offset)) == static_cast<ssize_t>(len);
  }

  bool SectionHeader(uint64_t index, Elf64_Shdr* sh) {
    const uint64_t entSize = Word(header_.e_shentsize);
    if (entSize < sizeof(Elf64_Shdr) || index > kMaxHeaders) return false;
    return ReadExact(Word(header_.e_shoff) + index * entSize, sh, sizeof *sh);
  }

  Scan ScanNoteArea(uint64_t offset, uint64_t len, uint64_t align, FixedVersionInfo* info) {
    if (len == 0) return Scan::kNotFound;
    if (len > kMaxNoteArea) return Scan::kNotFound;
    std::vector<unsigned char> area(len);
    if (!ReadExact(offset, area.data(), len)) return Scan::kDamaged;
    // Notes are padded to 4 bytes, or to 8 in an area that says so (as GNU property notes are).
    const uint64_t pad = align == 8 ? 8 : 4;
    uint64_t pos = 0;
    while (pos < len && len - pos >= 12) {
      uint32_t head[3];
      std::memcpy(head, area.data() + pos, sizeof head);
      const uint64_t nameSize = Word(head[0]);
      const uint64_t descSize = Word(head[1]);
      const uint32_t type = Word(head[2]);
      const uint64_t namePos = pos + 12;
      // The description starts at the next padded offset behind header and name (for 4-byte
      // padding that is the padded name size, since the header is 12 bytes).
      const uint64_t descPos = pos + RoundUp(12 + nameSize, pad);
      // The last note may end without its padding; a note cut shorter than that is damaged.
      if (descPos > len || descSize > len - descPos) return Scan::kDamaged;
      if (type == kVersionNoteType && nameSize == sizeof kVersionNoteName &&
          std::memcmp(area.data() + namePos, kVersionNoteName, sizeof kVersionNoteName) == 0 &&
          descSize >= sizeof(FixedVersionInfo)) {
        uint32_t words[sizeof(FixedVersionInfo) / 4];
        std::memcpy(words, area.data() + descPos, sizeof words);
        for (uint32_t& w : words) w = Word(w);
        if (words[0] == kFixedVersionSignature) {
          std::memcpy(info, words, sizeof words);
          return Scan::kFound;
        }
      }
      pos = RoundUp(descPos + descSize, pad);
    }
    return Scan::kNotFound;
  }

  static uint64_t RoundUp(uint64_t value, uint64_t pad) { return (value + pad - 1) / pad * pad; }

  uint16_t Word(uint16_t v) const { return swap_ ? __builtin_bswap16(v) : v; }
  uint32_t Word(uint32_t v) const { return swap_ ? __builtin_bswap32(v) : v; }
  uint64_t Word(uint64_t v) const { return swap_ ? __builtin_bswap64(v) : v; }

  int fd_;
  uint64_t size_;
  bool swap_ = false;
  Elf64_Ehdr header_{};
};

}  // namespace

int ReadVersionNote(const char* path, FixedVersionInfo* info) {
  if (!path || !*path || !info) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  UniqueFd fd = OpenRegularForRead(path);
  if (!fd) {
    SetLastErrorFromErrnoForPath(errno, path);
    return 0;
  }
  const int64_t size = FileSize(fd.get());
  if (size < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  ElfFile elf(fd.get(), size);
  if (!elf.ReadHeader()) {
    SetLastError(kErrorInvalidData);
    return 0;
  }
  FixedVersionInfo found;
  Scan s = elf.ScanSegments(&found);
  if (s == Scan::kNotFound) s = elf.ScanSections(&found);
  switch (s) {
    case Scan::kFound:
      *info = found;
      return 1;
    case Scan::kNotFound:
      SetLastError(kErrorResourceTypeNotFound);
      return 0;
    case Scan::kDamaged:
      break;
  }
  SetLastError(kErrorInvalidData);
  return 0;
}

}  // namespace platform
