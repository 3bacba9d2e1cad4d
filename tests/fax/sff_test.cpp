// SFF documents: the exact bytes of written documents, our pages read back by sfftobmp pixel for
// pixel, hand-built documents for the reader's edge cases, and hostile input.
#include "fax/sff.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fax/mh.h"
#include "fax_pages.h"
#include "testutil.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

struct Pages : faxtest::Pages {
  int Parse(const Bytes& data) {
    Reset();
    return Take(SFFParse(&pages, data.data(), static_cast<int>(data.size())));
  }
};
using faxtest::Page;

Bytes Create(const Bmp* pages, int count) {
  int size = -1;
  uint8_t* doc = SFFCreate(pages, count, &size);
  EXPECT_TRUE(doc);
  Bytes out(doc, doc + (doc ? size : 0));
  std::free(doc);
  return out;
}

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

const Bytes kEnd = {0xFE, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x06, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

// A hand-built document: header, creator text, then the given bytes.
Bytes Document(const Bytes& body, uint16_t firstPageOffset = 60) {
  Bytes d = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0,
             static_cast<uint8_t>(firstPageOffset), static_cast<uint8_t>(firstPageOffset >> 8),
             0, 0, 0, 0, 0, 0, 0, 0};
  const std::string creator = " created by QORDEX, HALDEN SYSTEMS GmbH ";
  d.insert(d.end(), creator.begin(), creator.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

Bytes PageHeader(uint16_t lineLength = 1728, uint8_t vertical = 1, uint8_t headerLength = 16,
                 uint8_t horizontal = 0, uint8_t coding = 0) {
  return {254, headerLength, vertical, horizontal, coding, 0,
          static_cast<uint8_t>(lineLength), static_cast<uint8_t>(lineLength >> 8),
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes CodedLine(const std::vector<int>& runs) {  // alternating from white
  std::vector<uint32_t> row;
  int colour = 0;
  for (int r : runs) {
    row.insert(row.end(), r, colour ? kBmpBlack : kBmpWhite);
    colour ^= 1;
  }
  row.resize(1728, kBmpWhite);
  uint8_t out[1728];
  const int n = MHEncodeLine(row.data(), 1728, out, 1728);
  return Bytes(out, out + n);
}

Bytes LineRecord(const Bytes& line) {
  Bytes r = {static_cast<uint8_t>(line.size())};
  r.insert(r.end(), line.begin(), line.end());
  return r;
}

bool RowIs(const Bmp& page, int y, int blackFrom, int blackTo) {
  const uint32_t* row = BmpRow(&page, y);
  for (int x = 0; x < page.width; ++x)
    if (row[x] != (x >= blackFrom && x < blackTo ? kBmpBlack : kBmpWhite)) return false;
  return true;
}

TEST(ByteBuffer, GrowsByAQuarterWithinBounds) {
  ByteBuffer b;
  ByteBufferInit(&b);
  const std::string twenty(20, 'x');
  EXPECT_EQ(ByteBufferAppend(&b, twenty.data(), 20), 1);
  EXPECT_EQ(b.length, 20u);
  EXPECT_EQ(b.capacity, 16404u);
  EXPECT_EQ(ByteBufferAppend(&b, nullptr, 5), 1);
  EXPECT_EQ(ByteBufferAppend(&b, twenty.data(), 0), 1);
  EXPECT_EQ(b.length, 20u);
  ByteBufferFree(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);

  const std::vector<char> big(8 << 20, 'b');
  EXPECT_EQ(ByteBufferAppend(&b, big.data(), big.size()), 1);
  EXPECT_EQ(b.capacity, (8u << 20) + 16384);
  EXPECT_EQ(ByteBufferAppend(&b, big.data(), 16385), 1);  // holds 8 MiB: 1 MiB spare, not 2
  EXPECT_EQ(b.capacity, (8u << 20) + 16385 + (1u << 20));
  EXPECT_EQ(std::memcmp(b.data + (8 << 20), big.data(), 16385), 0);
  // The length cannot pass 32 bits; the buffer stays as it was.
  const ByteBuffer before = b;
  b.length = UINT32_MAX - 10;
  EXPECT_EQ(ByteBufferAppend(&b, big.data(), 11), 0);
  EXPECT_EQ(b.data, before.data);
  b.length = before.length;
  ByteBufferFree(&b);
  ByteBufferInit(nullptr);
  ByteBufferFree(nullptr);
  EXPECT_EQ(ByteBufferAppend(nullptr, big.data(), 1), 1);
}

TEST(SFFWriter, WhiteA4PageIs159BytesAndReadsBackWithoutTrailingLines) {
  Page page(1728, 2338);
  const Bytes doc = Create(&page.bmp, 1);
  ASSERT_EQ(doc.size(), 159u);
  EXPECT_EQ(Bytes(doc.begin(), doc.begin() + 20),
            (Bytes{'S', 'f', 'f', 'f', 1, 0, 0, 0, 1, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(doc.begin() + 20, doc.begin() + 60), " created by QORDEX, HALDEN SYSTEMS GmbH ");
  const Bytes header(doc.begin() + 60, doc.begin() + 78);
  EXPECT_EQ(header, (Bytes{254, 16, 1, 0, 0, 0, 0xC0, 0x06, 0x22, 0x09, 1, 0, 0, 0, 141, 0, 0, 0}));
  for (int i = 78; i < 141; ++i) ASSERT_EQ(doc[i], 253) << i;  // 63 x 37 = 2331 lines
  EXPECT_EQ(Bytes(doc.begin() + 141, doc.end()), kEnd);
  Pages read;
  ASSERT_EQ(read.Parse(doc), 1);
  EXPECT_EQ(read.pages[0].width, 1728);
  EXPECT_EQ(read.pages[0].height, 2331);
  EXPECT_EQ(read.pages[0].colorClass, COLOR_BILEVEL);
  EXPECT_EQ(read.pages[0].text, nullptr);
  EXPECT_EQ(BmpBlankRows(&read.pages[0]), 2331);
}

TEST(SFFWriter, ShortWhitePageAndEmptyDocument) {
  Page page(1728, 30);
  const Bytes doc = Create(&page.bmp, 1);
  EXPECT_EQ(doc.size(), 96u);
  Pages read;
  ASSERT_EQ(read.Parse(doc), 1);
  EXPECT_EQ(read.pages[0].height, 2292);
  for (int count : {0, -3}) {
    const Bytes empty = Create(&page.bmp, count);
    ASSERT_EQ(empty.size(), 78u);
    EXPECT_EQ(Bytes(empty.begin() + 60, empty.end()), kEnd);
    EXPECT_EQ(read.Parse(empty), 0);
  }
  EXPECT_EQ(SFFCreate(nullptr, 1, nullptr), nullptr);
}

TEST(SFFWriter, RecordsForEmptyAndLongLines) {
  // 40 empty rows, then a row with ink: 253 (37), 219 (3), then the coded line.
  Page page(1728, 41);
  page.Black(100, 40);
  const Bytes doc = Create(&page.bmp, 1);
  const Bytes line = CodedLine({100, 1});
  EXPECT_EQ(Bytes(doc.begin() + 78, doc.end() - 18), Cat({{253, 219}, LineRecord(line)}));

  // Lines of exactly 216 and 217 bytes, found among rows alternating over their first k pixels.
  std::vector<uint32_t> row(1728, kBmpWhite);
  int found = 0;
  for (int k = 1; k < 1728 && found != 3; ++k) {
    row[k - 1] = k % 2 ? kBmpBlack : kBmpWhite;
    uint8_t coded[1728];
    const int n = MHEncodeLine(row.data(), 1728, coded, 1728);
    if (n != 216 && n != 217) continue;
    found |= n == 216 ? 1 : 2;
    Page p(1728, 1);
    std::memcpy(BmpRow(&p.bmp, 0), row.data(), 1728 * 4);
    const Bytes d = Create(&p.bmp, 1);
    const Bytes lead = n == 216 ? Bytes{0xD8} : Bytes{0x00, 0xD9, 0x00};
    EXPECT_EQ(Bytes(d.begin() + 78, d.end() - 18), Cat({lead, Bytes(coded, coded + n)})) << n;
    Pages read;
    ASSERT_EQ(read.Parse(d), 1);
    EXPECT_EQ(std::memcmp(BmpRow(&read.pages[0], 0), row.data(), 1728 * 4), 0);
  }
  EXPECT_EQ(found, 3);
}

TEST(SFFWriter, PageOffsetsChainTheDocument) {
  Page a(1728, 5), b(1728, 7), c(1728, 3);
  a.Black(0, 0);
  b.Black(5, 6);
  c.Black(1727, 2);
  const Bmp pages[3] = {a.bmp, b.bmp, c.bmp};
  const Bytes doc = Create(pages, 3);
  EXPECT_EQ(doc[8], 3);
  const uint32_t second = Le32(doc, 60 + 14);
  const uint32_t third = Le32(doc, second + 14);
  const uint32_t end = Le32(doc, third + 14);
  EXPECT_EQ(Le32(doc, 60 + 10), 1u);
  EXPECT_EQ(Le32(doc, second + 10), 0u);
  EXPECT_EQ(Le32(doc, third + 10), 0u);
  EXPECT_EQ(doc[second], 254);
  EXPECT_EQ(doc[third], 254);
  EXPECT_EQ(doc[second + 8], 7);  // pageLength
  EXPECT_EQ(end, doc.size() - 18);
  EXPECT_EQ(Bytes(doc.begin() + end, doc.end()), kEnd);

  int size = 0;
  uint8_t* lone = SFFCreatePage(nullptr, &size);
  ASSERT_TRUE(lone);
  Bytes endZero = kEnd;
  endZero[14] = 0;
  EXPECT_EQ(Bytes(lone, lone + size), endZero);
  std::free(lone);
  uint8_t* one = SFFCreatePage(&b.bmp, &size);
  ASSERT_TRUE(one);
  // The same bytes as in the document, but for the offsets that only the document knows.
  const Bytes inDoc(doc.begin() + second, doc.begin() + third);
  ASSERT_EQ(size, static_cast<int>(inDoc.size()));
  EXPECT_EQ(Bytes(one, one + 10), Bytes(inDoc.begin(), inDoc.begin() + 10));
  EXPECT_EQ(Le32(Bytes(one, one + size), 14), 0u);
  EXPECT_EQ(Bytes(one + 18, one + size), Bytes(inDoc.begin() + 18, inDoc.end()));
  std::free(one);

  Pages read;
  ASSERT_EQ(read.Parse(doc), 3);
  EXPECT_TRUE(RowIs(read.pages[0], 0, 0, 1));
  EXPECT_TRUE(RowIs(read.pages[1], 6, 5, 6));
  EXPECT_TRUE(RowIs(read.pages[2], 2, 1727, 1728));
  EXPECT_TRUE(RowIs(read.pages[2], 3, 0, 0));
}

TEST(SFFWriter, PageWithoutPixelsIsRefused) {
  Page a(1728, 5);
  Bmp freed = a.bmp;
  freed.pixels = nullptr;
  EXPECT_EQ(SFFCreate(&freed, 1, nullptr), nullptr);
  EXPECT_EQ(SFFCreatePage(&freed, nullptr), nullptr);
}

// A page as sfftobmp writes it: P4, comment lines, "width height", then rows of packed bits, 1
// for black.
struct Pbm {
  int width = 0, rows = 0;
  std::string bits;
  bool Black(int x, int y) const {
    return (bits[static_cast<size_t>(y) * ((width + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
  }
};

bool ReadPbm(const std::string& path, Pbm* out) {
  const std::string pbm = ReadFile(path);
  size_t at = 0;
  std::vector<std::string> fields;
  while (fields.size() < 3 && at < pbm.size()) {
    while (at < pbm.size() && std::isspace(static_cast<unsigned char>(pbm[at]))) ++at;
    if (at < pbm.size() && pbm[at] == '#') {
      at = pbm.find('\n', at);
      continue;
    }
    const size_t startField = at;
    while (at < pbm.size() && !std::isspace(static_cast<unsigned char>(pbm[at]))) ++at;
    fields.push_back(pbm.substr(startField, at - startField));
  }
  if (fields.size() < 3 || fields[0] != "P4" || at >= pbm.size()) return false;
  out->width = std::stoi(fields[1]);
  out->rows = std::stoi(fields[2]);
  out->bits = pbm.substr(at + 1);
  return out->width > 0 && out->bits.size() == static_cast<size_t>(out->rows) * ((out->width + 7) / 8);
}

bool HaveSfftobmp() { return Shell("command -v sfftobmp").exitCode == 0; }

// Our pages through sfftobmp: every row both have, pixel for pixel.
TEST(SFFWriter, SfftobmpReadsOurPages) {
  if (!HaveSfftobmp()) GTEST_SKIP() << "sfftobmp missing";
  TempDir dir;
  std::mt19937 rng(105);
  std::vector<Page*> pages;
  // A text-like page of ink blocks, a page of noise, and a page black at its top.
  pages.push_back(new Page(1728, 2338));
  for (int i = 0; i < 400; ++i) {
    const int x0 = rng() % 1700, y0 = rng() % 2300, w = 1 + rng() % 28, h = 1 + rng() % 30;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) pages[0]->Black(x, y);
  }
  pages.push_back(new Page(1728, 600));
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 1728; ++x)
      if (rng() % 3 == 0) pages[1]->Black(x, y);
  pages.push_back(new Page(1728, 2200));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 1728; ++x) pages[2]->Black(x, y);
  std::vector<Bmp> bmps;
  for (Page* p : pages) bmps.push_back(p->bmp);
  const std::string sff = dir / "doc.sff";
  ASSERT_EQ(SFFWrite(sff.c_str(), bmps.data(), 3), 1);
  const auto r = Shell("cd " + Quote(dir.path()) + " && sfftobmp -q -p doc.sff -o out 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  for (int i = 0; i < 3; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "out_%03d", i + 1);
    Pbm pbm;
    ASSERT_TRUE(ReadPbm(dir / name, &pbm)) << name;
    ASSERT_EQ(pbm.width, 1728);
    const int rows = pbm.rows;
    EXPECT_GT(rows, 0);
    EXPECT_LE(rows, bmps[i].height);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 1728; ++x)
        ASSERT_EQ(pbm.Black(x, y), BmpGetPixel(&bmps[i], x, y) == kBmpBlack) << i << ":" << x << "," << y;
    // The rows sfftobmp drops are the blank ones at the bottom.
    EXPECT_GE(BmpBlankRows(&bmps[i]), bmps[i].height - rows);
  }
  // Our own reader gives the same pages, padded with white rows to at least 2292.
  const std::string written = ReadFile(sff);
  Pages read;
  ASSERT_EQ(read.Parse(Bytes(written.begin(), written.end())), 3);
  const std::vector<uint32_t> white(1728, kBmpWhite);
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(read.pages[i].height, 2292);
    for (int y = 0; y < read.pages[i].height; ++y) {
      const uint32_t* want = y < bmps[i].height ? BmpRow(&bmps[i], y) : white.data();
      ASSERT_EQ(std::memcmp(BmpRow(&read.pages[i], y), want, 1728 * 4), 0) << i << ":" << y;
    }
  }
  for (Page* p : pages) delete p;
}

TEST(SFFReader, RefusesWhatIsNoDocument) {
  Pages read;
  Bmp* out = reinterpret_cast<Bmp*>(1);
  EXPECT_EQ(SFFParse(nullptr, Document({}).data(), 60), -1);
  EXPECT_EQ(SFFParse(&out, nullptr, 60), -1);
  EXPECT_EQ(read.Parse(Bytes(19, 'S')), -1);
  Bytes doc = Document(Cat({PageHeader(), LineRecord(CodedLine({1, 1})), kEnd}));
  EXPECT_EQ(read.Parse(Bytes(doc.begin(), doc.begin() + 19)), -1);
  Bytes v2 = doc;
  v2[4] = 2;
  EXPECT_EQ(read.Parse(v2), -1);
  Bytes magic = doc;
  magic[0] = 's';
  EXPECT_EQ(read.Parse(magic), -1);
  // 18 bytes or fewer behind the first page offset: no page.
  EXPECT_EQ(read.Parse(Bytes(doc.begin(), doc.begin() + 78)), 0);
  EXPECT_EQ(read.Pages::pages, nullptr);
  EXPECT_EQ(read.Parse(Document(kEnd, 61)), 0);
  EXPECT_EQ(read.Parse(Document({}, 60000)), 0);
  EXPECT_EQ(read.Parse(doc), 1);
}

TEST(SFFReader, NormalResolutionDoublesAndClampsTheLines) {
  const Bytes ink = LineRecord(CodedLine({3, 4}));
  for (auto [lines, expectLines] : {std::pair{1000, 1146}, {1300, 1226}, {1200, 1200}}) {
    Bytes body = PageHeader(1728, 0);
    for (int i = 0; i < lines; ++i) body.insert(body.end(), ink.begin(), ink.end());
    body.insert(body.end(), kEnd.begin(), kEnd.end());
    Pages read;
    ASSERT_EQ(read.Parse(Document(body)), 1);
    const Bmp& p = read.pages[0];
    EXPECT_EQ(p.height, 2 * expectLines) << lines;
    const int inkRows = 2 * std::min(lines, expectLines);
    EXPECT_TRUE(RowIs(p, 0, 3, 7));
    EXPECT_TRUE(RowIs(p, inkRows - 1, 3, 7));
    if (inkRows < p.height) {
      EXPECT_TRUE(RowIs(p, inkRows, 0, 0));
    }
  }
}

TEST(SFFReader, LineLengths) {
  const Bytes ink = LineRecord(CodedLine({0, 8}));
  struct Case {
    uint16_t lineLength;
    int pages, width, minRows;
  } cases[] = {{1000, 1, 1728, 2292}, {1728, 1, 1728, 2292}, {2048, 1, 2048, 2716},
               {2043, 1, 2048, 2716}, {2432, 1, 2432, 3225}, {2433, 0, 0, 0}};
  for (const Case& c : cases) {
    Pages read;
    ASSERT_EQ(read.Parse(Document(Cat({PageHeader(c.lineLength), ink, kEnd}))), c.pages)
        << c.lineLength;
    if (!c.pages) continue;
    EXPECT_EQ(read.pages[0].width, c.width);
    EXPECT_EQ(read.pages[0].height, c.minRows);
    EXPECT_TRUE(RowIs(read.pages[0], 0, 0, 8));
  }
  // 2048 wide: 2716 to 2906 rows at fine resolution.
  Bytes body = PageHeader(2048);
  for (int i = 0; i < 3000; ++i) body.insert(body.end(), ink.begin(), ink.end());
  Pages read;
  ASSERT_EQ(read.Parse(Document(Cat({body, kEnd}))), 1);
  EXPECT_EQ(read.pages[0].height, 2906);
}

TEST(SFFReader, UserRecordsEmptyLinesAndHeaderChecks) {
  const Bytes ink = LineRecord(CodedLine({10, 2}));
  const Bytes body = Cat({PageHeader(), ink, {255, 3, 9, 9, 9}, ink, {255, 0}, ink, {220}, ink, kEnd});
  Pages read;
  ASSERT_EQ(read.Parse(Document(body)), 1);
  const Bmp& p = read.pages[0];
  for (int y = 0; y < 10; ++y) {
    const bool inked = y == 0 || y == 1 || y == 3 || y == 8;
    EXPECT_TRUE(RowIs(p, y, inked ? 10 : 0, inked ? 12 : 0)) << y;
  }
  uint16_t lines = 0;
  const Bytes records(body.begin() + 18, body.end());
  const uint8_t* stop = SFFDecodePage(nullptr, records.data(), static_cast<int>(records.size()), &lines, 0);
  EXPECT_EQ(lines, 9);
  EXPECT_EQ(stop, records.data() + records.size() - 18);
  // A header that fails a check ends the document before that page.
  for (const Bytes& bad : {PageHeader(1728, 255), PageHeader(1728, 1, 0), PageHeader(1728, 1, 16, 1),
                           PageHeader(1728, 1, 16, 0, 1)}) {
    EXPECT_EQ(read.Parse(Document(Cat({PageHeader(), ink, bad, ink, kEnd}))), 1);
    EXPECT_EQ(read.Parse(Document(Cat({bad, ink, kEnd}))), 0);
  }
  // A longer header is skipped by its length.
  Bytes longHeader = PageHeader(1728, 1, 20);
  longHeader.insert(longHeader.end(), 4, 0xEE);
  ASSERT_EQ(read.Parse(Document(Cat({longHeader, ink, kEnd}))), 1);
  EXPECT_TRUE(RowIs(read.pages[0], 0, 10, 12));
  // A header length that reaches past the data ends the document (compared, never wrapped).
  Bytes past = PageHeader(1728, 1, 250);
  EXPECT_EQ(read.Parse(Document(Cat({past, ink, {1, 2, 3}}))), 0);
}

TEST(SFFReader, RecordsThatDoNotFitEndThePage) {
  const Bytes line = CodedLine({10, 2});
  // A short line whose bytes run past the data: the walk stops at its first data byte.
  Bytes records = Cat({LineRecord(line), {static_cast<uint8_t>(line.size() + 5)}, line});
  uint16_t lines = 99;
  const uint8_t* stop = SFFDecodePage(nullptr, records.data(), static_cast<int>(records.size()), &lines, 0);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(stop, records.data() + line.size() + 2);
  for (const Bytes& tail : {Bytes{0}, Bytes{0, 5}, Bytes{255}, Bytes{255, 4, 1, 2}, Bytes{0, 9, 0, 1}}) {
    const Bytes r = Cat({LineRecord(line), tail});
    stop = SFFDecodePage(nullptr, r.data(), static_cast<int>(r.size()), &lines, 0);
    EXPECT_EQ(lines, 1);
    EXPECT_LE(stop, r.data() + r.size());
    EXPECT_GE(stop, r.data() + line.size() + 1);
  }
  EXPECT_EQ(SFFDecodePage(nullptr, records.data(), 0, &lines, 0), records.data());
  EXPECT_EQ(lines, 0);
  // The line count is 16 bits.
  Bytes many(70000 / 37 + 1, 253);
  SFFDecodePage(nullptr, many.data(), static_cast<int>(many.size()), &lines, 0);
  EXPECT_EQ(lines, static_cast<uint16_t>(many.size() * 37));
}

// A page whose last line record ends exactly at the end of the data, with no record (not even the
// end record) after it: that line counts and is drawn, for a short and a long record, on the only
// page and on a page behind another.
TEST(SFFReader, LastLineRecordAtTheVeryEndOfTheData) {
  const Bytes ink = LineRecord(CodedLine({5, 3}));
  const Bytes last = CodedLine({1700, 28});  // its black run is coded in its last bits
  Bytes longLast = {0, static_cast<uint8_t>(last.size()), 0};
  longLast.insert(longLast.end(), last.begin(), last.end());
  struct Case {
    const char* name;
    Bytes lastRecord;
    bool secondPage;
  } cases[] = {{"short record", LineRecord(last), false},
               {"long record", longLast, false},
               {"short record on page 2", LineRecord(last), true}};
  for (const Case& c : cases) {
    const Bytes page = Cat({PageHeader(), ink, {220}, c.lastRecord});
    const Bytes doc = Document(c.secondPage ? Cat({PageHeader(), ink, page}) : page);
    const Bytes records(page.begin() + 18, page.end());
    uint16_t lines = 0;
    const uint8_t* stop =
        SFFDecodePage(nullptr, records.data(), static_cast<int>(records.size()), &lines, 0);
    EXPECT_EQ(lines, 6) << c.name;
    EXPECT_EQ(stop, records.data() + records.size()) << c.name;
    Pages read;
    ASSERT_EQ(read.Parse(Bytes(doc)), c.secondPage ? 2 : 1) << c.name;
    const Bmp& p = read.pages[read.count - 1];
    EXPECT_TRUE(RowIs(p, 0, 5, 8)) << c.name;
    EXPECT_TRUE(RowIs(p, 4, 0, 0)) << c.name;
    EXPECT_TRUE(RowIs(p, 5, 1700, 1728)) << c.name;
    EXPECT_TRUE(RowIs(p, 6, 0, 0)) << c.name;
    // sfftobmp draws that line too.
    if (!HaveSfftobmp()) continue;
    TempDir dir;
    testutil::WriteFile(dir / "doc.sff", std::string(doc.begin(), doc.end()));
    const auto r = Shell("cd " + Quote(dir.path()) + " && sfftobmp -q -p doc.sff -o out 2>&1");
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.out;
    Pbm pbm;
    // One page is written to the name itself, more to numbered names.
    ASSERT_TRUE(ReadPbm(dir / (c.secondPage ? "out_002" : "out"), &pbm)) << c.name;
    ASSERT_GE(pbm.rows, 6) << c.name;
    for (int x = 0; x < 1728; ++x) ASSERT_EQ(pbm.Black(x, 5), x >= 1700) << c.name << ": " << x;
  }
}

// Seeded mutations of a real document: every result is a count of whole pages or -1, within the
// data (the sanitizer build watches the reads).
TEST(SFFReader, MutatedDocumentsStayWithinTheData) {
  Page a(1728, 300), b(1728, 200);
  std::mt19937 rng(2105);
  for (int i = 0; i < 3000; ++i) {
    a.Black(rng() % 1728, rng() % 300);
    b.Black(rng() % 1728, rng() % 200);
  }
  const Bmp pages[2] = {a.bmp, b.bmp};
  const Bytes doc = Create(pages, 2);
  std::FILE* sink = std::fopen("/dev/null", "w");  // reports of bits that match no code
  MHSetReportStream(sink);
  for (int round = 0; round < 300; ++round) {
    Bytes m = doc;
    const int edits = 1 + rng() % 8;
    for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<uint8_t>(rng());
    if (round % 3 == 0) m.resize(rng() % m.size());
    Bytes exact(m);  // a heap block of exactly the size, so a read past it is caught
    Pages read;
    const int n = read.Parse(exact);
    EXPECT_GE(n, -1);
    EXPECT_LE(n, 8);
    for (int i = 0; i < read.count; ++i) EXPECT_GE(read.pages[i].height, 2292);
  }
  MHSetReportStream(nullptr);
  if (sink) std::fclose(sink);
}

// A document whose pages do not all fit the page-memory ceiling fails whole: no page comes back,
// nothing stays reserved. One that fits is read whole. Many small pages (bare page headers) and a
// few inked ones alike.
TEST(SFFReader, ADocumentPastTheMemoryCeilingFailsWhole) {
  const Bytes ink = LineRecord(CodedLine({0, 1728}));
  auto doc = [&](int pages, bool inked) {
    Bytes body;
    for (int i = 0; i < pages; ++i) {
      body = Cat({body, PageHeader()});
      if (inked)
        for (int y = 0; y < 50; ++y) body = Cat({body, ink});
    }
    return Document(Cat({body, kEnd}));
  };
  struct Case {
    int pages;
    bool inked;
    int expected;
  } cases[] = {{400, false, 0}, {7, true, 0}, {5, false, 5}, {5, true, 5}};
  for (const Case& c : cases) {
    const Bytes d = doc(c.pages, c.inked);
    const pid_t pid = testutil::ForkChild([&] {
      BmpSetMemoryLimit(100u << 20);  // six pages of 1728 x 2292 (15.8 MB each), not seven
      Bmp* pages = reinterpret_cast<Bmp*>(1);
      const int n = SFFParse(&pages, d.data(), static_cast<int>(d.size()));
      const bool whole = n == c.expected && (n == 0) == (pages == nullptr) &&
                         (n > 0 || BmpMemoryInUse() == 0);
      for (int i = 0; i < n; ++i) BmpFree(&pages[i]);
      std::free(pages);
      return whole ? 0 : 10 + n;
    });
    EXPECT_EQ(testutil::WaitChild(pid), 0) << c.pages << (c.inked ? " inked" : " blank");
  }
}

TEST(SFFWrite, PublishesWholeOrNothing) {
  TempDir dir;
  Page page(1728, 10);
  page.Black(3, 3);
  EXPECT_EQ(SFFWrite((dir / "missing/doc.sff").c_str(), &page.bmp, 1), 0);
  EXPECT_EQ(SFFWrite(nullptr, &page.bmp, 1), 0);
  EXPECT_EQ(SFFWrite((dir / "a.sff").c_str(), nullptr, 1), 0);
  EXPECT_EQ(SFFWrite((dir / "a.sff").c_str(), &page.bmp, 0), 0);
  EXPECT_FALSE(testutil::Exists(dir / "a.sff"));
  const std::string path = dir / "doc.sff";
  ASSERT_EQ(SFFWrite(path.c_str(), &page.bmp, 1), 1);
  const std::string written = ReadFile(path);
  EXPECT_EQ(Bytes(written.begin(), written.end()), Create(&page.bmp, 1));
  // A folder in place of the file is left as it is.
  ASSERT_EQ(::mkdir((dir / "folder.sff").c_str(), 0755), 0);
  EXPECT_EQ(SFFWrite((dir / "folder.sff").c_str(), &page.bmp, 1), 0);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);
}

}  // namespace
