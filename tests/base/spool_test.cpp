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
  // "<result>|<text>|guard": the whole answer, line ends inside the text included.
  std::string Replace(const std::string& text, int size) {
    last_ = env_.Drive({"spoolreplace", std::to_string(size), text});
    EXPECT_EQ(last_.exitCode, 0) << last_.err;
    std::string out = last_.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  size_t Logged(const std::string& message) const {
    size_t count = 0;
    for (size_t at = 0; (at = last_.err.find(message, at)) != std::string::npos; ++at) ++count;
    return count;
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
  EXPECT_EQ(Logged("error: tts/pcm_record not specified"), 2u);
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

// A folder configured without a trailing separator is joined to the rest with one; an empty rest
// gives the folder alone. A folder that ends with a separator is joined as it stands.
TEST_F(SpoolTest, AFolderWithoutTrailingSeparatorIsJoinedWithOne) {
  WriteFile(env_.Profile(),
            "[main]\r\nbasedir=\r\n"
            "[spool]\r\nfax.in=/srv/spool/fax\r\nvoice.out=/srv/spool/voice/out\r\n"
            "voice.in=/srv/spool/in/\r\nmail.in=/srv/mail\\\r\n");
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {{"/fax.in/-secret/x", "/srv/spool/fax/-secret/x"},
               {"/voice.out/x", "/srv/spool/voice/out/x"},
               {"/fax.in/", "/srv/spool/fax"},
               {"/voice.in/x", "/srv/spool/in/x"},
               {"/mail.in/x", "/srv/mail\\x"}};
  for (const Case& c : cases) EXPECT_EQ(Map(c.url), c.path) << c.url;
  // The separator counts against the buffer: "/srv/spool/fax/x" needs 17.
  EXPECT_EQ(Map("/fax.in/x", 17), "/srv/spool/fax/x");
  EXPECT_EQ(Map("/fax.in/x", 16), "NULL");
  EXPECT_EQ(Replace("a /fax.in/-secret/x b /voice.out/x /fax.in/ /fax.in/\n", 200),
            "1|a /srv/spool/fax/-secret/x b /srv/spool/voice/out/x /srv/spool/fax /srv/spool/fax\n|guard");
}

// Inside a text a web path ends at a line end or a blank. One with a ".." segment is refused: it
// stays as it stands, whole, and is logged, while the others are replaced.
TEST_F(SpoolTest, ReplaceRefusesPathsThatClimbAndEndsPathsAtLineEndsAndBlanks) {
  struct Case {
    const char* text;
    const char* result;
    size_t refused;
  } cases[] = {
      {"/voice.in/../../../etc/shadow", "0|/voice.in/../../../etc/shadow|guard", 1},
      {"x /voice.in/a/..\\..\\y z /voice.in/b", "1|x /voice.in/a/..\\..\\y z /srv/spool/in/b|guard", 1},
      {"/voice.in/../voice.in/x", "0|/voice.in/../voice.in/x|guard", 1},
      {"/voice.in/a\r\n/voice.in/..\r\n/voice.in/b\n", "1|/srv/spool/in/a\r\n/voice.in/..\r\n/srv/spool/in/b\n|guard", 1},
      {"/voice.in/x ../y", "1|/srv/spool/in/x ../y|guard", 0},
      {"/voice.in/a..b/.c", "1|/srv/spool/in/a..b/.c|guard", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Replace(c.text, 200), c.result) << c.text;
    EXPECT_EQ(Logged("error: refused web path"), c.refused) << c.text << "\n" << last_.err;
  }
  EXPECT_EQ(Replace("/voice.in/../../../etc/shadow", 200), "0|/voice.in/../../../etc/shadow|guard");
  // The whole path is logged, up to the end of its line.
  const std::string logged = "error: refused web path /voice.in/../../../etc/shadow";
  const size_t at = last_.err.find(logged);
  ASSERT_NE(at, std::string::npos) << last_.err;
  EXPECT_TRUE(last_.err[at + logged.size()] == '\r' || last_.err[at + logged.size()] == '\n') << last_.err;
}

// A folder that is configured but too long for the buffer is logged as too long, never as not
// specified.
TEST_F(SpoolTest, AFolderTooLongForItsBufferIsLoggedAsSuch) {
  const std::string longFolder = "/srv/" + std::string(300, 'f') + "/";
  WriteFile(env_.Profile(), "[main]\r\nbasedir=\r\n[spool]\r\nvoice.in=/srv/spool/in/\r\nfax.in=" +
                                longFolder + "\r\n");
  struct Case {
    const char* url;
    int size;
  } cases[] = {{"/voice.in/x", 10}, {"/fax.in/x", 260}};
  for (const Case& c : cases) {
    EXPECT_EQ(Map(c.url, c.size), "NULL") << c.url;
    EXPECT_NE(last_.err.find(std::string("error: path for web path ") + c.url + " too long"), std::string::npos)
        << last_.err;
    EXPECT_EQ(last_.err.find("not specified"), std::string::npos) << last_.err;
  }
  EXPECT_EQ(Replace("/fax.in/x", 400), "0|/fax.in/x|guard");
  EXPECT_NE(last_.err.find("error: spool/fax.in too long to replace /fax.in/ in text"), std::string::npos)
      << last_.err;
  EXPECT_EQ(last_.err.find("not specified"), std::string::npos) << last_.err;
}

}  // namespace
