// Test documents made by the real tools once per process.
#include "documents.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>

#include "office_lock.h"
#include "testutil.h"

namespace testdocs {
namespace {

// A4 PostScript (595x842 points), three pages each showing its number and a diagonal line; pdf and
// fax.tif derive from it, hence their count of 3.
const char kThreePages[] =
    "%!PS\n"
    "<< /PageSize [595 842] >> setpagedevice\n"
    "/Helvetica findfont 36 scalefont setfont\n"
    "1 1 3 { /n exch def 72 720 moveto (Seite ) show n 1 string cvs show\n"
    "  72 72 moveto 523 770 lineto stroke showpage } for\n";

// One legal-size page (612x1008 points) with a bar along its bottom edge.
const char kLegal[] =
    "%!PS\n"
    "<< /PageSize [612 1008] >> setpagedevice\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "72 950 moveto (Legal) show 0 0 moveto 612 0 lineto 612 20 lineto 0 20 lineto fill\n"
    "showpage\n";

const char kText[] =
    "Faxtest mit Umlauten: \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x84\xC3\x96\xC3\x9C \xC3\x9F\n"
    "Zweite Zeile.\n";

// Two pages of a text document, as HTML that LibreOffice's writer turns into odt and docx.
const char kHtml[] =
    "<html><head><meta charset='utf-8'></head><body>"
    "<p>Erste Seite mit \xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F</p>"
    "<p style='page-break-before: always'>Zweite Seite \xC3\x84\xC3\x96\xC3\x9C</p>"
    "</body></html>\n";

// Plain kinds are written as they are; the rest run a tool whose output path is set first. Derived
// kinds call Document for their source, so ps is written before pdf and pdf before fax.tif, each
// only once. On failure, a test failure is recorded and an empty string is returned.
std::string Make(const testutil::TempDir& dir, const std::string& kind) {
  using testutil::Quote;
  // Batch mode, quiet, no pause between pages, restricted file access.
  const std::string gs = "gs -dSAFER -q -dBATCH -dNOPAUSE ";
  std::string command;
  std::string path;
  if (kind == "ps") {
    path = dir / "doc.ps";
    testutil::WriteFile(path, kThreePages);
    return path;
  }
  if (kind == "legal.ps") {
    path = dir / "legal.ps";
    testutil::WriteFile(path, kLegal);
    return path;
  }
  if (kind == "txt") {
    path = dir / "doc.txt";
    testutil::WriteFile(path, kText);
    return path;
  }
  if (kind == "pdf") {
    path = dir / "doc.pdf";
    command = gs + "-sDEVICE=pdfwrite -sOutputFile=" + Quote(path) + " " + Quote(Document("ps"));
  } else if (kind == "letter.pdf") {
    path = dir / "letter.pdf";
    testutil::WriteFile(dir / "letter.ps",
                        "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"
                        "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Letter) show\n"
                        "0 0 moveto 612 792 lineto stroke showpage\n");
    command = gs + "-sDEVICE=pdfwrite -sOutputFile=" + Quote(path) + " " + Quote(dir / "letter.ps");
  } else if (kind == "odt" || kind == "docx") {
    testutil::WriteFile(dir / "doc.html", kHtml);
    path = dir / ("doc." + kind);
    const std::string filter = kind == "odt" ? "odt:writer8" : "docx:\"MS Word 2007 XML\"";
    // A private HOME and profile inside the temp dir keep the run off the user's setup; soffice
    // names its output after the input, so doc.html becomes the doc.odt or doc.docx set above.
    command = "HOME=" + Quote(dir / "home") + " soffice -env:UserInstallation=file://" +
              dir.path() + "/profile --headless --norestore --writer --convert-to " + filter +
              " --outdir " + Quote(dir.path()) + " " + Quote(dir / "doc.html") + " >/dev/null 2>&1";
  } else if (kind == "fax.tif") {
    path = dir / "fax.tif";
    // Fixed 1728x2292 page at 204x196 dpi, with the pdf scaled to fit.
    command = gs + "-sDEVICE=tiffg4 -r204x196 -g1728x2292 -dFIXEDMEDIA -dFitPage -sOutputFile=" +
              Quote(path) + " " + Quote(Document("pdf"));
  } else if (kind == "png") {
    path = dir / "doc.png";
    command = "convert -size 600x400 xc:none -fill black -draw 'rectangle 20,20 580,380' "
              "-fill white -draw 'circle 300,200 380,200' " + Quote(path);
  }
  // The lock is held through the shell call and dropped when Make returns.
  std::optional<testutil::OfficeLock> office;
  if (kind == "odt" || kind == "docx") office.emplace();
  const auto r = testutil::Shell(command);
  EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.out << r.err;
  EXPECT_TRUE(testutil::Exists(path)) << path;
  return testutil::Exists(path) ? path : std::string();
}

}  // namespace

std::string Document(const std::string& kind) {
  // Static, so documents are made once per process and shared by all tests.
  static testutil::TempDir dir;  // removed when the process ends
  static std::map<std::string, std::string> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  const std::string path = Make(dir, kind);
  // A failed make caches the empty path too, so it is not tried again.
  made[kind] = path;
  return path;
}

// Any kind not listed counts as one page.
int PageCount(const std::string& kind) {
  if (kind == "pdf" || kind == "ps" || kind == "fax.tif") return 3;
  if (kind == "odt" || kind == "docx") return 2;
  return 1;
}

}  // namespace testdocs
