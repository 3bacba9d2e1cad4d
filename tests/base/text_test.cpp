// Text utilities. The code-page conversions are checked against Python's codecs, which a child
// python3 process runs over every byte, every UTF-16 unit and a set of hostile UTF-8 inputs.
#include "base/text.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Run;
using testutil::RunOptions;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f == "-" ? "" : f);
  return fields;
}

// Runs a Python script with input on its standard input; returns its output lines split into
// fields ("-" stands for an empty field).
std::vector<std::vector<std::string>> Python(const std::string& script, const std::string& input = "") {
  RunOptions options;
  options.input = input;
  const testutil::RunResult r = Run({"python3", "-c", script}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) rows.push_back(Split(line));
  return rows;
}

// Python's codecs with the one behaviour of Windows that they lack: Windows-1252 maps its five
// unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) through to the control characters of the same
// value, in both directions.
const char kCodecs[] = R"PY(
import sys
def h(b): return b.hex() or '-'
def dec1252(b):
    try: return b.decode('cp1252')
    except UnicodeDecodeError: return ''.join(map(chr, b))
def enc(s, codec):
    out = bytearray()
    for ch in s:
        try: out += ch.encode(codec)
        except UnicodeEncodeError:
            out += bytes([ord(ch)]) if codec == 'cp1252' and ord(ch) in (0x81, 0x8d, 0x8f, 0x90, 0x9d) else b'?'
    return bytes(out)
)PY";

std::string Convert(int to, int from, const std::string& src, int* result = nullptr) {
  std::vector<char> dst(src.size() * 4 + 8, 'X');
  const int n = ConvertCodePage(to, dst.data(), static_cast<int>(dst.size()), from, src.c_str());
  if (result) *result = n;
  return dst.data();
}

// ---- Code pages against Python ----

TEST(TextCodePage, EveryByteAgainstPython) {
  const auto rows = Python(std::string(kCodecs) + R"PY(
for i in range(1, 256):
    b = bytes([i]); s = b.decode('latin-1')
    print(i, h(dec1252(b).encode('utf-8')), h(s.encode('utf-8')), h(s.encode('utf-16-le')),
          h(s.lower().encode('latin-1')))
)PY");
  ASSERT_EQ(rows.size(), 255u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const int b = std::stoi(row[0]);
    const std::string byte(1, static_cast<char>(b));
    SCOPED_TRACE("byte " + row[0]);
    int n = 0;
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, kCodePageWindows1252, byte, &n)), row[1]);
    EXPECT_EQ(n, static_cast<int>(row[1].size() / 2 + 1)) << "bytes with the terminator";
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, kCodePageAnsi, byte)), row[1]);
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, kCodePageLatin1, byte)), row[2]);
    // Back again: every byte survives the round trip through UTF-8 in both code pages.
    EXPECT_EQ(Convert(kCodePageWindows1252, kCodePageUtf8, Unhex(row[1])), byte);
    EXPECT_EQ(Convert(kCodePageLatin1, kCodePageUtf8, Unhex(row[2])), byte);

    char utf8[3] = {};
    Latin1ToUtf8(utf8, byte.c_str());
    EXPECT_EQ(Hex(utf8), row[2]);

    WChar wide[2] = {0x7777, 0x7777};
    EXPECT_EQ(Latin1ToWide(wide, sizeof wide, byte.c_str()), 1);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(wide), 2)), row[3]);
    EXPECT_EQ(wide[1], 0);

    EXPECT_EQ(Latin1ToLower(b), static_cast<unsigned char>(Unhex(row[4])[0]));
    EXPECT_EQ(Latin1ToLower(b - 256), Latin1ToLower(b)) << "only the low byte counts";
  }
}

TEST(TextCodePage, EveryUtf16UnitAgainstPython) {
  // Narrowing: WideToLatin1 takes units one by one (a surrogate is a unit like any other);
  // ConvertCodePage takes characters from UTF-8, so the astral plane is tested there.
  const auto rows = Python(std::string(kCodecs) + R"PY(
units = ''.join(h(chr(u).encode('latin-1', 'replace')) for u in range(1, 0x10000))
print(units)
for c in list(range(1, 0xd800)) + list(range(0xe000, 0x10000)) + [0x10000, 0x1f600, 0x10ffff]:
    s = chr(c)
    print(h(s.encode('utf-8')), h(enc(s, 'cp1252')), h(enc(s, 'latin-1')))
)PY");
  ASSERT_GT(rows.size(), 1u);
  const std::string expectedUnits = Unhex(rows[0][0]);
  ASSERT_EQ(expectedUnits.size(), 0xFFFFu);
  for (unsigned u = 1; u < 0x10000; ++u) {
    const WChar src[2] = {static_cast<WChar>(u), 0};
    char dst[2] = {'X', 'X'};
    ASSERT_EQ(WideToLatin1(dst, sizeof dst, src), 1) << u;
    ASSERT_EQ(dst[0], expectedUnits[u - 1]) << "unit " << u;
    ASSERT_EQ(dst[1], '\0');
  }
  int checked = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 3u);
    const std::string utf8 = Unhex(row[0]);
    ASSERT_EQ(Hex(Convert(kCodePageWindows1252, kCodePageUtf8, utf8)), row[1]) << "U+" << row[0];
    ASSERT_EQ(Hex(Convert(kCodePageLatin1, kCodePageUtf8, utf8)), row[2]) << "U+" << row[0];
    ASSERT_EQ(Convert(kCodePageUtf8, kCodePageUtf8, utf8), utf8) << row[0];
    ++checked;
  }
  EXPECT_EQ(checked, 0xFFFF - 0x800 + 3);
}

// Hostile UTF-8: overlong forms, sequences cut short (inside the text and at its end), encoded
// surrogates, bytes that can never occur, lone continuation bytes, and values beyond U+10FFFF.
const char* const kHostileUtf8[] = {
    "41",                                // plain ASCII
    "47 72 c3 bc c3 9f 65",              // Gruesse with umlaut and sharp s
    "e2 82 ac",                          // euro sign: beyond Latin-1
    "f0 9f 98 80",                       // astral character
    "c2 80", "c2 a0", "c3 bf", "c4 80",  // edges of Latin-1
    "c0 80", "c1 bf", "c1 81",           // overlong two-byte forms (NUL, DEL, 'A')
    "e0 80 80", "e0 81 81", "e0 9f bf",  // overlong three-byte forms
    "f0 80 80 80", "f0 8f bf bf",        // overlong four-byte forms
    "c3", "e2 82", "f0 9f 98",           // cut short by the terminator: dropped
    "c3 41", "e2 82 41", "e2 41 82",     // an ASCII byte where a continuation byte belongs
    "c3 c3 bc", "e2 c3 bc",              // cut short by the lead of a valid character
    "ed a0 80", "ed bf bf",              // encoded surrogates
    "ed a0 bd ed b8 80",                 // a surrogate pair encoded separately (CESU-8)
    "fe", "ff", "fe ff", "ef bb bf",     // bytes that never occur, and a byte order mark
    "80", "bf", "41 80 42", "80 80 c3 bc",  // lone continuation bytes
    "f4 8f bf bf", "f4 90 80 80", "f5 80 80 80", "f8 88 80 80 80", "fc 84 80 80 80 80",
    "41 c3",                             // valid text, then a lead at the very end
};

const char kUtf8Oracle[] = R"PY(
# Latin-1 in place: a lead byte announces its continuation bytes (0xC0-0xDF one, 0xE0-0xEF two,
# 0xF0-0xF7 three), which are taken as they come, whatever their form, and add their low six bits
# to the lead's low bits; the end of the text among them drops the character. A value below 256
# is written as itself (overlong forms included), 0 and anything larger as a blank; any other
# byte from 0x80 is one blank.
def latin1_in_place(data):
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]; i += 1
        if b < 0x80: out.append(b); continue
        more = 1 if 0xc0 <= b <= 0xdf else 2 if 0xe0 <= b <= 0xef else 3 if 0xf0 <= b <= 0xf7 else 0
        if more == 0: out.append(0x20); continue
        if i + more > len(data): break
        value = b & (0x3f >> more)
        for c in data[i:i + more]: value = value << 6 | (c & 0x3f)
        i += more
        out.append(value if 0 < value < 256 else 0x20)
    return bytes(out)
for line in sys.stdin:
    data = bytes.fromhex(line)
    # The code-page conversion reads UTF-8 as Python's decoder does, one replacement character
    # for every ill-formed part.
    full = data.decode('utf-8', 'replace')
    print(h(latin1_in_place(data)), h(full.encode('utf-8')), h(enc(full, 'cp1252')),
          h(enc(full, 'latin-1')))
)PY";

void CheckAgainstOracle(const std::vector<std::string>& inputs) {
  std::string stdinText;
  for (const auto& in : inputs) stdinText += Hex(in) + "\n";
  const auto rows = Python(std::string(kCodecs) + kUtf8Oracle, stdinText);
  ASSERT_EQ(rows.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 4u);
    SCOPED_TRACE("input " + Hex(inputs[i]));
    std::string buffer = inputs[i];
    Utf8ToLatin1InPlace(buffer.data());
    EXPECT_EQ(Hex(buffer.c_str()), row[0]);
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, kCodePageUtf8, inputs[i])), row[1]);
    EXPECT_EQ(Hex(Convert(kCodePageWindows1252, kCodePageUtf8, inputs[i])), row[2]);
    EXPECT_EQ(Hex(Convert(kCodePageLatin1, kCodePageUtf8, inputs[i])), row[3]);
  }
}

TEST(TextUtf8, HostileInputAgainstPython) {
  std::vector<std::string> inputs;
  for (const char* spaced : kHostileUtf8) {
    std::string hex;
    for (const char* p = spaced; *p; ++p)
      if (*p != ' ') hex += *p;
    inputs.push_back(Unhex(hex));
  }
  CheckAgainstOracle(inputs);
}

TEST(TextUtf8, RandomBytesAgainstPython) {
  // Bytes from the UTF-8 lead and continuation ranges, with some ASCII, in every order.
  std::mt19937 random(20240611);
  const char pool[] = "\x41\x7f\x80\x8f\x9f\xa0\xbf\xc0\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xfe\xff";
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s(1 + random() % 7, ' ');
    for (char& c : s) c = pool[random() % (sizeof pool - 1)];
    inputs.push_back(s);
  }
  CheckAgainstOracle(inputs);
}

TEST(TextUtf8, EachSequenceTakesItsAnnouncedBytes) {
  // The bytes a lead announces are taken whatever their form; overlong forms count with their
  // value, a value of 0 (which would end the text) becomes a blank, and a sequence cut short by
  // the end is dropped.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"<\xC3\x41>", "<\xC1>"},           // a continuation byte is not tested: 0xC1
      {"<\xC0\x80>", "< >"},              // overlong NUL: a blank, never a terminator
      {"<\xE0\x80\x80>", "< >"},          // the same in three bytes
      {"<\xF0\x80\x80\x80>", "< >"},      // and in four
      {"<\xC1\xBF>", "<\x7F>"},           // overlong DEL: not rejected
      {"<\xE0\x83\xBF>", "<\xFF>"},       // overlong three-byte form of U+00FF
      {"<\xF0\x80\x80" "A>", "<\x01>"},   // the ASCII byte was the third continuation byte
      {"<\xED\xA0\x80>", "< >"},          // encoded surrogate: beyond Latin-1
      {"<\xF4\x90\x80\x80>", "< >"},      // beyond U+10FFFF
      {"<\xF5\x80\x80\x80>", "< >"},      // lead of a four-byte form beyond U+10FFFF
      {"<\xE2\xC3\xBC>", "< >"},          // U+20FC from the bytes as they come
      {"<\x80\xBF\xF8\xFF>", "<    >"},    // bytes that cannot start a character
      {"<\xC3\xBC\xE0\x80", "<\xFC"},      // cut short by the end
      {"\xC3", ""},                       // a lead alone at the end
  };
  for (const auto& c : kCases) {
    std::string buffer = c.in;
    Utf8ToLatin1InPlace(buffer.data());
    EXPECT_EQ(Hex(buffer.c_str()), Hex(c.out)) << Hex(c.in);
  }
}

TEST(TextUtf8, GermanTextEuroSignAndAscii) {
  char text[] = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC!";
  Utf8ToLatin1InPlace(text);
  EXPECT_STREQ(text, "Gr\xFC\xDF" "e  !");
  char ascii[] = "plain ASCII text";
  Utf8ToLatin1InPlace(ascii);
  EXPECT_STREQ(ascii, "plain ASCII text");
}

// ---- Conversions: sizes and refusals ----

struct WideCase {
  unsigned dstBytes;
  const char* src;
  int result;
  const char* written;  // the text in dst afterwards; NULL: nothing written
};

TEST(TextConvert, Latin1ToWideStaysInsideItsBuffer) {
  const WideCase cases[] = {
      {8, "abcdefghij", 4, "abc"}, {8, "ab", 2, "ab"},  {8, "abc", 3, "abc"}, {8, "abcd", 4, "abc"},
      {9, "abcd", 4, "abc"},       {2, "a", 1, ""},     {2, "", 0, ""},       {8, nullptr, 0, ""},
      {1, "a", 0, nullptr},        {0, "a", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dstBytes) + " bytes for " + (c.src ? c.src : "NULL"));
    std::vector<WChar> buffer(8, 0x7777);
    EXPECT_EQ(Latin1ToWide(buffer.data(), c.dstBytes, c.src), c.result);
    const unsigned room = c.dstBytes / 2;
    for (unsigned i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0x7777) << "written at " << i;
    if (!c.written) continue;
    std::string narrow;
    for (unsigned i = 0; i < room && buffer[i]; ++i) narrow += static_cast<char>(buffer[i]);
    EXPECT_EQ(narrow, c.written);
  }
}

TEST(TextConvert, WideToLatin1StaysInsideItsBuffer) {
  const WChar ten[] = u"abcdefghij";
  const WChar beyond[] = u"a\u20ACb\u0100";
  struct Case {
    unsigned length;
    const WChar* src;
    int result;
    const char* written;
  } cases[] = {
      {4, ten, 4, "abc"}, {11, ten, 10, "abcdefghij"}, {10, ten, 10, "abcdefghi"}, {1, ten, 1, ""},
      {8, beyond, 4, "a?b?"}, {8, nullptr, 0, ""}, {0, ten, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<char> buffer(12, 'X');
    EXPECT_EQ(WideToLatin1(buffer.data(), c.length, c.src), c.result);
    for (unsigned i = c.length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 'X') << "written at " << i;
    if (c.written) {
      EXPECT_STREQ(buffer.data(), c.written);
    }
  }
}

TEST(TextConvert, CodePageCutsToTheBufferAndCountsTheWhole) {
  char dst[8];
  std::memset(dst, 'X', sizeof dst);
  // "Gr\xFC\xDF" "e" in Windows-1252 is 7 bytes of UTF-8.
  EXPECT_EQ(ConvertCodePage(kCodePageUtf8, dst, 4, kCodePageWindows1252, "Gr\xFC\xDF" "e"), 8);
  EXPECT_STREQ(dst, "Gr\xC3");
  EXPECT_EQ(dst[4], 'X');
  EXPECT_EQ(ConvertCodePage(kCodePageWindows1252, dst, 8, kCodePageUtf8, ""), 1);
  EXPECT_STREQ(dst, "");
}

TEST(TextConvert, CodePageRefusals) {
  char dst[8] = "keep";
  EXPECT_EQ(ConvertCodePage(kCodePageUtf8, dst, 8, kCodePageLatin1, nullptr), 0);
  EXPECT_EQ(ConvertCodePage(kCodePageUtf8, nullptr, 8, kCodePageLatin1, "a"), 0);
  EXPECT_EQ(ConvertCodePage(kCodePageUtf8, dst, 0, kCodePageLatin1, "a"), 0);
  EXPECT_EQ(ConvertCodePage(kCodePageUtf8, dst, -3, kCodePageLatin1, "a"), 0);
  EXPECT_STREQ(dst, "keep");
  const char src[] = "source";
  for (int unknown : {1, 1200, 12000, 28602, 54936, 99999, -1}) {
    std::strcpy(dst, "keep");
    EXPECT_EQ(ConvertCodePage(kCodePageUtf8, dst, 8, unknown, src), 0) << unknown;
    EXPECT_STREQ(dst, "") << "an unknown code page leaves no stale text";
    EXPECT_EQ(ConvertCodePage(unknown, dst, 8, kCodePageUtf8, src), 0) << unknown;
  }
  EXPECT_STREQ(src, "source");
}

// The code pages that iconv serves, against Python's codec of the same code page.
struct IconvCase {
  int codePage;
  const char* codec;
};

constexpr IconvCase kSingleBytePages[] = {
    {437, "cp437"},         {850, "cp850"},         {874, "cp874"},
    {1250, "cp1250"},       {1251, "cp1251"},       {1253, "cp1253"},
    {1254, "cp1254"},       {1256, "cp1256"},       {1257, "cp1257"},
    {20127, "ascii"},       {28592, "iso8859_2"},   {28593, "iso8859_3"},
    {28594, "iso8859_4"},   {28595, "iso8859_5"},   {28596, "iso8859_6"},
    {28597, "iso8859_7"},   {28598, "iso8859_8"},   {28599, "iso8859_9"},
    {28600, "iso8859_10"},  {28601, "iso8859_11"},  {28603, "iso8859_13"},
    {28604, "iso8859_14"},  {28605, "iso8859_15"},
};

// Every byte of each single-byte page to UTF-8 (a byte the page does not assign reads as
// U+FFFD), and every assigned character back; a character the page cannot hold becomes '?'.
TEST(TextCodePage, IconvPagesEveryByteAgainstPython) {
  std::string codecs;
  for (const IconvCase& c : kSingleBytePages) codecs += std::string(c.codec) + "\n";
  const auto rows = Python(R"PY(
import sys
for codec in sys.stdin.read().split():
    print(' '.join(bytes([i]).decode(codec, 'replace').encode('utf-8').hex() for i in range(1, 256)),
          '\u20ac\U0001f600!'.encode(codec, 'replace').hex())
)PY", codecs);
  ASSERT_EQ(rows.size(), std::size(kSingleBytePages));
  for (size_t p = 0; p < rows.size(); ++p) {
    const IconvCase& c = kSingleBytePages[p];
    ASSERT_EQ(rows[p].size(), 256u) << c.codec;
    for (int b = 1; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const std::string& utf8 = rows[p][static_cast<size_t>(b - 1)];
      int n = 0;
      EXPECT_EQ(Hex(Convert(kCodePageUtf8, c.codePage, byte, &n)), utf8)
          << c.codec << " byte " << b;
      EXPECT_EQ(n, static_cast<int>(utf8.size() / 2 + 1));
      if (utf8 != "efbfbd") {
        EXPECT_EQ(Hex(Convert(c.codePage, kCodePageUtf8, Unhex(utf8))), Hex(byte))
            << c.codec << " byte " << b;
      }
    }
    // The euro sign where the page has it, and an astral character, which none has.
    EXPECT_EQ(Hex(Convert(c.codePage, kCodePageUtf8, "\xE2\x82\xAC\xF0\x9F\x98\x80!")), rows[p][255])
        << c.codec;
  }
}

// CP1255 and CP1258 hold a character back to combine it with a following mark: an invalid byte
// behind it still reads as U+FFFD in its own place, after that character.
TEST(TextCodePage, CombiningPagesKeepTheOrderAroundInvalidBytes) {
  const struct {
    int codePage;
    std::string src, utf8;
  } cases[] = {
      {1255, "\xE0\x8D\xBD", "\xD7\x90\xEF\xBF\xBD\xC2\xBD"},  // alef, unassigned, one half
      {1255, "\xE0\x8D", "\xD7\x90\xEF\xBF\xBD"},
      {1258, "q\x9Ds", "q\xEF\xBF\xBDs"},
      {1258, "ab\x9D", "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    int n = 0;
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, c.codePage, c.src, &n)), Hex(c.utf8))
        << c.codePage << " " << Hex(c.src);
    EXPECT_EQ(n, static_cast<int>(c.utf8.size() + 1));
  }
}

// The multi-byte pages: a text of the page's own script there and back, as Python encodes it;
// invalid bytes read as U+FFFD; a character the page lacks becomes '?'.
TEST(TextCodePage, IconvMultiBytePagesAgainstPython) {
  const struct {
    int codePage;
    const char* codec;
  } kPages[] = {{932, "cp932"}, {936, "gbk"}, {949, "cp949"}, {950, "cp950"}};
  const std::string text = "A \xE6\x97\xA5\xE6\x9C\xAC \xE4\xB8\xAD\xE6\x96\x87";  // kanji / hanzi
  const std::string hangul = " \xED\x95\x9C\xEA\xB8\x80";
  for (const auto& page : kPages) {
    const std::string sample = text + (page.codePage == 949 ? hangul : "");
    const auto rows = Python(std::string(R"PY(
import sys
s = sys.stdin.buffer.read().decode('utf-8')
print(s.encode(')PY") + page.codec + R"PY(').hex())
)PY", sample);
    ASSERT_EQ(rows.size(), 1u);
    const std::string encoded = Unhex(rows[0][0]);
    EXPECT_EQ(Hex(Convert(page.codePage, kCodePageUtf8, sample)), rows[0][0]) << page.codec;
    EXPECT_EQ(Convert(kCodePageUtf8, page.codePage, encoded), sample) << page.codec;
    EXPECT_EQ(Hex(Convert(page.codePage, kCodePageUtf8, "\xF0\x9F\x98\x80")), "3f") << page.codec;
    // A lead byte cut short by the end of the text reads as one replacement character.
    EXPECT_EQ(Hex(Convert(kCodePageUtf8, page.codePage, encoded.substr(0, 3))),
              Hex(sample.substr(0, 2) + "\xEF\xBF\xBD"))
        << page.codec;
  }
}

// ---- Search and compare ----

TEST(TextCompare, PrefixAndSuffixTests) {
  struct Case {
    const char* text;
    const char* affix;
    int startsWith, startsWithNoCase, endsWith, endsWithNoCase;
  } cases[] = {
      {"Folder/File", "Folder", 1, 1, 0, 0},
      {"Folder/File", "FOLDER", 0, 1, 0, 0},
      {"Folder/File", "file", 0, 0, 0, 1},
      {"Folder/File", "File", 0, 0, 1, 1},
      {"Folder/File", "", 0, 1, 1, 1},
      {"", "", 0, 1, 1, 1},
      {"ab", "abc", 0, 0, 0, 0},
      {"abc", "abc", 1, 1, 1, 1},
      {"\xC4rger", "\xE4", 0, 0, 0, 0},  // no Latin-1 folding
      {"[x]", "[X]", 0, 1, 0, 1},
      {"@", "`", 0, 0, 0, 0},  // neighbours of the letters do not fold
      {nullptr, "a", 0, 0, 0, 0},
      {"a", nullptr, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "NULL") + " / " + (c.affix ? c.affix : "NULL"));
    EXPECT_EQ(StrStartsWith(c.text, c.affix), c.startsWith);
    EXPECT_EQ(StrStartsWithNoCase(c.text, c.affix), c.startsWithNoCase);
    EXPECT_EQ(StrEndsWith(c.text, c.affix), c.endsWith);
    EXPECT_EQ(StrEndsWithNoCase(c.text, c.affix), c.endsWithNoCase);
  }
}

TEST(TextCompare, FindNoCase) {
  struct Case {
    const char* haystack;
    const char* needle;
    int offset;  // -1: not found
  } cases[] = {
      {"Hello World", "WORLD", 6}, {"abc", "", 0},   {"aab", "AB", 1},    {"abc", "abcd", -1},
      {"", "a", -1},               {"", "", 0},      {"\xC4", "\xE4", -1}, {"xyz", "Z", 2},
  };
  for (const auto& c : cases) {
    const char* found = StrFindNoCase(c.haystack, c.needle);
    EXPECT_EQ(found ? found - c.haystack : -1, c.offset) << c.haystack << " / " << c.needle;
  }
  EXPECT_EQ(StrFindNoCase(nullptr, "a"), nullptr);
  EXPECT_EQ(StrFindNoCase("a", nullptr), nullptr);
}

TEST(TextCompare, MemFindStr) {
  const std::string fax("\0\0Sff\0Sfff\x01\x02", 12);
  struct Case {
    std::string buffer;
    const char* text;
    int offset;
  } cases[] = {
      {fax, "Sfff", 6},
      {fax, "\x01\x02", 10},                 // the very last place where it fits
      {std::string("Sfff"), "Sfff", 0},      // exactly the text
      {std::string("Sff"), "Sfff", -1},      // shorter than the text
      {fax, "Sffff", -1},
      {fax, "", -1},
      {std::string("aaab"), "aab", 1},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so that a look past the end shows under AddressSanitizer.
    std::vector<char> buffer(c.buffer.begin(), c.buffer.end());
    const char* found = MemFindStr(buffer.data(), c.text, static_cast<unsigned>(buffer.size()));
    EXPECT_EQ(found ? found - buffer.data() : -1, c.offset) << Hex(c.buffer) << " / " << c.text;
  }
  EXPECT_EQ(MemFindStr(fax.data(), "Sfff", 0), nullptr);
  EXPECT_EQ(MemFindStr(nullptr, "Sfff", 4), nullptr);
  EXPECT_EQ(MemFindStr(fax.data(), nullptr, 4), nullptr);
}

TEST(TextCompare, IsSpaceCharTakesTheFourBlanksOnly) {
  for (int ch = -128; ch < 256; ++ch)
    EXPECT_EQ(IsSpaceChar(ch), ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') << ch;
}

TEST(TextCompare, IsReadableStringProbesInsteadOfFaulting) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  std::memset(area, 'a', page);
  char* tail = area + page - 3;  // three bytes before the unreadable page
  EXPECT_EQ(IsReadableString(tail), 0) << "no terminator before the unreadable page";
  tail[2] = '\0';
  EXPECT_EQ(IsReadableString(tail), 1) << "terminator on the last readable byte";
  EXPECT_EQ(IsReadableString(area), 1) << "a text across most of a page";
  EXPECT_EQ(IsReadableString(area + page), 0);
  EXPECT_EQ(IsReadableString("stack text"), 1);
  EXPECT_EQ(IsReadableString(""), 1);
  EXPECT_EQ(IsReadableString(nullptr), 0);
  ASSERT_EQ(munmap(area, 2 * page), 0);
  EXPECT_EQ(IsReadableString(area), 0) << "unmapped";
}

// ---- Wildcards ----

TEST(TextWildcard, ThreeForms) {
  struct Case {
    const char* text;
    const char* pattern;
    int match, matchNoCase;
  } cases[] = {
      {"abc", "*", 1, 1},          {"", "*", 0, 0},            {"abc", "", 0, 0},
      {"file.txt", "*.txt", 1, 1}, {"FILE.TXT", "*.txt", 0, 1}, {"txt", "*.txt", 0, 0},
      {".txt", "*.txt", 1, 1},     {"abc", "a*", 1, 1},        {"ABC", "a*", 0, 1},
      {"a", "a*", 1, 1},           {"", "a*", 0, 0},           {"a*c", "a*c", 1, 1},
      {"abc", "a*c", 0, 0},        {"A*C", "a*c", 0, 1},       {"ax*", "*x*", 1, 1},
      {"ax", "*x*", 0, 0},         {"x", "**", 0, 0},          {"x*", "**", 1, 1},
      {"\xE4" "bc", "\xC4*", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(StrMatchWildcard(c.text, c.pattern), c.match);
    EXPECT_EQ(StrMatchWildcardNoCase(c.text, c.pattern), c.matchNoCase);
  }
  EXPECT_EQ(StrMatchWildcard(nullptr, "*"), 0);
  EXPECT_EQ(StrMatchWildcardNoCase("a", nullptr), 0);
}

TEST(TextWildcard, RenameRebuildsFromTheTemplate) {
  struct Case {
    const char* text;
    int size;
    const char* pattern;
    const char* tmpl;
    int result;
    const char* after;
  } cases[] = {
      {"scan.TIF", 260, "*.tif", "*.pdf", 1, "scan.pdf"},
      {"scan.TIF", 260, "scan*", "copy*", 1, "copy.TIF"},
      {"SCAN.tif", 260, "scan*", "copy*", 1, "copy.tif"},
      {"scan.TIF", 260, "*.tif", "*-*", 1, "scan-scan"},
      {"a.tif", 260, "*", "*.bak", 1, "a.tif.bak"},
      {"abc", 260, "ABC", "x*y", 1, "xy"},
      {"abc", 260, "abc", nullptr, 1, ""},
      {"abc", 260, "abc", "", 1, ""},
      {"scan.TIF", 6, "*.tif", "*.pdf", 1, "scan."},
      {"scan.TIF", 3, "*.tif", "*.pdf", 1, "sc"},
      {"scan.TIF", 1, "*.tif", "*.pdf", 1, ""},
      {"scan.TIF", 0, "*.tif", "*.pdf", 0, "scan.TIF"},
      {"scan.TIF", -5, "*.tif", "*.pdf", 0, "scan.TIF"},
      {"scan.TIF", 260, "*.png", "*.pdf", 0, "scan.TIF"},
      {"scan.TIF", 260, "", "*.pdf", 0, "scan.TIF"},
      {"", 260, "*", "x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size) + " " + c.pattern);
    std::vector<char> buffer(260, 'X');
    std::strcpy(buffer.data(), c.text);
    EXPECT_EQ(StrRenameByWildcard(buffer.data(), c.size, c.pattern, c.tmpl), c.result);
    EXPECT_STREQ(buffer.data(), c.after);
    const size_t limit = std::max<size_t>(std::strlen(c.text) + 1, c.size > 0 ? c.size : 0);
    for (size_t i = limit; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 'X') << "written at " << i;
  }
  EXPECT_EQ(StrRenameByWildcard(nullptr, 10, "*", "x"), 0);
  char text[] = "abc";
  EXPECT_EQ(StrRenameByWildcard(text, 4, nullptr, "x"), 0);
  EXPECT_STREQ(text, "abc");
}

// ---- Trimming and cleaning ----

TEST(TextTrim, TrimVariants) {
  struct Case {
    const char* text;
    const char* trim;
    const char* collapse;
  } cases[] = {
      {"  a b \t\r\n", "a b", "a b"},
      {" \t\r\n ", "", ""},
      {"a\tb", "a\tb", "a\tb"},
      {"a   b", "a   b", "a b"},
      {"  a    \t  b  ", "a    \t  b", "a \t b"},
      {"\va\v", "\va\v", "\va\v"},  // a vertical tab is not a blank here
      {"", "", ""},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    std::string trimmed = c.text, collapsed = c.text;
    StrTrim(trimmed.data());
    StrTrimCollapse(collapsed.data());
    EXPECT_STREQ(trimmed.c_str(), c.trim) << Hex(c.text);
    EXPECT_STREQ(collapsed.c_str(), c.collapse) << Hex(c.text);
  }
  StrTrim(nullptr);
  StrTrimCollapse(nullptr);
}

TEST(TextTrim, TrimChars) {
  struct Case {
    const char* text;
    const char* leading;
    const char* trailing;
    const char* after;
  } cases[] = {
      {"xxabcyy", "x", "y", "abc"}, {"xxabcyy", nullptr, "y", "xxabc"}, {"xxabcyy", "x", "", "abcyy"},
      {"xxx", "x", "x", ""},        {"abcab", "ab", "ab", "c"},         {"\"quoted\"", "\"", "\"", "quoted"},
      {"", "x", "x", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    StrTrimChars(text.data(), c.leading, c.trailing);
    EXPECT_STREQ(text.c_str(), c.after) << c.text;
  }
  StrTrimChars(nullptr, "a", "b");
}

TEST(TextTrim, SafeCharsMapEveryByte) {
  // The bytes that change between 0x20 and 0x7F; every other byte of that range stays, and the
  // control bytes and the bytes from 0x80 become '_'.
  const std::pair<int, char> changes[] = {
      {0x20, '_'}, {0x22, '\''}, {0x23, '-'}, {0x24, 'S'}, {0x25, 'P'}, {0x26, 'U'}, {0x2A, 'S'}, {0x2B, 'p'},
      {0x2C, '.'}, {0x2F, 's'},  {0x3A, ';'}, {0x3C, 'l'}, {0x3D, 'e'}, {0x3E, 'g'}, {0x3F, 'S'}, {0x40, 'a'},
      {0x5B, '_'}, {0x5C, 'b'},  {0x5D, '_'}, {0x5E, 'v'}, {0x60, '\''}, {0x7C, 'p'}, {0x7F, 'h'},
  };
  std::string expected, text;
  for (int b = 1; b < 256; ++b) {
    char e = b >= 0x21 && b <= 0x7E ? static_cast<char>(b) : '_';
    for (const auto& [from, to] : changes)
      if (from == b) e = to;
    expected += e;
    text += static_cast<char>(b);
  }
  char* end = StrMakeSafeChars(text.data());
  EXPECT_EQ(end, text.data() + text.size());
  EXPECT_EQ(Hex(text), Hex(expected));

  char sample[] = "C:\\Dokumente und Einstellungen\t\xE4 1.txt";
  StrMakeSafeChars(sample);
  EXPECT_STREQ(sample, "C;bDokumente_und_Einstellungen___1.txt");
  char empty[] = "";
  EXPECT_EQ(StrMakeSafeChars(empty), empty);
  EXPECT_EQ(StrMakeSafeChars(nullptr), nullptr);
}

// ---- Splitting and copies ----

TEST(TextSplit, PiecesAndQuotes) {
  struct Case {
    const char* text;
    const char* separators;
    std::vector<std::string> items;
  } cases[] = {
      {"a, b", " ,", {"a", "b"}},
      {"'x y' z", " ", {"x y", "z"}},
      {"\"ab", " ", {"ab"}},
      {"''", " ", {""}},
      {" , ,", " ,", {}},
      {"a,,b,", ",", {"a", "b"}},
      {"\"a,b\",c", ",", {"a,b", "c"}},
      {"'ab'cd", " ", {"ab", "cd"}},
      {"'ab' cd", " ", {"ab", "cd"}},
      {"a\"b c", " ", {"a\"b", "c"}},
      {"'a\"b' \"c'd\"", " ", {"a\"b", "c'd"}},
      {"a b", nullptr, {"a b"}},
      {"a b", "", {"a b"}},
      {"x", " ", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    List list;
    const int n = StrSplitToList(&list, c.text, c.separators);
    EXPECT_EQ(n, static_cast<int>(c.items.size()));
    EXPECT_EQ(ListMode(&list), LIST_MODE_STRINGS);
    std::vector<std::string> items;
    for (int i = 0; i < ListCount(&list); ++i) items.push_back(reinterpret_cast<const char*>(ListGet(&list, i)));
    EXPECT_EQ(items, c.items);
    ListFree(&list);
  }
}

TEST(TextSplit, NullAndEmptyInput) {
  EXPECT_EQ(StrSplitToList(nullptr, "a b", " "), 0);
  List list;
  list.count = 9;
  EXPECT_EQ(StrSplitToList(&list, nullptr, " "), 0);
  EXPECT_EQ(ListCount(&list), 0) << "initialised all the same";
  EXPECT_EQ(ListMode(&list), LIST_MODE_STRINGS);
  EXPECT_EQ(StrSplitToList(&list, "", " "), 0);
  ListFree(&list);
}

TEST(TextCopy, StrDupN) {
  const char unterminated[3] = {'a', 'b', 'c'};  // n bounds the read
  struct Case {
    const char* text;
    unsigned n;
    const char* copy;
  } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"abc", 0, ""}, {unterminated, 3, "abc"}};
  for (const auto& c : cases) {
    char* copy = StrDupN(c.text, c.n);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, c.copy);
    std::free(copy);
  }
  EXPECT_EQ(StrDupN(nullptr, 3), nullptr);
}

TEST(TextCopy, StrCopyCountedPacksTexts) {
  char buffer[12];
  std::memset(buffer, 'X', sizeof buffer);
  int remaining = 9;
  char* p = StrCopyCounted(buffer, &remaining, "ab");
  EXPECT_EQ(p, buffer + 3);
  EXPECT_EQ(remaining, 6);
  p = StrCopyCounted(p, &remaining, nullptr);  // NULL packs an empty text
  EXPECT_EQ(p, buffer + 4);
  EXPECT_EQ(remaining, 5);
  p = StrCopyCounted(p, &remaining, "cdefgh");  // runs out: unterminated
  EXPECT_EQ(p, buffer + 9);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(std::string(buffer, 10), std::string("ab\0\0cdefgX", 10));
  EXPECT_EQ(StrCopyCounted(p, &remaining, "z"), p) << "nothing left";
  remaining = -4;
  EXPECT_EQ(StrCopyCounted(p, &remaining, "z"), p) << "a negative count is nothing left";
  EXPECT_EQ(remaining, -4);
  EXPECT_EQ(buffer[9], 'X');

  char three[4] = {'X', 'X', 'X', 'X'};
  remaining = 3;
  EXPECT_EQ(StrCopyCounted(three, &remaining, "abc"), three + 3);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(std::string(three, 4), "abcX");
  EXPECT_EQ(StrCopyCounted(nullptr, &remaining, "a"), nullptr);
  EXPECT_EQ(StrCopyCounted(three, nullptr, "a"), nullptr);
}

TEST(TextCopy, MemDup) {
  const char bytes[] = {1, 0, 2, 0, 3};
  void* copy = MemDup(bytes, sizeof bytes);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<const void*>(bytes));
  EXPECT_EQ(std::memcmp(copy, bytes, sizeof bytes), 0);
  std::free(copy);
  void* empty = MemDup(bytes, 0);
  EXPECT_NE(empty, nullptr);
  std::free(empty);
  EXPECT_EQ(MemDup(nullptr, 4), nullptr);
  EXPECT_EQ(MemDup(bytes, -1), nullptr);
}

TEST(TextCopy, MemXorInAscendingOrder) {
  // Overlapping ranges: each source byte is read after the bytes before it changed.
  struct Case {
    int dstOffset, srcOffset;
    unsigned n;
    std::vector<unsigned char> after;
  } cases[] = {
      {1, 0, 4, {1, 3, 0, 4, 1}},  // dst behind src: changed bytes feed the next ones
      {0, 1, 4, {3, 1, 7, 1, 5}},  // dst before src
      {0, 0, 5, {0, 0, 0, 0, 0}},  // the same range
      {0, 2, 2, {2, 6, 3, 4, 5}},  // disjoint neighbours
      {0, 1, 0, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> buffer = {1, 2, 3, 4, 5};
    MemXor(buffer.data() + c.dstOffset, buffer.data() + c.srcOffset, c.n);
    EXPECT_EQ(buffer, c.after) << c.dstOffset << " " << c.srcOffset << " " << c.n;
  }
  // Long disjoint ranges, with lengths around the block size.
  for (unsigned n : {31u, 32u, 33u, 1000u}) {
    std::vector<unsigned char> a(n), b(n);
    for (unsigned i = 0; i < n; ++i) {
      a[i] = static_cast<unsigned char>(i * 7);
      b[i] = static_cast<unsigned char>(0xA5 ^ i);
    }
    MemXor(a.data(), b.data(), n);
    for (unsigned i = 0; i < n; ++i)
      ASSERT_EQ(a[i], static_cast<unsigned char>((i * 7) ^ 0xA5 ^ i)) << n << " at " << i;
  }
  MemXor(nullptr, "a", 1);
  char one[] = "a";
  MemXor(one, nullptr, 1);
  EXPECT_STREQ(one, "a");
}

}  // namespace
