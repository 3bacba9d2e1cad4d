// Tests of process control: through the periphery driver where the process itself is the subject
// (restarts, measurements, the log), in the test process for the splitter and the clipboard.
#include "base/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "periphery_env.h"
#include "platform/process.h"
#include "platform/ticks.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// Tests of process control. Most tests start the periphery driver through the fixture's Env, a
// private installation per test, and compare the result lines it prints on standard output; log
// lines come back on standard error. Restarts are checked through the marker file: a driver
// started with "+r", "-r" or "marker" as its first argument writes its current folder and then its
// arguments there, and Marker() polls for it. The wait, splitter, clipboard and measurement tests
// call the library in the test process or in a forked child instead.
class ProcessTest : public ::testing::Test {
 protected:
  // Set before each test, because a restarted driver without PERIPHERY_MARKER writes nothing and
  // exits with 3.
  void SetUp() override { env_.Set("PERIPHERY_MARKER", env_ / "marker"); }

  // The marker that a restarted driver writes: its folder, then its arguments; waits up to 120 s.
  std::vector<std::string> Marker() {
    for (int i = 0; i < 12000 && !testutil::Exists(env_ / "marker"); ++i) platform::SleepMs(10);
    // The driver writes "<marker>.part" and renames it, so a marker that exists is already
    // complete when it is read.
    return testutil::SplitLines(ReadFile(env_ / "marker"));
  }
  periphery::Env env_;
};

TEST_F(ProcessTest, RunProgramStartsAndWaits) {
  // Each "run" takes a command line and two numbers and prints RunProgram's result and then
  // platform::LastError().
  const auto lines = env_.Results({"run", "/bin/true", "1", "60", "run", "/bin/false", "1", "60",
                                   "run", "true", "0", "0", "run", "no-such-program-here", "1", "60",
                                   "run", env_ / "none/program", "0", "0", "run", "   ", "0", "0"});
  // Six commands, so six lines.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "1 0");
  EXPECT_EQ(lines[1].substr(0, 2), "1 ");  // the exit code is not looked at
  // A bare program name is expected to start as well.
  EXPECT_EQ(lines[2].substr(0, 2), "1 ");
  // An unknown name, a missing path and a blank command all give 0 with the same error code.
  EXPECT_EQ(lines[3], "0 2");
  EXPECT_EQ(lines[4], "0 2");
  EXPECT_EQ(lines[5], "0 2");
}

TEST_F(ProcessTest, AChildThatOutlivesItsWaitIsReapedLater) {
  // "childended" blocks with WNOWAIT until the first sleep ends without reaping it; the next "run"
  // does not wait, and only its start is expected to reap the ended child.
  const auto lines = env_.Results({"run", "/bin/sleep 1", "1", "0", "childended", "zombies",
                                   "run", "/bin/sleep 2", "0", "0", "zombies"});
  ASSERT_EQ(lines.size(), 4u);
  // A wait of 1 with a limit of 0 ends before the one-second sleep does, so the call reports 0 and
  // 1460.
  EXPECT_EQ(lines[0], "0 1460");
  EXPECT_EQ(lines[1], "1");  // ended, not yet waited for
  // The second sleep is still running here, so it is not counted either.
  EXPECT_EQ(lines[3], "0");  // the next start reaped it
}

TEST_F(ProcessTest, TheCurrentFolderIsNeverSearched) {
  WriteFile(env_ / "cwd/mytool", "#!/bin/sh\ntouch ran\n");
  ::chmod((env_ / "cwd/mytool").c_str(), 0755);
  // Both the empty entry and "." name the current folder, which is <root>/cwd, where mytool lies.
  env_.Set("PATH", ":.:" + std::string(std::getenv("PATH")));
  EXPECT_EQ(env_.Results({"run", "mytool", "1", "5"}), std::vector<std::string>{"0 2"});
  EXPECT_FALSE(testutil::Exists(env_ / "cwd/ran"));
}

TEST_F(ProcessTest, AChildWritesNothingIntoThePipesAndGetsNoOtherDescriptor) {
  // The shell writes to both of its output streams and records what descriptor 37 points to; the
  // listing of all its descriptors goes to "all" only to show on failure.
  const auto r = env_.Drive(
      {"leakfd", "run",
       "/bin/sh -c \"echo leaked; echo leaked >&2; readlink /proc/$$/fd/37 > fds; ls /proc/$$/fd > all; true\"",
       "1", "10"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The "37" of leakfd, then the run's line, with no "leaked" between them.
  EXPECT_EQ(r.out, "37\n1 0\n");
  EXPECT_EQ(r.err.find("leaked"), std::string::npos) << r.err;
  // An empty "fds" means readlink found no descriptor 37 in the child.
  EXPECT_EQ(ReadFile(env_ / "cwd/fds"), "") << ReadFile(env_ / "cwd/all");
}

TEST_F(ProcessTest, TheBatchRunsItsLinesAndLogsThem) {
  const std::string batch = env_ / "start.bat";
  const std::string missing = env_ / "none/program";
  WriteFile(batch,
            "# a comment\r\n; another\r\n\r\n0 /bin/true\r\n   60    /bin/sh -c \"exit 3\"  \r\n7\r\n"
            "1 /bin/sleep 3\r\n0 " + missing + "\r\n");
  // A batch that does not exist gives 0 and leaves no log line.
  const auto r = env_.Drive({"batch", batch, "1", "batch", env_ / "missing.bat", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n0\n");
  std::vector<std::string> messages;
  // Only the text after the first "] " of each log line is compared.
  for (const std::string& line : testutil::SplitLines(r.err)) {
    const size_t at = line.find("] ");
    messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  for (std::string& m : messages)
    if (!m.empty() && m.back() == '\r') m.pop_back();
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "process startup batch <" + batch + ">",
                          "process </bin/true> OK",
                          "process </bin/sh -c \"exit 3\"> OK",
                          "process </bin/sleep 3> FAILED: 1460",
                          "process <" + missing + "> FAILED: 2",
                          "process startup batch <" + batch + "> deleted",
                      }));
  // A batch that has run is deleted.
  EXPECT_FALSE(testutil::Exists(batch));
}

TEST_F(ProcessTest, ABatchLineLongerThanItsBufferIsNotRun) {
  // 600 characters: read in pieces, the tail would have run as a command of its own.
  const std::string batch = env_ / "long.bat";
  const std::string tail = "0 /bin/sh -c \"touch " + env_ / "tail-ran" + "\"";
  // The padding pushes the line well past 511 characters, and the tail is a command of its own, so
  // a reader that cut the line in pieces would run it.
  WriteFile(batch, "0 /bin/sh -c \"touch " + env_ / "head-ran" + "\" " +
                       std::string(600 - tail.size() - 40, 'x') + tail + "\n0 /bin/true\n");
  const auto r = env_.Drive({"batch", batch, "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The refused line does not stop the batch: the next line still runs, and the batch reports 1.
  EXPECT_EQ(r.out, "1\n");
  EXPECT_FALSE(testutil::Exists(env_ / "tail-ran"));
  EXPECT_FALSE(testutil::Exists(env_ / "head-ran"));
  EXPECT_NE(r.err.find("a line longer than 511 characters is not run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("process </bin/true> OK"), std::string::npos) << r.err;
}

// A line runs when it holds at most 511 characters before its LF or CR LF, the last line of the
// file without a line end included; a longer one is refused whole and logged.
TEST_F(ProcessTest, BatchLinesOfUpTo511CharactersRunLongerOnesAreRefusedWhole) {
  struct Case {
    const char* name;
    size_t characters;  // before the line end
    const char* end;    // "" for a last line without one
    bool runs;
  } cases[] = {{"511+LF", 511, "\n", true},        {"510+CRLF", 510, "\r\n", true},
               {"511+CRLF", 511, "\r\n", true},   {"512+LF", 512, "\n", false},
               {"512+CRLF", 512, "\r\n", false},  {"last line 100", 100, "", true},
               {"last line 511", 511, "", true},    {"last line 512", 512, "", false}};
  std::vector<std::string> args;
  int refused = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The touch (waited for until it ends, so it is done when the batch is), then padding that
    // is an argument the shell does not use.
    std::string line = "600 /bin/sh -c \"touch " + env_ / ("ran" + std::to_string(i)) + "\" ";
    // The prefix depends on the root folder's length, so it must leave room for the padding; the
    // 100-character case is the tightest.
    ASSERT_LT(line.size(), c.characters) << c.name;
    // Pads the line to exactly c.characters characters before its end.
    line += std::string(c.characters - line.size(), 'x');
    const std::string batch = env_ / ("b" + std::to_string(i) + ".bat");
    // A line that runs before it, so the last line is not the first one.
    WriteFile(batch, "0 /bin/true\n" + line + c.end);
    // All eight batches run in one driver, in order.
    args.insert(args.end(), {"batch", batch, "0"});
    refused += c.runs ? 0 : 1;
  }
  const auto r = env_.Drive(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(testutil::Exists(env_ / ("ran" + std::to_string(i))), cases[i].runs) << cases[i].name;
  size_t logged = 0;
  // Each refusal must be logged once, so the count of that message equals refused.
  for (size_t at = 0; (at = r.err.find("a line longer than 511 characters is not run", at)) != std::string::npos; ++at)
    ++logged;
  EXPECT_EQ(logged, static_cast<size_t>(refused)) << r.err;
}

TEST_F(ProcessTest, RestartSelfStartsTheProgramWithTheProfile) {
  // With 1 and "-" for the profile, the restart passes "+r" and the profile path the driver found.
  const auto r = env_.Drive({"restartself", "1", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  const auto marker = Marker();
  ASSERT_EQ(marker.size(), 3u);
  EXPECT_EQ(marker[1], "+r");
  EXPECT_NE(r.err.find("==> restarting \"" + env_.program() + "\" +r \"" + marker[2] + "\""),
            std::string::npos)
      << r.err;
  // A line that would be cut starts nothing.
  ::unlink((env_ / "marker").c_str());
  // A slash and 250 characters make a profile argument too long for the command line, so nothing
  // is started or logged.
  const auto cut = env_.Drive({"restartself", "0", "/" + std::string(250, 'p')});
  EXPECT_EQ(cut.out, "0\n");
  EXPECT_EQ(cut.err.find("restarting"), std::string::npos);
  const auto given = env_.Drive({"restartself", "0", "/etc/my profile.kdp"});
  EXPECT_EQ(given.out, "1\n");
  // The restarted driver keeps the caller's current folder, unlike respawn and restart, which run
  // it in the program's folder.
  EXPECT_EQ(Marker(), (std::vector<std::string>{env_.root() + "/cwd", "-r", "/etc/my profile.kdp"}));
}

TEST_F(ProcessTest, RespawnAndRestartRunTheProgramInItsFolder) {
  // The argument holds marker a "b c" d\"e, which must split into four words, a quoted space and
  // an escaped quote included.
  const auto r = env_.Drive({"respawn", "marker a \"b c\" d\\\"e", "cwd"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // RespawnProcess returns, so "cwd" still runs in the old process and shows its own folder.
  EXPECT_EQ(r.out, "1 0\n" + std::filesystem::canonical(env_ / "cwd").string() + "\n");
  EXPECT_EQ(Marker(), (std::vector<std::string>{env_.bin(), "marker", "a", "b c", "d\"e"}));
  ::unlink((env_ / "marker").c_str());
  // RestartProcess ends the process at once.
  const auto restart = env_.Drive({"restart", "marker x", "cwd"});
  EXPECT_EQ(restart.exitCode, 0);
  // Nothing printed: neither the restart's result nor the cwd line.
  EXPECT_EQ(restart.out, "");
  EXPECT_EQ(Marker(), (std::vector<std::string>{env_.bin(), "marker", "x"}));
}

TEST_F(ProcessTest, ElevationIsTheEffectiveRootAndPkexecForOthers) {
  EXPECT_EQ(env_.Results({"elevated"}), std::vector<std::string>{::geteuid() == 0 ? "1" : "0"});
  // AsNobody adds nothing when the test does not run as root, so the driver always runs without
  // root's rights here.
  const auto nobody = env_.Drive({"elevated", "restartelevated", "marker"}, periphery::AsNobody());
  if (platform::FindProgram("pkexec").empty()) {
    // Without pkexec the elevated restart reports 0 and error code 5 and logs the same code.
    EXPECT_EQ(testutil::SplitLines(nobody.out), (std::vector<std::string>{"0", "0 5"})) << nobody.err;
    EXPECT_NE(nobody.err.find("RestartProcessElevated 5 "), std::string::npos) << nobody.err;
  }
  if (::geteuid() == 0) {
    // An effective root is restarted without pkexec, and the old process ends before printing.
    const auto root = env_.Drive({"restartelevated", "marker elevated"});
    EXPECT_EQ(root.exitCode, 0);
    EXPECT_EQ(root.out, "");
    EXPECT_EQ(Marker(), (std::vector<std::string>{env_.bin(), "marker", "elevated"}));
  }
}

TEST_F(ProcessTest, AnElevatedRestartEndsThisProcessOnceTheElevatedOneRuns) {
  // Stand-ins for pkexec: one that is given consent and becomes the program, one that is refused.
  const std::string bin = env_ / "fakebin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  env_.Set("PATH", bin + ":/usr/bin:/bin");
  WriteFile(bin + "/pkexec", "#!/bin/sh\nexit 126\n");
  ::chmod((bin + "/pkexec").c_str(), 0755);
  const auto refused = env_.Drive({"restartelevated", "marker"}, periphery::AsNobody());
  EXPECT_EQ(refused.out, "0 5\n") << refused.err;

  WriteFile(bin + "/pkexec", "#!/bin/sh\nexec \"$@\"\n");
  // The stand-in elevates nothing: the new program writes where nobody may.
  const std::string shared = env_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const std::string marker = shared + "/marker", hold = shared + "/hold";
  env_.Set("PERIPHERY_MARKER", marker);
  // The restarted driver waits until this file exists before it writes "<hold>.ended".
  env_.Set("PERIPHERY_HOLD", hold);
  const auto consented = env_.Drive({"restartelevated", "marker up"}, periphery::AsNobody());
  EXPECT_EQ(consented.exitCode, 0) << consented.err;
  // The old driver printed nothing and exited with 0.
  EXPECT_EQ(consented.out, "");
  for (int i = 0; i < 12000 && !testutil::Exists(marker); ++i) platform::SleepMs(10);
  EXPECT_EQ(testutil::SplitLines(ReadFile(marker)),
            (std::vector<std::string>{env_.bin(), "marker", "up"}));
  // The old process has gone while the new one still runs.
  EXPECT_FALSE(testutil::Exists(hold + ".ended"));
  // Releases the new driver, which then leaves "<hold>.ended" within 20 s.
  WriteFile(hold, "");
  for (int i = 0; i < 12000 && !testutil::Exists(hold + ".ended"); ++i) platform::SleepMs(10);
  EXPECT_TRUE(testutil::Exists(hold + ".ended"));
}

TEST_F(ProcessTest, CpuLoadIsZeroFirstAndCappedAt99) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two processors";
  // As many busy threads as processors, so that even a loaded machine gives the process more
  // than one processor's time.
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  // A machine busy with other work may still starve the threads of one try, so the cap has to
  // be reached in one of a few tries; every reading must stay within 0..99.
  bool capped = false;
  for (int attempt = 0; attempt < 5 && !capped; ++attempt) {
    // The first cpuload reading comes before any work; the second follows 400 ms of busy threads.
    const auto lines = env_.Results({"cpuload", "busy", "400", std::to_string(threads), "cpuload"});
    ASSERT_EQ(lines.size(), 2u);
    // The first reading of a process is expected to be 0.
    EXPECT_EQ(lines[0], "0");
    const int load = std::stoi(lines[1]);
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 99);
    capped = load == 99;
  }
  EXPECT_TRUE(capped);
}

TEST_F(ProcessTest, TheTimeZoneBiasFollowsDaylightSavingTime) {
  const std::string library = testutil::FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed";
  // libfaketime is preloaded; with FAKETIME_FMT "%s" the value after "@" is read as seconds since
  // the epoch.
  env_.Set("LD_PRELOAD", library);
  env_.Set("FAKETIME_FMT", "%s");
  env_.Set("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  // Added so that an ASan build does not refuse to start with a library preloaded ahead of its
  // runtime.
  env_.Set("ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                               ":verify_asan_link_order=0");
  env_.Set("FAKETIME", "@1782900000");  // July 2026
  // Env sets TZ to Europe/Berlin; the bias is in minutes and negative east of UTC, so summer's
  // UTC+2 gives -120.
  EXPECT_EQ(env_.Results({"bias"}), std::vector<std::string>{"-120"});
  env_.Set("FAKETIME", "@1768000000");  // January 2026
  EXPECT_EQ(env_.Results({"bias"}), std::vector<std::string>{"-60"});
  env_.Set("TZ", "UTC");
  // TZ is read by the driver when it starts, so the same time in UTC gives 0.
  EXPECT_EQ(env_.Results({"bias"}), std::vector<std::string>{"0"});
}

TEST_F(ProcessTest, RebootGoesThroughTheConfiguredCommandTwice) {
  const std::string fake = env_ / "fake-reboot";
  WriteFile(fake, "#!/bin/sh\necho \"$@\" >> " + testutil::Quote(env_ / "reboots") + "\nexit ${FAKE_EXIT:-0}\n");
  ::chmod(fake.c_str(), 0755);
  env_.Set("KALDERO_REBOOT_COMMAND", fake + " --now \"a b\"");
  EXPECT_EQ(env_.Results({"reboot"}), std::vector<std::string>{"1"});
  // The quoted "a b" arrives as one argument, and the command runs twice for one reboot.
  EXPECT_EQ(ReadFile(env_ / "reboots"), "--now a b\n--now a b\n");
  env_.Set("FAKE_EXIT", "1");
  // When the command exits with 1, the reboot reports 0.
  EXPECT_EQ(env_.Results({"reboot"}), std::vector<std::string>{"0"});
}

TEST(ProcessWait, AChildWaitedForIsNotReapedByCallsOnOtherThreads) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) platform::ReapPrograms();
  });
  int ended = 0;
  // Each call must see its own child end, so all 30 give 1.
  for (int i = 0; i < 30; ++i) ended += RunProgram("/bin/sleep 0.01", 1, 60);
  stop = true;
  reaper.join();
  EXPECT_EQ(ended, 30);
}

TEST(ProcessSplit, RoundTripsPythonsList2cmdline) {
  testutil::TempDir dir;
  // With a fixed seed, 400 lines of list2cmdline's command line in hex and then each argument in
  // hex, "-" for an empty one; latin-1 keeps every character a single byte.
  WriteFile(dir / "gen.py",
            "import random, subprocess\n"
            "random.seed(7)\n"
            "alphabet = ['a', 'b', ' ', '\\t', '\"', '\\\\', 'x y', '\\\\\"', '\\xe4', '']\n"
            "for _ in range(400):\n"
            "    args = ['prog'] + [''.join(random.choice(alphabet) for _ in range(random.randint(0, 6)))\n"
            "                       for _ in range(random.randint(0, 5))]\n"
            "    print(subprocess.list2cmdline(args).encode('latin-1').hex() + ' ' +\n"
            "          ' '.join(a.encode('latin-1').hex() or '-' for a in args))\n");
  const auto r = testutil::Shell("python3 " + testutil::Quote(dir / "gen.py"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto unhex = [](const std::string& h) {
    std::string out;
    if (h == "-") return out;
    // Two hex digits for each byte, so "4a" becomes 'J'.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  int cases = 0;
  for (const std::string& line : testutil::SplitLines(r.out)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t space; (space = line.find(' ', start)) != std::string::npos; start = space + 1)
      fields.push_back(line.substr(start, space - start));
    fields.push_back(line.substr(start));
    const std::string commandLine = unhex(fields[0]);
    std::vector<std::string> expected;
    for (size_t i = 1; i < fields.size(); ++i) expected.push_back(unhex(fields[i]));
    // Splitting list2cmdline's output gives back its arguments, and joining and splitting again
    // gives the same list.
    EXPECT_EQ(platform::SplitCommandLine(commandLine), expected) << commandLine;
    EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(expected)), expected);
    ++cases;
  }
  EXPECT_EQ(cases, 400);
  // The program name has a rule of its own: quotes, no escapes.
  EXPECT_EQ(platform::SplitCommandLine("\"C:\\a b\\p.exe\"x y"),
            (std::vector<std::string>{"C:\\a b\\p.exex", "y"}));
  EXPECT_EQ(platform::SplitCommandLine("  "), std::vector<std::string>{});
}

TEST(ProcessClipboard, TextArrivesAsUtf8UnderXvfb) {
  // A null text and a null window are both refused.
  EXPECT_EQ(CopyTextToClipboard(nullptr), 0);
  EXPECT_EQ(AllowWindowMessage(nullptr, 0x4A, 1), 0);
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With no display named at all, the copy fails before any tool runs.
  EXPECT_EQ(CopyTextToClipboard("no display"), 0);
  if (platform::FindProgram("Xvfb").empty() || platform::FindProgram("xclip").empty())
    GTEST_SKIP() << "Xvfb or xclip is not installed";
  // A display number from the process id, so that test processes running at once tend to use
  // different servers.
  const std::string number = std::to_string(90 + ::getpid() % 500);
  const pid_t server = testutil::ForkChild([&] {
    ::execlp("Xvfb", "Xvfb", (":" + number).c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(server, 0);
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  // The server takes connections once its socket exists (waiting 120 s at most).
  const std::string socket = "/tmp/.X11-unix/X" + number;
  for (int i = 0; i < 6000 && !testutil::Exists(socket); ++i) platform::SleepMs(20);
  ASSERT_TRUE(testutil::Exists(socket)) << "Xvfb did not start";
  // The text is single-byte; each byte above 0x7F is expected back as a multi-byte UTF-8 sequence.
  EXPECT_EQ(CopyTextToClipboard("Gr\xfc\xdf" "e \x80 5"), 1);
  const auto read = testutil::Shell("xclip -selection clipboard -o");
  EXPECT_EQ(read.out, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac 5");
  ::kill(server, SIGTERM);
  testutil::WaitChild(server);
  if (saved.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(ProcessClipboard, AToolThatEndsWithoutReadingFailsTheCallWithoutSigpipe) {
  // A stand-in for xclip that takes nothing; the text is more than a pipe holds.
  testutil::TempDir bin;
  WriteFile(bin / "xclip", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((bin / "xclip").c_str(), 0755), 0);
  // A forked child keeps the environment changes and SIGPIPE's default action from reaching the
  // test process.
  const pid_t child = testutil::ForkChild([&] {
    ::signal(SIGPIPE, SIG_DFL);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    const std::string text(1 << 20, 'a');
    // The child exits with 0 only when the copy is reported as failed.
    return CopyTextToClipboard(text.c_str()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);
}

TEST(ProcessMeasures, WorkingSetAgreesWithPs) {
  const size_t bytes = GetProcessWorkingSet();
  const auto ps = testutil::Shell("ps -o rss= -p " + std::to_string(::getpid()));
  const double kb = std::atof(ps.out.c_str());
  // ps gives the resident size in KiB.
  ASSERT_GT(kb, 0);
  // The two readings come at different moments, so a factor of two in either direction is allowed.
  EXPECT_GT(static_cast<double>(bytes), kb * 1024 * 0.5);
  EXPECT_LT(static_cast<double>(bytes), kb * 1024 * 2.0);
}

}  // namespace
