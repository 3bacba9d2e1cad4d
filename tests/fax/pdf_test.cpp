// The PDF writer: the file's exact layout, the image samples (decompressed here and extracted by
// pdfimages), qpdf --check and pdfinfo, the creation date under a pinned clock, and failures.
#include "fax/pdf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <zlib.h>

#include "fax_pages.h"
#include "testutil.h"

using faxtest::Page;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Copies each pointed-to Bmp record into one contiguous array, because PDFWrite takes an array of
// records. Only the structs are copied; the pixels stay shared through the pointer. The function
// expects PDFWrite to return 1 and gives back the whole file as text.
std::string Write(const std::vector<const Bmp*>& pages, const std::string& path) {
  std::vector<Bmp> records;
  for (const Bmp* p : pages) records.push_back(*p);
  EXPECT_EQ(PDFWrite(path.c_str(), records.data(), static_cast<int>(records.size())), 1);
  return ReadFile(path);
}

std::string Inflate(const std::string& data, size_t size) {
  // One byte more than the expected size. A stream that inflates to exactly `size` bytes fits. One
  // byte too long still returns Z_OK and then fails the caller's comparison by length. Anything
  // longer makes uncompress fail. For example, Inflate(samples, 4) accepts up to 5 bytes.
  std::string out(size + 1, '\0');
  uLongf length = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
  out.resize(length);
  return out;
}

struct Image {
  std::string dictionary;  // from "<<" to ">>"
  std::string samples;     // decompressed
};

// The image objects of a file, in order, found through their /Length.
std::vector<Image> Images(const std::string& pdf) {
  std::vector<Image> out;
  // Matches only image dictionaries, which have CRLF line ends, four-space indented keys and start
  // with /Type /XObject. The lazy repeat stops at the first " >>". Content streams open with a
  // bare "<<" and are never matched.
  const std::regex head(" << /Type /XObject\r\n(?:    [^\r]*\r\n)*? >>\r\nstream\r\n");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), head); it != std::sregex_iterator(); ++it) {
    const std::string dict = it->str();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(dict, m, std::regex("/Length (\\d+)")));
    // The stream data starts right after "stream\r\n". /Length must end it exactly where
    // "\r\nendstream" begins, and the next check confirms this. The 200 MiB bound is generous, so
    // any test page inflates in full.
    const size_t length = std::stoul(m[1]);
    const size_t at = it->position() + it->length();
    EXPECT_EQ(pdf.substr(at + length, 11), "\r\nendstream");
    out.push_back({dict, Inflate(pdf.substr(at, length), 200u << 20)});
  }
  return out;
}

TEST(PDFWriter, OnePageLaidOutByteForByte) {
  TempDir dir;
  // Black at (0,0) and (15,1) on 16x2 gives rows of two bytes. White bits are 1, so the samples
  // are 7F FF and FF FE.
  Page page(16, 2);
  page.Black(0, 0);
  page.Black(15, 1);
  const std::string pdf = Write({&page.bmp}, dir / "one.pdf");
  std::smatch m;
  // The date depends on the clock, so it is captured and spliced into the expected text. Its 23
  // characters are "D:", 14 digits, a sign, two digits, a quote, two digits and a quote.
  ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/CreationDate \\((D:\\d{14}[+-]\\d\\d'\\d\\d')\\)")));
  const std::string date = m[1];
  ASSERT_EQ(date.size(), 23u);
  ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Filter /FlateDecode\r\n    /Length (\\d+)")));
  const size_t length = std::stoul(m[1]);
  // The zlib header of the image stream starts with 'x'. The content stream starts with 'q', so it
  // is not found here. The +8 skips "stream\r\n".
  const size_t streamAt = pdf.find("stream\r\nx") + 8;
  const std::string samples = pdf.substr(streamAt, length);
  EXPECT_EQ(Inflate(samples, 4), std::string("\x7F\xFF\xFF\xFE", 4));

  // Each escape is one byte. The header is therefore 10 plus 10 bytes, which is why object 1 must
  // sit at offset 20.
  std::string want = "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n";
  std::vector<size_t> offsets;
  // Records each object's offset before appending its text. These are the values the
  // cross-reference entries below must hold.
  auto object = [&](const std::string& text) {
    offsets.push_back(want.size());
    want += text;
  };
  object("1 0 obj\r\n << /Producer (QORDEX 3.0.18.23)\r\n    /CreationDate (" + date + ")\r\n >>\r\nendobj\r\n");
  object("2 0 obj\r\n << /Type /Catalog\r\n    /Pages 3 0 R\r\n >>\r\nendobj\r\n");
  object("3 0 obj\r\n << /Type /Pages\r\n    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n"
         "    /Count 1\r\n    /Kids [\r\n     4 0 R\r\n      ]\r\n >>\r\nendobj\r\n");
  object("4 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im0 6 0 R >> >>\r\n"
         "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 5 0 R\r\n >>\r\nendobj\r\n");
  // 49 is the length of the content line, which paints /Im0 over the whole 595.3 x 841.9 MediaBox.
  object("5 0 obj\r\n <<\r\n    /Length 49\r\n >>\r\nstream\r\n"
         "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q\r\nendstream\r\nendobj\r\n");
  object("6 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width 16\r\n    /Height 2\r\n"
         "    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n    /Filter /FlateDecode\r\n    /Length " +
         std::to_string(length) + "\r\n >>\r\nstream\r\n" + samples + "\r\nendstream\r\nendobj\r\n");
  const size_t xref = want.size();
  // Entry 0 is the free head with generation 65535. Each entry is 20 bytes: 10 digits, a space, 5
  // digits, a space, "n" and CRLF. "0 7" covers objects 0 to 6.
  want += "xref\r\n0 7\r\n0000000000 65535 f\r\n";
  for (size_t at : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", at);
    want += entry;
  }
  want += "trailer\r\n << /Size 7\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\nstartxref\r\n" +
          std::to_string(xref) + "\r\n%%EOF\r\n";
  EXPECT_EQ(pdf, want);
  EXPECT_EQ(offsets[0], 20u);
}

TEST(PDFWriter, ObjectNumbersOfSeveralPages) {
  TempDir dir;
  Page a(8, 8), b(8, 8);
  const std::string two = Write({&a.bmp, &b.bmp}, dir / "two.pdf");
  // For n pages, the objects are the info (1), the catalog (2), the page tree (3), pages 4 to 3+n,
  // contents 4+n to 3+2n and images 4+2n to 3+3n, so /Size is 3n+4. With n=2, the pages are 4 and
  // 5, the contents 6 and 7, the images 8 and 9, and /Size is 10.
  for (const char* text : {"    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n >>",
                           "    /Kids [\r\n     4 0 R\r\n     5 0 R\r\n      ]\r\n",
                           "4 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im0 8 0 R >> >>\r\n"
                           "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 6 0 R\r\n",
                           "/Im1 9 0 R >> >>\r\n    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 7 0 R\r\n",
                           "xref\r\n0 10\r\n", " << /Size 10\r\n", "7 0 obj\r\n <<\r\n    /Length 49\r\n"})
    EXPECT_NE(two.find(text), std::string::npos) << text;
  // With one page, the catalog carries neither /PageLayout nor /PageMode.
  const std::string one = Write({&a.bmp}, dir / "one.pdf");
  EXPECT_EQ(one.find("/PageLayout"), std::string::npos);
  EXPECT_EQ(one.find("/PageMode"), std::string::npos);
  // Eleven pages: the content of page 10 is one character longer.
  std::vector<const Bmp*> eleven(11, &a.bmp);
  // With n=11, the contents run from 15 to 25, so page 10's content is object 25. Its "/Im10"
  // makes /Length 50 instead of 49. /Size is 37.
  const std::string many = Write(eleven, dir / "eleven.pdf");
  EXPECT_NE(many.find("25 0 obj\r\n <<\r\n    /Length 50\r\n >>\r\nstream\r\nq 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im10 Do Q\r\n"),
            std::string::npos);
  // Every cross-reference entry points at its object.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(many, m, std::regex("startxref\r\n(\\d+)\r\n%%EOF\r\n$")));
  const size_t xref = std::stoul(m[1]);
  EXPECT_EQ(many.substr(xref, 16), "xref\r\n0 37\r\n0000");
  for (int k = 1; k <= 36; ++k) {
    // "xref\r\n0 37\r\n" is 12 bytes, so entry k starts at 12+20k. This holds only while the count
    // has two digits.
    const size_t entry = xref + 12 + 20 * k;
    const size_t at = std::stoul(many.substr(entry, 10));
    EXPECT_EQ(many.substr(entry + 10, 10), " 00000 n\r\n");
    EXPECT_EQ(many.substr(at, std::to_string(k).size() + 8), std::to_string(k) + " 0 obj\r\n") << k;
  }
}

TEST(PDFWriter, SamplesByColourClass) {
  TempDir dir;
  // 1730 = 216*8 + 2, so each row packs into 217 bytes. The last byte has two used bits and six
  // zero bits: 0xC0 for white. The black pixel at (0,1) turns row 1's first byte into 0x7F.
  Page odd(1730, 3);  // rows of 217 bytes, the last 6 bits 0
  odd.Black(0, 1);
  Page grey(4, 2);
  // The 0x64 grey makes the page 8-bit grey. The alpha-0 black pixel still gives sample 0, so
  // alpha is ignored. The samples are FF 64 FF FF and FF FF 00 FF.
  BmpSetPixel(&grey.bmp, 1, 0, 0xFF646464u);
  BmpSetPixel(&grey.bmp, 2, 1, 0x00000000u);
  Page colour(2, 1);
  // The samples come in the order of bits 16-23, 8-15 and 0-7, so 0xFF102030 becomes 10 20 30,
  // followed by white FF FF FF.
  BmpSetPixel(&colour.bmp, 0, 0, 0xFF102030u);
  // The eight dark pixels give 0x00. The light ninth pixel sets the top bit of the second byte,
  // which gives 0x80.
  Page nearBlack(9, 1, 0xFF030303u);  // bilevel by class: its near-black pixels stay black
  BmpSetPixel(&nearBlack.bmp, 8, 0, 0xFFFCFCFCu);
  const std::string pdf = Write({&odd.bmp, &grey.bmp, &colour.bmp, &nearBlack.bmp}, dir / "c.pdf");
  const auto images = Images(pdf);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_NE(images[0].dictionary.find("/ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n"), std::string::npos);
  ASSERT_EQ(images[0].samples.size(), 3u * 217);
  std::string row(217, '\xFF');
  row[216] = '\xC0';
  EXPECT_EQ(images[0].samples.substr(0, 217), row);
  row[0] = '\x7F';
  EXPECT_EQ(images[0].samples.substr(217, 217), row);
  EXPECT_NE(images[1].dictionary.find("/ColorSpace /DeviceGray\r\n    /BitsPerComponent 8\r\n"), std::string::npos);
  EXPECT_EQ(images[1].samples, std::string("\xFF\x64\xFF\xFF\xFF\xFF\x00\xFF", 8));
  EXPECT_NE(images[2].dictionary.find("/ColorSpace /DeviceRGB\r\n    /BitsPerComponent 8\r\n"), std::string::npos);
  EXPECT_EQ(images[2].samples, std::string("\x10\x20\x30\xFF\xFF\xFF", 6));
  EXPECT_EQ(images[3].samples, std::string("\x00\x80", 2));
  EXPECT_NE(images[3].dictionary.find("/BitsPerComponent 1"), std::string::npos);

  // PDFPackImage returns the compressed length, stores the class through its last argument and
  // hands back data that the caller releases with free.
  PDFImage image{};
  int colorClass = -1;
  const size_t length = PDFPackImage(&image, &colour.bmp, &colorClass);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(colorClass, COLOR_RGB);
  EXPECT_EQ(Inflate(std::string(reinterpret_cast<char*>(image.data), length), 6),
            std::string("\x10\x20\x30\xFF\xFF\xFF", 6));
  std::free(image.data);
  EXPECT_EQ(PDFPackImage(nullptr, &colour.bmp, &colorClass), 0u);
  Bmp freed = colour.bmp;
  freed.pixels = nullptr;
  // A page without pixels fails with 0 and sets image.data to null. The earlier call with a null
  // image leaves `image` untouched.
  EXPECT_EQ(PDFPackImage(&image, &freed, &colorClass), 0u);
  EXPECT_EQ(image.data, nullptr);
}

// The class found while packing is BmpColorClass's, wherever the deciding pixel lies (in a group of
// eight, in a row's tail, in the first or the last row) and whatever its alpha; bilevel samples
// are set where green is 128 or more.
TEST(PDFWriter, ClassOfEveryPixelPlaceAndBilevelSamples) {
  constexpr int kWidth = 21, kHeight = 3;  // two groups of eight and a tail of five a row
  // The expected class is read from BmpColorClass, not fixed per value. Each value is tried at
  // each place, and every third column holds a black dot so the page always has ink.
  const uint32_t values[] = {0xFF040404u, 0xFF050505u, 0x10FAFAFAu, 0xFFFBFBFBu, 0xFF7F7F7Fu,
                             0xFF101011u, 0xFF101110u, 0x00111010u, 0x00000000u, 0x00FFFFFFu};
  const int places[][2] = {{0, 0}, {9, 1}, {7, 2}, {16, 0}, {20, 2}};
  for (const uint32_t value : values)
    for (const auto& place : places) {
      SCOPED_TRACE(std::to_string(value) + " at " + std::to_string(place[0]) + "," + std::to_string(place[1]));
      Page page(kWidth, kHeight);
      for (int x = 0; x < kWidth; x += 3) page.Black(x, (x / 3) % kHeight);
      BmpSetPixel(&page.bmp, place[0], place[1], value);
      PDFImage image{};
      int colorClass = -1;
      const size_t length = PDFPackImage(&image, &page.bmp, &colorClass);
      ASSERT_GT(length, 0u);
      EXPECT_EQ(colorClass, BmpColorClass(&page.bmp));
      // Three bytes per pixel bounds every class, so any class's samples fit.
      const std::string samples =
          Inflate(std::string(reinterpret_cast<char*>(image.data), length), 3 * kWidth * kHeight);
      std::free(image.data);
      // Only bilevel samples are rebuilt bit by bit. For the other classes, only the class and a
      // successful inflate are checked.
      if (colorClass != COLOR_BILEVEL) continue;
      std::string expected;
      for (int y = 0; y < kHeight; ++y) {
        std::string row(3, '\0');
        // A bit is set where the green byte is 128 or more, even for pixels that are not grey.
        // Rows are padded to whole bytes, three here.
        for (int x = 0; x < kWidth; ++x)
          if (BmpGetPixel(&page.bmp, x, y) & 0x8000u) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
        expected += row;
      }
      EXPECT_EQ(samples, expected);
    }
}

// Reads a PNM that pngtopnm wrote: (r, g, b) per pixel.
std::vector<uint32_t> ReadPnm(const std::string& path, int* w, int* h) {
  const std::string data = ReadFile(path);
  std::vector<std::string> fields;
  size_t at = 0;
  // P4 has no maxval field, so its header is the magic, width and height. The other formats add
  // the maxval.
  const size_t want = data.compare(0, 2, "P4") == 0 ? 3 : 4;
  while (fields.size() < want) {
    while (std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    const size_t start = at;
    while (!std::isspace(static_cast<unsigned char>(data[at]))) ++at;
    fields.push_back(data.substr(start, at - start));
  }
  // Skips the single whitespace byte that ends the header. Samples start right after it.
  ++at;
  *w = std::stoi(fields[1]);
  *h = std::stoi(fields[2]);
  std::vector<uint32_t> out;
  for (int y = 0; y < *h; ++y)
    for (int x = 0; x < *w; ++x) {
      if (fields[0] == "P4") {
        // In P4, bit 1 means black and rows are padded to whole bytes, most significant bit first.
        const bool black = (data[at + y * ((*w + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
        out.push_back(black ? 0 : 0xFFFFFF);
      } else if (fields[0] == "P5") {
        // Reads one byte per sample and copies the grey into red, green and blue.
        const uint32_t g = static_cast<uint8_t>(data[at + y * *w + x]);
        out.push_back(g * 0x010101u);
      } else {
        const size_t p = at + 3 * (static_cast<size_t>(y) * *w + x);
        out.push_back(static_cast<uint8_t>(data[p]) << 16 | static_cast<uint8_t>(data[p + 1]) << 8 |
                      static_cast<uint8_t>(data[p + 2]));
      }
    }
  return out;
}

TEST(PDFWriter, CheckedByQpdfPdfinfoAndPdfimages) {
  // Skipped rather than failed when any of the four tools is absent.
  if (Shell("command -v qpdf && command -v pdfinfo && command -v pdfimages && command -v pngtopnm").exitCode)
    GTEST_SKIP() << "qpdf, poppler-utils or netpbm missing";
  TempDir dir;
  std::mt19937 rng(107);
  Page fax(1728, 2338), grey(300, 200), colour(123, 45);
  for (int i = 0; i < 20000; ++i) fax.Black(rng() % 1728, rng() % 2338);
  // The three pages are meant to come out bilevel, 8-bit grey and RGB, as the pdfimages listing
  // below expects: random black dots, a diagonal ramp and random colours.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) BmpSetPixel(&grey.bmp, x, y, 0xFF000000u | ((x + y) % 256) * 0x010101u);
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 123; ++x) BmpSetPixel(&colour.bmp, x, y, 0xFF000000u | (rng() & 0xFFFFFF));
  const std::vector<const Bmp*> pages = {&fax.bmp, &grey.bmp, &colour.bmp};
  const std::string path = dir / "doc.pdf";
  Write(pages, path);
  const auto check = Shell("qpdf --check " + Quote(path) + " 2>&1");
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;
  // The zone is pinned so the tool's output does not depend on the host's zone.
  const auto info = Shell("TZ=UTC pdfinfo " + Quote(path) + " 2>&1");
  EXPECT_EQ(info.exitCode, 0) << info.out;
  for (const char* line : {"Producer:        QORDEX 3.0.18.23", "Pages:           3", "PDF version:     1.2",
                           "Page size:       595.3 x 841.9 pts (A4)"})
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  const auto list = Shell("pdfimages -list " + Quote(path));
  // The columns are width, height, colour space, components and bits per component.
  EXPECT_TRUE(std::regex_search(list.out, std::regex("1728 +2338 +gray +1 +1 ")) ) << list.out;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("300 +200 +gray +1 +8 "))) << list.out;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("123 +45 +rgb +3 +8 "))) << list.out;
  // Runs in the directory so the images are named img-000.png to img-002.png.
  ASSERT_EQ(Shell("cd " + Quote(dir.path()) + " && pdfimages -png doc.pdf img").exitCode, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string png = dir / ("img-00" + std::to_string(i) + ".png");
    const std::string pnm = dir / ("img-00" + std::to_string(i) + ".pnm");
    ASSERT_EQ(Shell("pngtopnm " + Quote(png) + " > " + Quote(pnm)).exitCode, 0);
    int w = 0, h = 0;
    const auto got = ReadPnm(pnm, &w, &h);
    ASSERT_EQ(w, pages[i]->width);
    ASSERT_EQ(h, pages[i]->height);
    // Red, green and blue must match exactly; alpha is dropped. This shows the grey and colour
    // pages are lossless.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(got[y * w + x], BmpGetPixel(pages[i], x, y) & 0xFFFFFF) << i << ":" << x << "," << y;
  }
}

TEST(PDFWriter, CreationDateOfThePinnedClockAndZone) {
  // The date is pinned by preloading libfaketime into the child pdf_driver, since the clock of
  // this process cannot be moved.
  const std::string library = testutil::FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime missing";
  TempDir dir;
  struct Case {
    const char* zone;
    const char* at;  // universal time
    const char* date;
  } cases[] = {
      {"Europe/Berlin", "2026-07-15 10:20:30", "D:20260715122030+02'00'"},
      {"Europe/Berlin", "2026-01-05 23:59:58", "D:20260106005958+01'00'"},
      {"UTC", "2026-03-01 00:00:00", "D:20260301000000-00'00'"},
      {"America/New_York", "2026-01-05 08:07:06", "D:20260105030706-05'00'"},
      {"Asia/Kolkata", "2026-01-05 08:07:06", "D:20260105133706+05'30'"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "date.pdf";
    testutil::RunOptions options;
    options.env["TZ"] = c.zone;
    options.env["LD_PRELOAD"] = library;
    struct tm utc {};
    ASSERT_TRUE(strptime(c.at, "%Y-%m-%d %H:%M:%S", &utc));
    // timegm reads the case's time as universal. With FAKETIME_FMT %s, the faked clock is those
    // epoch seconds. For example, Berlin in summer turns 10:20:30 into 12:20:30 +02'00'. The
    // second case crosses midnight into the next day.
    options.env["FAKETIME"] = std::to_string(timegm(&utc));
    options.env["FAKETIME_FMT"] = "%s";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The preloaded library comes before the ASan runtime, which ASan would otherwise refuse at
    // start-up.
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    const auto r = testutil::Run({testutil::Program("pdf_driver"), path}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(ReadFile(path).find(std::string("    /CreationDate (") + c.date + ")\r\n"), std::string::npos)
        << c.zone << " " << c.at << "\n" << ReadFile(path).substr(20, 90);
  }
}

TEST(PDFWriter, RefusalsAndFailuresLeaveNoFile) {
  TempDir dir;
  Page page(1728, 2000);
  faxtest::FillNoise(&page.bmp, 3);
  const std::string path = dir / "doc.pdf";
  // A null page array, a count of zero or less, and a page without pixels each return 0 without
  // creating the file.
  EXPECT_EQ(PDFWrite(path.c_str(), nullptr, 1), 0);
  EXPECT_EQ(PDFWrite(path.c_str(), &page.bmp, 0), 0);
  EXPECT_EQ(PDFWrite(path.c_str(), &page.bmp, -1), 0);
  Bmp freed = page.bmp;
  freed.pixels = nullptr;
  EXPECT_EQ(PDFWrite(path.c_str(), &freed, 1), 0);
  EXPECT_FALSE(testutil::Exists(path));
  // A missing directory and a path that is itself a directory both fail.
  EXPECT_EQ(PDFWrite((dir / "missing/doc.pdf").c_str(), &page.bmp, 1), 0);
  ASSERT_EQ(::mkdir((dir / "folder.pdf").c_str(), 0755), 0);
  EXPECT_EQ(PDFWrite((dir / "folder.pdf").c_str(), &page.bmp, 1), 0);
  // A full disk (here the file size limit) gives 0 and keeps the old file.
  WriteFile(path, "old");
  // The limit of 200000 bytes stops the write of the noisy 1728x2000 page. The earlier content
  // must survive, and the listing shows no leftover file.
  EXPECT_EQ(faxtest::UnderFileSizeLimit(200000, [&] { return PDFWrite(path.c_str(), &page.bmp, 1); }), 0);
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);  // doc.pdf and folder.pdf
}

TEST(PDFPrintf, FormatsOneLine) {
  TempDir dir;
  std::FILE* f = std::fopen((dir / "lines").c_str(), "wb");
  ASSERT_TRUE(f);
  // Returns the number of bytes written: "12 0 obj\r\n" is 10. The doubled %% in the format gives
  // "%%EOF\r\n", which is 7.
  EXPECT_EQ(PDFPrintf(f, "%d 0 obj\r\n", 12), 10);
  EXPECT_EQ(PDFPrintf(f, "%%%%EOF\r\n"), 7);
  const std::string longText(2000, 'x');
  // One call writes at most 1022 characters, so 2000 x's are cut to 1022. A null stream writes
  // nothing and returns 0.
  EXPECT_EQ(PDFPrintf(f, "%s", longText.c_str()), 1022);
  EXPECT_EQ(PDFPrintf(nullptr, "x"), 0);
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir / "lines"), "12 0 obj\r\n%%EOF\r\n" + longText.substr(0, 1022));
}

}  // namespace
