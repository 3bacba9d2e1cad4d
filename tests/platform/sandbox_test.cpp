// The limits around the fax job's renderers: the [job] settings, a sandbox that cannot start, the
// page limit, the memory limit, and a job killed while its renderer runs.
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "documents.h"
#include "fax_job_fixture.h"
#include "office_lock.h"
#include "platform/fax_renderers.h"
#include "testutil.h"

namespace {

using testutil::Have;
using testutil::Quote;
using testutil::ReadFile;
using testutil::SandboxError;
using testutil::Shell;
using testutil::WriteFile;

// Counts the occurrences of what in text, overlapping ones included, because each search resumes
// one past the start of the last match: "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SandboxTest : public testutil::FaxJobFixture {
 protected:
  // Lets the renderers' account (a root test's renderers run as nobody) reach stand-ins in the
  // test's folder and the job folders in its temporary folder.
  void OpenToRenderers() {
    // Mode 0711 lets another account pass through the test folder and tmp to names it already
    // knows, without listing them. The bin folder is made before its chmod, so that scripts
    // written there later can be reached by that account.
    Shell("chmod 0711 " + Quote(dir_.path()) + " " + Quote(dir_ / "tmp") + " && mkdir -p " +
          Quote(dir_ / "bin") + " && chmod 0755 " + Quote(dir_ / "bin"));
  }
};

TEST_F(SandboxTest, TheJobSettingsHaveDefaultsAndAreReadWhole) {
  platform::FaxServiceConfig config;
  // A missing file is not an error: loading succeeds and every field holds its default. The second
  // file then overrides each field, including the one in [programs].
  ASSERT_TRUE(platform::LoadFaxServiceConfig(dir_ / "none.ini", &config));
  EXPECT_EQ(config.user, "nobody");
  EXPECT_EQ(config.memoryLimitMb, platform::kFaxDefaultMemoryLimitMb);
  EXPECT_TRUE(config.sandbox);
  EXPECT_EQ(config.maxPages, 0u);
  EXPECT_EQ(config.folderLimitMb, 1024u);
  EXPECT_EQ(config.bubblewrap, "/usr/bin/bwrap");

  // OFF in capitals is accepted as off.
  WriteFile(dir_ / "set.ini",
            "[job]\nuser = daemon\nmemorylimit = 300\nsandbox = OFF\nmaxpages = 7\n"
            "folderlimit = 16\n"
            "[programs]\nbubblewrap = /opt/bw/bwrap\n");
  ASSERT_TRUE(platform::LoadFaxServiceConfig(dir_ / "set.ini", &config));
  EXPECT_EQ(config.user, "daemon");
  EXPECT_EQ(config.memoryLimitMb, 300u);
  EXPECT_FALSE(config.sandbox);
  EXPECT_EQ(config.maxPages, 7u);
  EXPECT_EQ(config.folderLimitMb, 16u);
  EXPECT_EQ(config.bubblewrap, "/opt/bw/bwrap");

  // A value that is not valid refuses every job.
  WriteFile(dir_ / "x.pdf", "x");
  // Each file sets one bad value: a zero, a unit suffix or a sign in memorylimit; a word sandbox
  // does not know; maxpages 0, although 0 is the default when the key is absent; trailing words
  // after a number; an empty user; folderlimit 0 or 1025, just past the default of 1024; and a
  // bare program name for bubblewrap.
  for (const char* ini :
       {"[job]\nmemorylimit = 0\n", "[job]\nmemorylimit = 1G\n", "[job]\nmemorylimit = -5\n",
        "[job]\nsandbox = maybe\n", "[job]\nmaxpages = 0\n", "[job]\nmaxpages = 10 pages\n",
        "[job]\nuser =\n", "[job]\nfolderlimit = 0\n", "[job]\nfolderlimit = 1025\n",
        "[programs]\nbubblewrap = bwrap\n"}) {
    Configure(ini);
    // Configure replaces the settings before each run, so each case carries only its one bad
    // value. The one-byte x.pdf must get the same "87" report every time.
    EXPECT_EQ(RunJob(dir_ / "out.tif", dir_ / "x.pdf").report, "87\n") << ini;
  }
}

TEST_F(SandboxTest, ASandboxThatCannotStartRefusesTheDocumentWithItsOwnError) {
  OpenToRenderers();
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  const std::string ran = dir_ / "tmp/renderer-ran";
  const std::string gs = Script("bin/gs", "touch " + Quote(ran) + "\n");
  const std::string message =
      "bwrap: No permissions to create new namespace, likely because the kernel does not allow "
      "non-privileged user namespaces.";
  struct Case {
    const char* name;
    std::string bubblewrap;
    std::string logged;
  };
  const Case cases[] = {
      {"fails", Script("bin/bwrap", "echo '" + message + "' >&2\nexit 1\n"), message},
      {"missing", dir_ / "bin/no-bwrap",
       "can't start " + dir_ / "bin/no-bwrap" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure("[job]\nsandbox = on\n[programs]\nghostscript = " + gs + "\nbubblewrap = " +
              c.bubblewrap + "\n");
    const JobResult r = RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
    // A refused document gives the report "0 report" and exit code 1, and leaves no output file.
    EXPECT_EQ(r.report, "0 report\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(testutil::Exists(dir_ / "out.tif"));
    EXPECT_FALSE(testutil::Exists(ran)) << "the renderer ran without its sandbox";
    EXPECT_NE(JobLog().find("fax job: the renderers' sandbox cannot start, the document is "
                            "refused: " + c.logged),
              std::string::npos)
        << JobLog();
    // In both cases the job's folder is gone once the document has been refused.
    EXPECT_FALSE(HasJobFolder());
  }
}

TEST_F(SandboxTest, WithoutTheSandboxEveryJobSaysSo) {
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  ConfigureStandIn("ghostscript = " + Script("gs", "exit 1\n") + "\n");
  RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
  RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
  EXPECT_EQ(Count(JobLog(), "the renderers run without a sandbox ([job] sandbox = off)"), 2u)
      << JobLog();
}

TEST_F(SandboxTest, ADocumentPastMaxPagesIsRefusedWithoutRenderingAllOfIt) {
  // The real renderers run here, so the test is skipped unless Ghostscript, ImageMagick's convert
  // and libtiff's tiffinfo are all on the path.
  if (!Have("gs") || !Have("convert") || !Have("tiffinfo")) GTEST_SKIP() << "renderers missing";
  // 105 bytes of PostScript that draw 300 pages.
  WriteFile(dir_ / "many.ps", "%!PS\n1 1 300 { pop newpath 72 72 moveto 200 200 lineto stroke "
                              "showpage } for\n");
  struct Case {
    std::string document;
    int maxPages;
    bool accepted;
  };
  // The pdf and fax.tif test documents have three pages each, so maxpages 3 accepts them and 2
  // refuses them. The PostScript's 300 pages far exceed 5.
  const Case cases[] = {
      {dir_ / "many.ps", 5, false},
      {testdocs::Document("pdf"), 3, true},    // three pages
      {testdocs::Document("pdf"), 2, false},
      {testdocs::Document("fax.tif"), 3, true},  // ImageMagick, three frames
      {testdocs::Document("fax.tif"), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " maxpages " + std::to_string(c.maxPages));
    Configure("[job]\nmaxpages = " + std::to_string(c.maxPages) + "\n");
    const std::string dest = dir_ / "out.tif";
    ::unlink(dest.c_str());
    const JobResult r = RunJob(dest, c.document, 120);
    EXPECT_EQ(r.exitCode, c.accepted ? 0 : 1) << JobLog();
    EXPECT_EQ(testutil::Exists(dest), c.accepted);
    const std::string refused = "fax job: the document has more than " +
                                std::to_string(c.maxPages) + " pages ([job] maxpages)";
    // The refusal line must appear exactly when the case is refused, and it names the configured
    // limit, e.g. "more than 2 pages ([job] maxpages)".
    EXPECT_EQ(JobLog().find(refused) != std::string::npos, !c.accepted) << JobLog();
    if (c.accepted) {
      // tiffinfo prints one Image Width line per image in the file, so the count is the number of
      // pages written. In every accepted case that number equals maxpages.
      EXPECT_EQ(Count(Shell("tiffinfo " + Quote(dest) + " 2>&1").out, "Image Width:"),
                static_cast<size_t>(c.maxPages));
    }
  }
}

TEST_F(SandboxTest, APostScriptThatOnlyAllocatesEndsAtItsMemoryLimit) {
  if (!Have("gs")) GTEST_SKIP() << "Ghostscript missing";
  // Asks for a terabyte in strings of 10 MB and draws nothing.
  WriteFile(dir_ / "alloc.ps",
            "%!PS\n/a [ 0 1 100000 { pop 10000000 string } for ] def\nshowpage\n");
  // 128 MiB is far below what the PostScript loop asks for, so Ghostscript has to be stopped by
  // the memory limit.
  Configure("[job]\nmemorylimit = 128\n");
  const JobResult r = RunJob(dir_ / "out.tif", dir_ / "alloc.ps", 600);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(testutil::Exists(dir_ / "out.tif"));
  EXPECT_NE(JobLog().find("ran out of memory (memorylimit = 128 MiB)"), std::string::npos)
      << JobLog();
  // The log must name the memory limit as the cause and must not also carry the did-not-finish
  // message.
  EXPECT_EQ(JobLog().find("did not finish"), std::string::npos) << JobLog();
}

TEST_F(SandboxTest, LibreOfficeStartsUnderTheDefaultLimits) {
  if (!Have("soffice") || !Have("gs")) GTEST_SKIP() << "renderers missing";
  // The lock is held for the whole test, across the LibreOffice run.
  const testutil::OfficeLock office;
  // The default configuration: the sandbox (where it starts here) and the default memory limit.
  const JobResult r = RunJob(dir_ / "out.tif", testdocs::Document("docx"));
  EXPECT_EQ(r.exitCode, 0) << JobLog();
  // Every page of the docx must come out, counted through tiffinfo's Image Width lines.
  EXPECT_EQ(Count(Shell("tiffinfo " + Quote(dir_ / "out.tif") + " 2>&1").out, "Image Width:"),
            static_cast<size_t>(testdocs::PageCount("docx")));
}

// Whether a process with exactly this command line runs (zombies aside).
bool Running(const std::string& commandLine) {
  // ps prints each process's state letters and then its full argument list, with no header line.
  for (const std::string& line :
       testutil::SplitLines(Shell("ps -eo stat=,args= 2>/dev/null").out)) {
    const size_t space = line.find(' ');
    // Lines without a space are skipped. Zombies are skipped too, because a killed renderer that
    // has not yet been reaped still shows in ps.
    if (space == std::string::npos || line[0] == 'Z') continue;
    // The argument column is compared whole, after its leading blanks, so a longer command line
    // that merely contains commandLine does not match.
    if (line.substr(line.find_first_not_of(' ', space)) == commandLine) return true;
  }
  return false;
}

// Polls cond every 50 ms until it holds or about a minute has passed; its last value.
bool WaitFor(const std::function<bool()>& cond) {
  // 1200 polls at 50 ms apart give 60 s before the final check.
  for (int i = 0; i < 1200; ++i) {
    if (cond()) return true;
    ::usleep(50000);
  }
  // Checks once more after the last sleep, so a condition that became true during that sleep still
  // counts.
  return cond();
}

TEST_F(SandboxTest, AKilledJobLeavesNoRendererAndItsFolderGoesWithTheNextJob) {
  OpenToRenderers();
  WriteFile(dir_ / "doc.pdf", "%PDF-1.4 whatever");
  for (const bool sandbox : {true, false}) {
    SCOPED_TRACE(sandbox ? "sandbox" : "no sandbox");
    // A non-empty SandboxError means bubblewrap cannot start on this machine; then only the pass
    // without a sandbox runs.
    if (sandbox && !SandboxError().empty()) {
      std::cout << "skipped with the sandbox: " << SandboxError() << "\n";
      continue;
    }
    // A renderer that hangs, told apart from every other process by its command line.
    const std::string sleeper =
        "/bin/sleep 3000." + std::to_string(::getpid()) + std::to_string(sandbox);
    const std::string gs = Script("bin/gs", "exec " + sleeper + "\n");
    Configure(std::string("[job]\nsandbox = ") + (sandbox ? "on" : "off") +
              "\n[programs]\nghostscript = " + gs + "\n");
    // The job starts in the background with its output discarded, and echo $! returns the job's
    // own process id, which the kill below needs.
    const std::string pid =
        Shell(JobCommand(dir_ / "out.tif", dir_ / "doc.pdf", 600) +
              " 3>/dev/null </dev/null >/dev/null 2>&1 & echo $!").out;
    ASSERT_TRUE(WaitFor([&] { return Running(sleeper); })) << JobLog();
    ASSERT_TRUE(HasJobFolder());
    // SIGKILL gives the job no chance to clean up. Stopping the renderer and removing the folder
    // must therefore happen without the job's help.
    Shell("kill -KILL " + pid);
    EXPECT_TRUE(WaitFor([&] { return !Running(sleeper); })) << "the renderer outlived its job";
    EXPECT_TRUE(HasJobFolder());  // the killed job could not remove it

    // The next job of the same account finds the folder unlocked and removes it.
    Configure(std::string("[job]\nsandbox = off\n[programs]\nghostscript = ") +
              Script("bin/gs", "exit 1\n") + "\n");
    RunJob(dir_ / "out.tif", dir_ / "doc.pdf");
    EXPECT_FALSE(HasJobFolder()) << Shell("ls -la " + Quote(dir_ / "tmp")).out;
  }
}

}  // namespace
