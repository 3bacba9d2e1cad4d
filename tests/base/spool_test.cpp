// Tests of the spool URL mapping, through the periphery driver (the profile is found once per
// process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periphery_env.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::WriteFile;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(env_.Profile(),
              "[main]\r\nbasedir=\r\n"
              "[spool]\r\nvoice.in=/srv/spool/in/\r\nmail.out=/srv/mail/out/\r\nfax.in=/srv/fax/in/\r\n"
              "[http]\r\ncgi-bin=/srv/cgi/\r\n");
  }
  std::string Map(const std::string& url, int size = 260) {
    last_ = env_.Drive({"spoolmap", std::to_string(size), url});
    EXPECT_EQ(last_.exitCode, 0) << last_.err;
    return testutil::SplitLines(last_.out).at(0);
  }
  std::string Replace(const std::string& text, int size) {
    last_ = env_.Drive({"spoolreplace", std::to_string(size), text});
    EXPECT_EQ(last_.exitCode, 0) << last_.err;
    return testutil::SplitLines(last_.out).at(0);
  }
  periphery::Env env_;
  testutil::RunResult last_;
};

TEST_F(SpoolTest, MapsAWebPathByItsRowInAnyCase) {
  EXPECT_EQ(Map("/voice.in/sub/x.wav"), "/srv/spool/in/sub/x.wav");
  EXPECT_EQ(Map("/FAX.IN/a.sff"), "/srv/fax/in/a.sff");
  EXPECT_EQ(Map("/voice.in/"), "/srv/spool/in/");
  EXPECT_EQ(Map("/cgi-bin/run"), "/srv/cgi/run");
  EXPECT_EQ(Map("/nothing/x"), "NULL");
  EXPECT_EQ(last_.err, "");  // no row: nothing logged
  EXPECT_EQ(Map("-"), "NULL");
}

TEST_F(SpoolTest, UnconfiguredFolderIsLoggedAndAddedEmptyToTheProfile) {
  EXPECT_EQ(Map("/record/a.pcm"), "NULL");
  EXPECT_NE(last_.err.find("error: tts/pcm_record not specified"), std::string::npos) << last_.err;
  // The key is written back empty, as a reader of ini files sees it.
  const auto crudini = testutil::Shell("crudini --get " + testutil::Quote(env_.Profile()) +
                                       " tts pcm_record 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(crudini.out, "\nrc=0\n");
}

TEST_F(SpoolTest, RefusesWebPathsThatCouldLeaveTheirFolder) {
  for (const std::string url :
       {"/voice.in/../etc/passwd", "/voice.in/a/..\\..\\x", "/voice.in/a/..", "/voice.in//etc",
        "/voice.in/\\etc", "/voice.in/c:x", "/voice.in/a\tb", "/VOICE.IN/..", "/voice.in/a/\x7f"}) {
    EXPECT_EQ(Map(url), "NULL") << url;
    EXPECT_NE(last_.err.find("error: refused web path"), std::string::npos) << url;
  }
  // Dots that are no ".." segment are names like any other.
  EXPECT_EQ(Map("/voice.in/a..b/...x/.y"), "/srv/spool/in/a..b/...x/.y");
}

TEST_F(SpoolTest, APathThatWouldBeCutIsRefused) {
  // "/srv/spool/in/" is 14 characters, "x.wav" 5: 19 need a buffer of 20.
  EXPECT_EQ(Map("/voice.in/x.wav", 20), "/srv/spool/in/x.wav");
  EXPECT_EQ(Map("/voice.in/x.wav", 19), "NULL");
  EXPECT_NE(last_.err.find("too long"), std::string::npos);
}

TEST_F(SpoolTest, ReplacesEveryConfiguredOccurrenceCaseSensitively) {
  EXPECT_EQ(Replace("a /mail.out/1 b /cgi-bin/x /mail.out/2 /MAIL.OUT/3", 200),
            "1|a /srv/mail/out/1 b /srv/cgi/x /srv/mail/out/2 /MAIL.OUT/3|guard");
  EXPECT_EQ(Replace("nothing here", 200), "0|nothing here|guard");
}

TEST_F(SpoolTest, UnconfiguredOccurrencesStayAndAreLoggedEachTime) {
  EXPECT_EQ(Replace("/record/a /voice.in/b /record/c", 200),
            "1|/record/a /srv/spool/in/b /record/c|guard");
  size_t count = 0;
  for (size_t at = 0; (at = last_.err.find("error: tts/pcm_record not specified", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Replace("/record/a", 200), "0|/record/a|guard");
}

TEST_F(SpoolTest, AFolderHoldingItsOwnPrefixIsReplacedOnce) {
  WriteFile(env_.Profile(), "[spool]\r\nvoice.in=/x/voice.in/\r\n");
  EXPECT_EQ(Replace("/voice.in/a /voice.in/b", 200), "1|/x/voice.in/a /x/voice.in/b|guard");
}

TEST_F(SpoolTest, AReplacementThatDoesNotFitIsSkippedAndNothingIsCut) {
  // "/mail.out/" (10) becomes "/srv/mail/out/" (14): "/mail.out/a" (11) grows to 15, which needs
  // a buffer of 16.
  EXPECT_EQ(Replace("/mail.out/a", 16), "1|/srv/mail/out/a|guard");
  EXPECT_EQ(Replace("/mail.out/a", 15), "0|/mail.out/a|guard");
  EXPECT_NE(last_.err.find("error: no room to replace /mail.out/ in text"), std::string::npos);
  // The first fits, the second would not: the first is replaced, the second stays whole.
  EXPECT_EQ(Replace("/mail.out/a /mail.out/b", 30), "1|/srv/mail/out/a /mail.out/b|guard");
}

}  // namespace
