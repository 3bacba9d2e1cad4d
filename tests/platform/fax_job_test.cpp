// The fax device: the job program run as the service runs it (report on descriptor 3), with the
// real renderers on real documents, and with stand-in renderers that fail, hang or chatter.
#include "platform/fax_job.h"

#include <gtest/gtest.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "documents.h"
#include "fax_job_fixture.h"
#include "office_lock.h"
#include "testutil.h"

namespace {

using testutil::Have;
using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

constexpr int kTestLimit = testutil::FaxJobFixture::kTestLimit;

std::string Pixels(const std::string& tif);

class FaxJobTest : public testutil::FaxJobFixture {};

struct TiffPages {
  int pages = 0;
  bool allFaxA4 = true;
  std::string info;
};

TiffPages Inspect(const std::string& tif) {
  TiffPages t;
  const auto r = Shell("tiffinfo " + Quote(tif) + " 2>&1");
  t.info = r.out;
  for (const std::string& line : testutil::SplitLines(r.out)) {
    if (line.find("Image Width:") != std::string::npos) {
      ++t.pages;
      if (line.find("Image Width: 1728 Image Length: 2292") == std::string::npos) t.allFaxA4 = false;
    }
    if (line.find("Resolution:") != std::string::npos &&
        line.find("Resolution: 204, 196 pixels/inch") == std::string::npos)
      t.allFaxA4 = false;
  }
  return t;
}

TEST_F(FaxJobTest, RendersEveryDocumentTypeIntoFaxPages) {
  if (!Have("tiffinfo") || !Have("gs") || !Have("soffice") || !Have("convert"))
    GTEST_SKIP() << "renderers or tiffinfo missing";
  const testutil::OfficeLock office;
  for (const std::string kind : {"pdf", "ps", "letter.pdf", "legal.ps", "txt", "odt", "docx", "png"}) {
    SCOPED_TRACE(kind);
    const std::string doc = testdocs::Document(kind);
    ASSERT_FALSE(doc.empty());
    const std::string dest = dir_ / (kind + ".tif");
    const JobResult r = RunJob(dest, doc);
    EXPECT_EQ(r.report, "0 report\n");
    EXPECT_EQ(r.final.rfind("published ", 0), 0u) << r.final;
    EXPECT_EQ(r.exitCode, 0) << JobLog();
    const TiffPages t = Inspect(dest);
    EXPECT_EQ(t.pages, testdocs::PageCount(kind)) << t.info;
    EXPECT_TRUE(t.allFaxA4) << t.info;
  }
  // Nothing but the outputs is left: no hidden file beside them, no job folder.
  for (const std::string& name : testutil::ListDir(dir_.path()))
    EXPECT_NE(name[0], '.') << name;
  EXPECT_FALSE(HasJobFolder());
}

TEST_F(FaxJobTest, OddCharactersInTheFoldersReachNoRendererAsSyntax) {
  if (!Have("soffice") || !Have("gs") || !Have("convert") || !Have("tiffinfo"))
    GTEST_SKIP() << "renderers missing";
  const testutil::OfficeLock office;
  // The temporary folder (the renderers' working folder, and LibreOffice's profile URL) and the
  // document's name with blanks, percent formats, brackets and a leading dash.
  const std::string odd = dir_ / "tmp/a b%20c%d#[0]";
  Shell("mkdir -p " + Quote(odd) + " " + Quote(dir_ / "docs"));
  for (const std::string kind : {"txt", "pdf", "png"}) {
    SCOPED_TRACE(kind);
    const std::string doc = dir_ / ("docs/-x y%41[1]." + kind);
    Shell("cp " + Quote(testdocs::Document(kind)) + " " + Quote(doc));
    const std::string report = dir_ / "report";
    const std::string dest = dir_ / ("out-" + kind + ".tif");
    const auto r = Shell("PROGRAMDATA=" + Quote(dir_ / "data") + " TMPDIR=" + Quote(odd) + " " +
                         Quote(testutil::Program("faxjob")) + " " + Quote(dest) + " " + Quote(doc) +
                         " " + std::to_string(kTestLimit) + " 3>" + Quote(report) +
                         " </dev/null >/dev/null 2>&1");
    EXPECT_EQ(ReadFile(report).rfind("0 report\npublished ", 0), 0u) << ReadFile(report);
    EXPECT_EQ(r.exitCode, 0) << JobLog();
    EXPECT_EQ(Inspect(dest).pages, testdocs::PageCount(kind));
  }
  for (const std::string& name : testutil::ListDir(odd)) EXPECT_NE(name.rfind("faxjob-", 0), 0u) << name;
}

TEST_F(FaxJobTest, LegalPagesShrinkOntoA4InsteadOfLosingTheirBottom) {
  if (!Have("gs") || !Have("convert")) GTEST_SKIP() << "Ghostscript or ImageMagick missing";
  const std::string dest = dir_ / "legal.tif";
  ASSERT_EQ(RunJob(dest, testdocs::Document("legal.ps")).exitCode, 0) << JobLog();
  // The black bar along the Legal page's bottom edge is still on the page, above its last rows.
  const auto r = Shell("convert " + Quote(dest) +
                       " -crop 1728x300+0+1992 -format '%[fx:mean]' info:");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_LT(std::stod(r.out), 0.95) << "no black in the bottom rows";
}

TEST_F(FaxJobTest, TypesAreChosenByTheFileNameAndTheConfigurationExtendsThem) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  const std::string pdf = ReadFile(testdocs::Document("pdf"));
  Shell("mkdir -p " + Quote(dir_ / "folder.pdf"));
  WriteFile(dir_ / "folder.pdf/upload", pdf);  // a dot in the folder is no extension
  WriteFile(dir_ / "UPPER.PDF", pdf);
  WriteFile(dir_ / "doc.fax", pdf);
  EXPECT_EQ(RunJob(dir_ / "a.tif", dir_ / "folder.pdf/upload").report, "13\n");
  EXPECT_EQ(RunJob(dir_ / "b.tif", dir_ / "doc.fax").report, "13\n");
  EXPECT_EQ(RunJob(dir_ / "c.tif", dir_ / "UPPER.PDF").report, "0 report\n");
  EXPECT_EQ(RunJob(dir_ / "d.tif", dir_ / "missing.pdf").report, "2\n");

  Configure("[types]\nfax = ghostscript\n.PDF = none\n");
  EXPECT_EQ(RunJob(dir_ / "e.tif", dir_ / "doc.fax").report, "0 report\n");
  EXPECT_EQ(Inspect(dir_ / "e.tif").pages, 3);
  EXPECT_EQ(RunJob(dir_ / "f.tif", dir_ / "UPPER.PDF").report, "13\n");
  EXPECT_FALSE(testutil::Exists(dir_ / "f.tif"));
}

TEST_F(FaxJobTest, ARendererThatIsNotInstalledRefusesItsTypes) {
  Configure("[programs]\nlibreoffice = " + (dir_ / "none/soffice") + "\nghostscript = " + dir_.path() +
            "\n");
  for (const char* name : {"x.txt", "x.pdf", "x.odt"}) {
    WriteFile(dir_ / name, "x");
    EXPECT_EQ(RunJob(dir_ / "out.tif", dir_ / name).report, "13\n") << name;
  }
}

TEST_F(FaxJobTest, ABrokenConfigurationRefusesEveryJob) {
  WriteFile(dir_ / "x.pdf", "x");
  for (const char* ini : {"[types]\npdf = word\n", "[programs]\nghostscript = gs\n",
                          "[job]\ntimelimit = 0\n", "[job]\ntimelimit = 40s\n"}) {
    Configure(ini);
    EXPECT_EQ(RunJob(dir_ / "out.tif", dir_ / "x.pdf").report, "87\n") << ini;
  }
}

TEST_F(FaxJobTest, ATimeLimitOutsideOneTo600SecondsRefusesTheJob) {
  WriteFile(dir_ / "x.pdf", "x");
  Configure("[programs]\nghostscript = " + Script("gs", "exit 1\n") + "\n");
  const struct {
    int limit;
    const char* report;
  } cases[] = {{0, "87\n"}, {-1, "87\n"}, {601, "87\n"}, {1, "0 report\n"}, {600, "0 report\n"}};
  for (const auto& c : cases)
    EXPECT_EQ(RunJob(dir_ / "out.tif", dir_ / "x.pdf", c.limit).report, c.report) << c.limit;
}

TEST_F(FaxJobTest, FailingSilentAndChattyRenderersPublishNothing) {
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  struct Case {
    const char* name;
    std::string body;
    const char* logged;
  };
  const Case cases[] = {
      {"fails", "echo 'Error: /undefined in x' >&2; exit 1\n", "failed (exit code 1): Error: /undefined in x"},
      {"crashes", "kill -SEGV $$\n", "failed (signal 11)"},
      {"writes no tiff", "for a; do case $a in -sOutputFile=*) echo junk >\"${a#-sOutputFile=}\";; esac; done\n",
       "the renderer wrote no TIFF"},
      {"writes nothing", "exit 0\n", "the renderer wrote no TIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureStandIn("ghostscript = " + Script("gs", c.body) + "\n");
    const std::string dest = dir_ / "out.tif";
    const JobResult r = RunJob(dest, dir_ / "doc.pdf");
    EXPECT_EQ(r.report, "0 report\n");
    // The final report carries the job's last log line as the reason.
    EXPECT_EQ(r.final.rfind("failed 13 fax job: ", 0), 0u) << r.final;
    EXPECT_NE(r.final.find(c.logged), std::string::npos) << r.final;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(testutil::Exists(dest));
    EXPECT_NE(JobLog().find(c.logged), std::string::npos) << JobLog();
  }
}

using testutil::TiffPage;

// Pages of every kind a renderer may hand over: fax pages of the right size in three encodings,
// and the pages that are none.
TiffPage FaxPage(uint32_t picture, uint16_t compression = COMPRESSION_CCITTFAX4,
                 uint16_t photometric = PHOTOMETRIC_MINISWHITE, uint32_t rowsPerStrip = 0) {
  TiffPage page;
  page.picture = picture;
  page.compression = compression;
  page.photometric = photometric;
  page.rowsPerStrip = rowsPerStrip;
  return page;
}

TiffPage SizedPage(uint32_t width, uint32_t height) {
  TiffPage page = FaxPage(0);
  page.width = width;
  page.height = height;
  return page;
}

TiffPage GrayPage(uint16_t samples) {
  TiffPage page = FaxPage(1, COMPRESSION_NONE, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  page.samples = samples;
  page.bits = 8;
  return page;
}

TiffPage Broken(TiffPage page, TiffPage::Data data) {
  page.data = data;
  return page;
}

// The lines of the job's standard error that are not its own log lines (libtiff's, say).
std::string ForeignLines(const std::string& errors) {
  std::string foreign;
  for (const std::string& line : testutil::SplitLines(errors))
    if (!line.empty() && line.find("fax job: ") == std::string::npos) foreign += line + "\n";
  return foreign;
}

// The hidden names in a folder.
std::string HiddenNames(const std::string& folder) {
  std::string hidden;
  for (const std::string& name : testutil::ListDir(folder))
    if (name[0] == '.') hidden += name + " ";
  return hidden;
}

TEST_F(FaxJobTest, TheRenderersPagesArePublishedAsGroup4FaxPagesTheJobWroteItself) {
  if (!Have("tiffinfo") || !Have("tiffdump") || !Have("convert")) GTEST_SKIP() << "tools missing";
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  // Group 4, uncompressed with black as 0 in strips of 37 rows, PackBits: all become Group 4.
  const std::string rendered = dir_ / "rendered.tif";
  ASSERT_TRUE(testutil::WriteTiff(
      rendered, {FaxPage(1), FaxPage(2, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 37),
                 FaxPage(3, COMPRESSION_PACKBITS)}));
  ConfigureStandIn("ghostscript = " + StandInGhostscript("cp " + Quote(rendered) + " \"$out\"\n") +
                   "\n");
  const std::string dest = dir_ / "out.tif";
  const JobResult r = RunJob(dest, dir_ / "doc.pdf");
  EXPECT_EQ(r.final.rfind("published ", 0), 0u) << r.final;
  ASSERT_EQ(r.exitCode, 0) << JobLog();
  const std::string info = Shell("tiffinfo " + Quote(dest) + " 2>&1").out;
  EXPECT_EQ(Inspect(dest).pages, 3) << info;
  EXPECT_TRUE(Inspect(dest).allFaxA4) << info;
  size_t group4 = 0;
  for (size_t at = info.find("Compression Scheme: CCITT Group 4"); at != std::string::npos;
       at = info.find("Compression Scheme: CCITT Group 4", at + 1))
    ++group4;
  EXPECT_EQ(group4, 3u) << info;
  const std::string dump = Shell("tiffdump " + Quote(dest) + " 2>&1").out;
  size_t directories = 0;
  for (const std::string& line : testutil::SplitLines(dump)) {
    if (line.rfind("Directory ", 0) == 0) ++directories;
    if (line.rfind("Compression (259)", 0) == 0) {
      EXPECT_EQ(line, "Compression (259) SHORT (3) 1<4>");
    }
  }
  EXPECT_EQ(directories, 3u) << dump;
  // The pages look exactly as the renderer drew them.
  EXPECT_EQ(Pixels(dest), Pixels(rendered));
  EXPECT_EQ(Shell("convert " + Quote(dest) + " -depth 8 gray:- | wc -c").out,
            std::to_string(3 * 1728 * 2292) + "\n");  // (three whole pages were compared)
  EXPECT_EQ(ForeignLines(r.errors), "");
}

// A fax page (white, uncompressed) whose directory also names `tags` tags unknown to libtiff,
// each of `tagBytes` bytes, all of them on one region of the file: a few MB that ask whoever reads
// the directory to hold tags x tagBytes.
std::string TagBombTiff(uint32_t tags, uint32_t tagBytes) {
  std::string out;
  const auto u16 = [&out](uint32_t v) { out += static_cast<char>(v & 0xff); out += static_cast<char>(v >> 8 & 0xff); };
  const auto u32 = [&u16](uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
  const uint32_t known = 9, count = known + tags;
  const uint32_t ifd = 8, ifdSize = 2 + 12 * count + 4;
  const uint32_t strip = ifd + ifdSize, stripBytes = 216 * 2292;
  const uint32_t blob = strip + stripBytes;
  out = "II";
  u16(42);
  u32(ifd);
  u16(count);
  const auto entry = [&](uint32_t tag, uint32_t type, uint32_t n, uint32_t value) {
    u16(tag); u16(type); u32(n); u32(value);
  };
  entry(256, 4, 1, 1728);        // ImageWidth
  entry(257, 4, 1, 2292);        // ImageLength
  entry(258, 3, 1, 1);           // BitsPerSample
  entry(259, 3, 1, 1);           // Compression: none
  entry(262, 3, 1, 0);           // Photometric: white is zero
  entry(273, 4, 1, strip);       // StripOffsets
  entry(277, 3, 1, 1);           // SamplesPerPixel
  entry(278, 4, 1, 2292);        // RowsPerStrip
  entry(279, 4, 1, stripBytes);  // StripByteCounts
  for (uint32_t i = 0; i < tags; ++i) entry(40000 + i, 7, tagBytes, blob);  // UNDEFINED
  u32(0);
  out.append(stripBytes, '\0');
  out.append(tagBytes, '\0');
  return out;
}

TEST_F(FaxJobTest, WhatIsNoFaxPageRefusesTheDocumentAndNothingIsPublished) {
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  struct Case {
    const char* name;
    std::vector<TiffPage> pages;  // none: the body writes its own bytes
    std::string body;
    std::string logged;
  };
  const std::string huge = "is 32768 x 32768 pixels, not a fax page of 1728 x 2292";
  const Case cases[] = {
      // A document's own bytes through Ghostscript's output file: a TIFF header and 50 MB of 0.
      {"header and zeros", {}, "{ printf 'II*\\000'; head -c 50000000 /dev/zero; } >\"$out\"\n",
       "fax job: the renderer wrote no TIFF"},
      // Three pages of a billion pixels each, in a few KB; the size is refused before any data.
      {"huge pages", {SizedPage(32768, 32768), SizedPage(32768, 32768), SizedPage(32768, 32768)}, "",
       "fax job: page 1 of the renderer's TIFF " + huge},
      {"huge page of junk", {Broken(SizedPage(32768, 32768), TiffPage::kJunk)}, "",
       "fax job: page 1 of the renderer's TIFF " + huge},
      {"a fax page, then a huge one", {FaxPage(1), SizedPage(32768, 32768)}, "",
       "fax job: page 2 of the renderer's TIFF " + huge},
      {"a legal page", {SizedPage(1728, 2800)}, "",
       "fax job: page 1 of the renderer's TIFF is 1728 x 2800 pixels, not a fax page"},
      {"a narrow page", {SizedPage(1727, 2292)}, "",
       "fax job: page 1 of the renderer's TIFF is 1727 x 2292 pixels, not a fax page"},
      {"gray", {GrayPage(1)}, "",
       "fax job: page 1 of the renderer's TIFF is not bilevel (1 samples of 8 bits)"},
      {"colour", {FaxPage(1), GrayPage(3)}, "",
       "fax job: page 2 of the renderer's TIFF is not bilevel (3 samples of 8 bits)"},
      {"a transparency mask", {FaxPage(1, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MASK)}, "",
       "fax job: page 1 of the renderer's TIFF is not black and white (photometric "
       "interpretation 4)"},
      {"junk strip", {Broken(FaxPage(1), TiffPage::kJunk)}, "",
       "fax job: page 1 of the renderer's TIFF cannot be decoded: "},
      {"cut strip", {FaxPage(1), Broken(FaxPage(2), TiffPage::kTruncated)}, "",
       "fax job: page 2 of the renderer's TIFF cannot be decoded: "},
      // 40 tags of 8 MiB on one 8 MiB region: 320 MB for libtiff to hold, from a 9 MB file.
      {"a bomb of tags", {}, "cp " + Quote(dir_ / "tagbomb.tif") + " \"$out\"\n",
       "fax job: page 1 of the renderer's TIFF holds more than 32 MiB of directory and strip data"},
  };
  WriteFile(dir_ / "tagbomb.tif", TagBombTiff(40, 8u << 20));
  Shell("mkdir -p " + Quote(dir_ / "out"));
  const std::string dest = dir_ / "out/fax.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    if (!c.pages.empty()) {
      ASSERT_TRUE(testutil::WriteTiff(dir_ / "rendered.tif", c.pages));
      body = "cp " + Quote(dir_ / "rendered.tif") + " \"$out\"\n";
    }
    ConfigureStandIn("ghostscript = " + StandInGhostscript(body) + "\n");
    const JobResult r = RunJob(dest, dir_ / "doc.pdf");
    EXPECT_EQ(r.report, "0 report\n");
    // Refused as the renderer's failure, with the reason in the report and the log.
    EXPECT_EQ(r.final.rfind("failed 13 " + c.logged, 0), 0u) << r.final;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(JobLog().find(c.logged), std::string::npos) << JobLog();
    EXPECT_FALSE(testutil::Exists(dest));
    EXPECT_EQ(HiddenNames(dir_ / "out"), "");
    EXPECT_FALSE(HasJobFolder());
    // What libtiff says goes into that reason, never onto standard error.
    EXPECT_EQ(ForeignLines(r.errors), "");
  }
}

TEST_F(FaxJobTest, MaxPagesRefusesAtTheFirstPagePastItWithoutReadingIt) {
  if (!Have("tiffinfo")) GTEST_SKIP() << "tiffinfo missing";
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  // The third page's data is junk: only a job that reads it finds out.
  ASSERT_TRUE(testutil::WriteTiff(dir_ / "junk3.tif",
                                  {FaxPage(1), FaxPage(2), Broken(FaxPage(3), TiffPage::kJunk)}));
  ASSERT_TRUE(testutil::WriteTiff(dir_ / "good3.tif", {FaxPage(1), FaxPage(2), FaxPage(3)}));
  struct Case {
    const char* rendered;
    int maxPages;
    const char* logged;  // nullptr: published
  };
  const Case cases[] = {
      {"junk3.tif", 2, "fax job: the document has more than 2 pages ([job] maxpages) and is refused"},
      {"junk3.tif", 1, "fax job: the document has more than 1 pages ([job] maxpages) and is refused"},
      {"junk3.tif", 3, "fax job: page 3 of the renderer's TIFF cannot be decoded: "},
      {"good3.tif", 2, "fax job: the document has more than 2 pages ([job] maxpages) and is refused"},
      {"good3.tif", 3, nullptr},
  };
  const std::string dest = dir_ / "out.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rendered) + " maxpages " + std::to_string(c.maxPages));
    ConfigureStandIn("ghostscript = " +
                         StandInGhostscript("cp " + Quote(dir_ / c.rendered) + " \"$out\"\n") + "\n",
                     "maxpages = " + std::to_string(c.maxPages) + "\n");
    ::unlink(dest.c_str());
    const JobResult r = RunJob(dest, dir_ / "doc.pdf");
    if (c.logged) {
      EXPECT_EQ(r.final.rfind(std::string("failed 13 ") + c.logged, 0), 0u) << r.final;
      EXPECT_FALSE(testutil::Exists(dest));
    } else {
      EXPECT_EQ(r.final.rfind("published ", 0), 0u) << r.final;
      EXPECT_EQ(Inspect(dest).pages, c.maxPages);
    }
  }
}

TEST_F(FaxJobTest, TheTimeLimitKillsTheRenderersWholeProcessGroup) {
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  // A renderer whose helper outlives it, as LibreOffice's worker does, and which hangs itself.
  const std::string pidFile = dir_ / "helper.pid";
  ConfigureStandIn("ghostscript = " +
                   Script("gs", "sleep 300 & echo $! >" + Quote(pidFile) + "\nsleep 300\n") + "\n");
  const JobResult r = RunJob(dir_ / "out.tif", dir_ / "doc.pdf", 1);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(testutil::Exists(dir_ / "out.tif"));
  EXPECT_NE(JobLog().find("did not finish within 1 s and was stopped"), std::string::npos) << JobLog();
  const std::string helper = ReadFile(pidFile);
  ASSERT_FALSE(helper.empty());
  // The helper is gone (killed and reaped by init) or at most a zombie on its way out.
  const auto state = Shell("ps -o stat= -p " + helper);
  EXPECT_TRUE(state.out.empty() || state.out[0] == 'Z') << state.out;
  EXPECT_FALSE(HasJobFolder()) << Shell("find " + Quote(dir_ / "tmp")).out;
}

TEST_F(FaxJobTest, RenderersRunWithTheirOwnEnvironmentAndNoInheritedDescriptors) {
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  const std::string seen = dir_ / "seen";
  ConfigureStandIn("ghostscript = " +
                   Script("gs", "{ env | sort; ls /proc/$$/fd; } >" + Quote(seen) + "\nexit 1\n") + "\n");
  RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
  const std::string env = ReadFile(seen);
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + dir_.path() + "/tmp/faxjob-"), std::string::npos);
  EXPECT_EQ(env.find("PROGRAMDATA="), std::string::npos);
  // 0, 1, 2 and the descriptor ls itself opens: the job's report pipe never reaches a renderer.
  EXPECT_EQ(env.find("\n3\n"), std::string::npos);
}

TEST_F(FaxJobTest, ADestinationThatCannotBeWrittenIsLoggedAndLeftAlone) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  Shell("mkdir -p " + Quote(dir_ / "folder.tif"));
  EXPECT_EQ(RunJob(dir_ / "missing/out.tif", testdocs::Document("pdf")).exitCode, 1);
  EXPECT_EQ(RunJob(dir_ / "folder.tif", testdocs::Document("pdf")).exitCode, 1);
  Shell("mkfifo " + Quote(dir_ / "fifo.tif"));
  EXPECT_EQ(RunJob(dir_ / "fifo.tif", testdocs::Document("pdf")).exitCode, 1);
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "fifo.tif").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_NE(JobLog().find("fax job: can't write '" + dir_.path() + "/missing/out.tif'"),
            std::string::npos)
      << JobLog();
}

TEST_F(FaxJobTest, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  WriteFile(dir_ / "victim", "keep");
  Shell("ln -s victim " + Quote(dir_ / "out.tif"));
  ASSERT_EQ(RunJob(dir_ / "out.tif", testdocs::Document("pdf")).exitCode, 0) << JobLog();
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "out.tif").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace

namespace {

// The pixels of every page of a TIFF, as ImageMagick decodes them.
std::string Pixels(const std::string& tif) {
  return Shell("convert " + Quote(tif) + " gray:- | md5sum").out;
}

}  // namespace

TEST_F(FaxJobTest, LinksInADocumentDrawNoFileOfTheServerIntoTheFax) {
  if (!Have("soffice") || !Have("gs") || !Have("convert")) GTEST_SKIP() << "renderers missing";
  const testutil::OfficeLock office;
  // A picture only the server has, and documents that link to it rather than hold it: a flat
  // OpenDocument text (LibreOffice tells it by its content) and an HTML page.
  const std::string secret = dir_ / "secret.png";
  Shell("convert -size 600x200 xc:black " + Quote(secret));
  const auto odt = [](const std::string& href) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
           "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
           "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
           "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
           "<office:body><office:text><text:p>Linked picture below</text:p><text:p>"
           "<draw:frame draw:name=\"g\" svg:width=\"12cm\" svg:height=\"4cm\" "
           "text:anchor-type=\"paragraph\"><draw:image xlink:href=\"" + href +
           "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame>"
           "</text:p></office:text></office:body></office:document>\n";
  };
  const auto html = [](const std::string& src) {
    return "<html><body><p>Linked picture below</p><img src=\"" + src + "\"></body></html>\n";
  };
  struct Case {
    const char* ext;
    std::string linked, missing;
  };
  const Case cases[] = {
      {"odt", odt("file://" + secret), odt("file://" + dir_.path() + "/none.png")},
      {"html", html(secret), html(dir_ / "none.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    WriteFile(dir_ / (std::string("linked.") + c.ext), c.linked);
    WriteFile(dir_ / (std::string("missing.") + c.ext), c.missing);
    ASSERT_EQ(RunJob(dir_ / "linked.tif", dir_ / (std::string("linked.") + c.ext)).exitCode, 0)
        << JobLog();
    ASSERT_EQ(RunJob(dir_ / "missing.tif", dir_ / (std::string("missing.") + c.ext)).exitCode, 0)
        << JobLog();
    // The fax of the linking document looks as if the picture were not there at all.
    EXPECT_EQ(Pixels(dir_ / "linked.tif"), Pixels(dir_ / "missing.tif"));
  }
  // Nor does a link to a web address make the server fetch it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  WriteFile(dir_ / "web.html", html("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                    "/picture.png"));
  EXPECT_EQ(RunJob(dir_ / "web.tif", dir_ / "web.html").exitCode, 0) << JobLog();
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the renderer fetched the link";
  ::close(listener);
}

TEST_F(FaxJobTest, AWindowsTextFileKeepsItsUmlauts) {
  if (!Have("soffice") || !Have("gs") || !Have("convert")) GTEST_SKIP() << "renderers missing";
  const testutil::OfficeLock office;
  // The same lines in Windows-1252 (as Windows programs write text) and in UTF-8 make the same fax.
  WriteFile(dir_ / "windows.txt", "Gr\xFC\xDF" "e aus M\xFCnchen: \xC4\xD6\xDC \xE4\xF6\xFC \x80\r\nZur\xFC" "ck\r\n");
  WriteFile(dir_ / "utf8.txt", "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen: \xC3\x84\xC3\x96\xC3\x9C "
            "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC\r\nZur\xC3\xBC" "ck\r\n");
  ASSERT_EQ(RunJob(dir_ / "windows.tif", dir_ / "windows.txt").exitCode, 0) << JobLog();
  ASSERT_EQ(RunJob(dir_ / "utf8.tif", dir_ / "utf8.txt").exitCode, 0) << JobLog();
  EXPECT_EQ(Pixels(dir_ / "windows.tif"), Pixels(dir_ / "utf8.tif"));
}
