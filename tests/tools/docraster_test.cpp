// The shipped PDF rasteriser plug-in, bound by the fax driver in the build's bin folder (where the
// binding finds tools/docraster.so): real documents through Ghostscript, and renderers that fail,
// crash, hang, chatter or write nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools/docraster/docraster.h"

using namespace testutil;

namespace {

class Docraster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v gs").exitCode != 0) GTEST_SKIP() << "Ghostscript is not installed";
    mkdir((dir_ / "data").c_str(), 0755);
    mkdir((dir_ / "tmp").c_str(), 0700);
  }
  // The plug-in's result through the driver, "" when the driver failed; out gets its output.
  std::string Raster(const std::string& tif, const std::string& pdf,
                     std::map<std::string, std::optional<std::string>> env = {},
                     RunResult* out = nullptr) {
    RunOptions o;
    o.env = std::move(env);
    o.env["PROGRAMDATA"] = dir_ / "data";
    o.env["TMPDIR"] = dir_ / "tmp";
    o.env["XDG_RUNTIME_DIR"] = dir_ / "tmp";
    RunResult r = testutil::Run({Program("fax_driver"), "raster", tif, pdf}, o);
    if (out) *out = r;
    if (r.exitCode != 0 || r.out.compare(0, 7, "raster=") != 0) return "";
    return r.out.substr(7, r.out.size() - 8);
  }
  // A PDF of pages A4 pages with a line of text each, made by Ghostscript.
  std::string MakePdf(int pages, const std::string& paper = "a4") {
    std::string pdf = dir_ / ("doc" + std::to_string(pages) + paper + ".pdf");
    RunResult r = Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=" + paper +
                        " -o " + Quote(pdf) +
                        " -c '/Helvetica findfont 40 scalefont setfont 1 1 " +
                        std::to_string(pages) +
                        " { 100 700 moveto (Seite ) show 3 string cvs show showpage } for'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return pdf;
  }
  std::string FakeRenderer(const std::string& body) {
    std::string path = dir_ / "fake-gs";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  bool NothingBeside(const std::string& target) {
    for (const std::string& name : ListDir(dir_.path())) {
      if (name != "data" && name != "tmp" && name.find(".pdf") == std::string::npos &&
          name != "fake-gs" && dir_ / name != target) {
        ADD_FAILURE() << "left behind: " << name;
        return false;
      }
    }
    return true;
  }
  TempDir dir_;
};

TEST_F(Docraster, EveryPageBilevelAtItsOwnSize) {
  std::string pdf = MakePdf(3), tif = dir_ / "out.tif";
  RunResult r;
  ASSERT_EQ(Raster(tif, pdf, {}, &r), "0") << r.err;
  EXPECT_EQ(r.err.find("GPL Ghostscript"), std::string::npos);  // nothing of the renderer's own
  RunResult info = Shell("tiffinfo " + Quote(tif));
  ASSERT_EQ(info.exitCode, 0) << info.err;
  std::vector<std::string> widths;
  size_t at = 0;
  while ((at = info.out.find("Image Width: ", at)) != std::string::npos) {
    widths.push_back(info.out.substr(at, info.out.find('\n', at) - at));
    ++at;
  }
  ASSERT_EQ(widths.size(), 3u) << info.out;
  for (const std::string& w : widths) {
    // A4 at 200 dpi: 1653 or 1654 across as the media box rounds, 2339 down.
    EXPECT_TRUE(w == "Image Width: 1653 Image Length: 2339" ||
                w == "Image Width: 1654 Image Length: 2339")
        << w;
  }
  EXPECT_NE(info.out.find("Bits/Sample: 1"), std::string::npos);
  EXPECT_NE(info.out.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << info.out;
  EXPECT_TRUE(NothingBeside(tif));
  for (const std::string& name : ListDir(dir_ / "tmp")) {
    EXPECT_EQ(name.find("docraster-"), std::string::npos) << "private folder left: " << name;
  }
}

TEST_F(Docraster, PagesKeepTheirOwnSize) {
  std::string pdf = MakePdf(1, "letter"), tif = dir_ / "letter.tif";
  ASSERT_EQ(Raster(tif, pdf), "0");
  RunResult info = Shell("tiffinfo " + Quote(tif));
  EXPECT_NE(info.out.find("Image Width: 1700 Image Length: 2200"), std::string::npos)
      << info.out;
}

TEST_F(Docraster, BrokenDocumentsGiveACodeAndNoFile) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {{"garbage.pdf", "%PDF-1.4\nthis is no pdf at all\n"},
               {"empty.pdf", "%PDF-1.4\n%%EOF\n"},
               {"zero.pdf", ""}};
  for (const Case& c : cases) {
    std::string pdf = dir_ / c.name, tif = dir_ / "broken.tif";
    WriteFile(pdf, c.content);
    std::string rc = Raster(tif, pdf);
    EXPECT_NE(rc, "0") << c.name;
    EXPECT_NE(rc, "") << c.name;
    EXPECT_FALSE(Exists(tif)) << c.name;
  }
}

TEST_F(Docraster, ArgumentsAndMissingDocument) {
  std::string tif = dir_ / "x.tif";
  EXPECT_EQ(Raster(tif, dir_ / "missing.pdf"), std::to_string(DOCRASTER_NO_DOCUMENT));
  EXPECT_EQ(Raster(tif, dir_.path()), std::to_string(DOCRASTER_NO_DOCUMENT));  // a folder
  std::string pdf = MakePdf(1);
  EXPECT_EQ(Raster(dir_ / "no/such/folder.tif", pdf), std::to_string(DOCRASTER_WRITE_FAILED));
  EXPECT_FALSE(Exists(tif));
}

TEST_F(Docraster, RendererThatFailsCrashesHangsOrChatters) {
  std::string pdf = MakePdf(1), tif = dir_ / "fake.tif";
  struct Case {
    const char* body;
    int expected;
  } cases[] = {
      {"echo to stdout; echo to stderr >&2; exit 3", DOCRASTER_FAILED},
      {"kill -SEGV $$", DOCRASTER_FAILED},
      {"echo chatter; exit 0", DOCRASTER_NO_PAGES},
      {"exec sleep 30", DOCRASTER_TIMED_OUT},
  };
  for (const Case& c : cases) {
    std::string gs = FakeRenderer(c.body);
    RunResult r;
    EXPECT_EQ(Raster(tif, pdf, {{"DOCRASTER_GHOSTSCRIPT", gs}, {"DOCRASTER_TIMEOUT", "1"}}, &r),
              std::to_string(c.expected))
        << c.body;
    EXPECT_EQ(r.out, "raster=" + std::to_string(c.expected) + "\n") << c.body;  // nothing else
    EXPECT_EQ(r.err.find("chatter"), std::string::npos);
    EXPECT_EQ(r.err.find("to std"), std::string::npos);
    EXPECT_FALSE(Exists(tif)) << c.body;
  }
  EXPECT_EQ(Raster(tif, pdf, {{"DOCRASTER_GHOSTSCRIPT", dir_ / "no-such-gs"}}),
            std::to_string(DOCRASTER_NO_RENDERER));
}

TEST_F(Docraster, ReplacesAnExistingTargetWhole) {
  std::string pdf = MakePdf(2), tif = dir_ / "old.tif";
  WriteFile(tif, "old content");
  ASSERT_EQ(Raster(tif, pdf), "0");
  EXPECT_EQ(Shell("tiffinfo " + Quote(tif) + " | grep -c 'Image Width'").out, "2\n");
  EXPECT_TRUE(NothingBeside(tif));
}

// The whole road: a PDF of several A4 pages through FaxInit (which binds the shipped plug-in
// beside the driver) and FaxConvert, into the four fax files.
TEST_F(Docraster, PdfConvertsThroughTheFaxModule) {
  std::string pdf = MakePdf(3), dest = dir_ / "fax.sff";
  RunOptions o;
  o.env = {{"PROGRAMDATA", dir_ / "data"}, {"TMPDIR", dir_ / "tmp"},
           {"XDG_RUNTIME_DIR", dir_ / "tmp"}};
  RunResult r = testutil::Run({Program("fax_driver"), "convert", pdf, dest, "15"}, o);
  ASSERT_EQ(r.out, "convert=15 pages=3\n") << r.err;
  EXPECT_NE(r.err.find("PDF support enabled"), std::string::npos);
  RunResult info = Shell("tiffinfo " + Quote(dir_ / "fax.tif") +
                         " | grep -c 'Image Width: 1728 Image Length: 2338'");
  EXPECT_EQ(info.out, "3\n");
  EXPECT_EQ(Shell("pdfinfo " + Quote(dir_ / "fax.pdf") + " | sed -n 's/^Pages: *//p'").out, "3\n");
  EXPECT_EQ(Shell("qpdf --check " + Quote(dir_ / "fax.pdf")).exitCode, 0);
  if (Shell("command -v sfftobmp").exitCode == 0) {
    RunResult s = Shell("cd " + Quote(dir_.path()) + " && sfftobmp -tif fax.sff -o check.tif >/dev/null && " +
                        "tiffinfo check.tif | grep -c 'Image Width'");
    EXPECT_EQ(s.out, "3\n") << s.err;
  }
  // The plug-in's temporary TIFF and the PDF copy are gone.
  for (const std::string& name : ListDir(dir_ / "tmp")) {
    if (name != "zarn.kdp" && name != "zarn.kdp.lock") {  // the fallback profile and its lock
      EXPECT_EQ(name.find("zarn"), std::string::npos) << name;
    }
    EXPECT_EQ(name.find("docraster-"), std::string::npos) << name;
  }
}

}  // namespace

namespace {

TEST_F(Docraster, PercentSignsInTheFoldersAreNoPageFormat) {
  // Ghostscript reads '%d' in an output name as the page number; neither the temporary folder
  // nor the document's folder may change where the pages go.
  const std::string odd = dir_ / "tmp/a b%d";
  const std::string docs = dir_ / "p%d";
  Shell("mkdir -p " + Quote(odd) + " " + Quote(docs));
  Shell("cp " + Quote(MakePdf(2)) + " " + Quote(docs + "/-x %d.pdf"));
  RunOptions o;
  o.env = {{"PROGRAMDATA", dir_ / "data"}, {"TMPDIR", odd}, {"XDG_RUNTIME_DIR", dir_ / "tmp"}};
  o.cwd = docs;
  // The document by its absolute path, and relative to the caller's folder beginning with '-'.
  for (const std::string& pdf : {docs + "/-x %d.pdf", std::string("-x %d.pdf")}) {
    SCOPED_TRACE(pdf);
    const std::string tif = dir_ / "out%d.tif";
    const RunResult r = testutil::Run({Program("fax_driver"), "raster", tif, pdf}, o);
    EXPECT_EQ(r.out, "raster=0\n") << r.err;
    EXPECT_EQ(Shell("tiffinfo " + Quote(tif) + " | grep -c 'Image Width'").out, "2\n");
    for (const std::string& name : ListDir(odd)) EXPECT_NE(name.rfind("docraster-", 0), 0u) << name;
    ::unlink(tif.c_str());
  }
}

}  // namespace
