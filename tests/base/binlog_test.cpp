// Tests of the binary log, through the periphery driver: the path, the thread and the queue are
// once per process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/binlog.h"
#include "platform/fd.h"
#include "periphery_env.h"
#include "lock_holder.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

uint64_t Le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

class BinLogTest : public ::testing::Test {
 protected:
  std::string Path() const { return env_.LogFolder() + "/periphery_driver.binlog"; }
  std::string File() const { return testutil::ReadFile(Path()); }
  periphery::Env env_;
};

TEST_F(BinLogTest, ValueAndEventRecordsByteForByte) {
  EXPECT_EQ(env_.Results({"binpath"}), std::vector<std::string>{Path()});
  env_.Results({"binvalue", "7", "binevent", "1", "0x20304", "0xFFFFFFFF", "x", "", "-", "yz", "",
                "binevent", "0", "0", "0", "-", "-", "-", "-", "-", "binflush"});
  const std::string file = File();
  ASSERT_EQ(file.size(), 12u + 534u + 534u);
  EXPECT_EQ(file.substr(6, 6), std::string("\x0c\x00\x07\x00\x00\x00", 6));
  const std::string event = file.substr(12, 534);
  EXPECT_EQ(Le(event, 6, 2), 534u);
  EXPECT_EQ(Le(event, 8, 4), 1u);
  EXPECT_EQ(Le(event, 12, 4), 0x20304u);
  EXPECT_EQ(Le(event, 16, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Le(event, 20, 2), 8u);
  EXPECT_EQ(event.substr(22, 8), std::string("x\0\0\0yz\0\0", 8));
  EXPECT_EQ(event.substr(30), std::string(534 - 30, '\0'));
  const std::string empty = file.substr(12 + 534);
  EXPECT_EQ(Le(empty, 20, 2), 5u);
  EXPECT_EQ(empty.substr(22), std::string(512, '\0'));
  // All three stamps in the same run of a few seconds, the same or rising.
  EXPECT_LE(Le(file, 0, 6), Le(event, 0, 6));
  EXPECT_LE(Le(event, 0, 6) - Le(file, 0, 6), 60000u);
}

TEST_F(BinLogTest, TheStampCountsLocalTime) {
  const std::string library = testutil::FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed";
  // 1 July 2026, 08:00:00 UTC is 10:00:00 in Berlin: the stamp shows 10:00.
  struct tm utc = {};
  utc.tm_year = 126;
  utc.tm_mon = 6;
  utc.tm_mday = 1;
  utc.tm_hour = 8;
  const time_t t = timegm(&utc);
  env_.Set("LD_PRELOAD", library);
  env_.Set("FAKETIME", "@" + std::to_string(t));
  env_.Set("FAKETIME_FMT", "%s");
  env_.Set("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  env_.Set("ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                               ":verify_asan_link_order=0");
  env_.Results({"binvalue", "1", "binflush"});
  const std::string file = File();
  ASSERT_EQ(file.size(), 12u);
  const uint64_t stamp = Le(file, 0, 6);
  const uint64_t expected = (static_cast<uint64_t>(t) + 7200) * 1000;
  EXPECT_GE(stamp, expected);
  EXPECT_LT(stamp, expected + 600000);
}

TEST_F(BinLogTest, RecordsShorterThanTheHeaderAreRefused) {
  env_.Results({"binrecord", "7", "binrecord", "0", "binrecord", "8", "binrecord", "11", "binflush"});
  const std::string file = File();
  ASSERT_EQ(file.size(), 8u + 11u);
  EXPECT_EQ(Le(file, 6, 2), 8u);
  EXPECT_EQ(Le(file, 14, 2), 11u);
  EXPECT_EQ(file.substr(16), std::string("\x00\x01\x02", 3));
}

TEST_F(BinLogTest, TextAreaStringsAreCutToFitWithTheirTerminators) {
  const std::string big(600, 'a');
  env_.Results({"binevent", "0", "0", "0", big, "b", "c", "d", "e", "binflush"});
  const std::string event = File();
  ASSERT_EQ(event.size(), 534u);
  EXPECT_EQ(Le(event, 20, 2), 512u);
  // The first string keeps 507 characters, so that it and the four later ones, cut to nothing,
  // each keep a NUL.
  EXPECT_EQ(event.substr(22), std::string(507, 'a') + std::string(5, '\0'));
}

TEST_F(BinLogTest, ConcurrentProcessesKeepTheFraming) {
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i)
    children.push_back(env_.DriveInBackground({"binmany", "150", std::to_string(i * 1000)}));
  for (pid_t child : children) ASSERT_EQ(testutil::WaitChild(child), 0);
  const std::string file = File();
  size_t at = 0;
  int records = 0;
  while (at + 8 <= file.size()) {
    const size_t length = Le(file, at + 6, 2);
    ASSERT_GE(length, 8u) << "at " << at;
    at += length;
    ++records;
  }
  EXPECT_EQ(at, file.size());
  EXPECT_EQ(records, 8 * 150);
}

TEST_F(BinLogTest, ARemovedLogFolderIsWrittenAgainOnceItIsBack) {
  // The first record fixes the path; the folder then goes away and the records wait in the queue
  // until the writer thread finds it again.
  env_.Results({"binvalue", "1", "binflush", "removeall", env_.LogFolder(), "binvalue", "2",
                "binflush", "sleep", "300", "mkdir", env_.LogFolder(), "sleep", "1500", "binvalue",
                "3", "logflushall"});
  const std::string file = File();
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(Le(file, 8, 4), 2u);
  EXPECT_EQ(Le(file, 20, 4), 3u);
}

TEST_F(BinLogTest, WithoutAProductFolderTheLogLiesBesideTheProgram) {
  testutil::WriteFile(env_ / "common/KALDERO", "a file in the product folder's place");
  EXPECT_EQ(env_.Results({"binpath"}), std::vector<std::string>{env_.bin() + "/log/periphery_driver.binlog"});
}

TEST(BinLogTextArea, AppendsCountTheTerminators) {
  BinLogTextArea area = {};
  BinLogAppendString(&area, "x");
  BinLogAppendEmpty(&area);
  BinLogAppendString(&area, nullptr);
  BinLogAppendString(&area, "yz");
  EXPECT_EQ(area.length[0] | area.length[1] << 8, 7);
  EXPECT_EQ(std::string(area.text, 7), std::string("x\0\0\0yz\0", 7));
  for (int i = 0; i < 200; ++i) BinLogAppendString(&area, "abcdef");
  EXPECT_EQ(area.length[0] | area.length[1] << 8, 512);
  EXPECT_EQ(area.text[511], '\0');
}

}  // namespace

namespace {

// The text log's lines that tell of the binary log.
std::vector<std::string> BinLogLines(const periphery::Env& env) {
  std::vector<std::string> lines;
  const std::string log = env.LogFolder() + "/periphery_driver.log";
  if (!testutil::Exists(log)) return lines;
  for (const std::string& line : testutil::SplitLines(testutil::ReadFile(log)))
    if (line.find("binary log:") != std::string::npos) lines.push_back(line);
  return lines;
}

// The records lost by cuts, summed over the text log's lines.
uint64_t LostInLines(const std::vector<std::string>& lines) {
  uint64_t lost = 0;
  for (const std::string& line : lines) {
    const size_t at = line.find(" records lost");
    const size_t from = line.rfind(' ', at - 1);
    if (at != std::string::npos && from != std::string::npos)
      lost += std::stoull(line.substr(from + 1, at - from - 1));
  }
  return lost;
}

TEST(BinLogFailedWrite, IsCutBackToTheLastWholeRecord) {
  periphery::Env env;
  const std::string path = env.LogFolder() + "/periphery_driver.binlog";
  // Ten records (120 bytes) fit; of the next ten, the file takes 80 bytes before it is full: six
  // whole records stay, the rest is cut away and its count logged (once for each batch that the
  // writer thread or the flush cut). The text log's line fits below the limit.
  EXPECT_EQ(env.Results({"binvalues", "0", "10", "binflush", "fsizelimit", "200", "binvalues",
                         "10", "10", "binflush"}),
            std::vector<std::string>{"1"});
  const std::string file = testutil::ReadFile(path);
  ASSERT_EQ(file.size(), 16u * 12u);
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(Le(file, i * 12 + 6, 2), 12u);
    EXPECT_EQ(Le(file, i * 12 + 8, 4), i);
  }
  const auto lines = BinLogLines(env);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LostInLines(lines), 4u) << testing::PrintToString(lines);
}

// The bound counts the records' own bytes: whatever their size, 4 MiB of the newest stay.
TEST(BinLogQueue, IsBoundedWhileTheFileCannotBeWritten) {
  const struct {
    const char* name;
    std::vector<std::string> queue;  // the driver's call that queues them
    size_t size;
    size_t count;
  } cases[] = {
      {"event records", {"binevents", "20000"}, 534, 20000},  // about 10 MiB
      {"value records", {"binvalues", "0", "400000"}, 12, 400000},  // about 4.6 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    periphery::Env env;
    const std::string path = env.LogFolder() + "/periphery_driver.binlog";
    // A folder in the file's place keeps every open failing until it goes; the writer thread's
    // passes meanwhile change nothing.
    std::vector<std::string> calls = {"mkdir", path};
    calls.insert(calls.end(), c.queue.begin(), c.queue.end());
    for (const char* call : {"binflush", "removeall", path.c_str(), "binflush"}) calls.push_back(call);
    env.Results(calls);
    const std::string file = testutil::ReadFile(path);
    const size_t kept = (4u << 20) / c.size;
    ASSERT_EQ(file.size(), kept * c.size);
    // The newest records stayed, in their order.
    for (size_t i = 0; i < kept; ++i)
      ASSERT_EQ(Le(file, i * c.size + 8, 4), c.count - kept + i) << "record " << i;
    const auto lines = BinLogLines(env);
    ASSERT_EQ(lines.size(), 1u);
    const std::string dropped = std::to_string(c.count - kept) + " oldest records dropped";
    EXPECT_NE(lines[0].find(dropped), std::string::npos) << lines[0];
  }
}

// The value records in file, which must hold nothing else.
std::vector<uint32_t> Values(const std::string& file) {
  EXPECT_EQ(file.size() % 12, 0u);
  std::vector<uint32_t> values;
  for (size_t at = 0; at + 12 <= file.size(); at += 12) {
    EXPECT_EQ(Le(file, at + 6, 2), 12u) << "at " << at;
    values.push_back(static_cast<uint32_t>(Le(file, at + 8, 4)));
  }
  return values;
}

std::vector<uint32_t> Count(uint32_t from, uint32_t n) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < n; ++i) values.push_back(from + i);
  return values;
}

// The driver under a time limit that a wait for good would run into (exit 137).
const std::vector<std::string> kTimeLimit = {"timeout", "-s", "KILL", "60"};

// Only a regular file takes records. A FIFO or a device at the file's name is never written to
// nor waited for: the records stay queued until a file can take them.
TEST(BinLogFile, AFifoOrDeviceAtItsNameTakesNoRecords) {
  enum Kind { kFifo, kFifoWithReader, kDevice };
  const std::vector<std::pair<Kind, const char*>> kinds = {
      {kFifo, "FIFO"}, {kFifoWithReader, "FIFO with a reader"}, {kDevice, "device"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    periphery::Env env;
    const std::string path = env.LogFolder() + "/periphery_driver.binlog";
    fs::create_directories(env.LogFolder());
    platform::UniqueFd reader;
    if (kind == kDevice) {
      // The null device's own numbers; making a node needs root, which CI has.
      if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ASSERT_EQ(errno, EPERM) << std::strerror(errno);
        continue;
      }
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      if (kind == kFifoWithReader) {
        reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
      }
    }
    const testutil::RunResult r = env.Drive(
        {"binvalues", "0", "5", "binflush", "removeall", path, "binvalues", "5", "5", "binflush"},
        kTimeLimit);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Values(testutil::ReadFile(path)), Count(0, 10));
    if (reader) {
      char buf[64];
      EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0) << "the FIFO's reader got records";
    }
  }
}

// An account that may only read the file holds flock on it, shared or exclusive: the records go
// on to the file at once.
TEST(BinLogFile, AReadersFlockOnTheFileStallsNoWrite) {
  for (const testutil::ReaderLock how :
       {testutil::ReaderLock::kFlockShared, testutil::ReaderLock::kFlockExclusive}) {
    SCOPED_TRACE(testutil::ReaderLockName(how));
    periphery::Env env;
    const std::string path = env.LogFolder() + "/periphery_driver.binlog";
    fs::create_directories(env.LogFolder());
    testutil::WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const testutil::ReaderLockHolder reader(path, how);
    ASSERT_EQ(reader.error(), "");
    const testutil::RunResult r = env.Drive({"binvalues", "0", "10", "binflush"}, kTimeLimit);
    ASSERT_EQ(r.exitCode, 0) << r.err;  // 137: it waited for the reader
    EXPECT_EQ(Values(testutil::ReadFile(path)), Count(0, 10));
  }
}

// While a write waits for the file's lock (held here by a writer of our own that has stopped),
// other threads go on queueing, and everything reaches the file in order once the lock is free.
TEST(BinLogFile, ProducersGoOnQueueingWhileAWriteWaits) {
  periphery::Env env;
  const std::string path = env.LogFolder() + "/periphery_driver.binlog";
  EXPECT_EQ(env.Results({"binlock", "binvalue", "1", "binqueuewhilewaiting", "100", "2", "binflush"}),
            std::vector<std::string>{"queued while waiting 1"});
  EXPECT_EQ(Values(testutil::ReadFile(path)), Count(1, 101));
}

// Flushes of several threads that wait for the file's lock at the same time write their batches
// in queue order once it is free.
TEST(BinLogFile, FlushesWaitingTogetherKeepTheQueuesOrder) {
  periphery::Env env;
  const std::string path = env.LogFolder() + "/periphery_driver.binlog";
  env.Results({"binlock", "binflushers", "8", "binflush"});
  EXPECT_EQ(Values(testutil::ReadFile(path)), Count(0, 8));
}

// The wait for the file's lock is bounded: a flush behind a lock that stays taken gives up, and
// the records stay queued for the next one. The driver's clock runs thirty times as fast.
TEST(BinLogFile, AFlushBehindALockThatStaysTakenGivesUpAndKeepsTheRecords) {
  const std::string library = testutil::FakeTimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed";
  periphery::Env env;
  env.Set("LD_PRELOAD", library);
  env.Set("FAKETIME", "+0 x30");
  env.Set("ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                               ":verify_asan_link_order=0");
  const std::string path = env.LogFolder() + "/periphery_driver.binlog";
  const testutil::RunResult r = env.Drive(
      {"binlock", "binvalues", "0", "5", "binflush", "binunlock", "binvalues", "5", "1", "binflush"},
      kTimeLimit);
  ASSERT_EQ(r.exitCode, 0) << r.err;  // 137: the flush waited for good
  EXPECT_EQ(Values(testutil::ReadFile(path)), Count(0, 6));
}

}  // namespace
