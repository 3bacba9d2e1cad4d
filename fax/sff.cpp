// SFF documents: the writer builds the whole document in a ByteBuffer from the pages' coded rows,
// the reader walks each page twice (counting, then drawing) so that every page is allocated once.
#include "fax/sff.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "fax/mh.h"
#include "platform/atomic_file.h"

namespace {

// The format's constants in one place.
constexpr char kMagic[4] = {'S', 'f', 'f', 'f'};
// The version byte written here is also the only one SFFParse accepts; any other value makes it
// return -1.
constexpr uint8_t kVersion = 1;
constexpr char kCreator[] = " created by QORDEX, HALDEN SYSTEMS GmbH ";
constexpr uint32_t kCreatorLength = 40;
static_assert(sizeof kCreator - 1 == kCreatorLength);
constexpr uint16_t kFirstPageOffset = sizeof(SFFDocumentHeader) + kCreatorLength;  // 60
constexpr uint8_t kPageType = 254;         // a page header (or the end record) begins
constexpr uint8_t kPageHeaderLength = 16;  // as written: 18-byte headers
constexpr uint8_t kFineResolution = 1;
constexpr uint8_t kEndResolution = 255;
constexpr uint16_t kLineLength = MH_LINE_PIXELS;
constexpr uint16_t kMaxLineLength = 2432;
constexpr uint8_t kMaxShortLine = 216;     // records 1-216: a line of that many bytes
constexpr uint8_t kLongLine = 0;           // record 0: 16-bit length, then the line
constexpr uint8_t kEmptyLinesBase = 216;   // records 217-253: 1-37 empty lines
constexpr int kMaxEmptyLines = 37;
constexpr uint8_t kUserRecord = 255;       // 255 0: one empty line; 255 n: n bytes skipped
constexpr int kFineRows = 2292;            // lines of a fine page 1728 wide at least
constexpr int kNormalLines = 1146;
constexpr uint32_t kGrowMin = 16384;
constexpr uint32_t kGrowMax = 1048576;

// The offsets of the two page-header fields that the document writer fills in later.
constexpr uint32_t kPreviousOffsetField = offsetof(SFFPageHeader, previousPageOffset);
constexpr uint32_t kNextOffsetField = offsetof(SFFPageHeader, nextPageOffset);

// Stores the low 16 bits little-endian, low byte first: 1728 (0x06C0) becomes C0 06. Put32 writes
// two such halves, low half first.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }

// Every byte not set here stays zero. That gives previousPageOffset 0, and horizontalResolution
// and coding 0, which are the values SFFParse requires before it reads a page.
void PageHeaderBytes(uint8_t out[sizeof(SFFPageHeader)], uint8_t headerLength, uint16_t pageLength,
                     uint32_t nextOffset) {
  std::memset(out, 0, sizeof(SFFPageHeader));
  out[offsetof(SFFPageHeader, type)] = kPageType;
  out[offsetof(SFFPageHeader, headerLength)] = headerLength;
  out[offsetof(SFFPageHeader, verticalResolution)] = kFineResolution;
  Put16(out + offsetof(SFFPageHeader, lineLength), kLineLength);
  Put16(out + offsetof(SFFPageHeader, pageLength), pageLength);
  Put32(out + kNextOffsetField, nextOffset);
}

// The end record is an ordinary page header with headerLength 0 and pageLength 0. SFFParse stops
// at headerLength 0, so no line records are looked for behind it.
bool AppendEndRecord(ByteBuffer* b, uint32_t nextOffset) {
  uint8_t end[sizeof(SFFPageHeader)];
  PageHeaderBytes(end, 0, 0, nextOffset);
  return ByteBufferAppend(b, end, sizeof end);
}

// A pending count of 1-36 becomes one record, 217-252. A full group of 37 is written by AppendPage
// itself as 253.
bool AppendEmptyLines(ByteBuffer* b, int* pending) {
  if (*pending == 0) return true;
  const uint8_t record = static_cast<uint8_t>(kEmptyLinesBase + *pending);
  *pending = 0;
  return ByteBufferAppend(b, &record, 1);
}

// The page header and line records of one page. Trailing empty lines are dropped unless they
// complete a group of 37, as stored documents have them.
bool AppendPage(ByteBuffer* b, const Bmp* page) {
  // The page header is written with the page height truncated to 16 bits; a height over 65535
  // keeps only its low bits.
  if (!page->pixels || page->width < 1 || page->height < 1) return false;
  uint8_t header[sizeof(SFFPageHeader)];
  PageHeaderBytes(header, kPageHeaderLength, static_cast<uint16_t>(page->height), 0);
  if (!ByteBufferAppend(b, header, sizeof header)) return false;
  uint8_t line[MH_LINE_PIXELS];
  int pending = 0;
  for (int y = 0; y < page->height; ++y) {
    // A return of 0 means an empty line. It is only counted here, so runs of empty lines cost one
    // record per 37 lines.
    const int n = MHEncodeLine(BmpRow(page, y), page->width, line, sizeof line);
    if (n < 0) return false;
    if (n == 0) {
      if (++pending == kMaxEmptyLines) {
        const uint8_t record = kEmptyLinesBase + kMaxEmptyLines;
        pending = 0;
        if (!ByteBufferAppend(b, &record, 1)) return false;
      }
      continue;
    }
    if (!AppendEmptyLines(b, &pending)) return false;
    uint8_t lead[3];
    uint32_t leadLength = 1;
    // The length decides the lead. 200 coded bytes take the one-byte lead 200; 300 bytes take 00
    // 2C 01, that is record 0 and then 300 little-endian.
    if (n <= kMaxShortLine) {
      lead[0] = static_cast<uint8_t>(n);
    } else {
      lead[0] = kLongLine;
      Put16(lead + 1, static_cast<uint32_t>(n));
      leadLength = 3;
    }
    if (!ByteBufferAppend(b, lead, leadLength) || !ByteBufferAppend(b, line, n)) return false;
  }
  return true;
}

// Ownership of data passes to the caller, who frees it. A block longer than INT32_MAX cannot
// report its size as an int, so it is freed and NULL is returned.
uint8_t* Hand(ByteBuffer* b, int* sizeOut) {
  if (b->length > static_cast<uint32_t>(INT32_MAX)) {
    ByteBufferFree(b);
    return nullptr;
  }
  if (sizeOut) *sizeOut = static_cast<int>(b->length);
  return b->data;
}

bool g_tablesReady = false;

}  // namespace

void ByteBufferInit(ByteBuffer* buffer) {
  if (!buffer) return;
  buffer->length = 0;
  buffer->capacity = 0;
  buffer->data = nullptr;
}

int ByteBufferAppend(ByteBuffer* buffer, const void* bytes, uint32_t count) {
  // An append of nothing reports success without touching the buffer, so callers can pass a zero
  // count unchecked.
  if (!buffer || !bytes || count == 0) return 1;
  const uint64_t needed = static_cast<uint64_t>(buffer->length) + count;
  // The sum is computed in 64 bits. An append that would pass 4 GiB fails before anything is
  // allocated or copied.
  if (needed > UINT32_MAX) return 0;
  if (needed > buffer->capacity) {
    // The spare room is a quarter of the current length, clamped. At length 0 it is 16384 bytes;
    // at length 200000 it is 50000; from about 4 MiB on it is 1048576.
    const uint32_t extra = std::clamp<uint32_t>(static_cast<uint32_t>(buffer->length * 0.25),
                                                kGrowMin, kGrowMax);
    const uint64_t capacity = std::min<uint64_t>(needed + extra, UINT32_MAX);
    void* grown = std::realloc(buffer->data, capacity);
    // On failure realloc leaves the old block in place, so the buffer keeps its data, length and
    // capacity.
    if (!grown) return 0;
    buffer->data = static_cast<uint8_t*>(grown);
    buffer->capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length = static_cast<uint32_t>(needed);
  return 1;
}

void ByteBufferFree(ByteBuffer* buffer) {
  if (!buffer) return;
  std::free(buffer->data);
  // Resetting through Init leaves the buffer empty and ready to be appended to again.
  ByteBufferInit(buffer);
}

uint8_t* SFFCreatePage(const Bmp* page, int* sizeOut) {
  ByteBuffer b;
  ByteBufferInit(&b);
  // With no page, the block is a lone end record whose nextPageOffset is 0, unlike the 1 that
  // SFFCreate writes.
  if (!(page ? AppendPage(&b, page) : AppendEndRecord(&b, 0)) || b.length == 0) {
    ByteBufferFree(&b);
    return nullptr;
  }
  return Hand(&b, sizeOut);
}

uint8_t* SFFCreate(const Bmp* pages, int count, int* sizeOut) {
  if (!pages) return nullptr;
  ByteBuffer b;
  ByteBufferInit(&b);
  uint8_t header[sizeof(SFFDocumentHeader)] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  header[offsetof(SFFDocumentHeader, version)] = kVersion;
  // A negative count is stored as 0, and the page loop below then runs no times.
  Put16(header + offsetof(SFFDocumentHeader, pageCount), static_cast<uint32_t>(std::max(count, 0)));
  Put16(header + offsetof(SFFDocumentHeader, firstPageOffset), kFirstPageOffset);
  // The creator text goes in as exactly 40 bytes without its terminator, so the first page header
  // begins at offset 60.
  bool ok = ByteBufferAppend(&b, header, sizeof header) && ByteBufferAppend(&b, kCreator, kCreatorLength);
  uint32_t previous = 0;  // offset of the previous page header, 0 before the first
  for (int i = 0; ok && i < count; ++i) {
    // The offset is taken before the page is appended. It stays valid even though AppendPage may
    // move b.data.
    const uint32_t offset = b.length;
    ok = AppendPage(&b, &pages[i]);
    if (!ok) break;
    // Header fields are patched through the current b.data. The first page's previousPageOffset
    // becomes 1, and each later page links the previous header's nextPageOffset to itself.
    if (i == 0)
      Put32(b.data + offset + kPreviousOffsetField, 1);
    else
      Put32(b.data + previous + kNextOffsetField, offset);
    previous = offset;
  }
  // The last page's nextPageOffset points at the end record, which begins at the current length,
  // before it is appended.
  if (ok && count > 0) Put32(b.data + previous + kNextOffsetField, b.length);
  if (!ok || !AppendEndRecord(&b, 1)) {
    ByteBufferFree(&b);
    return nullptr;
  }
  return Hand(&b, sizeOut);
}

int SFFWrite(const char* path, const Bmp* pages, int count) {
  if (!path || !pages || count < 1) return 0;
  int size = 0;
  uint8_t* doc = SFFCreate(pages, count, &size);
  // A failed build or an empty size writes nothing, so the old file at path is untouched.
  if (!doc || size <= 0) {
    std::free(doc);
    return 0;
  }
  platform::AtomicFile file;
  const bool ok = file.Open(path) && file.Write(doc, static_cast<size_t>(size)) && file.Commit();
  std::free(doc);
  return ok ? 1 : 0;
}

const uint8_t* SFFDecodePage(Bmp* page, const uint8_t* data, int length, uint16_t* linesOut,
                             int doubled) {
  int64_t line = 0;
  int64_t pos = 0;
  // A NULL data pointer or a negative length gives an empty walk: the line count is 0 and no byte
  // is read.
  const int64_t end = data ? std::max(length, 0) : 0;
  while (pos < end) {
    const uint8_t record = data[pos];
    if (record <= kMaxShortLine) {  // kLongLine included
      int64_t start = pos + 1;
      int64_t n = record;
      if (record == kLongLine) {
        // A long-line record needs its two length bytes inside the data; without them the walk
        // stops at the record itself.
        if (pos + 3 > end) break;
        n = Get16(data + pos + 1);
        start = pos + 3;
      }
      if (start + n > end) {
        pos = start;  // the line does not fit: the walk stops at its first data byte
        break;
      }
      // The line counter is 64-bit, so a long run of records cannot overflow it. Lines past
      // INT32_MAX are counted but not drawn.
      if (line <= INT32_MAX)
        MHDecodeLine(page, static_cast<int>(line), data + start, static_cast<int>(n), doubled);
      ++line;
      pos = start + n;
    } else if (record < kPageType) {
      // Records 217-253 stand for 1-37 empty lines; record 220, for example, skips 4 lines. Those
      // rows stay white.
      line += record - kEmptyLinesBase;
      ++pos;
    } else if (record == kPageType) {
      break;
    } else {  // kUserRecord
      if (pos + 2 > end) break;
      const uint8_t n = data[pos + 1];
      if (n == 0) {
        ++line;
        pos += 2;
      } else {
        if (pos + 2 + n > end) break;
        pos += 2 + n;
      }
    }
  }
  // Only the low 16 bits reach linesOut, the same width as pageLength.
  if (linesOut) *linesOut = static_cast<uint16_t>(line);
  return data ? data + pos : data;
}

int SFFParse(Bmp** pagesOut, const uint8_t* data, int length) {
  if (!pagesOut || !data) return -1;
  if (!g_tablesReady) {
    MHInitTables();
    g_tablesReady = true;
  }
  *pagesOut = nullptr;
  if (length < static_cast<int>(sizeof(SFFDocumentHeader)) || std::memcmp(data, kMagic, 4) != 0 ||
      data[offsetof(SFFDocumentHeader, version)] != kVersion)
    return -1;
  // The page headers are found through firstPageOffset, not by assuming the header length. An
  // offset past the data yields 0 pages.
  int64_t pos = Get16(data + offsetof(SFFDocumentHeader, firstPageOffset));
  if (pos > length) return 0;
  int64_t remainder = length - pos;
  Bmp* pages = nullptr;
  int n = 0;
  while (remainder > static_cast<int64_t>(sizeof(SFFPageHeader))) {
    const uint8_t* h = data + pos;
    const uint8_t headerLength = h[offsetof(SFFPageHeader, headerLength)];
    const uint8_t vertical = h[offsetof(SFFPageHeader, verticalResolution)];
    uint32_t lineLength = Get16(h + offsetof(SFFPageHeader, lineLength));
    // This check ends the page list at the end record, at a resolution of 255, and at any page
    // that is not MH at horizontal resolution 0 or is wider than 2432 pixels.
    if (headerLength == 0 || vertical == kEndResolution ||
        h[offsetof(SFFPageHeader, horizontalResolution)] != 0 ||
        h[offsetof(SFFPageHeader, coding)] != 0 || lineLength > kMaxLineLength)
      break;
    // Widths below 1728 are raised to 1728, so a lineLength of 0 reads as 1728.
    lineLength = std::max<uint32_t>(lineLength, kLineLength);
    // The width is rounded up to a multiple of 8; 1730 becomes 1736.
    const int width = static_cast<int>((lineLength + 7) & ~7u);
    // The skip covers the type and headerLength bytes plus headerLength more; a headerLength of 16
    // skips 18 bytes.
    const int64_t skip = 2 + static_cast<int64_t>(headerLength);
    if (skip >= remainder) break;  // compared before it is taken off
    pos += skip;
    remainder -= skip;
    const bool fine = vertical != 0;
    uint16_t counted = 0;
    // This first pass only counts the lines, so the page can be allocated once at its final
    // height.
    SFFDecodePage(nullptr, data + pos, static_cast<int>(remainder), &counted, 0);
    // The row count is kept between g and 107% of g. At width 1728, a fine page gets 2292-2452
    // rows and a normal page 1146-1226 lines, shown as twice as many rows.
    const int g = width * (fine ? kFineRows : kNormalLines) / kLineLength;
    const int lines = std::min(std::max<int>(counted, g), g * 107 / 100);
    // A page that cannot be allocated (no memory, or past the page-memory ceiling) fails the
    // whole document: fewer pages would pass for all of them.
    Bmp* grown = static_cast<Bmp*>(std::realloc(pages, sizeof(Bmp) * (n + 1)));
    if (!grown || !BmpInit(&grown[n], width, fine ? lines : 2 * lines, kBmpWhite)) {
      pages = grown ? grown : pages;
      for (int i = 0; i < n; ++i) BmpFree(&pages[i]);
      std::free(pages);
      return 0;
    }
    pages = grown;
    const uint8_t* stop =
        SFFDecodePage(&pages[n], data + pos, static_cast<int>(remainder), nullptr, fine ? 0 : 1);
    ++n;
    // The decoding walk stops at the next page header, so the next turn of the loop starts on it.
    remainder -= stop - (data + pos);
    pos = stop - data;
  }
  // When no page was read, the array is freed and NULL is stored, as the header promises.
  if (n == 0) {
    std::free(pages);
    pages = nullptr;
  }
  *pagesOut = pages;
  return n;
}
