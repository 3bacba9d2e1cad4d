// The conversion entry: kinds, the outputs beside a destination checked by real tools, the
// rendered-TIFF road to SFF, the PDF rasteriser entry, and the overlay (in child processes, since
// it is found beside the running program).
#include "fax/convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/files.h"
#include "fax/sff.h"
#include "fax/tiff.h"
#include "documents.h"
#include "fax_pages.h"
#include "testutil.h"

namespace {

using testutil::Have;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

using Bytes = std::vector<uint8_t>;

Bytes Load(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// The temporary files of the conversion (zarn*.tif, zarn*.pdf) in the folder that the process's
// temporary files really go to (found through a probe, since the folder is taken once).
size_t TempFiles() {
  char probe[260];
  std::FILE* f = CreateTempFile(probe, sizeof probe, "probe");
  if (!f) return 0;
  std::fclose(f);
  ::unlink(probe);
  const std::string folder = std::string(probe).substr(0, std::string(probe).find_last_of('/') + 1);
  size_t n = 0;
  for (const char* ext : {"tif", "pdf"}) {
    glob_t found{};
    if (glob((folder + "zarn*." + ext).c_str(), 0, nullptr, &found) == 0) n += found.gl_pathc;
    globfree(&found);
  }
  return n;
}

// Every conversion of this suite uses a temporary folder of its own.
class Convert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* old = std::getenv("TMPDIR");
    oldTmpdir_ = old ? new std::string(old) : nullptr;
    // The temporary folder is looked up once per process, so this folder must outlive the
    // suite when the whole program runs in one process: it goes at exit.
    if (!temp_) {
      temp_ = new TempDir;
      std::atexit([] { delete temp_; });
    }
    ::setenv("TMPDIR", temp_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (oldTmpdir_) ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    delete oldTmpdir_;
    oldTmpdir_ = nullptr;
  }
  void TearDown() override { g_faxPdfRasteriser = nullptr; }

  static TempDir* temp_;
  static std::string* oldTmpdir_;
  TempDir dir_;
};
TempDir* Convert::temp_ = nullptr;
std::string* Convert::oldTmpdir_ = nullptr;

TEST_F(Convert, KindsByTheFirstFourBytes) {
  struct Case {
    const char* bytes;
    int kind;
  };
  const Case cases[] = {{"Sfff", 1}, {"II*\0", 2}, {"MM\0*", 2}, {"%PDF", 0}, {"II\0*", 0},
                        {"sfff", 0}, {"GIF8", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(FaxDataType(reinterpret_cast<const uint8_t*>(c.bytes)), c.kind) << c.bytes;
  EXPECT_EQ(FaxDataType(nullptr), 0);
}

TEST_F(Convert, RefusedInputs) {
  const std::string dest = dir_ / "out.tif";
  int pages = 99;
  const uint8_t sff[] = {'S', 'f', 'f', 'f'};
  EXPECT_EQ(FaxConvert(nullptr, 4, dest.c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  pages = 99;
  EXPECT_EQ(FaxConvert(sff, 0, dest.c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  // Shorter than the signature: refused before it is looked at.
  for (int length : {1, 2, 3}) {
    pages = 99;
    EXPECT_EQ(FaxConvert(sff, length, dest.c_str(), 15, &pages), 0) << length;
    EXPECT_EQ(pages, 0);
  }
  const std::string junk = "GIF89a and so on";
  EXPECT_EQ(FaxConvert(reinterpret_cast<const uint8_t*>(junk.data()), static_cast<int>(junk.size()),
                       dest.c_str(), 15, &pages),
            0);
  const std::string badTiff("II*\0\xff\xff\xff\x7f", 8);
  EXPECT_EQ(FaxConvert(reinterpret_cast<const uint8_t*>(badTiff.data()), 8, dest.c_str(), 15, &pages), 0);
  // A PDF while no rasteriser is bound.
  const Bytes pdf = Load(testdocs::Document("pdf"));
  pages = 99;
  EXPECT_EQ(FaxConvert(pdf.data(), static_cast<int>(pdf.size()), dest.c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  EXPECT_TRUE(testutil::ListDir(dir_.path()).empty());
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(Convert, AnSffDocumentGivesItsBytesUnchangedAndTheOtherThreeFiles) {
  if (!Have("qpdf") || !Have("pdfinfo") || !Have("pngcheck") || !Have("tiffinfo"))
    GTEST_SKIP() << "checking tools missing";
  int size = 0, pages = 0;
  uint8_t* sff = TIFFFileToSFF(testdocs::Document("fax.tif").c_str(), &size, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 3);
  const std::string dest = dir_ / "fax.tif";
  int converted = 0;
  EXPECT_EQ(FaxConvert(sff, size, dest.c_str(), 15, &converted), 15);
  EXPECT_EQ(converted, 3);
  EXPECT_EQ(ReadFile(dir_ / "fax.sff"), std::string(reinterpret_cast<char*>(sff), size));
  std::free(sff);
  EXPECT_EQ(Shell("qpdf --check " + Quote(dir_ / "fax.pdf") + " >/dev/null").exitCode, 0);
  EXPECT_NE(Shell("pdfinfo " + Quote(dir_ / "fax.pdf")).out.find("Pages:           3\n"),
            std::string::npos);
  EXPECT_EQ(Shell("pngcheck -q " + Quote(dir_ / "fax.png")).exitCode, 0);
  EXPECT_EQ(Shell("tiffinfo " + Quote(dir_ / "fax.tif") + " | grep -c 'Image Width'").out, "3\n");
  // SFF pages keep their decoded size (1728 wide, as long as the rendered rows).
  EXPECT_NE(Shell("tiffinfo " + Quote(dir_ / "fax.tif")).out.find("Image Width: 1728"),
            std::string::npos);
}

TEST_F(Convert, TiffOfEitherByteOrderIsFittedToTheA4Page) {
  if (!Have("tiffcp") || !Have("tiffinfo")) GTEST_SKIP() << "libtiff tools missing";
  const std::string little = dir_ / "little.tif";
  const std::string big = dir_ / "big.tif";
  ASSERT_EQ(Shell("tiffcp -L " + Quote(testdocs::Document("fax.tif")) + " " + Quote(little) +
                  " && tiffcp -B " + Quote(testdocs::Document("fax.tif")) + " " + Quote(big))
                .exitCode,
            0);
  const Bytes l = Load(little), b = Load(big);
  ASSERT_EQ(FaxDataType(l.data()), 2);
  ASSERT_EQ(b[0], 'M');
  int pages = 0;
  EXPECT_EQ(FaxConvert(l.data(), static_cast<int>(l.size()), (dir_ / "l.x").c_str(), 5, &pages), 5);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(FaxConvert(b.data(), static_cast<int>(b.size()), (dir_ / "b.x").c_str(), 5, &pages), 5);
  EXPECT_EQ(ReadFile(dir_ / "l.sff"), ReadFile(dir_ / "b.sff"));
  // The rendered 1728 x 2292 pages are fitted onto 1728 x 2338.
  const std::string info = Shell("tiffinfo " + Quote(dir_ / "l.tif")).out;
  EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
  EXPECT_EQ(info.find("Image Length: 2292"), std::string::npos);
  // flags 0: decoded and counted, nothing written.
  EXPECT_EQ(FaxConvert(l.data(), static_cast<int>(l.size()), (dir_ / "none.x").c_str(), 0, &pages), 0);
  EXPECT_EQ(pages, 3);
  EXPECT_FALSE(testutil::Exists(dir_ / "none.sff"));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(Convert, AFailedOutputDoesNotStopTheOthers) {
  const Bytes tif = Load(testdocs::Document("fax.tif"));
  Shell("mkdir -p " + Quote(dir_ / "fax.png"));
  int pages = 0;
  EXPECT_EQ(FaxConvert(tif.data(), static_cast<int>(tif.size()), (dir_ / "fax.tif").c_str(), 15, &pages), 7);
  EXPECT_TRUE(testutil::Exists(dir_ / "fax.sff"));
  EXPECT_TRUE(testutil::Exists(dir_ / "fax.pdf"));
  // The folder that stood in the PNG's place was never the output's: it stays.
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "fax.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Convert, AnOutputWhoseNameWouldBeCutIsNotWritten) {
  const Bytes tif = Load(testdocs::Document("fax.tif"));
  struct Case {
    size_t length;     // of the destination path
    const char* ext;   // the destination's own extension
    int written;
  };
  // Output names have room for 259 characters; a cut one would name another file (the PNG over
  // the PDF as "x.p", or the destination itself).
  const Case cases[] = {
      {255, "", 15}, {256, "", 0}, {259, ".t", 0}, {257, ".t", 15}, {259, ".", 0}, {300, ".tif", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + c.ext);
    TempDir dir;
    std::string dest = dir.path() + "/";
    dest += std::string(c.length - dest.size() - std::strlen(c.ext), 'n') + c.ext;
    ASSERT_EQ(dest.size(), c.length);
    int pages = 0;
    EXPECT_EQ(FaxConvert(tif.data(), static_cast<int>(tif.size()), dest.c_str(), 15, &pages),
              c.written);
    // Nothing is written under any other name than the four whole ones.
    const std::vector<std::string> names = testutil::ListDir(dir.path());
    EXPECT_EQ(names.size(), c.written ? 4u : 0u);
    for (const std::string& name : names) {
      const std::string path = dir.path() + "/" + name;
      EXPECT_EQ(path.size(), dest.size() - std::strlen(c.ext) + 4) << name;
    }
  }
}

TEST_F(Convert, OutputsReplaceALinkInsteadOfWritingThroughIt) {
  int size = 0;
  uint8_t* sff = TIFFFileToSFF(testdocs::Document("fax.tif").c_str(), &size, nullptr);
  ASSERT_NE(sff, nullptr);
  const Bytes tif = Load(testdocs::Document("fax.tif"));
  const Bytes sffBytes(sff, sff + size);
  std::free(sff);
  // SFF input (its bytes go to the .sff unchanged) and TIFF input (every output encoded).
  for (const Bytes* input : {&sffBytes, &tif}) {
    SCOPED_TRACE(input == &tif ? "tiff" : "sff");
    const std::string victim = dir_ / "victim";
    WriteFile(victim, "keep");
    for (const char* ext : {".sff", ".pdf", ".tif", ".png"})
      ASSERT_EQ(::symlink(victim.c_str(), (dir_ / (std::string("l") + ext)).c_str()), 0);
    int pages = 0;
    EXPECT_EQ(FaxConvert(input->data(), static_cast<int>(input->size()), (dir_ / "l.x").c_str(),
                         15, &pages),
              15);
    EXPECT_EQ(ReadFile(victim), "keep");
    for (const char* ext : {".sff", ".pdf", ".tif", ".png"}) {
      struct stat st;
      ASSERT_EQ(::lstat((dir_ / (std::string("l") + ext)).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << ext;
      ::unlink((dir_ / (std::string("l") + ext)).c_str());
    }
  }
}

int g_rasteriserResult = 0;
std::string g_rasteriserArgs;
off_t g_tiffSizeAtCall = -1;  // -1: no file at the TIFF name when the rasteriser was called

// A rasteriser as the plug-in would be: Ghostscript into the TIFF path it is given.
int GhostscriptRasteriser(const char* tiff, const char* pdf, int resolution) {
  g_rasteriserArgs = std::string(tiff) + " " + pdf + " " + std::to_string(resolution);
  struct stat st;
  g_tiffSizeAtCall = ::lstat(tiff, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  if (g_rasteriserResult) return g_rasteriserResult;
  return Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 "
               "-dFIXEDMEDIA -dFitPage -sOutputFile=" + Quote(tiff) + " " + Quote(pdf))
      .exitCode;
}

TEST_F(Convert, APdfGoesThroughTheBoundRasteriser) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  g_faxPdfRasteriser = GhostscriptRasteriser;
  const Bytes pdf = Load(testdocs::Document("pdf"));
  int pages = 0;
  g_rasteriserResult = 0;
  EXPECT_EQ(FaxConvert(pdf.data(), static_cast<int>(pdf.size()), (dir_ / "p.tif").c_str(), 1, &pages), 1);
  EXPECT_EQ(pages, 3);
  EXPECT_NE(g_rasteriserArgs.find(".tif "), std::string::npos);
  EXPECT_NE(g_rasteriserArgs.find(".pdf 200"), std::string::npos);
  // The TIFF name is created empty before the call and deleted after it (as the plug-in
  // interface tells its writers), whatever the result.
  EXPECT_EQ(g_tiffSizeAtCall, 0);
  EXPECT_EQ(TempFiles(), 0u);
  // A failing rasteriser: refused, and neither temporary file stays behind.
  g_rasteriserResult = 5;
  g_tiffSizeAtCall = -1;
  EXPECT_EQ(FaxConvert(pdf.data(), static_cast<int>(pdf.size()), (dir_ / "q.tif").c_str(), 15, &pages), 0);
  EXPECT_EQ(pages, 0);
  EXPECT_EQ(g_tiffSizeAtCall, 0);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(Convert, TiffFileToSffReadsEveryPageUnfitted) {
  int size = 0, pages = 0;
  EXPECT_EQ(TIFFFileToSFF((dir_ / "missing.tif").c_str(), &size, &pages), nullptr);
  WriteFile(dir_ / "junk.tif", "II*\0 junk");
  EXPECT_EQ(TIFFFileToSFF((dir_ / "junk.tif").c_str(), &size, &pages), nullptr);
  uint8_t* sff = TIFFFileToSFF(testdocs::Document("fax.tif").c_str(), &size, &pages);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 3);
  BmpPages decoded;
  const int n = decoded.Take(SFFParse(&decoded.pages, sff, size));
  EXPECT_EQ(n, 3);
  for (int i = 0; i < decoded.count; ++i) EXPECT_EQ(decoded.pages[i].width, 1728);
  std::free(sff);
}

// A TIFF of count equal pages (width x height, a black mark on each), written from one page.
void WriteTiffPages(const std::string& path, int count, int width, int height) {
  faxtest::Page page(width, height);
  page.Black(1, 1);
  const std::vector<Bmp> pages(count, page.bmp);  // the same pixels: the writer only reads them
  ASSERT_EQ(TIFFWritePages(path.c_str(), pages.data(), count), 1);
}

// Runs call in a child process under a page-memory ceiling of mb mebibytes; the child's exit code.
int UnderCeiling(size_t mb, const std::function<int()>& call) {
  const pid_t pid = testutil::ForkChild([&] {
    BmpSetMemoryLimit(mb << 20);
    return call();
  });
  return testutil::WaitChild(pid);
}

// A rendered TIFF whose pages do not all fit the page-memory ceiling gives no SFF at all, never a
// shorter one: 200 pages under a ceiling that holds about 60 of them, and many small pages. A
// document that fits is read whole under the same ceiling.
TEST_F(Convert, TiffFileToSffFailsWholePastTheMemoryCeiling) {
  struct Case {
    int count, width, height;
    int pages;  // expected; 0: refused
  } cases[] = {{200, 1728, 100, 0}, {3000, 64, 64, 0}, {50, 1728, 100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " pages of " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    const std::string path = dir_ / "pages.tif";
    WriteTiffPages(path, c.count, c.width, c.height);
    // A page of 1728 x 100 holds 0.69 MB: 42 MB hold about 60 of them.
    EXPECT_EQ(UnderCeiling(42, [&] {
                int size = 0, pages = -7;
                uint8_t* sff = TIFFFileToSFF(path.c_str(), &size, &pages);
                // The document's own page count (the header's pageCount) agrees.
                const bool ok = BmpMemoryInUse() == 0 &&
                                (c.pages ? sff && pages == c.pages && (sff[8] | sff[9] << 8) == c.pages
                                         : !sff && pages == -7);
                std::free(sff);
                return ok ? 0 : 1;
              }),
              0);
  }
}

// A document that does not fit the ceiling, decoded or fitted, is refused whole by FaxConvert:
// no output, no page count, rather than outputs of fewer pages or of pages left unfitted.
TEST_F(Convert, ADocumentPastTheMemoryCeilingWritesNothing) {
  // Small pages read within the ceiling, but only some of them fit onto 1728 x 2338 (16.2 MB).
  WriteTiffPages(dir_ / "small.tif", 4, 1728, 100);
  const Bytes small = Load(dir_ / "small.tif");
  // Ten blank fine pages of SFF decode to 1728 x 2292 (15.8 MB) each.
  faxtest::Page blank(1728, 10);
  std::vector<Bmp> tenPages(10, blank.bmp);
  int sffSize = 0;
  uint8_t* sff = SFFCreate(tenPages.data(), 10, &sffSize);
  ASSERT_NE(sff, nullptr);
  const Bytes ten(sff, sff + sffSize);
  std::free(sff);
  struct Case {
    const char* name;
    const Bytes* input;
    size_t ceilingMb;
    int written, pages;
  } cases[] = {{"TIFF past the ceiling when fitted", &small, 40, 0, 0},
               {"TIFF within it", &small, 100, 15, 4},
               {"SFF past the ceiling", &ten, 100, 0, 0},
               {"SFF within it", &ten, 200, 15, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const std::string dest = out / "fax.x";
    const int code = UnderCeiling(c.ceilingMb, [&] {
      int pages = -7;
      const int written =
          FaxConvert(c.input->data(), static_cast<int>(c.input->size()), dest.c_str(), 15, &pages);
      return written == c.written && pages == c.pages ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testutil::ListDir(out.path()).size(), c.written ? 4u : 0u);
  }
  EXPECT_EQ(TempFiles(), 0u);
}

// An output whose write fails leaves no file at its name, neither a part nor the older file that
// stood there; the outputs written before it stay. Each output in turn is made to fail by a file
// size limit just below its own size (as on a full disk), so every output at least as large fails
// with it and the smaller ones are written.
TEST_F(Convert, AnOutputWhoseWriteFailsLeavesNoFileAtItsName) {
  int size = 0;
  uint8_t* sff = TIFFFileToSFF(testdocs::Document("fax.tif").c_str(), &size, nullptr);
  ASSERT_NE(sff, nullptr);
  const Bytes input(sff, sff + size);
  std::free(sff);
  struct Output {
    int flag;
    const char* ext;
    off_t size = 0;
  } outputs[] = {{FAX_OUT_PDF, ".pdf"}, {FAX_OUT_TIFF, ".tif"}, {FAX_OUT_PNG, ".png"}, {FAX_OUT_SFF, ".sff"}};
  {
    TempDir sizes;
    ASSERT_EQ(FaxConvert(input.data(), size, (sizes / "fax.x").c_str(), 15, nullptr), 15);
    for (Output& o : outputs) {
      struct stat st;
      ASSERT_EQ(::stat((sizes / (std::string("fax") + o.ext)).c_str(), &st), 0);
      o.size = st.st_size;
    }
  }
  for (const Output& failing : outputs) {
    SCOPED_TRACE(std::string(failing.ext) + " fails");
    TempDir out;
    for (const Output& o : outputs) WriteFile(out / (std::string("fax") + o.ext), "older");
    const rlim_t limit = static_cast<rlim_t>(failing.size - 1);
    int expected = 0;
    for (const Output& o : outputs)
      if (o.size <= failing.size - 1) expected |= o.flag;
    EXPECT_EQ(faxtest::UnderFileSizeLimit(limit, [&] {
                return FaxConvert(input.data(), size, (out / "fax.x").c_str(), 15, nullptr);
              }),
              expected);
    for (const Output& o : outputs) {
      const std::string name = out / (std::string("fax") + o.ext);
      if (o.flag & expected) {
        struct stat st;
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << o.ext;
        EXPECT_EQ(st.st_size, o.size) << o.ext;
      } else {
        EXPECT_FALSE(testutil::Exists(name)) << o.ext;
      }
    }
    EXPECT_EQ(testutil::ListDir(out.path()).size(), static_cast<size_t>(__builtin_popcount(expected)));
  }
}

// The overlay beside a copy of the driver; pixels as the driver prints them (alpha, red, green,
// blue from the high byte down).
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("cp " + Quote(testutil::Program("convert_driver")) + " " + Quote(dir_ / "driver"));
  }
  // A PNG of RGBA rows, written byte for byte.
  void Picture(int width, int height, const std::vector<uint32_t>& rgba) {
    std::string hex;
    char buf[16];
    for (uint32_t p : rgba) {
      std::snprintf(buf, sizeof buf, "%08x", p);
      hex += buf;
    }
    const std::string script =
        "import struct, zlib, sys\n"
        "w, h, px = " + std::to_string(width) + ", " + std::to_string(height) + ", bytes.fromhex('" + hex + "')\n"
        "raw = b''.join(b'\\0' + px[y * w * 4:(y + 1) * w * 4] for y in range(h))\n"
        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
        "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))"
        " + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))\n";
    WriteFile(dir_ / "make.py", script);
    ASSERT_EQ(Shell("python3 " + Quote(dir_ / "make.py") + " >" + Quote(dir_ / "driver.png")).exitCode, 0);
  }
  std::vector<std::string> Run(const std::string& args) {
    return testutil::SplitLines(Shell(Quote(dir_ / "driver") + " " + args).out);
  }
  TempDir dir_;
};

TEST_F(Overlay, BlendsByAlphaIntoTheTopLeftCornerAndClipsToThePage) {
  // 3 x 2 picture (RGBA): half-transparent colour, transparent, opaque; second row opaque white.
  Picture(3, 2, {0xC8003280, 0x12345600, 0x010203FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  // A 2 x 4 page of grey 100 with alpha 0x80: the picture's third column lies beyond the page,
  // the page's rows 2 and 3 beyond the picture.
  const auto out = Run("2 4 80646464  0 0  1 0  0 1  0 2  1 3");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "1");
  // (100 * 127 + v * 128) / 255, truncated: red 200 -> 150, green 0 -> 49, blue 50 -> 74.
  EXPECT_EQ(out[1], "ff96314a");
  EXPECT_EQ(out[2], "ff646464");  // alpha 0: the colour stays, the alpha becomes 255
  EXPECT_EQ(out[3], "ffffffff");
  EXPECT_EQ(out[4], "80646464");  // below the picture: untouched
  EXPECT_EQ(out[5], "80646464");
}

TEST_F(Overlay, WithoutAPictureThePageStaysAsItIs) {
  auto out = Run("2 2 80646464  0 0");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "0");
  EXPECT_EQ(out[1], "80646464");
  WriteFile(dir_ / "driver.png", "not a png");
  out = Run("2 2 80646464  0 0");
  EXPECT_EQ(out[0], "0");
  EXPECT_EQ(out[1], "80646464");
}

}  // namespace
