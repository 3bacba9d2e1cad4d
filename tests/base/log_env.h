// A private world for the log driver (tests/base/log_driver.cpp): its own copy of the program in a
// scratch tree (so the folders beside and above it hold nothing of anyone else's), its own
// application data, temporary and session folders (so no "MutexNoLog" or profile of another run
// is seen), its own syslog socket path; optionally the clock pinned with libfaketime. And a
// receiver for the event-log datagrams.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace logtest {

inline std::vector<std::string> Lines(const std::string& text, const std::string& end = "\r\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t stop = text.find(end, start);
    if (stop == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, stop - start));
    start = stop + end.size();
  }
  return lines;
}

// Whether text has the shape of pattern, character by character: '#' stands for a digit, '*' at
// the end for any rest, every other character for itself.
inline bool HasShape(const std::string& text, const std::string& pattern) {
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 == pattern.size()) return true;
    if (i >= text.size()) return false;
    const char c = text[i];
    if (pattern[i] == '#' ? (c < '0' || c > '9') : c != pattern[i]) return false;
  }
  return i == text.size();
}

// The stamp in front of every log line.
inline constexpr char kStampShape[] = "[##.##.#### ##:##:##] ";

// The message of a log line (behind "[stamp] "), or the whole line when it has no stamp.
inline std::string MessageOf(const std::string& line) {
  return line.size() >= 22 && line[0] == '[' && line[20] == ']' ? line.substr(22) : line;
}

inline std::vector<std::string> Messages(const std::string& logText) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(logText)) out.push_back(MessageOf(line));
  return out;
}

class LogEnv {
 public:
  LogEnv() {
    root_ = dir_.path();
    ::chmod(root_.c_str(), 0755);  // so a child with dropped privileges can reach its folders
    for (const char* sub : {"app", "app/x", "app/x/y", "app/x/y/bin", "data", "user", "tmp", "run"})
      std::filesystem::create_directory(root_ + "/" + sub);
    program_ = root_ + "/app/x/y/bin/log_driver";
    std::filesystem::copy_file(testutil::Program("log_driver"), program_);
    ::chmod(program_.c_str(), 0755);
    env_["PROGRAMDATA"] = root_ + "/data";
    env_["APPDATA"] = root_ + "/user";
    env_["TMPDIR"] = root_ + "/tmp";
    env_["XDG_RUNTIME_DIR"] = root_ + "/run";
    env_["KALDERO_SYSLOG_SOCKET"] = root_ + "/syslog.sock";
    env_["TZ"] = "Europe/Berlin";
  }

  const std::string& root() const { return root_; }
  const std::string& program() const { return program_; }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  std::string LogFolder() const { return root_ + "/data/KALDERO/log"; }
  std::string LogPath() const { return LogFolder() + "/log_driver.log"; }
  std::string ProfilePath() const { return root_ + "/data/KALDERO/zarn.kdp"; }
  std::string SocketPath() const { return root_ + "/syslog.sock"; }

  void Set(const std::string& name, const std::string& value) { env_[name] = value; }

  // Freezes the clock of every later child at t (seconds since 1970).
  void PinClock(int64_t t) {
    PreloadFakeTime();
    env_["FAKETIME"] = std::to_string(t);
    env_["FAKETIME_FMT"] = "%s";
  }

  // The clock of every later child reads the file at path (seconds since 1970), again at every
  // reading, so a child can set its own clock.
  void ClockFromFile(const std::string& path, int64_t t) {
    PreloadFakeTime();
    testutil::WriteFile(path, std::to_string(t));
    env_["FAKETIME_TIMESTAMP_FILE"] = path;
    env_["FAKETIME_NO_CACHE"] = "1";
    env_["FAKETIME_FMT"] = "%s";
  }

  // Makes the clock of every later child run factor times as fast, the monotonic clock and every
  // sleep with it, so that a child's long waits pass in a fraction of the time.
  void SpeedUpClock(int factor) {
    PreloadFakeTime();
    env_.erase("FAKETIME_DONT_FAKE_MONOTONIC");
    env_["FAKETIME"] = "+0 x" + std::to_string(factor);
  }

  // Writes the profile with [main] maxlogfilesize=value.
  void SetMaxLogFileSize(const std::string& value) {
    std::filesystem::create_directories(root_ + "/data/KALDERO");
    testutil::WriteFile(ProfilePath(), "[main]\r\nmaxlogfilesize=" + value + "\r\n");
  }

  testutil::RunOptions Options() const {
    testutil::RunOptions options;
    for (const auto& [k, v] : env_) options.env[k] = v;
    return options;
  }

  testutil::RunResult Drive(const std::vector<std::string>& calls) const {
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), calls.begin(), calls.end());
    return testutil::Run(argv, Options());
  }

  // The driver in a forked child of the test, so that several run at once; WaitChild gives its
  // exit code.
  pid_t DriveInBackground(const std::vector<std::string>& calls) const {
    return testutil::ForkChild([this, calls] { return Drive(calls).exitCode; }, 120);
  }

 private:
  void PreloadFakeTime() {
    const std::string library = testutil::FakeTimeLibrary();
    EXPECT_FALSE(library.empty()) << "libfaketime is not installed";
    env_["LD_PRELOAD"] = library;
    env_["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  }

  testutil::TempDir dir_;
  std::string root_;
  std::string program_;
  std::map<std::string, std::string> env_;
};

// A datagram socket bound where the children send their event-log entries.
class SyslogReceiver {
 public:
  explicit SyslogReceiver(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    EXPECT_TRUE(bound_) << path << ": " << std::strerror(errno);
  }
  ~SyslogReceiver() { Close(); }

  // Every datagram that has arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Stops receiving; the socket file stays, so senders find a socket nobody listens on.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace logtest
