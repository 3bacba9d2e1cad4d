// The installation's silence threshold from the profile and the level line in the text log, each
// in a child process with an installation of its own (the profile beside the program).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "audio_driver_env.h"
#include "testutil.h"
#include "wav_builder.h"

using testutil::ReadFile;
using testutil::WriteFile;

namespace {

using SilenceProfileTest = audiotest::AudioDriverTest;

TEST_F(SilenceProfileTest, ThresholdFromTheProfile) {
  struct Case {
    std::string profile;  // content of zarn.kdp, "" for none at all
    std::string clip;
  };
  const Case cases[] = {
      {"[main]\nsilence_clip_value=2000\n", "2000\n2000\n"},
      {"[main]\nsilence_clip_value=0\n", "1500\n1500\n"},
      {"[main]\nsilence_clip_value=-5\n", "1500\n1500\n"},
      {"[main]\nsilence_clip_value=40000\n", "32767\n32767\n"},
      {"[main]\nother=1\n", "1500\n1500\n"},
  };
  for (const Case& c : cases) {
    WriteFile(Profile(), c.profile);
    const auto r = Drive({"clip", "clip"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.clip) << c.profile;
  }
  // A missing key is added empty; an existing value is left as it was.
  EXPECT_NE(ReadFile(Profile()).find("silence_clip_value="), std::string::npos);
  WriteFile(Profile(), "[main]\nsilence_clip_value = 2000 ; loud room\n");
  Drive({"clip"});
  EXPECT_EQ(ReadFile(Profile()), "[main]\nsilence_clip_value = 2000 ; loud room\n");
}

TEST_F(SilenceProfileTest, TrimWithTheInstallationsThreshold) {
  // One sample of 1800 in 2.5 s: loud under a threshold of 1500 (the default), not under 2000.
  std::vector<int16_t> x(20000, 0);
  x[10000] = 1800;
  const std::string file = dir_.path() + "/voice.raw";
  for (const auto& [profile, expected] : {std::pair<std::string, std::string>{"", "1 16000\n"},
                                          {"[main]\nsilence_clip_value=2000\n", "1 40000\n"}}) {
    WriteFile(Profile(), profile);
    WriteFile(file, wavtest::Samples16(x));
    const auto r = Drive({"trim", file, "0x108"});
    EXPECT_EQ(r.out, expected) << profile;
  }
}

TEST_F(SilenceProfileTest, MeanLevelIsLogged) {
  const std::string file = dir_.path() + "/level.raw";
  WriteFile(file, wavtest::Samples16({100, -100, -32768, 0}));
  const auto r = Drive({"mean", file, "0x108", "4"});
  EXPECT_EQ(r.out, "8242\n");
  const std::string log = ReadFile(dir_.path() + "/data/KALDERO/log/audio_driver.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.substr(log.find("] ") + 2), "8242\r\n");
  EXPECT_NE(r.err.find("8242"), std::string::npos);  // echoed to standard error as well
}

}  // namespace
