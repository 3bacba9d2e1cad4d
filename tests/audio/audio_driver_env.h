// A suite whose tests run the audio driver (tests/audio/audio_driver.cpp) in child processes, each
// test with an installation of its own: the program in <dir>/app/x/y/bin with its profile beside
// it, application data, user and temporary folders below <dir>, and no syslog receiver.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace audiotest {

class AudioDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/app/x/y/bin", "/data", "/user", "/tmp"})
      std::filesystem::create_directories(dir_.path() + sub);
    program_ = dir_.path() + "/app/x/y/bin/audio_driver";
    std::filesystem::copy_file(testutil::Program("audio_driver"), program_);
    ::chmod(program_.c_str(), 0755);
  }

  std::string Profile() const { return dir_.path() + "/app/x/y/bin/zarn.kdp"; }

  // Runs the installed driver with args.
  testutil::RunResult Drive(const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::RunOptions options;
    options.env["PROGRAMDATA"] = dir_.path() + "/data";
    options.env["APPDATA"] = dir_.path() + "/user";
    options.env["TMPDIR"] = dir_.path() + "/tmp";
    options.env["KALDERO_SYSLOG_SOCKET"] = dir_.path() + "/no-syslog";
    return testutil::Run(argv, options);
  }

  testutil::TempDir dir_;
  std::string program_;
};

}  // namespace audiotest
