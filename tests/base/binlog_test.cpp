// Tests of the binary log, through the periphery driver: the path, the thread and the queue are
// once per process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/binlog.h"
#include "periphery_env.h"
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

TEST(BinLogQueue, IsBoundedWhileTheFileCannotBeWritten) {
  periphery::Env env;
  const std::string path = env.LogFolder() + "/periphery_driver.binlog";
  // A folder in the file's place keeps every open failing until it goes; the writer thread's
  // passes meanwhile change nothing.
  constexpr int kEvents = 20000;  // about 10 MiB of records
  env.Results({"mkdir", path, "binvalue", "1", "binevents", std::to_string(kEvents), "binflush",
               "removeall", path, "binflush"});
  const std::string file = testutil::ReadFile(path);
  ASSERT_EQ(file.size() % 534, 0u);
  const size_t kept = file.size() / 534;
  EXPECT_GT(kept, 1000u);
  EXPECT_LT(kept, static_cast<size_t>(kEvents) / 2);
  // The newest records stayed, in their order.
  for (size_t i = 0; i < kept; ++i)
    ASSERT_EQ(Le(file, i * 534 + 8, 4), kEvents - kept + i) << "record " << i;
  const auto lines = BinLogLines(env);
  ASSERT_EQ(lines.size(), 1u);
  const std::string dropped = std::to_string(kEvents + 1 - kept) + " oldest records dropped";
  EXPECT_NE(lines[0].find(dropped), std::string::npos) << lines[0];
}

}  // namespace
