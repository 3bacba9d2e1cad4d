// docupload as the web server runs it: environment set, standard input fed or closed, every answer
// byte for byte, with fake fax services for the paths that need one and the real service for the
// documents.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "documents.h"
#include "office_lock.h"
#include "fax_job_fixture.h"
#include "testutil.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

std::string Page(const std::string& status, const std::string& heading) {
  return status + "\r\ncontent-type: text/html\r\n\r\n<center>\r\n<h4>" + heading +
         "</h4>\r\n<a href='javascript:history.back();'>Zur\xFC" "ck</a>\r\n</center>\r\n";
}
std::string ErrorPage(const std::string& message) {
  return Page("status: 500 Internal Server Error", message);
}
const std::string kSuccessPage = Page("status: 200 OK", "Upload erfolgreich");
const std::string kTimeout = ErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten");
const std::string kTiffReadError = ErrorPage("Faxumwandlung fehlgeschlagen: TIFF-Lesefehler");
const std::string kNoProgram = ErrorPage(
    "Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein geeignetes "
    "Programm installiert");

bool Have(const char* tool) {
  return Shell(std::string("command -v ") + tool + " >/dev/null").exitCode == 0;
}

// One installation of docupload: its product folder (fax service configuration, logs), its
// temporary folder, and optionally a fake fax service.
class Docupload : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p " + Quote(dir_ / "data/KALDERO") + " " + Quote(dir_ / "tmp") + " " +
          Quote(dir_ / "out"));
    // Where the renderers' sandbox cannot start here, the real fax service renders without it.
    if (!testutil::SandboxError().empty())
      WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\nsandbox = off\n");
  }

  // A fake job program; $1 is the destination, $2 the document, descriptor 3 the report.
  void FakeService(const std::string& body) {
    job_ = dir_ / "fakejob";
    WriteFile(job_, "#!/bin/sh\n" + body);
    ::chmod(job_.c_str(), 0755);
  }

  testutil::RunResult Request(const Env& fields, std::optional<std::string> input = std::nullopt,
                              bool fastClock = false) {
    testutil::RunOptions options;
    options.env = fields;
    for (const char* name : {"file", "dest", "query_string", "redir"}) options.env.emplace(name, std::nullopt);
    options.env["PROGRAMDATA"] = dir_ / "data";
    options.env["TMPDIR"] = dir_ / "tmp";
    options.env["KALDERO_FAX_JOB"] = job_.empty() ? std::optional<std::string>() : job_;
    if (fastClock) {
      // The wait's ticks and pauses run twenty times as fast; file times stay real.
      const std::string library = testutil::FakeTimeLibrary();
      EXPECT_FALSE(library.empty()) << "libfaketime is not installed";
      options.env["LD_PRELOAD"] = library;
      options.env["FAKETIME"] = "+0 x20";
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    }
    options.input = std::move(input);
    return testutil::Run({testutil::Program("docupload")}, options);
  }

  std::string Log() { return ReadFile(dir_ / "data/KALDERO/log/docupload.log"); }

  TempDir dir_;
  std::string job_;
};

TEST_F(Docupload, MissingAndOverlongFields) {
  const std::string doc = dir_ / "doc.pdf";
  WriteFile(doc, "%PDF");
  const std::string longPath = "/" + std::string(259, 'x');
  struct Case {
    std::string name;
    Env env;
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", {}, ErrorPage("Systemfehler: Parameter 'file' fehlt")},
      {"file empty", {{"file", ""}, {"dest", dir_ / "o.tif"}},
       ErrorPage("Systemfehler: Parameter 'file' fehlt")},
      {"file only", {{"file", doc}}, ErrorPage("Systemfehler: Parameter 'dest' fehlt")},
      {"dest empty", {{"file", doc}, {"dest", ""}}, ErrorPage("Systemfehler: Parameter 'dest' fehlt")},
      {"file too long", {{"file", longPath}, {"dest", dir_ / "o.tif"}},
       ErrorPage("Systemfehler: Parameter 'file' zu lang")},
      {"dest too long", {{"file", doc}, {"dest", longPath}},
       ErrorPage("Systemfehler: Parameter 'dest' zu lang")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& input : {std::optional<std::string>(), std::optional<std::string>(""),
                              std::optional<std::string>(std::string(100000, 'b'))}) {
      const auto r = Request(c.env, input);
      EXPECT_EQ(r.out, c.answer);
      EXPECT_EQ(r.exitCode, 0);
    }
  }
  EXPECT_EQ(Log(), "");  // the request writes no log line of its own
}

TEST_F(Docupload, TheFaxServicesRefusals) {
  const std::string doc = dir_ / "doc.pdf";
  WriteFile(doc, "%PDF");
  const Env fields = {{"file", doc}, {"dest", dir_ / "out/fax.tif"}};

  job_ = dir_ / "no-such-job";
  EXPECT_EQ(Request(fields).out, ErrorPage("Verbindung zu Faxdienst fehlgeschlagen"));

  FakeService("echo 0 >&3\n");
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\ntimelimit = never\n");
  EXPECT_EQ(Request(fields).out, ErrorPage("Faxparameterabfrage fehlgeschlagen"));
  ::unlink((dir_ / "data/KALDERO/faxservice.ini").c_str());

  FakeService("echo 13 >&3\n");
  EXPECT_EQ(Request(fields).out, kNoProgram);
  FakeService("echo 5 >&3\n");
  EXPECT_EQ(Request(fields).out, ErrorPage("Faxumwandlung fehlgeschlagen"));
  FakeService("exit 1\n");
  EXPECT_EQ(Request(fields).out, ErrorPage("Faxumwandlung fehlgeschlagen"));
  EXPECT_FALSE(testutil::Exists(dir_ / "out/fax.tif"));
}

TEST_F(Docupload, TheRealServiceRefusesATypeWithoutRenderer) {
  job_ = testutil::Program("faxjob");
  for (const char* name : {"doc.xyz", "noextension", "folder.pdf/upload"}) {
    SCOPED_TRACE(name);
    Shell("mkdir -p " + Quote(dir_ / "folder.pdf"));
    WriteFile(dir_ / name, "%PDF-1.4");
    EXPECT_EQ(Request({{"file", dir_ / name}, {"dest", dir_ / "out/fax.tif"}}).out, kNoProgram);
  }
  // A renderer that is not installed counts the same.
  WriteFile(dir_ / "data/KALDERO/faxservice.ini",
            "[programs]\nghostscript = " + (dir_ / "none/gs") + "\n");
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dir_ / "out/fax.tif"}}).out, kNoProgram);
}

TEST_F(Docupload, ANeverWrittenFileTimesOutEvenWhenAnOldOneIsThere) {
  const std::string dest = dir_ / "out/fax.tif";
  FakeService("echo 0 >&3\n");
  WriteFile(dest, "II*\0 an earlier request's fax");
  Shell("touch -d '1 minute ago' " + Quote(dest));
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}, std::nullopt, true).out, kTimeout);
  ::unlink(dest.c_str());
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}, std::nullopt, true).out, kTimeout);
}

TEST_F(Docupload, ADocumentThatCannotBeRenderedEndsInTheTimeout) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  // The real service: an unreadable PDF, and a destination whose folder does not exist. The job
  // logs why; the request sees no file and answers with the timeout. The job's clock runs fast
  // too, so its limit is the largest.
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[job]\ntimelimit = 600\n");
  WriteFile(dir_ / "junk.pdf", "%PDF-1.4 this is no PDF at all");
  EXPECT_EQ(Request({{"file", dir_ / "junk.pdf"}, {"dest", dir_ / "out/junk.tif"}}, std::nullopt, true).out,
            kTimeout);
  EXPECT_EQ(Request({{"file", testdocs::Document("pdf")}, {"dest", dir_ / "missing/fax.tif"}},
                    std::nullopt, true)
                .out,
            kTimeout);
  // Ghostscript ends such a file with exit code 0 and no page. The jobs go on after the answers.
  const std::string noTiff = "fax job: the renderer wrote no TIFF";
  const std::string cantWrite = "fax job: can't write '" + dir_.path() + "/missing/fax.tif'";
  std::string jobLog;
  for (int i = 0; i < 1200; ++i) {
    jobLog = ReadFile(dir_ / "data/KALDERO/log/faxjob.log");
    if (jobLog.find(noTiff) != std::string::npos && jobLog.find(cantWrite) != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_NE(jobLog.find(noTiff), std::string::npos) << jobLog;
  EXPECT_NE(jobLog.find(cantWrite), std::string::npos) << jobLog;
  EXPECT_TRUE(testutil::ListDir(dir_ / "out").empty());
}

TEST_F(Docupload, AFileHeldLockedIsNotTaken) {
  // The service writes garbage first and holds the file locked; were it taken then, the answer
  // would be the read error. It stays locked past the limit: timeout.
  const std::string dest = dir_ / "out/fax.tif";
  FakeService("unset LD_PRELOAD\necho garbage >\"$1\"\nexec 9<\"$1\"\nflock -x 9\necho 0 >&3\nexec 3>&-\nsleep 8\n");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}, std::nullopt, true).out, kTimeout);
}

TEST_F(Docupload, AFileThatCannotBeReadGivesTheReadError) {
  const std::string dest = dir_ / "out/fax.tif";
  for (const std::string& content : {std::string("garbage"), std::string("II*\0\x08\0\0\0", 8),
                                     std::string("MM\0*\xff\xff\xff\xff", 8), std::string()}) {
    WriteFile(dir_ / "rendered", content);
    FakeService("cp " + Quote(dir_ / "rendered") + " \"$1\"\necho 0 >&3\n");
    EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kTiffReadError);
  }
  // A folder or FIFO at the destination never passes the check (nor hangs the request).
  ::unlink(dest.c_str());
  Shell("mkfifo " + Quote(dest));
  FakeService("echo 0 >&3\n");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}, std::nullopt, true).out, kTimeout);
}

// The four files beside dest, each checked by a real tool; their page counts.
struct Outputs {
  int sffPages = -1, tifPages = -1, pdfPages = -1;
  bool pdfValid = false, pngValid = false;
};

Outputs CheckOutputs(const TempDir& dir, const std::string& base) {
  Outputs o;
  const std::string stem = dir / base;
  const std::string work = stem + ".sfftobmp";
  Shell("mkdir -p " + Quote(work));
  if (Shell("cd " + Quote(work) + " && sfftobmp -q -p " + Quote(stem + ".sff") + " -o p >/dev/null 2>&1").exitCode == 0)
    o.sffPages = static_cast<int>(testutil::ListDir(work).size());
  const auto tif = Shell("tiffinfo " + Quote(stem + ".tif") + " 2>/dev/null | grep -c 'Image Width: 1728'");
  o.tifPages = tif.out.empty() ? -1 : std::stoi(tif.out);
  o.pdfValid = Shell("qpdf --check " + Quote(stem + ".pdf") + " >/dev/null 2>&1").exitCode == 0;
  const auto info = Shell("pdfinfo " + Quote(stem + ".pdf") + " 2>/dev/null | sed -n 's/^Pages: *//p'");
  o.pdfPages = info.out.empty() ? -1 : std::stoi(info.out);
  o.pngValid = Shell("pngcheck -q " + Quote(stem + ".png") + " >/dev/null 2>&1").exitCode == 0;
  return o;
}

bool HaveCheckers() {
  return Have("sfftobmp") && Have("tiffinfo") && Have("qpdf") && Have("pdfinfo") && Have("pngcheck");
}

TEST_F(Docupload, RealDocumentsEndToEnd) {
  if (!HaveCheckers() || !Have("gs") || !Have("soffice") || !Have("convert"))
    GTEST_SKIP() << "renderers or checking tools missing";
  const testutil::OfficeLock office;
  for (const std::string kind : {"pdf", "ps", "letter.pdf", "odt", "docx", "txt", "png"}) {
    SCOPED_TRACE(kind);
    const std::string doc = testdocs::Document(kind);
    ASSERT_FALSE(doc.empty());
    std::string base = kind;
    for (char& c : base)
      if (c == '.') c = '_';
    const auto r = Request({{"file", doc}, {"dest", dir_ / ("out/" + base + ".tif")},
                            {"redir", "/fax/fertig.html"}, {"query_string", "id=7&x=%20"}},
                           std::string("-----body-----"));
    const int pages = testdocs::PageCount(kind);
    EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /fax/fertig.html?id=7&x=%20&pages=" +
                         std::to_string(pages) + "\r\n\r\n")
        << Log() << ReadFile(dir_ / "data/KALDERO/log/faxjob.log");
    const Outputs o = CheckOutputs(dir_, "out/" + base);
    EXPECT_EQ(o.sffPages, pages);
    EXPECT_EQ(o.tifPages, pages);
    EXPECT_TRUE(o.pdfValid);
    EXPECT_EQ(o.pdfPages, pages);
    EXPECT_TRUE(o.pngValid);
  }
  EXPECT_EQ(Log(), "");
}

// A fake service that writes a finished fax file at once, after a delay, or while holding it.
class DocuploadWritten : public Docupload {
 protected:
  void SetUp() override {
    Docupload::SetUp();
    fax_ = testdocs::Document("fax.tif");
    ASSERT_FALSE(fax_.empty());
  }
  void WritesAtOnce() { FakeService("cp " + Quote(fax_) + " \"$1\"\necho 0 >&3\n"); }
  std::string fax_;
};

TEST_F(DocuploadWritten, TheSuccessAnswers) {
  if (!HaveCheckers()) GTEST_SKIP() << "checking tools missing";
  WritesAtOnce();
  const std::string dest = dir_ / "out/fax.tif";
  const std::string doc = dir_ / "doc.pdf";
  const std::string longQuery(300, 'q');
  struct Case {
    std::string name;
    Env env;
    std::string answer;
  };
  const Case cases[] = {
      {"page", {}, kSuccessPage},
      {"empty redirect is none", {{"redir", ""}, {"query_string", "a=1"}}, kSuccessPage},
      {"redirect without query", {{"redir", "/done"}},
       "status: 302 Found\r\nlocation: /done?&pages=3\r\n\r\n"},
      {"redirect with query", {{"redir", "/done"}, {"QUERY_STRING", "a=1"}},
       "status: 302 Found\r\nlocation: /done?a=1&pages=3\r\n\r\n"},
      // Never cut: the page count stays whole behind a long query.
      {"long query", {{"redir", "/done"}, {"query_string", longQuery}},
       "status: 302 Found\r\nlocation: /done?" + longQuery + "&pages=3\r\n\r\n"},
      // Control bytes cannot end the header line or the headers.
      {"control bytes", {{"redir", "/done\r\nSet-Cookie: x"}, {"query_string", "a\n\nbody\x7f"}},
       "status: 302 Found\r\nlocation: /done%0D%0ASet-Cookie: x?a%0A%0Abody%7F&pages=3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["file"] = doc;
    env["dest"] = dest;
    const auto r = Request(env);
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(r.exitCode, 0);
  }
  const Outputs o = CheckOutputs(dir_, "out/fax");
  EXPECT_EQ(o.sffPages, 3);
  EXPECT_EQ(o.tifPages, 3);
  EXPECT_EQ(o.pdfPages, 3);
  EXPECT_TRUE(o.pdfValid && o.pngValid);
}

TEST_F(DocuploadWritten, AFileWrittenLateOrReleasedLateIsTaken) {
  const std::string dest = dir_ / "out/fax.tif";
  // Written after two seconds, whole (a plain cp could be caught half-written by a check).
  FakeService("echo 0 >&3\nexec 3>&-\nsleep 2\ncp " + Quote(fax_) +
              " \"$1.part\"\nmv \"$1.part\" \"$1\"\n");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kSuccessPage);
  // Garbage first, held locked, then the real pages written into the same file and released:
  // taking the file before the release would answer with the read error.
  ::unlink(dest.c_str());
  FakeService("echo garbage >\"$1\"\nexec 9<\"$1\"\nflock -x 9\necho 0 >&3\nexec 3>&-\nsleep 2\n"
              "cat " + Quote(fax_) + " >\"$1\"\nexec 9<&-\n");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kSuccessPage);
}

TEST_F(DocuploadWritten, AFailedOutputNamesTheFirstMissingFile) {
  WritesAtOnce();
  const std::string dest = dir_ / "out/fax.tif";
  // A folder where an output goes cannot be replaced.
  struct Case {
    const char* folder;
    const char* message;
  };
  const Case cases[] = {
      {"out/fax.sff", "Faxumwandlung fehlgeschlagen: SFF-Schreibfehler"},
      {"out/fax.pdf", "Faxumwandlung fehlgeschlagen: PDF-Schreibfehler"},
      {"out/fax.png", "Faxumwandlung fehlgeschlagen: PNG-Schreibfehler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Shell("rm -rf " + Quote(dir_ / "out") + " && mkdir -p " + Quote(dir_ / c.folder));
    EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, ErrorPage(c.message));
  }
}

TEST_F(DocuploadWritten, TheOverlayBesideTheProgramIsBlendedOntoEveryPage) {
  if (!Have("convert") || !Have("sfftobmp")) GTEST_SKIP() << "ImageMagick or sfftobmp missing";
  WritesAtOnce();
  // A copy of the program in a folder of its own, with its job program and its overlay: a black
  // block in the top-left corner.
  Shell("mkdir -p " + Quote(dir_ / "bin") + " && cp " + Quote(testutil::Program("docupload")) + " " +
        Quote(dir_ / "bin/docupload") + " && convert -size 300x200 xc:black " +
        Quote(dir_ / "bin/docupload.png"));
  testutil::RunOptions options;
  options.env = {{"file", dir_ / "doc.pdf"}, {"dest", dir_ / "out/fax.tif"},
                 {"PROGRAMDATA", dir_ / "data"}, {"TMPDIR", dir_ / "tmp"}, {"KALDERO_FAX_JOB", job_},
                 {"redir", std::nullopt}, {"query_string", std::nullopt}};
  ASSERT_EQ(testutil::Run({dir_ / "bin/docupload"}, options).out, kSuccessPage);
  Shell("mkdir -p " + Quote(dir_ / "pbm") + " && cd " + Quote(dir_ / "pbm") +
        " && sfftobmp -q -p " + Quote(dir_ / "out/fax.sff") + " -o p");
  for (const std::string& name : testutil::ListDir(dir_ / "pbm")) {
    SCOPED_TRACE(name);
    const auto corner = Shell("convert " + Quote(dir_ / ("pbm/" + name)) +
                              " -crop 300x200+0+0 -format '%[fx:mean]' info:");
    EXPECT_EQ(corner.out, "0");
    const auto beside = Shell("convert " + Quote(dir_ / ("pbm/" + name)) +
                              " -crop 300x200+400+0 -format '%[fx:mean]' info:");
    EXPECT_EQ(beside.out, "1");
  }
  EXPECT_EQ(testutil::ListDir(dir_ / "pbm").size(), 3u);
}

TEST_F(Docupload, SeveralRequestsAtOnceEachWithItsOwnDestination) {
  if (!HaveCheckers() || !Have("gs")) GTEST_SKIP() << "Ghostscript or checking tools missing";
  const std::string doc = testdocs::Document("pdf");
  constexpr int kRequests = 6;
  std::vector<testutil::RunResult> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      results[i] = Request({{"file", doc}, {"dest", dir_ / ("out/r" + std::to_string(i) + ".tif")},
                            {"redir", "/done"}, {"query_string", "n=" + std::to_string(i)}});
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].out, "status: 302 Found\r\nlocation: /done?n=" + std::to_string(i) +
                                  "&pages=3\r\n\r\n");
    const Outputs o = CheckOutputs(dir_, "out/r" + std::to_string(i));
    EXPECT_EQ(o.sffPages, 3);
    EXPECT_EQ(o.tifPages, 3);
    EXPECT_EQ(o.pdfPages, 3);
    EXPECT_TRUE(o.pdfValid && o.pngValid);
  }
}

}  // namespace
