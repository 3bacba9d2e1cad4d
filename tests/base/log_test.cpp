// The text log, run in the log driver: every child process has its own folders, so its first line,
// its roll-over and its "MutexNoLog" are its own. Stamps and archive names are checked against GNU
// date, archives with unzip and zipinfo.
#include "base/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_env.h"
#include "platform/fd.h"
#include "lock_holder.h"
#include "testutil.h"

namespace {

using logtest::LogEnv;
using logtest::Lines;
using logtest::Messages;
using testutil::Quote;
using testutil::ReadFile;
using testutil::RunResult;

constexpr int64_t kNow = 1709647629;  // a Tuesday in March 2024, winter time in Berlin

std::string GnuDate(int64_t t, const std::string& format) {
  const RunResult r =
      testutil::Shell("TZ=Europe/Berlin date -d @" + std::to_string(t) + " " + Quote("+" + format));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::string Stamp(int64_t t) { return "[" + GnuDate(t, "%d.%m.%Y %H:%M:%S") + "] "; }

std::string ArchiveName(const LogEnv& env, int64_t t) {
  return env.LogPath() + "." + GnuDate(t, "%Y_%m_%d_%H_%M") + ".zip";
}

// Old log lines of exactly size bytes in all.
std::string OldLog(size_t size) {
  std::string text;
  for (int k = 0; text.size() < size; ++k) text += "[01.01.2024 00:00:00] old line " + std::to_string(k) + "\r\n";
  text.resize(size);
  if (size >= 2) text.replace(size - 2, 2, "\r\n");
  return text;
}

void WriteLog(const LogEnv& env, const std::string& content) {
  std::filesystem::create_directories(env.LogFolder());
  testutil::WriteFile(env.LogPath(), content);
}

// The names in the log folder other than the log itself and its lock file.
std::set<std::string> OthersInLogFolder(const LogEnv& env) {
  std::set<std::string> names;
  for (const std::string& name : testutil::ListDir(env.LogFolder()))
    if (name != "log_driver.log" && name != "log_driver.log.lock") names.insert(name);
  return names;
}

void WaitForPath(const std::string& path) {
  for (int i = 0; i < 6000 && !testutil::Exists(path); ++i) ::usleep(10000);
  ASSERT_TRUE(testutil::Exists(path)) << path;
}

// --- Lines ---

TEST(LogTest, FirstLineMakesTheFolderAndGoesToFileAndStandardError) {
  LogEnv env;
  env.PinClock(kNow);
  const RunResult r = env.Drive({"write", "hello"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string line = Stamp(kNow) + "hello\r\n";
  EXPECT_EQ(ReadFile(env.LogPath()), line);
  EXPECT_EQ(r.err, line);
}

TEST(LogTest, NoEchoWithoutStandardOutput) {
  LogEnv env;
  const RunResult r = testutil::Run({"/bin/sh", "-c", "exec \"$0\" write quiet >&-", env.program()},
                                    env.Options());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Messages(ReadFile(env.LogPath())), std::vector<std::string>{"quiet"});
}

TEST(LogTest, MessagesAreCutAt224BytesAndControlBytesBecomeBlanks) {
  struct Case {
    std::vector<std::string> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"repeat", "223", "a"}, std::string(223, 'a')},
      {{"repeat", "224", "b"}, std::string(219, 'b') + " ..."},
      {{"repeat", "1000", "c"}, std::string(219, 'c') + " ..."},
      {{"write", ""}, ""},
      {{"write", "tab\there\nnext"}, "tab here next"},
      {{"write", "\x01\x1f\r"}, "   "},
      {{"write", "\xE4\x7F"}, "\xE4\x7F"},
      {{"write", "100% %s %n"}, "100% %s %n"},
  };
  LogEnv env;
  std::vector<std::string> calls;
  for (const Case& c : cases) calls.insert(calls.end(), c.call.begin(), c.call.end());
  ASSERT_EQ(env.Drive(calls).exitCode, 0);
  const std::string text = ReadFile(env.LogPath());
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), cases.size()) << text;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(logtest::HasShape(lines[i], std::string(logtest::kStampShape) + "*")) << lines[i];
    EXPECT_EQ(logtest::MessageOf(lines[i]), cases[i].message) << i;
    EXPECT_LE(lines[i].size() + 2, 247u);
  }
  EXPECT_EQ(lines[3].size() + 2, 24u);  // the empty message: stamp, blank, CR LF
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(cases.size()));
}

// --- Modes and folders ---

TEST(LogTest, ModesChooseTheFolder) {
  LogEnv env;
  RunResult r = env.Drive({"mode", "3", "write", "beside", "folder"});
  EXPECT_EQ(r.out, env.root() + "/app/x/y/bin/\n");
  EXPECT_EQ(Messages(ReadFile(env.root() + "/app/x/y/bin/log_driver.log")),
            std::vector<std::string>{"beside"});
  EXPECT_FALSE(testutil::Exists(env.root() + "/app/x/y/bin/log"));

  r = env.Drive({"mode", "2", "write", "user", "folder"});
  EXPECT_EQ(r.out, env.root() + "/user/KALDERO/log/\n");
  EXPECT_EQ(Messages(ReadFile(env.root() + "/user/KALDERO/log/log_driver.log")),
            std::vector<std::string>{"user"});

  r = env.Drive({"mode", "77", "folder", "path", "-", "path", "other.txt"});
  EXPECT_EQ(r.out, env.LogFolder() + "/\n" + env.LogPath() + "\n" + env.LogFolder() + "/other.txt\n");
}

TEST(LogTest, ProgramFolderWhenTheProductFolderCannotBeMade) {
  LogEnv env;
  testutil::WriteFile(env / "notafolder", "");
  env.Set("PROGRAMDATA", env / "notafolder");
  const RunResult r = env.Drive({"write", "fallback", "folder"});
  EXPECT_EQ(r.out, env.root() + "/app/x/y/bin/log/\n") << r.err;
  EXPECT_EQ(Messages(ReadFile(env.root() + "/app/x/y/bin/log/log_driver.log")),
            std::vector<std::string>{"fallback"});
}

TEST(LogTest, TemporaryFolderWhenNeitherFolderCanBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  LogEnv env;
  testutil::WriteFile(env / "notafolder", "");
  const std::string tmp = env / "nobodytmp";
  std::filesystem::create_directory(tmp);
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  // The program's folder belongs to root and is not writable for the account.
  const RunResult r = testutil::Shell(
      "setpriv --reuid=65534 --regid=65534 --clear-groups env PROGRAMDATA=" +
      Quote(env / "notafolder") + " TMPDIR=" + Quote(tmp) + " XDG_RUNTIME_DIR=" + Quote(tmp) +
      " " + Quote(env.program()) + " write last folder");
  EXPECT_EQ(r.out, tmp + "/\n") << r.err;
  EXPECT_EQ(Messages(ReadFile(tmp + "/log_driver.log")), std::vector<std::string>{"last"});
}

// The log has a fixed name: a last-resort $TMPDIR that others may write (1777, as /tmp) is passed
// over for the account's private folder.
TEST(LogTest, TheLastResortIsNeverATemporaryFolderThatOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  LogEnv env;
  testutil::WriteFile(env / "notafolder", "");
  const std::string shared = env / "sharedtmp";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string uid = std::to_string(61000 + ::getpid() % 3000);
  const std::string privateFolder = "/tmp/KALDERO-" + uid;
  testutil::Shell("rm -rf " + Quote(privateFolder));
  const RunResult r = testutil::Shell(
      "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups env PROGRAMDATA=" +
      Quote(env / "notafolder") + " TMPDIR=" + Quote(shared) + " XDG_RUNTIME_DIR=" + Quote(shared) +
      " " + Quote(env.program()) + " write last folder");
  EXPECT_EQ(r.out, privateFolder + "/\n") << r.err;
  EXPECT_EQ(Messages(ReadFile(privateFolder + "/log_driver.log")), std::vector<std::string>{"last"});
  EXPECT_FALSE(testutil::Exists(shared + "/log_driver.log"));
  testutil::Shell("rm -rf " + Quote(privateFolder));
}

// --- Switched off: LOG_OFF and "MutexNoLog" ---

TEST(LogTest, LogOffBeforeTheFirstLineMakesNothingButTheMutex) {
  LogEnv env;
  RunResult r = env.Drive({"mode", "4", "write", "x", "threads", "getmode"});
  EXPECT_EQ(r.out, "threads 1 idle 0\nmode 4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testutil::ListDir(env / "data").empty());
  EXPECT_TRUE(testutil::ListDir(env / "tmp").empty());  // no profile read, nothing made
  EXPECT_TRUE(testutil::Exists(env / "run/KALDERO/MutexNoLog.lock"));

  // Another mode later does not bring the log back: the first line finds the own mutex.
  r = env.Drive({"mode", "4", "mode", "1", "write", "x", "getmode"});
  EXPECT_EQ(r.out, "mode 4\n");
  EXPECT_TRUE(testutil::ListDir(env / "data").empty());
}

TEST(LogTest, ThreadsSwitchingOffAtOnceHoldTheMutexOnce) {
  for (int round = 0; round < 20; ++round) {
    LogEnv env;
    const RunResult r = env.Drive({"offthreads", "16", "mutexfds", "getmode"});
    ASSERT_EQ(r.out, "mutexfds 1\nmode 4\n") << "round " << round;
  }
}

TEST(LogTest, MutexNoLogSwitchesOffProcessesThatStartMeanwhileForTheirWholeLife) {
  LogEnv env;
  const pid_t holder = env.DriveInBackground(
      {"mode", "4", "touch", env / "held", "waitfile", env / "release"});
  WaitForPath(env / "held");
  const pid_t late = env.DriveInBackground(
      {"write", "first", "touch", env / "lateready", "waitfile", env / "latego", "write", "second"});
  WaitForPath(env / "lateready");
  testutil::WriteFile(env / "release", "");
  EXPECT_EQ(testutil::WaitChild(holder), 0);
  testutil::WriteFile(env / "latego", "");  // the creator has ended; the late one still holds it
  EXPECT_EQ(testutil::WaitChild(late), 0);
  EXPECT_FALSE(testutil::Exists(env.LogPath()));

  // Once every holder has ended, the mutex is gone.
  const RunResult r = env.Drive({"write", "after", "getmode"});
  EXPECT_EQ(r.out, "mode 1\n");
  EXPECT_EQ(Messages(ReadFile(env.LogPath())), std::vector<std::string>{"after"});
}

// --- Roll-over ---

TEST(LogTest, RollOverAtTheFirstLineFollowsMaxLogFileSize) {
  struct Case {
    const char* limit;  // nullptr: no profile value at all
    size_t size;
    bool rolled;
  };
  const Case cases[] = {
      {"-1", 3000000, false}, {"1000", 1000, false}, {"1000", 1001, true},
      {"", 2097152, false},   {"", 2097153, true},   {"0", 2097153, true},
      {nullptr, 2097153, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit ? c.limit : "(none)") + " " + std::to_string(c.size));
    LogEnv env;
    env.PinClock(kNow);
    if (c.limit) env.SetMaxLogFileSize(c.limit);
    const std::string old = OldLog(c.size);
    WriteLog(env, old);
    const RunResult r = env.Drive({"write", "new"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string line = Stamp(kNow) + "new\r\n";
    const std::string archive = ArchiveName(env, kNow);
    if (!c.rolled) {
      EXPECT_EQ(ReadFile(env.LogPath()), old + line);
      EXPECT_TRUE(OthersInLogFolder(env).empty());
      continue;
    }
    EXPECT_EQ(ReadFile(env.LogPath()), line);
    EXPECT_EQ(OthersInLogFolder(env), std::set<std::string>{archive.substr(env.LogFolder().size() + 1)});
    EXPECT_EQ(testutil::Shell("unzip -tq " + Quote(archive)).exitCode, 0);
    EXPECT_EQ(testutil::Shell("zipinfo -1 " + Quote(archive)).out, "log_driver.log\n");
    EXPECT_EQ(testutil::Shell("unzip -p " + Quote(archive)).out, old);
  }
}

TEST(LogTest, ProfileComplaintDuringTheRollOverGoesIntoTheOldLogUnechoed) {
  LogEnv env;
  env.PinClock(kNow);
  env.SetMaxLogFileSize("abc");
  const std::string old = OldLog(500);
  WriteLog(env, old);
  const RunResult r = env.Drive({"write", "first"});
  const std::string first = Stamp(kNow) + "first\r\n";
  EXPECT_EQ(ReadFile(env.LogPath()),
            old + Stamp(kNow) + "error: config: main.maxlogfilesize is not a number\r\n" + first);
  EXPECT_EQ(r.err, first);
}

TEST(LogTest, SecondRollOverInTheSameMinuteLeavesTheLog) {
  LogEnv env;
  env.PinClock(kNow);
  env.SetMaxLogFileSize("1000");
  const std::string old = OldLog(5000);
  WriteLog(env, old);
  const std::string archive = ArchiveName(env, kNow);
  testutil::WriteFile(archive, "earlier archive");
  ASSERT_EQ(env.Drive({"write", "new"}).exitCode, 0);
  EXPECT_EQ(ReadFile(env.LogPath()), old + Stamp(kNow) + "new\r\n");
  EXPECT_EQ(ReadFile(archive), "earlier archive");
  EXPECT_EQ(OthersInLogFolder(env).size(), 1u);

  // LogRollOver itself, called again: the archive of this minute is there.
  const RunResult r = env.Drive({"rollover", env.LogPath()});
  EXPECT_EQ(r.out, "rollover 0\n");
}

// The roll-over packs the log from its own folder and must come back to the folder it left, also
// when that folder may be searched but not read (a program folder of mode 0711).
TEST(LogTest, RollOverReturnsToACurrentFolderThatCannotBeRead) {
  LogEnv env;
  const bool root = ::geteuid() == 0;
  // Root reads every folder: the child then runs as an account of its own.
  const std::string own = env / "own";
  for (const char* sub : {"", "/data", "/data/KALDERO", "/data/KALDERO/log", "/tmp", "/here"})
    std::filesystem::create_directory(own + sub);
  testutil::WriteFile(own + "/data/KALDERO/zarn.kdp", "[main]\r\nmaxlogfilesize=10\r\n");
  const std::string log = own + "/data/KALDERO/log/log_driver.log";
  testutil::WriteFile(log, OldLog(100));
  if (root) {
    ASSERT_EQ(testutil::Shell("chown -R 65534:65534 " + Quote(own)).exitCode, 0);
  }
  ASSERT_EQ(::chmod((own + "/here").c_str(), 0311), 0);

  testutil::RunOptions options = env.Options();
  options.env["PROGRAMDATA"] = own + "/data";
  options.env["TMPDIR"] = own + "/tmp";
  options.env["XDG_RUNTIME_DIR"] = own + "/tmp";
  options.cwd = own + "/here";
  std::vector<std::string> argv;
  if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* arg : {env.program().c_str(), "write", "new", "cwd"}) argv.push_back(arg);
  const RunResult r = testutil::Run(argv, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cwd " + own + "/here\n");
  EXPECT_EQ(Messages(ReadFile(log)), std::vector<std::string>{"new"});  // it did roll over
}

TEST(LogTest, RollOverOfAMissingOrSmallLogDoesNothing) {
  LogEnv env;
  env.SetMaxLogFileSize("10");
  const RunResult r = env.Drive({"rollover", env / "nothing.log", "rollover", ""});
  EXPECT_EQ(r.out, "rollover 0\nrollover 0\n");
  EXPECT_FALSE(testutil::Exists(env / "nothing.log"));
}

// --- Queue and writer thread ---

TEST(LogTest, QueuedLinesWaitForFlushWhenSetBeforeTheFirstLine) {
  LogEnv env;
  RunResult r = env.Drive({"options", "1", "write", "a", "write", "b", "threads"});
  EXPECT_EQ(r.out, "threads 1 idle 0\n");  // no writer thread
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(testutil::Exists(env.LogPath()));  // lost at exit

  r = env.Drive({"options", "1", "write", "a", "write", "b", "flush", "flush"});
  EXPECT_EQ(Messages(ReadFile(env.LogPath())), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Messages(r.err), (std::vector<std::string>{"a", "b"}));
}

TEST(LogTest, WriterThreadAtIdlePriorityWritesLinesQueuedLater) {
  LogEnv env;
  const RunResult r = env.Drive({"threads", "write", "a", "threads", "options", "1", "write", "b",
                                 "waitlog", "] b\r\n"});
  EXPECT_EQ(r.out, "threads 1 idle 0\nthreads 2 idle 1\nfound 1\n");
  EXPECT_EQ(Messages(ReadFile(env.LogPath())), (std::vector<std::string>{"a", "b"}));
}

// --- Failures ---

// The text of an event-log datagram, behind "<pri>Mmm dd hh:mm:ss KALDERO[pid]: ".
std::string EventText(const std::string& datagram) {
  const size_t colon = datagram.find("]: ");
  return colon == std::string::npos ? datagram : datagram.substr(colon + 3);
}

TEST(LogTest, WriteFailuresGoToTheEventLogOncePerErrorCode) {
  LogEnv env;
  logtest::SyslogReceiver receiver(env.SocketPath());
  std::filesystem::create_directories(env.LogPath());  // a folder where the file should be
  const pid_t child = env.DriveInBackground({"write", "one", "write", "two", "touch", env / "ready",
                                             "waitfile", env / "go", "write", "three", "write",
                                             "four"});
  WaitForPath(env / "ready");
  std::filesystem::remove(env.LogPath());
  std::filesystem::create_symlink(env / "missing/log_driver.log", env.LogPath());
  testutil::WriteFile(env / "go", "");
  ASSERT_EQ(testutil::WaitChild(child), 0);

  const std::vector<std::string> got = receiver.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 4), "<11>");
  EXPECT_EQ(EventText(got[0]), "\n'" + env.LogPath() + "'\n(5) Access is denied.\n");
  EXPECT_EQ(EventText(got[1]), "\n'" + env.LogPath() +
                                   "'\n(1921) The name of the file cannot be resolved by the system.\n");
}

// A link planted at the log's name is never written through: the lines do not reach the file it
// names, and the log counts as one that cannot be written (one event-log report).
TEST(LogTest, ALinkInTheLogFolderIsNotFollowed) {
  LogEnv env;
  logtest::SyslogReceiver receiver(env.SocketPath());
  std::filesystem::create_directories(env.LogFolder());
  const std::string victim = env / "victim";
  testutil::WriteFile(victim, "precious\n");
  std::filesystem::create_symlink(victim, env.LogPath());
  const RunResult r = env.Drive({"write", "one", "write", "two"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(env.LogPath()));
  const std::vector<std::string> got = receiver.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(EventText(got[0]), "\n'" + env.LogPath() +
                                   "'\n(1921) The name of the file cannot be resolved by the system.\n");
}

// Only a regular file takes the log's lines. Whatever else stands at its name (made, say, by a
// member of the group in a log folder the group may write) is a log that cannot be written: the
// lines go on to standard error, one event-log report says so, and nothing waits, not even for a
// FIFO that nobody reads.
TEST(LogTest, AnythingButARegularFileAtTheLogsNameCannotBeWrittenAndNothingWaits) {
  enum Kind { kFifo, kFifoWithReader, kSocket, kFolder, kDevice };
  const std::vector<std::pair<Kind, const char*>> kinds = {
      {kFifo, "FIFO"},     {kFifoWithReader, "FIFO with a reader"}, {kSocket, "socket"},
      {kFolder, "folder"}, {kDevice, "device"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    LogEnv env;
    logtest::SyslogReceiver receiver(env.SocketPath());
    std::filesystem::create_directories(env.LogFolder());
    const std::string log = env.LogPath();
    platform::UniqueFd held;  // the reader, or the bound socket
    switch (kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
        break;
      case kFifoWithReader:
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
        held.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(held);
        break;
      case kSocket: {
        held.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(log.size(), sizeof address.sun_path);
        std::strncpy(address.sun_path, log.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        break;
      }
      case kFolder:
        std::filesystem::create_directory(log);
        break;
      case kDevice:
        // The null device's own numbers; making a node needs root, which CI has.
        if (::mknod(log.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          ASSERT_EQ(errno, EPERM) << std::strerror(errno);
          continue;  // not allowed to make nodes here
        }
        break;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    testutil::RunOptions options = env.Options();
    const RunResult r = testutil::Run(
        {"timeout", "-s", "KILL", "30", env.program(), "write", "one", "write", "two"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;  // 137: it hung
    EXPECT_EQ(Messages(r.err), (std::vector<std::string>{"one", "two"}));
    const std::vector<std::string> got = receiver.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(EventText(got[0]), "\n'" + log + "'\n(5) Access is denied.\n");
    struct stat after {};
    ASSERT_EQ(::lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (kind == kFifoWithReader) {
      char buf[64];
      EXPECT_EQ(::read(held.get(), buf, sizeof buf), 0) << "the reader got lines";
    }
  }
}

// The log's lock waits at most its bound: behind a writer of our own that holds it and has stopped,
// a line is a line that cannot be written (one event-log report), and the program goes on. The
// child's clock runs thirty times as fast.
TEST(LogTest, ALockThatStaysTakenFailsTheLineAfterItsBound) {
  LogEnv env;
  env.SpeedUpClock(30);
  logtest::SyslogReceiver receiver(env.SocketPath());
  ASSERT_EQ(env.Drive({"write", "one"}).exitCode, 0);
  platform::UniqueFd lock(::open((env.LogPath() + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const RunResult r = testutil::Run(
      {"timeout", "-s", "KILL", "60", env.program(), "write", "two"}, env.Options());
  ASSERT_EQ(r.exitCode, 0) << r.err;  // 137: it waited for good
  EXPECT_EQ(Messages(r.err), std::vector<std::string>{"two"});
  EXPECT_EQ(Messages(ReadFile(env.LogPath())), std::vector<std::string>{"one"});
  const std::vector<std::string> got = receiver.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(EventText(got[0]), "\n'" + env.LogPath() +
                                   "'\n(33) The process cannot access the file because another "
                                   "process has locked a portion of the file.\n");
}

TEST(LogTest, MissingSyslogSocketGivesOneMessageAndNothingElse) {
  LogEnv env;  // nobody has bound the socket path
  std::filesystem::create_directories(env.LogPath());
  const RunResult r = env.Drive({"write", "x", "write", "y"});
  ASSERT_EQ(r.exitCode, 0);
  // The message's number is the event log's error, not the log file's (5).
  EXPECT_EQ(Messages(r.err), (std::vector<std::string>{
                                 "eventrelay.dll: cannot register the event source (error 2)", "x",
                                 "y"}));
  EXPECT_EQ(r.out, "");
}

// --- Concurrency ---

TEST(LogTest, EightProcessesWritingAtOnceLeaveEveryLineWhole) {
  constexpr int kProcesses = 8;
  constexpr int kLines = 1000;
  LogEnv env;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(env.DriveInBackground({"waitfile", env / "go", "lines",
                                              std::to_string(kLines), "p" + std::to_string(p)}));
  }
  testutil::WriteFile(env / "go", "");
  for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);

  const std::string text = ReadFile(env.LogPath());
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kLines));
  EXPECT_EQ(testutil::Shell("wc -l < " + Quote(env.LogPath())).out,
            std::to_string(kProcesses * kLines) + "\n");
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    // "[stamp] p<process> <number>", nothing more or less
    ASSERT_TRUE(logtest::HasShape(line, std::string(logtest::kStampShape) + "p# #*")) << line;
    const std::string rest = line.substr(25);
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_TRUE(seen.insert(logtest::MessageOf(line)).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

// The number of processes other than this one that hold path open.
size_t HoldersOf(const std::string& path) {
  struct stat wanted;
  if (::stat(path.c_str(), &wanted) != 0) return 0;
  size_t holders = 0;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
      continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      struct stat held;
      if (::stat(fd.path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev &&
          held.st_ino == wanted.st_ino) {
        ++holders;
        break;
      }
    }
  }
  return holders;
}

// The children leave the barrier at the same moment: each reads the FIFO to its end. Held open
// here for reading and writing, it lets their opens through whenever they come and keeps their
// reads waiting; once all of them hold it, closing it ends every read at once.
void ReleaseTogether(const std::string& fifo, size_t children) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 12000 && HoldersOf(fifo) < children; ++i) ::usleep(10000);
  EXPECT_EQ(HoldersOf(fifo), children);
  ::close(fd);
}

TEST(LogTest, TwoProcessesRollingOverInTheSameMinuteLoseNoLine) {
  constexpr int kRounds = 3;
  constexpr int kLines = 300;
  constexpr int kOldLines = 30000;  // packing them takes long enough for the other to overlap
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    LogEnv env;
    env.PinClock(kNow);  // both in the same minute
    env.SetMaxLogFileSize("1000");
    std::string old;
    std::set<std::string> expected;
    for (int k = 0; k < kOldLines; ++k) {
      old += "[01.01.2024 00:00:00] old " + std::to_string(k) + "\r\n";
      expected.insert("old " + std::to_string(k));
    }
    WriteLog(env, old);
    const std::string fifo = env / "barrier";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<pid_t> children;
    for (const char* who : {"a", "b"}) {
      children.push_back(
          env.DriveInBackground({"waitfifo", fifo, "lines", std::to_string(kLines), who}));
      for (int k = 0; k < kLines; ++k) expected.insert(std::string(who) + " " + std::to_string(k));
    }
    ReleaseTogether(fifo, children.size());
    for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);

    const std::string archive = ArchiveName(env, kNow);
    ASSERT_EQ(OthersInLogFolder(env), std::set<std::string>{archive.substr(env.LogFolder().size() + 1)});
    ASSERT_EQ(testutil::Shell("unzip -tq " + Quote(archive)).exitCode, 0);
    std::vector<std::string> all = Messages(testutil::Shell("unzip -p " + Quote(archive)).out);
    for (const std::string& m : Messages(ReadFile(env.LogPath()))) all.push_back(m);
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expected);
  }
}

// An account that may only read the log holds flock on it, shared or exclusive: the first line
// still rolls the over-long log over and every line is written at once (a wait would be for good).
TEST(LogTest, AReadersFlockOnTheLogStallsNoLineAndNoRollOver) {
  for (const testutil::ReaderLock how :
       {testutil::ReaderLock::kFlockShared, testutil::ReaderLock::kFlockExclusive}) {
    SCOPED_TRACE(testutil::ReaderLockName(how));
    LogEnv env;
    env.PinClock(kNow);
    env.SetMaxLogFileSize("1000");
    const std::string old = OldLog(5000);
    WriteLog(env, old);
    const testutil::ReaderLockHolder reader(env.LogPath(), how);
    ASSERT_EQ(reader.error(), "");
    const RunResult r = testutil::Run({"timeout", "-s", "KILL", "60", env.program(), "write",
                                       "first", "lines", "3", "more"},
                                      env.Options());
    ASSERT_EQ(r.exitCode, 0) << r.err;  // 137: it waited for the reader
    EXPECT_EQ(Messages(ReadFile(env.LogPath())),
              (std::vector<std::string>{"first", "more 0", "more 1", "more 2"}));
    const std::string archive = ArchiveName(env, kNow);
    EXPECT_EQ(testutil::Shell("unzip -p " + Quote(archive)).out, old);
  }
}

// A line waiting for the log's own lock for the full 30 s: its warnings are written without that
// lock, and then the line itself, without leaving the lock it never got. The holder is stuck inside
// the lock in opening the log, which waits for the log's lock file that the driver holds (as
// behind a writer that has stopped); the driver lets go of it only once the waiter's first warning
// waits for it too. The child's clock runs ten times as fast, so its 30 s pass in 3.
TEST(LogTest, TimeoutOfTheLogsOwnLockWritesItsWarningsWithoutTheLock) {
  LogEnv env;
  env.SpeedUpClock(10);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = env.DriveInBackground({"write", "init", "stuck"});
  ASSERT_EQ(testutil::WaitChild(child), 0);
  // No time of the child's clock is longer than its whole run, ten times as fast.
  const auto run = std::chrono::steady_clock::now() - started;
  const long longest = std::chrono::duration_cast<std::chrono::seconds>(run * 10).count() + 1;
  const std::string text = ReadFile(env.LogPath());
  std::vector<std::string> messages = Messages(text);
  ASSERT_EQ(messages.size(), 5u) << text;
  EXPECT_EQ(messages[0], "init");
  messages.erase(messages.begin());
  // The holder's line may come at any place once the flock is let go; the rest keep their order.
  const auto held = std::find(messages.begin(), messages.end(), "held");
  ASSERT_NE(held, messages.end());
  messages.erase(held);
  const std::string waited = "warning: forced to wait more than 30 seconds in module .\\log, l.";
  EXPECT_EQ(messages[0].substr(0, waited.size()), waited) << messages[0];
  EXPECT_TRUE(logtest::HasShape(messages[1], "warning: mutex was acquired in module .\\log, l.*"))
      << messages[1];
  const size_t comma = messages[1].rfind(", ");
  ASSERT_NE(comma, std::string::npos);
  // "<n> seconds ago": the holder took the lock before the waiter's 30 s began.
  const std::string ago = messages[1].substr(comma + 2);
  const long n = std::atol(ago.c_str());
  EXPECT_EQ(ago, std::to_string(n) + " seconds ago") << messages[1];
  EXPECT_GE(n, 30) << messages[1];
  EXPECT_LE(n, longest) << messages[1];
  EXPECT_EQ(messages[2], "waiter");
}

}  // namespace
