// docupload as the web server runs it: environment set, standard input fed or closed, every answer
// byte for byte, with fake fax services for the paths that need one and the real service for the
// documents.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "documents.h"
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

[[maybe_unused]] bool Have(const char* tool) {
  return Shell(std::string("command -v ") + tool + " >/dev/null").exitCode == 0;
}

// One installation of docupload: its product folder (fax service configuration, logs), its
// temporary folder, and optionally a fake fax service.
class Docupload : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p " + Quote(dir_ / "data/KALDERO") + " " + Quote(dir_ / "tmp") + " " +
          Quote(dir_ / "out"));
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
  WriteFile(dir_ / "data/KALDERO/faxservice.ini", "[programs]\nghostscript = /nonexistent/gs\n");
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

}  // namespace
