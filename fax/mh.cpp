// Modified Huffman line codec: the T.4 code list in one table, a decoding table indexed by code
// value, and a line decoder that resolves a whole code with one look-up of 13 bits.
#include "fax/mh.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A T.4 code as the Recommendation writes it: its bits in transmission order.
struct CodeText {
  uint16_t run;
  const char* bits;
};

// Per colour, sorted by run length: the 64 terminating codes, the 27 make-up codes to 1728, the
// 13 extended make-up codes to 2560 (shared by both colours) and the end-of-line code.
constexpr int kCodesPerColour = 105;
constexpr int kTerminating = 64;
constexpr int kMakeUp = 27;
constexpr int kExtendedMakeUp = 13;
static_assert(kTerminating + kMakeUp + kExtendedMakeUp + 1 == kCodesPerColour);

constexpr CodeText kWhiteText[kCodesPerColour] = {
    {0, "00110101"},      {1, "000111"},        {2, "0111"},          {3, "1000"},
    {4, "1011"},          {5, "1100"},          {6, "1110"},          {7, "1111"},
    {8, "10011"},         {9, "10100"},         {10, "00111"},        {11, "01000"},
    {12, "001000"},       {13, "000011"},       {14, "110100"},       {15, "110101"},
    {16, "101010"},       {17, "101011"},       {18, "0100111"},      {19, "0001100"},
    {20, "0001000"},      {21, "0010111"},      {22, "0000011"},      {23, "0000100"},
    {24, "0101000"},      {25, "0101011"},      {26, "0010011"},      {27, "0100100"},
    {28, "0011000"},      {29, "00000010"},     {30, "00000011"},     {31, "00011010"},
    {32, "00011011"},     {33, "00010010"},     {34, "00010011"},     {35, "00010100"},
    {36, "00010101"},     {37, "00010110"},     {38, "00010111"},     {39, "00101000"},
    {40, "00101001"},     {41, "00101010"},     {42, "00101011"},     {43, "00101100"},
    {44, "00101101"},     {45, "00000100"},     {46, "00000101"},     {47, "00001010"},
    {48, "00001011"},     {49, "01010010"},     {50, "01010011"},     {51, "01010100"},
    {52, "01010101"},     {53, "00100100"},     {54, "00100101"},     {55, "01011000"},
    {56, "01011001"},     {57, "01011010"},     {58, "01011011"},     {59, "01001010"},
    {60, "01001011"},     {61, "00110010"},     {62, "00110011"},     {63, "00110100"},
    {64, "11011"},        {128, "10010"},       {192, "010111"},      {256, "0110111"},
    {320, "00110110"},    {384, "00110111"},    {448, "01100100"},    {512, "01100101"},
    {576, "01101000"},    {640, "01100111"},    {704, "011001100"},   {768, "011001101"},
    {832, "011010010"},   {896, "011010011"},   {960, "011010100"},   {1024, "011010101"},
    {1088, "011010110"},  {1152, "011010111"},  {1216, "011011000"},  {1280, "011011001"},
    {1344, "011011010"},  {1408, "011011011"},  {1472, "010011000"},  {1536, "010011001"},
    {1600, "010011010"},  {1664, "011000"},     {1728, "010011011"},  {1792, "00000001000"},
    {1856, "00000001100"}, {1920, "00000001101"}, {1984, "000000010010"}, {2048, "000000010011"},
    {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"}, {2560, "000000011111"},
    {MH_RUN_EOL, "000000000001"},
};

constexpr CodeText kBlackText[kCodesPerColour] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
    {64, "0000001111"},   {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"}, {1792, "00000001000"},
    {1856, "00000001100"}, {1920, "00000001101"}, {1984, "000000010010"}, {2048, "000000010011"},
    {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"}, {2304, "000000010111"},
    {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"}, {2560, "000000011111"},
    {MH_RUN_EOL, "000000000001"},
};

constexpr MHCode ToCode(const CodeText& t) {
  uint16_t value = 0;
  uint16_t n = 0;
  for (; t.bits[n]; ++n) value |= static_cast<uint16_t>(t.bits[n] == '1') << n;
  return MHCode{t.run, value, n};
}

using CodeList = std::array<std::array<MHCode, kCodesPerColour>, 2>;

constexpr CodeList BuildCodeList() {
  CodeList list{};
  for (int i = 0; i < kCodesPerColour; ++i) {
    list[0][i] = ToCode(kWhiteText[i]);
    list[1][i] = ToCode(kBlackText[i]);
  }
  return list;
}

constexpr CodeList kCodes = BuildCodeList();

constexpr int kTableBits = 13;
constexpr int kTableSize = 1 << kTableBits;

// The decoding table: a code's entry sits at colour x 8192 + its value.
MHCode g_table[2 * kTableSize];

// The line decoder's table: for every 13 bits that may follow, the one code they start with (T.4's
// codes of one colour are prefix-free). Same codes as g_table, found with one read per code.
struct FastEntry {
  uint16_t run;
  uint8_t length;  // 0: the 13 bits start with no code
};
using FastTable = std::array<FastEntry, 2 * kTableSize>;

constexpr FastTable BuildFastTable() {
  FastTable t{};
  for (int colour = 0; colour < 2; ++colour) {
    for (const MHCode& c : kCodes[colour]) {
      for (int high = 0; high < (1 << (kTableBits - c.length)); ++high) {
        FastEntry& e = t[colour * kTableSize + (c.code | (high << c.length))];
        e.run = c.runLength;
        e.length = static_cast<uint8_t>(c.length);
      }
    }
  }
  return t;
}

constexpr FastTable kFast = BuildFastTable();

std::atomic<std::FILE*> g_report{nullptr};

constexpr uint32_t kBlack = 0xFF000000u;

// Every run of a line (0 to 1728) of both colours as one bit string: the greedy make-up code, when
// the run has one, followed by the terminating code. At most 26 bits.
struct RunCode {
  uint32_t bits;
  uint32_t length;
};
using RunTable = std::array<std::array<RunCode, MH_LINE_PIXELS + 1>, 2>;

constexpr RunTable BuildRunTable() {
  RunTable t{};
  for (int colour = 0; colour < 2; ++colour) {
    for (int run = 0; run <= MH_LINE_PIXELS; ++run) {
      RunCode rc{0, 0};
      if (run >= 64) {
        const MHCode& m = kCodes[colour][kTerminating + run / 64 - 1];
        rc = RunCode{m.code, m.length};
      }
      const MHCode& term = kCodes[colour][run % 64];
      rc.bits |= static_cast<uint32_t>(term.code) << rc.length;
      rc.length += term.length;
      t[colour][run] = rc;
    }
  }
  return t;
}

constexpr RunTable kRuns = BuildRunTable();

// The encoder's writer: codes gather in a 64-bit word and leave it a byte at a time, never at or
// beyond the limit. The bytes are those that OR-ing the codes into a cleared buffer gives.
struct LineWriter {
  uint8_t* out;
  int64_t limit;
  int64_t next = 0;  // next byte to write
  uint64_t acc = 0;
  int bits = 0;
  bool overflow = false;

  void Emit(int count) {
    for (int i = 0; i < count; ++i, acc >>= 8, bits -= 8) {
      if (next >= limit) {
        overflow = true;
        continue;
      }
      out[next++] = static_cast<uint8_t>(acc);
    }
  }
  void PutRun(int colour, int run) {
    const RunCode& c = kRuns[colour ? 1 : 0][run];
    acc |= static_cast<uint64_t>(c.bits) << bits;
    bits += static_cast<int>(c.length);
    if (bits >= 32) Emit(4);
  }
  // Bytes used: the bits left, padded with zero bits.
  int64_t Finish() {
    const int64_t used = next + (bits + 7) / 8;
    if (bits > 0) Emit((bits + 7) / 8);
    return used;
  }
};

inline bool IsBlack(uint32_t pixel) { return (pixel & 0x00FFFFFFu) == 0; }

// The first position from x on (below n) whose pixel is not of colour (1 black), else n.
inline int RunEnd(const uint32_t* pixels, int x, int n, int colour) {
#if defined(__SSE2__)
  // Eight pixels a step: a mask of the black ones, and the first that breaks the run.
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  const __m128i zero = _mm_setzero_si128();
  const unsigned other = colour ? 0xFFu : 0u;  // mask bits of pixels that continue the run
  for (; x + 8 <= n; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x + 4));
    const unsigned black =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(a, rgb), zero)))) |
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(b, rgb), zero))))
            << 4;
    const unsigned breaks = (black ^ other) & 0xFFu;
    if (breaks) return x + __builtin_ctz(breaks);
  }
#endif
  while (x < n && IsBlack(pixels[x]) == (colour != 0)) ++x;
  return x;
}

}  // namespace

void MHInitTables() {
  std::memset(g_table, 0, sizeof g_table);
  for (int colour = 0; colour < 2; ++colour)
    for (const MHCode& c : kCodes[colour]) g_table[colour * kTableSize + c.code] = c;
}

int MHLookup(int code, int colour, int length) {
  if (code < 0 || code >= kTableSize || (colour != 0 && colour != 1) || length <= 0) return -1;
  const MHCode& e = g_table[colour * kTableSize + code];
  return e.length != 0 && e.length == length ? e.runLength : -1;
}

int MHGetBit(const uint8_t* bytes, int k) {
  if (!bytes || k < 0) return 0;
  return (bytes[k >> 3] >> (k & 7)) & 1;
}

void MHSetReportStream(std::FILE* stream) { g_report.store(stream); }

int MHDecodeLine(Bmp* page, int line, const uint8_t* bytes, int count, int doubled) {
  uint32_t* rows[2] = {nullptr, nullptr};
  int width = 0;
  if (page && page->pixels && page->width > 0) {
    width = page->width;
    const int64_t first = doubled ? 2 * static_cast<int64_t>(line) : line;
    for (int i = 0; i < (doubled ? 2 : 1); ++i) {
      const int64_t y = first + i;
      if (y >= 0 && y < page->height) rows[i] = BmpRow(page, static_cast<int>(y));
    }
  }
  if (!bytes || count <= 0) return 1;

  uint64_t acc = 0;  // bits not yet used, the next one in bit 0
  int accBits = 0;
  int next = 0;  // next byte to load
  int colour = 0;
  int64_t x = 0;
  for (;;) {
    if (accBits <= 32 && count - next >= 4) {
      acc |= static_cast<uint64_t>(bytes[next] | bytes[next + 1] << 8 | bytes[next + 2] << 16 |
                                   static_cast<uint32_t>(bytes[next + 3]) << 24)
             << accBits;
      accBits += 32;
      next += 4;
    }
    while (accBits <= 56 && next < count) {
      acc |= static_cast<uint64_t>(bytes[next++]) << accBits;
      accBits += 8;
    }
    const uint32_t peek = static_cast<uint32_t>(acc) & (kTableSize - 1);
    const FastEntry e = kFast[colour * kTableSize + peek];
    if (e.length == 0 || e.length > accBits) {
      if (e.length == 0 && accBits >= kTableBits) {
        char bits[kTableBits + 1];
        for (int k = 0; k < kTableBits; ++k) bits[k] = (peek >> k) & 1 ? '1' : '0';
        bits[kTableBits] = 0;
        std::FILE* out = g_report.load();
        if (!out) out = stdout;
        std::fprintf(out, "%s, pixel=%d, unknown code, break\n", bits, colour);
      }
      break;  // no code, or the bytes are used up
    }
    acc >>= e.length;
    accBits -= e.length;
    if (e.run == MH_RUN_EOL) break;
    if (colour == 1 && x < width) {
      const int64_t end = std::min<int64_t>(x + e.run, width);
      for (uint32_t* row : rows)
        if (row) std::fill(row + x, row + end, kBlack);
    }
    x = std::min<int64_t>(x + e.run, INT32_MAX);
    if (e.run < 64) colour ^= 1;
  }
  return 1;
}

int MHEncodeLine(const uint32_t* pixels, int count, uint8_t* out, int outLength) {
  // The whole buffer is cleared first, so that what a caller reads behind the line is never the
  // bytes of an earlier one.
  if (out && outLength > 0) std::memset(out, 0, static_cast<size_t>(outLength));
  const int n = pixels ? std::clamp(count, 0, MH_LINE_PIXELS) : 0;
  LineWriter w{out, out ? std::max(outLength, 0) : 0};
  int colour = 0;
  int x = 0;
  // Runs alternate from white; a line that starts black starts with a white run of 0.
  while (x < MH_LINE_PIXELS) {
    int end = RunEnd(pixels, x, n, colour);
    if (colour == 0 && end == n) end = MH_LINE_PIXELS;  // the rest of the line is white
    if (colour == 0 && x == 0 && end == MH_LINE_PIXELS) return 0;  // all white: no bytes
    w.PutRun(colour, end - x);
    x = end;
    colour ^= 1;
  }
  const int64_t used = w.Finish();
  if (w.overflow) return -1;
  return static_cast<int>(used);
}

int MHPutRun(uint8_t* out, int bitPosition, int colour, int run) {
  if (!out || bitPosition < 0) return bitPosition;
  const RunCode& c = kRuns[colour ? 1 : 0][std::clamp(run, 0, MH_LINE_PIXELS)];
  // ORed into the bytes that hold the codes' bits, one byte at a time.
  uint64_t v = static_cast<uint64_t>(c.bits) << (bitPosition & 7);
  const int64_t end = static_cast<int64_t>(bitPosition) + c.length;
  for (int64_t i = bitPosition >> 3; i <= (end - 1) >> 3; ++i, v >>= 8) out[i] |= static_cast<uint8_t>(v);
  return static_cast<int>(std::min<int64_t>(end, INT32_MAX));
}
