// docupload as the web server runs it: environment set, standard input fed or closed, every answer
// byte for byte, with fake fax services for the paths that need one and the real service for the
// documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "documents.h"
#include "office_lock.h"
#include "fax_job_fixture.h"
#include "platform/fd.h"
#include "lock_holder.h"
#include "testutil.h"

using testutil::Have;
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
    testutil::RunOptions options = Options(fields, fastClock);
    options.input = std::move(input);
    return testutil::Run({testutil::Program("docupload")}, options);
  }

  // The request's environment, standard input closed.
  testutil::RunOptions Options(const Env& fields, bool fastClock = false) {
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
    return options;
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

// A fake fax writer: writes garbage into $1 under a writer's lock (a write lock, which only a
// descriptor open for writing can take), reports, keeps the lock for `seconds`, then writes
// `final` (a file, or nothing) into the same file and lets go.
std::string LockedWriter(int seconds, const std::string& final = std::string()) {
  return "unset LD_PRELOAD\nexec python3 - \"$1\" <<'EOF'\n"
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
         "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
         "os.write(fd, b'garbage\\n')\n"
         "os.write(3, b'0\\n')\n"
         "os.close(3)\n"
         "time.sleep(" + std::to_string(seconds) + ")\n" +
         (final.empty() ? std::string()
                        : "os.ftruncate(fd, 0)\nos.pwrite(fd, open(" + Quote(final) +
                              ", 'rb').read(), 0)\n") +
         "os.close(fd)\n"
         "EOF\n";
}

TEST_F(Docupload, AFileHeldLockedIsNotTaken) {
  // A writer has written garbage so far and holds the file under its writer's lock (a write lock
  // on a descriptor open for writing); were it taken, the answer would be the read error. It
  // stays locked past the limit: timeout.
  const std::string dest = dir_ / "out/fax.tif";
  WriteFile(dest, "garbage\n");
  platform::UniqueFd writer(::open(dest.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(writer.get(), F_OFD_SETLK, &lock), 0);
  FakeService("echo 0 >&3\n");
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

// As a web server runs it: the body's CONTENT_LENGTH bytes on an input left open, or a GET with
// its input open, and the request is answered without waiting for an end of the input.
TEST_F(DocuploadWritten, AnInputLeftOpenIsNotWaitedFor) {
  WritesAtOnce();
  const Env fields = {{"file", dir_ / "doc.pdf"}, {"dest", dir_ / "out/fax.tif"}};
  for (const auto& [name, options] : testutil::OpenInputRequests(Options(fields))) {
    const auto r = testutil::Run({testutil::Program("docupload")}, options);
    EXPECT_FALSE(r.timedOut) << name;
    EXPECT_EQ(r.out, kSuccessPage) << name;
    EXPECT_EQ(r.exitCode, 0) << name;
  }
}

TEST_F(DocuploadWritten, AFileWrittenLateOrReleasedLateIsTaken) {
  const std::string dest = dir_ / "out/fax.tif";
  // Written after two seconds, whole (a plain cp could be caught half-written by a check).
  FakeService("echo 0 >&3\nexec 3>&-\nsleep 2\ncp " + Quote(fax_) +
              " \"$1.part\"\nmv \"$1.part\" \"$1\"\n");
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kSuccessPage);
  // Garbage first, under the writer's lock, then the real pages written into the same file and
  // released: taking the file before the release would answer with the read error.
  ::unlink(dest.c_str());
  if (!Have("python3")) GTEST_SKIP() << "python3 missing";
  FakeService(LockedWriter(2, fax_));
  EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kSuccessPage);
}

// A reader's lock on the finished file (another account's, or a read-only descriptor of our own
// where the tests do not run as root) is not a writer's: the check takes the file at once.
TEST_F(DocuploadWritten, AReadersLockDoesNotHoldTheCheckUp) {
  const std::string dest = dir_ / "out/fax.tif";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "out").c_str(), 0755), 0);
  FakeService("touch \"$1\"\necho 0 >&3\n");
  for (const testutil::ReaderLock kind : testutil::kReaderLocks) {
    SCOPED_TRACE(testutil::ReaderLockName(kind));
    Shell("cp " + Quote(fax_) + " " + Quote(dest) + " && chmod 0644 " + Quote(dest));
    const testutil::ReaderLockHolder holder(dest, kind);
    ASSERT_EQ(holder.error(), "");
    EXPECT_EQ(Request({{"file", dir_ / "doc.pdf"}, {"dest", dest}}).out, kSuccessPage);
  }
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

// The real job with a stand-in renderer named in faxservice.ini, which hands the document back as
// its rendering: a "PDF" here is a TIFF of as many pages as a test wants.
class DocuploadJob : public Docupload {
 protected:
  void SetUp() override {
    Docupload::SetUp();
    if (!Have("tiffcp") || !Have("tiffsplit")) GTEST_SKIP() << "tiffcp or tiffsplit missing";
    fax_ = testdocs::Document("fax.tif");
    if (fax_.empty()) GTEST_SKIP() << "no fax fixture (Ghostscript missing)";
    ASSERT_EQ(Shell("mkdir -p " + Quote(dir_ / "bin") + " " + Quote(dir_ / "pages") + " && cd " +
                    Quote(dir_ / "pages") + " && tiffsplit " + Quote(fax_) + " p")
                  .exitCode,
              0);
    pages_ = testutil::ListDir(dir_ / "pages");
    std::sort(pages_.begin(), pages_.end());
    ASSERT_EQ(pages_.size(), 3u);
    renderer_ = Renderer("gs", "exec cp \"$last\" \"$out\"\n");
    Configure("");
    job_ = testutil::Program("faxjob");
  }

  // A stand-in for Ghostscript: body runs with $out the TIFF to write and $last the document.
  std::string Renderer(const std::string& name, const std::string& body) {
    const std::string path = dir_ / ("bin/" + name);
    WriteFile(path, "#!/bin/sh\nfor a; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; "
                    "esac; last=$a; done\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // faxservice.ini: the stand-in renderer for PDF (or renderer), and more [job] keys. Stand-ins
  // run as ourselves without the renderers' sandbox, which the confinement tests cover.
  void Configure(const std::string& job, const std::string& renderer = std::string()) {
    WriteFile(dir_ / "data/KALDERO/faxservice.ini",
              "[programs]\nghostscript = " + (renderer.empty() ? renderer_ : renderer) +
                  "\n[job]\nsandbox = off\nuser = " + testutil::OwnAccount() + "\n" + job);
  }

  // A document that renders into count pages.
  std::string Document(int count) {
    const std::string path = dir_ / ("doc" + std::to_string(count) + ".pdf");
    std::string command = "tiffcp";
    for (int i = 0; i < count; ++i) command += " " + Quote(dir_ / ("pages/" + pages_[i % 3]));
    EXPECT_EQ(Shell(command + " " + Quote(path + ".tif") + " && mv " + Quote(path + ".tif") + " " +
                    Quote(path)).exitCode, 0);
    return path;
  }

  testutil::RunResult Redirected(const std::string& file, const std::string& dest) {
    return Request({{"file", file}, {"dest", dest}, {"redir", "/done"}});
  }
  static std::string WithPages(int count) {
    return "status: 302 Found\r\nlocation: /done?&pages=" + std::to_string(count) + "\r\n\r\n";
  }

  std::string JobLog() { return ReadFile(dir_ / "data/KALDERO/log/faxjob.log"); }

  std::string fax_;
  std::string renderer_;
  std::vector<std::string> pages_;
};

TEST_F(DocuploadJob, RequestsSharingADestinationEachAnswerTheirOwnPageCount) {
  const std::string dest = dir_ / "out/fax.tif";
  // Back to back: the second request must not take the first one's file, fresh as it is.
  EXPECT_EQ(Redirected(Document(3), dest).out, WithPages(3));
  EXPECT_EQ(Redirected(Document(1), dest).out, WithPages(1));
  EXPECT_EQ(Redirected(Document(2), dest).out, WithPages(2));
  EXPECT_EQ(testutil::Shell("tiffinfo " + Quote(dir_ / "out/fax.tif") +
                            " 2>/dev/null | grep -c 'Image Width: 1728'").out,
            "2\n");

  // At once: each job publishes over the others, each request still reads its own job's file.
  constexpr int kRequests = 12;
  std::vector<std::string> docs;
  for (int i = 1; i <= kRequests; ++i) docs.push_back(Document(i));
  std::vector<testutil::RunResult> results(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] { results[i] = Redirected(docs[i], dest); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(results[i].out, WithPages(i + 1)) << i;
  EXPECT_EQ(Log(), "");
}

TEST_F(DocuploadJob, AnUploadIsNeverTakenForItsOwnRendering) {
  // The upload is a finished fax file at the destination itself, or at another name of it: a
  // service that renders nothing would let the old check take the upload as the result.
  const std::string dest = dir_ / "out/fax.tif";
  const std::string link = dir_ / "upload.pdf";
  const std::string realJob = job_;
  const struct {
    const char* what;
    std::string file;
    std::string job;
  } cases[] = {
      {"same name, real job", dest, realJob},
      {"same name, silent job", dest, ""},
      {"hard link, silent job", link, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell("rm -f " + Quote(dest) + " " + Quote(link) + " && cp " + Quote(fax_) + " " + Quote(dest) +
          " && ln " + Quote(dest) + " " + Quote(link));
    if (c.job.empty()) FakeService("echo 0 >&3\n");
    else job_ = c.job;
    EXPECT_EQ(Request({{"file", c.file}, {"dest", dest}}).out, ErrorPage("Faxumwandlung fehlgeschlagen"));
    EXPECT_EQ(ReadFile(dest), ReadFile(fax_));  // not rendered over
    EXPECT_FALSE(testutil::Exists(dir_ / "out/fax.sff"));
    EXPECT_NE(Log().find("docupload: the document '" + c.file + "' is its own destination"),
              std::string::npos)
        << Log();
  }
}

TEST_F(DocuploadJob, AFailedJobIsAnsweredAtOnceWithItsReasonInTheLog) {
  // Without a fast clock: a request that waited for the timeout would answer the timeout page.
  const std::string failing = Renderer("failing", "echo 'Error: /ioerror in --showpage--' >&2\nexit 1\n");
  const std::string silent = Renderer("silent", "exit 0\n");
  const struct {
    const char* what;
    std::string renderer;
    std::string dest;
    std::string logged;
  } cases[] = {
      {"failing renderer", failing, "out/a.tif",
       "the fax job failed (error 13): fax job: " + failing +
           " failed (exit code 1): Error: /ioerror in --showpage--"},
      {"renderer without result", silent, "out/b.tif",
       "the fax job failed (error 13): fax job: the renderer wrote no TIFF"},
      {"missing destination folder", "", "missing/c.tif",
       "the fax job failed (error 2): fax job: can't write '" + dir_.path() + "/missing/c.tif'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("", c.renderer);
    EXPECT_EQ(Request({{"file", Document(1)}, {"dest", dir_ / c.dest}}).out,
              ErrorPage("Faxumwandlung fehlgeschlagen"));
    EXPECT_NE(Log().find("docupload: " + c.logged), std::string::npos) << Log();
    EXPECT_NE(JobLog().find(c.logged.substr(c.logged.find("fax job: "))), std::string::npos);
  }
  EXPECT_TRUE(testutil::ListDir(dir_ / "out").empty());

  // A document that the real Ghostscript cannot read ends with exit code 0 and no page.
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  const std::string gs = Shell("command -v gs").out;
  Configure("", gs.substr(0, gs.size() - 1));
  WriteFile(dir_ / "junk.pdf", "%PDF-1.4 this is no PDF at all");
  EXPECT_EQ(Request({{"file", dir_ / "junk.pdf"}, {"dest", dir_ / "out/junk.tif"}}).out,
            ErrorPage("Faxumwandlung fehlgeschlagen"));
  EXPECT_NE(Log().find("the fax job failed (error 13): fax job: the renderer wrote no TIFF"),
            std::string::npos);
}

TEST_F(DocuploadJob, AJobThatAnnouncedAReportAndSentNoneHasFailed) {
  // A fake job that speaks the report protocol; dest holds a finished fax file, which the request
  // must not take by its name.
  const std::string dest = dir_ / "out/fax.tif";
  const std::string publish = "cp " + Quote(fax_) + " \"$1\"\n";
  const struct {
    const char* what;
    std::string body;
    std::string logged;
  } cases[] = {
      {"closed without a report", "echo '0 report' >&3\n" + publish + "exit 0\n",
       "(error 1): fax job: ended without a report"},
      {"killed", "echo '0 report' >&3\n" + publish + "kill -KILL $$\n",
       "(error 1): fax job: ended without a report"},
      {"a failure", "echo '0 report' >&3\necho 'failed 112 no room left' >&3\n",
       "(error 112): no room left"},
      {"published without the file", "echo '0 report' >&3\n" + publish + "echo 'published 1 2' >&3\n",
       "(error 1): fax job: the published file did not come with its report"},
      {"nonsense", "echo '0 report' >&3\n" + publish + "echo 'done, honestly' >&3\n",
       "(error 1): fax job: unreadable report 'done, honestly'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService(c.body);
    EXPECT_EQ(Request({{"file", Document(1)}, {"dest", dest}}).out,
              ErrorPage("Faxumwandlung fehlgeschlagen"));
    EXPECT_NE(Log().find("docupload: the fax job failed " + c.logged), std::string::npos) << Log();
  }
  EXPECT_FALSE(testutil::Exists(dir_ / "out/fax.sff"));
}

TEST_F(DocuploadJob, AReaderHoldingThePublishedFileCannotStallTheRequest) {
  if (!Have("python3")) GTEST_SKIP() << "python3 missing";
  // A reader holds a shared lock on dest; the job writes its pages into that very file and
  // reports it with its descriptor. The request takes it at once; the file check of a job that
  // reports nothing would wait for the lock until the timeout.
  const std::string dest = dir_ / "out/fax.tif";
  WriteFile(dest, "an older fax");
  FakeService("exec python3 - \"$@\" <<'EOF'\n"
              "import os, socket, sys\n"
              "report = socket.socket(fileno=3)\n"
              "report.sendall(b'0 report\\n')\n"
              "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_TRUNC)\n"
              "os.write(fd, open(" + Quote(fax_) + ", 'rb').read())\n"
              "published = os.open(sys.argv[1], os.O_RDONLY)\n"
              "st = os.fstat(published)\n"
              "socket.send_fds(report, [b'published %d %d\\n' % (st.st_dev, st.st_ino)], [published])\n"
              "EOF\n");
  platform::UniqueFd held(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  EXPECT_EQ(Redirected(Document(1), dest).out, WithPages(3));
}

TEST_F(DocuploadJob, ATimeLimitPastTheRequestsWaitIsCutToIt) {
  const std::string dest = dir_ / "out/fax.tif";
  for (const char* limit : {"120", "600"}) {
    SCOPED_TRACE(limit);
    Configure(std::string("timelimit = ") + limit + "\n");
    EXPECT_EQ(Redirected(Document(2), dest).out, WithPages(2));
    EXPECT_NE(JobLog().find(std::string("fax job: the configured time limit of ") + limit +
                            " s is cut to the 60 s a request waits for its job"),
              std::string::npos)
        << JobLog();
  }
  Configure("timelimit = 60\n");
  const size_t before = JobLog().size();
  EXPECT_EQ(Redirected(Document(2), dest).out, WithPages(2));
  // Within the wait: nothing to say.
  EXPECT_EQ(JobLog().find("time limit", before), std::string::npos) << JobLog();
  Configure("timelimit = 601\n");
  EXPECT_EQ(Redirected(Document(2), dest).out, ErrorPage("Faxparameterabfrage fehlgeschlagen"));
}

TEST_F(DocuploadJob, APrivateTemporaryFolderHeldByAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give /tmp/KALDERO-0 to another account";
  // In a mount namespace of its own, /tmp/KALDERO-0 is another account's world-writable folder
  // (a tmpfs of theirs mounted on root's own). Two requests work from the replacement folder;
  // once that is held too, the third fails at once.
  const std::string other = "61999";
  const std::string replacement = dir_ / "data/KALDERO/tmp-0";
  const std::string request =
      "env -u TMPDIR PROGRAMDATA=" + Quote(dir_ / "data") + " KALDERO_FAX_JOB=" + Quote(job_) +
      " file=" + Quote(Document(2)) + " dest=" + Quote(dir_ / "out/fax.tif") + " redir=/done " +
      Quote(testutil::Program("docupload")) + " </dev/null; echo";
  WriteFile(dir_ / "held.sh",
            "mount --make-rprivate / && { [ -d /tmp/KALDERO-0 ] || mkdir -m 0700 /tmp/KALDERO-0; } "
            "&& mount -t tmpfs -o mode=0777,uid=" + other + " tmpfs /tmp/KALDERO-0 || exit 77\n" +
            request + "\n" + request + "\nchown " + other + " " + Quote(replacement) + "\n" +
            request + "\nstat -c %u:%a /tmp/KALDERO-0\n");
  const auto r = Shell("unshare -m sh " + Quote(dir_ / "held.sh"));
  if (r.exitCode == 77) GTEST_SKIP() << "no mount namespace here: " << r.err;
  const std::string ok = WithPages(2) + "\n";
  EXPECT_EQ(r.out, ok + ok + ErrorPage("Faxumwandlung fehlgeschlagen") + "\n" + other + ":777\n")
      << r.err;
  const std::string held = "fax job: the private temporary folder /tmp/KALDERO-0 belongs to uid " +
                           other;
  const std::string log = JobLog();
  // Told once when the replacement was made, then at the failure.
  const size_t first = log.find(held + "; using " + replacement + " instead");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(held + "; using", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find(held + ", and " + replacement + " cannot serve instead: "), std::string::npos)
      << log;
  EXPECT_NE(Log().find("the fax job failed (error 13): fax job: can't create the job's temporary "
                       "folder"),
            std::string::npos)
      << Log();
}

}  // namespace
