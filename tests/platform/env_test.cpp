// The environment lookup of the form fields: exact name first, then A-Z folded; empty counts as
// missing; a value that does not fit reports its size and leaves the buffer alone.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"KTEST_FIELD", "ktest_field", "Ktest_Field", "KTEST_EMPTY", "KTEST_\xC4X",
                             "KTEST_\xE4X", "KTEST_LONG"})
      ::unsetenv(name);
  }
};

TEST_F(EnvTest, ExactNameFirstThenFoldedAToZ) {
  ::setenv("KTEST_FIELD", "upper", 1);
  ::setenv("ktest_field", "lower", 1);
  char buf[260];
  EXPECT_EQ(platform::GetEnv("ktest_field", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "lower");
  EXPECT_EQ(platform::GetEnv("KTEST_FIELD", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "upper");
  ::unsetenv("ktest_field");
  EXPECT_EQ(platform::GetEnv("Ktest_fielD", buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "upper");
  // Only A-Z fold: a Latin-1 capital is not the same letter as its small form.
  ::setenv("KTEST_\xC4X", "umlaut", 1);
  EXPECT_EQ(platform::GetEnv("KTEST_\xE4X", buf, sizeof buf), 0u);
  EXPECT_EQ(platform::GetEnv("ktest_\xC4x", buf, sizeof buf), 6u);
  // A name that is only a prefix of a variable's name does not match it.
  EXPECT_EQ(platform::GetEnv("KTEST_FIEL", buf, sizeof buf), 0u);
  EXPECT_EQ(platform::GetEnv("KTEST_FIELDS", buf, sizeof buf), 0u);
}

TEST_F(EnvTest, AbsentAndEmptyAreZero) {
  ::setenv("KTEST_EMPTY", "", 1);
  char buf[16];
  std::strcpy(buf, "untouched");
  EXPECT_EQ(platform::GetEnv("KTEST_EMPTY", buf, sizeof buf), 0u);
  EXPECT_EQ(platform::GetEnv("KTEST_ABSENT", buf, sizeof buf), 0u);
  EXPECT_EQ(platform::GetEnv("", buf, sizeof buf), 0u);
  EXPECT_EQ(platform::GetEnv("KTEST_FIELD=x", buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(EnvTest, ValueThatDoesNotFitReportsItsSizeAndFillsNothing) {
  struct Case {
    size_t length;
    uint32_t result;  // the length copied, or the size needed with the terminator
  };
  const Case cases[] = {{259, 259}, {260, 261}, {300, 301}, {1, 1}};
  for (const Case& c : cases) {
    ::setenv("KTEST_LONG", std::string(c.length, 'v').c_str(), 1);
    char buf[261];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(platform::GetEnv("ktest_long", buf, 260), c.result) << c.length;
    if (c.result <= c.length)
      EXPECT_EQ(std::string(buf), std::string(c.length, 'v')) << c.length;
    else
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << c.length;
  }
  EXPECT_EQ(platform::GetEnv("KTEST_LONG", nullptr, 0), 2u);
}

}  // namespace
