// Tests of the profile module. The profile is found once per process, so every case runs the
// files driver as a child, copied into a fresh installation tree of its own:
//   <root>/inst/app/bin/files_driver   the program (profile beside it, one and two folders up)
//   <root>/common, <root>/user          the application data folders (product folder below)
//   <root>/tmp                          the temporary folder
// The resulting files are read back with Python's configparser and with crudini.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/blowfish.h"
#include "lock_holder.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::Shell;
using testutil::WriteFile;

std::vector<std::string> Lines(const std::string& text) { return testutil::SplitLines(text); }

// Section -> key -> value as configparser reads the file; a "!error" entry when it cannot.
using Parsed = std::map<std::string, std::map<std::string, std::string>>;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"/inst/app/bin", "/common", "/user", "/tmp", "/cwd"})
      std::filesystem::create_directories(root_.path() + sub);
    // The program's folder as the system reports it, links resolved.
    bin_ = std::filesystem::canonical(root_.path() + "/inst/app/bin").string();
    driver_ = bin_ + "/files_driver";
    std::filesystem::copy_file(testutil::Program("files_driver"), driver_);
    chmod(driver_.c_str(), 0755);
  }

  // Where the profile goes in most cases: beside the program.
  std::string Profile() const { return bin_ + "/zarn.kdp"; }
  std::string Common() const { return root_.path() + "/common/KALDERO"; }

  testutil::RunResult Drive(const std::vector<std::string>& commands,
                            const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(driver_);
    argv.insert(argv.end(), commands.begin(), commands.end());
    testutil::RunOptions options;
    options.env["TMPDIR"] = root_.path() + "/tmp";
    options.env["PROGRAMDATA"] = root_.path() + "/common";
    options.env["APPDATA"] = root_.path() + "/user";
    options.cwd = root_.path() + "/cwd";
    return testutil::Run(argv, options);
  }

  // One result line per command; the run must succeed.
  std::vector<std::string> Results(const std::vector<std::string>& commands) {
    last_ = Drive(commands);
    EXPECT_EQ(last_.exitCode, 0) << last_.err;
    return Lines(last_.out);
  }

  std::string Result(const std::vector<std::string>& command) {
    const auto lines = Results(command);
    return lines.empty() ? "<none>" : lines.back();
  }

  Parsed ConfigParser(const std::string& file) {
    const std::string script = root_.path() + "/read.py";
    WriteFile(script,
              "import configparser, sys\n"
              "cp = configparser.ConfigParser(interpolation=None, delimiters=('=',),\n"
              "                               comment_prefixes=(';',), strict=True)\n"
              "cp.optionxform = str\n"
              "try:\n"
              "    with open(sys.argv[1], encoding='latin-1') as f: cp.read_file(f)\n"
              "except Exception as e:\n"
              "    print('!error\\t!error\\t%s' % e); sys.exit(0)\n"
              "for s in cp.sections():\n"
              "    for k, v in cp[s].items():\n"
              "        sys.stdout.buffer.write(('%s\\t%s\\t%s\\n' % (s, k, v)).encode('latin-1'))\n");
    const auto r = Shell("python3 " + testutil::Quote(script) + " " + testutil::Quote(file));
    Parsed parsed;
    for (const std::string& line : Lines(r.out)) {
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      parsed[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
    }
    return parsed;
  }

  // crudini's view of one value; "<missing>" when it has none.
  std::string Crudini(const std::string& file, const std::string& section, const std::string& key) {
    const auto r = Shell("crudini --get " + testutil::Quote(file) + " " + testutil::Quote(section) +
                         " " + testutil::Quote(key) + " 2>/dev/null");
    if (r.exitCode != 0) return "<missing>";
    std::string v = r.out;
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  testutil::TempDir root_;
  std::string bin_;
  std::string driver_;
  testutil::RunResult last_;
};

bool Logged(const testutil::RunResult& r, const std::string& message) {
  return r.err.find(message) != std::string::npos;
}

// --- Locating ---

TEST_F(ProfileTest, SearchOrderBesideUpTwoLevelsProductFolderThenTemporary) {
  struct Case {
    std::vector<std::string> present;  // where zarn.kdp exists
    std::string found;
  };
  const std::string one = "/inst/app/bin/../zarn.kdp", two = "/inst/app/bin/../../zarn.kdp";
  const std::string beside = "/inst/app/bin/zarn.kdp", product = "/common/KALDERO/zarn.kdp";
  const Case cases[] = {
      {{beside, one, two, product}, beside},
      {{one, two, product}, one},
      {{two, product}, two},
      {{product}, product},
      {{}, "/tmp/zarn.kdp"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(Common());
    for (const std::string& p : {beside, one, two, product, std::string("/tmp/zarn.kdp")})
      std::filesystem::remove(root_.path() + p);
    for (const std::string& p : c.present) WriteFile(root_.path() + p, "[main]\nfound=" + p + "\n");
    const auto lines = Results({"path", "getstring", "-", "found", "260"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], root_.path() + c.found);
    EXPECT_EQ(lines[1], c.present.empty() ? "" : c.present.front());
  }
  // With none found, the first reader made the file in the temporary folder.
  EXPECT_EQ(ConfigParser(root_.path() + "/tmp/zarn.kdp")["main"]["found"], "");
}

TEST_F(ProfileTest, AFolderOfThatNameCounts) {
  std::filesystem::create_directories(Profile());
  EXPECT_EQ(Result({"path"}), Profile());
  // Reads give nothing and nothing breaks.
  EXPECT_EQ(Result({"getint", "-", "maxlogfilesize"}), "0");
}

TEST_F(ProfileTest, TheFirstPathStaysForTheProcess) {
  WriteFile(Profile(), "[main]\nwho=default\n");
  WriteFile(bin_ + "/other.kdp", "[main]\nwho=other\n");
  EXPECT_EQ(Results({"locate", "other.kdp", "path", "locate", "-", "path", "getstring", "-",
                     "who", "100"}),
            (std::vector<std::string>{"1", bin_ + "/other.kdp", "1", bin_ + "/other.kdp", "other"}));
  EXPECT_EQ(Results({"getstring", "-", "who", "100", "locate", "other.kdp", "path"}),
            (std::vector<std::string>{"default", "1", Profile()}));
}

// With no profile found, the fallback is a fixed name: in a $TMPDIR that others may write (here
// 1777, as /tmp is) another account could plant values or a link there, so the private folder
// serves instead. The planted file and the file its link names stay untouched.
TEST_F(ProfileTest, TheFallbackIsNeverInATemporaryFolderThatOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
  const int uid = 61000 + getpid() % 3000;
  const std::string privateFolder = "/tmp/KALDERO-" + std::to_string(uid);
  Shell("rm -rf " + testutil::Quote(privateFolder));
  for (std::string p = bin_; p.size() >= root_.path().size(); p = p.substr(0, p.rfind('/')))
    chmod(p.c_str(), 0755);
  for (const char* sub : {"/common", "/user", "/cwd"}) chmod((root_.path() + sub).c_str(), 0777);
  const std::string shared = root_.path() + "/tmp";
  chmod(shared.c_str(), 01777);
  const std::string victim = root_.path() + "/victim";
  WriteFile(victim, "precious\n");
  chmod(victim.c_str(), 0666);
  const std::vector<std::string> asOther = {"setpriv", "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid), "--clear-groups"};
  for (const bool link : {true, false}) {
    std::filesystem::remove(shared + "/zarn.kdp");
    if (link) {
      ASSERT_EQ(symlink(victim.c_str(), (shared + "/zarn.kdp").c_str()), 0);
    } else {
      WriteFile(shared + "/zarn.kdp", "[main]\nplanted=yes\n");
    }
    const auto r = Drive({"path", "getstring", "-", "planted", "50"}, asOther);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{privateFolder + "/zarn.kdp", ""}));
    EXPECT_EQ(ReadFile(victim), "precious\n");
    if (!link) {
      EXPECT_EQ(ReadFile(shared + "/zarn.kdp"), "[main]\nplanted=yes\n");
    }
  }
  EXPECT_EQ(ReadFile(privateFolder + "/zarn.kdp"), "[main]\nplanted=\n");
  Shell("rm -rf " + testutil::Quote(privateFolder));
}

// --- Reading adds missing keys, never rewrites existing values ---

TEST_F(ProfileTest, AMissingKeyIsAddedEmptyWithItsSection) {
  WriteFile(Profile(), "[spool]\r\nfax.in=spool\\fax.in\\\r\n");
  EXPECT_EQ(Result({"getint", "-", "maxlogfilesize"}), "0");
  EXPECT_FALSE(Logged(last_, "error: config"));
  EXPECT_EQ(ReadFile(Profile()),
            "[spool]\r\nfax.in=spool\\fax.in\\\r\n\r\n[main]\r\nmaxlogfilesize=\r\n");
  Parsed parsed = ConfigParser(Profile());
  EXPECT_EQ(parsed["main"]["maxlogfilesize"], "");
  EXPECT_EQ(Crudini(Profile(), "main", "maxlogfilesize"), "");
  // A second read finds the key and changes nothing.
  const std::string before = ReadFile(Profile());
  EXPECT_EQ(Result({"getint", "main", "maxlogfilesize"}), "0");
  EXPECT_EQ(ReadFile(Profile()), before);
}

TEST_F(ProfileTest, ReadsNeverRewriteAnExistingValue) {
  const std::string content =
      "; installation profile\r\n"
      "[Main]\r\n"
      "  Name = \"Anlage M\xFCnchen\"  \r\n"
      "long=" + std::string(400, 'L') + "\r\n"
      "number=  123456789012345678901234567890\r\n"
      "flag='YES'\r\n"
      "dir=relative\\path\\\r\n"
      "basedir=/srv/base/\r\n";
  WriteFile(Profile(), content);
  const auto lines = Results({"getstring", "main", "name", "5", "getstring", "MAIN", "long", "10",
                              "getint", "-", "number", "getint64", "-", "number", "getbool", "-",
                              "flag", "getpath", "-", "dir", "260", "getprotected", "-", "long",
                              "64"});
  EXPECT_EQ(lines, (std::vector<std::string>{"Anla", "LLLLLLLLL", "2147483647",
                                             "18446744073709551615", "1",
                                             "/srv/base/relative/path/",
                                             std::string(31, 'L')}));
  EXPECT_EQ(ReadFile(Profile()), content);
}

// --- Typed readers ---

TEST_F(ProfileTest, YesNoValues) {
  WriteFile(Profile(),
            "[main]\nb1=YES\nb2=yes\nb3=No\nb4=\nb5=1\n[other]\nb6=nein\nb7=no\n");
  struct Case {
    const char* section;
    const char* key;
    const char* result;
    const char* message;  // nullptr: no message
  } cases[] = {
      {"-", "b1", "1", nullptr},
      {"main", "b2", "1", nullptr},
      {"-", "b3", "0", nullptr},
      {"-", "b4", "0", nullptr},
      {"-", "b5", "0", "error: config: main.b5 is not 'yes', 'no' or empty"},
      {"other", "b6", "0", "error: config: other.b6 is not 'yes', 'no' or empty"},
      {"other", "b7", "0", nullptr},
      {"-", "missing", "0", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result({"getbool", c.section, c.key}), c.result) << c.key;
    if (c.message)
      EXPECT_TRUE(Logged(last_, c.message)) << c.key << ": " << last_.err;
    else
      EXPECT_FALSE(Logged(last_, "error: config")) << c.key << ": " << last_.err;
  }
}

TEST_F(ProfileTest, NumbersFromTheLeadingPart) {
  WriteFile(Profile(),
            "[main]\nn1=12abc\nn2=abc\nn3=00\nn4=0\nn5=-7\nn6=99999999999\nn7=-99999999999\n"
            "n8=+15\nn9=\nw1=18446744073709551615\nw2=-1\nw3=99999999999999999999999\nw4=x\n"
            "w5=4294967296\n");
  struct Case {
    const char* command;
    const char* key;
    const char* result;
    bool message;
  } cases[] = {
      {"getint", "n1", "12", false},
      {"getint", "n2", "0", true},
      {"getint", "n3", "0", true},
      {"getint", "n4", "0", false},
      {"getint", "n5", "-7", false},
      {"getint", "n6", "2147483647", false},
      {"getint", "n7", "-2147483648", false},
      {"getint", "n8", "15", false},
      {"getint", "n9", "0", false},
      {"getint64", "w1", "18446744073709551615", false},
      {"getint64", "w2", "18446744073709551615", false},
      {"getint64", "w3", "18446744073709551615", false},
      {"getint64", "w4", "0", true},
      {"getint64", "w5", "4294967296", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result({c.command, "-", c.key}), c.result) << c.key;
    const std::string message = std::string("error: config: main.") + c.key + " is not a number";
    EXPECT_EQ(Logged(last_, message), c.message) << c.key << ": " << last_.err;
  }
}

TEST_F(ProfileTest, PathsJoinedToTheBaseFolder) {
  WriteFile(Profile(),
            "[main]\nbasedir=/srv/base/\n[spool]\nfax.in=spool/fax.in/\nvoice.in=spool\\voice.in\\\n"
            "abs=/var/spool/fax/\nempty=\nlong=" + std::string(250, 'p') + "\n" +
            // 259 characters fit the value's buffer; one more would be cut to the first 259,
            // which name another file.
            "fits=/" + std::string(258, 'f') + "\ncut=/" + std::string(258, 'f') + "x\n");
  const auto lines = Results({"getpath", "spool", "fax.in", "260", "getpath", "spool",
                              "voice.in", "260", "getpath", "spool", "abs", "260", "getpath",
                              "spool", "empty", "260", "getpath", "spool", "missing", "260",
                              "getpath", "spool", "long", "260", "getpath", "spool", "fax.in",
                              "20", "getpath", "spool", "fits", "260", "getpath", "spool", "cut",
                              "260"});
  EXPECT_EQ(lines, (std::vector<std::string>{"/srv/base/spool/fax.in/", "/srv/base/spool/voice.in/",
                                             "/var/spool/fax/", "", "", "", "",
                                             "/" + std::string(258, 'f'), ""}));
  EXPECT_EQ(ConfigParser(Profile())["spool"]["missing"], "");
}

TEST_F(ProfileTest, WithoutBaseFolderPathsResolveAgainstTheCurrentFolder) {
  WriteFile(Profile(), "[tts]\ndll=adapters\\tts.so\nup=../x/./y/\nback=missing\\..\\spool\\\n");
  const std::string real = std::filesystem::canonical(root_.path()).string();
  const auto lines = Results({"getpath", "tts", "dll", "260", "getpath", "tts", "up", "260",
                              "getpath", "tts", "back", "260"});
  // Backslashes separate as slashes do, so ".." takes out a folder that need not exist.
  EXPECT_EQ(lines, (std::vector<std::string>{real + "/cwd/adapters/tts.so", real + "/x/y/",
                                             real + "/cwd/spool/"}));
  // basedir was added once, empty.
  EXPECT_EQ(ConfigParser(Profile())["main"]["basedir"], "");
  EXPECT_EQ(Crudini(Profile(), "main", "basedir"), "");
}

TEST_F(ProfileTest, TheBaseFolderIsKeptOnceRead) {
  WriteFile(Profile(), "[main]\nbasedir=/first/\n[tts]\ndll=tts.so\n");
  EXPECT_EQ(Results({"getpath", "tts", "dll", "260", "setstring", "main", "basedir", "/second/",
                     "getpath", "tts", "dll", "260"}),
            (std::vector<std::string>{"/first/tts.so", "1", "/first/tts.so"}));
  EXPECT_EQ(Result({"getpath", "tts", "dll", "260"}), "/second/tts.so");
}

TEST_F(ProfileTest, BinaryBlocks) {
  WriteFile(Profile(), "[main]\nplain=hello\n");
  EXPECT_EQ(Results({"setstruct", "data", "blob", "00FF10A5", "getstruct", "data", "blob", "4",
                     "getstruct", "data", "blob", "3", "getstruct", "-", "plain", "5",
                     "getstruct", "data", "missing", "4"}),
            (std::vector<std::string>{"1", "00FF10A5", "fail", "fail", "fail"}));
  // The stored form: upper-case hex digits of the bytes, then the low byte of their sum.
  const std::string stored = ConfigParser(Profile())["data"]["blob"];
  EXPECT_EQ(stored, "00FF10A5B4");
  EXPECT_EQ(Shell("python3 -c \"b=bytes.fromhex('" + stored +
                  "'); import sys; sys.exit(0 if sum(b[:-1]) & 255 == b[-1] else 1)\"")
                .exitCode,
            0);
  // A damaged checksum fails.
  WriteFile(Profile(), "[data]\nblob=00FF10A5B5\n");
  EXPECT_EQ(Result({"getstruct", "data", "blob", "4"}), "fail");
}

// --- Protected values ---

// The 32-byte block stored for section/key in the file, decrypted under the built-in key.
std::string DecryptBlock(const std::string& hex) {
  std::string block;
  for (size_t i = 0; i + 1 < hex.size() && block.size() < 32; i += 2)
    block.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  BlowfishKeySetting key;
  const testutil::TempDir none;
  BlowfishReadKeyFile((none / "zarn.key").c_str(), &key);  // the built-in values
  BlowfishCryptBufferWithStart(key.key, kBlowfishKeyLength, key.startLeft, key.startRight,
                               reinterpret_cast<uint8_t*>(block.data()),
                               static_cast<int>(block.size()), 1);
  return block;
}

TEST_F(ProfileTest, APlainValueBecomesProtectedAndReadsTheSame) {
  WriteFile(Profile(), "[main]\npassword=geheim\n");
  EXPECT_EQ(Result({"getprotected", "-", "password", "64"}), "geheim");
  const std::string stored = ConfigParser(Profile())["main"]["password"];
  ASSERT_EQ(stored.size(), 66u) << stored;
  // The text, its terminator and zero padding: nothing left over from memory.
  EXPECT_EQ(DecryptBlock(stored), std::string("geheim") + std::string(26, '\0'));
  EXPECT_EQ(Result({"getprotected", "main", "password", "64"}), "geheim");
  EXPECT_EQ(Result({"getprotected", "main", "password", "4"}), "geh");
  EXPECT_EQ(ConfigParser(Profile())["main"]["password"], stored);
}

TEST_F(ProfileTest, ProtectedTextsAreCutTo31AndEmptyStaysPlain) {
  WriteFile(Profile(), "[main]\n");
  const std::string forty(40, 'k');
  EXPECT_EQ(Results({"setprotected", "-", "long", forty, "getprotected", "-", "long", "64",
                     "setprotected", "-", "empty", "", "getprotected", "-", "missing", "64"}),
            (std::vector<std::string>{"1", std::string(31, 'k'), "1", ""}));
  Parsed parsed = ConfigParser(Profile());
  EXPECT_EQ(DecryptBlock(parsed["main"]["long"]), std::string(31, 'k') + '\0');
  EXPECT_EQ(parsed["main"]["empty"], "");
  EXPECT_EQ(parsed["main"]["missing"], "");
}

// The block holds 31 characters and the terminator: a plain value of 31 characters is protected
// whole, one of 32 stays plain; a protected value of 31 is stored whole, one of 32 cut to 31.
TEST_F(ProfileTest, ProtectedValuesAtTheEdgeOfTheBlock) {
  const std::string fits(31, 'f'), over(32, 'o');
  WriteFile(Profile(), "[main]\nfits=" + fits + "\nover=" + over + "\n");
  EXPECT_EQ(Results({"getprotected", "-", "fits", "64", "getprotected", "-", "over", "64",
                     "setprotected", "-", "set31", fits, "setprotected", "-", "set32", over,
                     "getprotected", "-", "set31", "64", "getprotected", "-", "set32", "64"}),
            (std::vector<std::string>{fits, std::string(31, 'o'), "1", "1", fits,
                                      std::string(31, 'o')}));
  Parsed parsed = ConfigParser(Profile());
  ASSERT_EQ(parsed["main"]["fits"].size(), 66u);
  EXPECT_EQ(DecryptBlock(parsed["main"]["fits"]), fits + '\0');
  EXPECT_EQ(parsed["main"]["over"], over);
  EXPECT_EQ(DecryptBlock(parsed["main"]["set31"]), fits + '\0');
  EXPECT_EQ(DecryptBlock(parsed["main"]["set32"]), std::string(31, 'o') + '\0');
}

TEST_F(ProfileTest, APlainValueTooLongForTheBlockStaysAsItIs) {
  const std::string forty(40, 'v');
  WriteFile(Profile(), "[main]\nsecret=" + forty + "\n");
  EXPECT_EQ(Result({"getprotected", "-", "secret", "64"}), std::string(31, 'v'));
  EXPECT_EQ(ReadFile(Profile()), "[main]\nsecret=" + forty + "\n");
}

TEST_F(ProfileTest, TheKeyFileInTheProductFolderProtectsValues) {
  WriteFile(Profile(), "[main]\n");
  std::filesystem::create_directories(Common());
  WriteFile(Common() + "/zarn.key", "key=0f1e2d3c4b5a69788796a5b4c3d2e1f0\niv=fedcba9876543210\n");
  chmod((Common() + "/zarn.key").c_str(), 0600);
  EXPECT_EQ(Results({"setprotected", "-", "pin", "4711"}), std::vector<std::string>{"1"});
  const std::string stored = ConfigParser(Profile())["main"]["pin"];
  ASSERT_EQ(stored.size(), 66u);
  EXPECT_NE(DecryptBlock(stored).substr(0, 5), std::string("4711") + '\0');
  EXPECT_EQ(Result({"getprotected", "-", "pin", "64"}), "4711");
}

// --- Writers ---

TEST_F(ProfileTest, TypedWritersAsConfigParserReadsThem) {
  WriteFile(Profile(), "[main]\nold=1\n");
  EXPECT_EQ(Results({"setint", "-", "i", "-5", "setint64", "-", "u", "18446744073709551615",
                     "setbool", "-", "y", "7", "setbool", "-", "n", "0", "setstring", "tts",
                     "name", "Stimme \xE4", "setstring", "-", "old", "-"}),
            (std::vector<std::string>{"1", "1", "1", "1", "1", "1"}));
  Parsed parsed = ConfigParser(Profile());
  EXPECT_EQ(parsed["main"], (std::map<std::string, std::string>{
                                {"i", "-5"}, {"u", "18446744073709551615"}, {"y", "yes"},
                                {"n", "no"}}));
  // Windows-1252 bytes pass unchanged.
  EXPECT_EQ(parsed["tts"]["name"], "Stimme \xE4");
}

TEST_F(ProfileTest, SettersRefuseLinesAndSectionsInNamesAndValues) {
  const std::string content = "[main]\nkey=value\nbasedir=\n";
  WriteFile(Profile(), content);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"-", "key", "v\n[evil]\nx=1"}, {"-", "key", "v\rw"},    {"-", "k\ney", "v"},
      {"-", "a=b", "v"},              {"-", "[x", "v"},        {"-", ";c", "v"},
      {"ma]in", "key", "v"},          {"ma\nin", "key", "v"},  {"-", "", "v"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Result({"setstring", c.section, c.key, c.value}), "0") << c.key << c.value;
  EXPECT_EQ(Result({"setprotected", "-", "k\ney", "v"}), "0");
  EXPECT_EQ(Result({"setpath", "-", "p", "/a\n[b]"}), "0");
  EXPECT_EQ(ReadFile(Profile()), content);
}

TEST_F(ProfileTest, SetFilePathStripsTheProgramFolderWhileABaseFolderIsSet) {
  WriteFile(Profile(), "[main]\nbasedir=" + bin_ + "/\n");
  EXPECT_EQ(Results({"setpath", "tts", "dll", bin_ + "/adapters/tts.so", "getpath", "tts", "dll",
                     "260", "setpath", "tts", "other", "/usr/lib/tts.so", "setpath", "tts",
                     "long", "/" + std::string(300, 'x')}),
            (std::vector<std::string>{"1", bin_ + "/adapters/tts.so", "1", "0"}));
  Parsed parsed = ConfigParser(Profile());
  EXPECT_EQ(parsed["tts"]["dll"], "adapters/tts.so");
  EXPECT_EQ(parsed["tts"]["other"], "/usr/lib/tts.so");
  EXPECT_EQ(parsed["tts"].count("long"), 0u);
  // Without a base folder the path is stored as given.
  WriteFile(Profile(), "[main]\nbasedir=\n");
  EXPECT_EQ(Result({"setpath", "tts", "dll", bin_ + "/a.so"}), "1");
  EXPECT_EQ(ConfigParser(Profile())["tts"]["dll"], bin_ + "/a.so");
}

TEST_F(ProfileTest, ChangesKeepTheFileMode) {
  WriteFile(Profile(), "[main]\n");
  chmod(Profile().c_str(), 0640);
  EXPECT_EQ(Result({"setint", "-", "x", "1"}), "1");
  struct stat st;
  ASSERT_EQ(stat(Profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// --- Maintenance and another file ---

TEST_F(ProfileTest, RemoveEmptyKeysKeepsTheOthers) {
  WriteFile(Profile(), "[main]\na=\nb=1\nc=  \nd=\"\"\n[spool]\ne=\n");
  EXPECT_EQ(Result({"removeempty", "-"}), "done");
  EXPECT_EQ(ReadFile(Profile()), "[main]\nb=1\n[spool]\ne=\n");
}

TEST_F(ProfileTest, ReadNameOfAnotherFileAddsTheKey) {
  const std::string other = root_.path() + "/other.ini";
  WriteFile(other, "[main]\nname=Zentrale Nord\n");
  EXPECT_EQ(Result({"readname", other}), "Zentrale Nord");
  const std::string created = root_.path() + "/created.ini";
  EXPECT_EQ(Result({"readname", created}), "");
  EXPECT_EQ(ConfigParser(created)["main"]["name"], "");
  const std::string longName = root_.path() + "/long.ini";
  WriteFile(longName, "[main]\nname=" + std::string(200, 'n') + "\n");
  EXPECT_EQ(Result({"readname", longName}), std::string(127, 'n'));
  // The profile itself is not touched.
  EXPECT_FALSE(testutil::Exists(Profile()));
}

// --- Damaged files ---

TEST_F(ProfileTest, GarbageLongLinesNulBytesAndDuplicatesSurviveAChange) {
  const std::string head =
      "garbage before any section\n"
      "[main]\n"
      "== no key\n"
      "dup=first\n"
      "dup=second\n"
      "long=" + std::string(100000, 'q') + "\n"
      "nul=a" + std::string(1, '\0') + "b\n"
      "\x01\x02\xff binary line\n"
      "[unclosed\n"
      "count=5";
  WriteFile(Profile(), head);  // no final line end
  EXPECT_EQ(Results({"getstring", "-", "dup", "50", "getint", "-", "count", "getstring", "-",
                     "nul", "50", "getstring", "-", "long", "8"}),
            (std::vector<std::string>{"first", "5", "", "qqqqqqq"}));
  // Reading "nul" found no key and added one; every other byte stayed.
  const std::string after = ReadFile(Profile());
  EXPECT_EQ(after.substr(0, head.size()), head);
  EXPECT_EQ(Result({"setint", "-", "count", "6"}), "1");
  const std::string changed = ReadFile(Profile());
  EXPECT_EQ(changed.substr(0, head.size() - 1), head.substr(0, head.size() - 1));
  EXPECT_EQ(Result({"getint", "-", "count"}), "6");
  EXPECT_EQ(Result({"getstring", "-", "dup", "50"}), "first");
}

// --- The file itself ---

// A profile saved by an editor that writes a UTF-8 byte order mark: its first section is read,
// and a missing key read from it goes into that section (no second [main]).
TEST_F(ProfileTest, AByteOrderMarkHidesNothing) {
  WriteFile(Profile(), "\xEF\xBB\xBF[main]\r\nbasedir=/srv/\r\nname=x\r");
  EXPECT_EQ(Results({"getstring", "-", "name", "50", "getint", "-", "missing", "getpath", "-",
                     "name", "100"}),
            (std::vector<std::string>{"x", "0", "/srv/x"}));
  EXPECT_EQ(ReadFile(Profile()), "\xEF\xBB\xBF[main]\r\nbasedir=/srv/\r\nname=x\r\nmissing=\r\n");
}

// A profile of 16 MB of blank lines is read in the memory of its size and a constant (the
// driver's peak, taken by getrusage in the child that waited for it), not per line.
TEST_F(ProfileTest, SixteenMegabytesOfBlankLinesReadInBoundedMemory) {
  WriteFile(Profile(), "[main]\n" + std::string(16u << 20, '\n') + "key=v\n");
  const std::vector<std::string> argv = {driver_, "getstring", "-", "key", "10", "getint", "-",
                                         "missing"};
  const std::string root = root_.path();
  const pid_t child = testutil::ForkChild([&] {
    testutil::RunOptions options;
    options.env["TMPDIR"] = root + "/tmp";
    options.env["PROGRAMDATA"] = root + "/common";
    options.env["APPDATA"] = root + "/user";
    const testutil::RunResult r = testutil::Run(argv, options);
    if (r.exitCode != 0 || r.out != "v\n0\n") return 11;
    struct rusage usage {};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 12;
    // ru_maxrss is in kB: 16 MB of text, the program and its libraries (more under the
    // sanitizers); the landed line model took 1.85 GB here.
    return usage.ru_maxrss < 160 * 1024 ? 0 : 13;
  }, 120);
  EXPECT_EQ(testutil::WaitChild(child), 0);
  EXPECT_EQ(ReadFile(Profile()).substr((16u << 20) + 7), "key=v\nmissing=\n");
}

// Beyond the engine's ceiling nothing is read: each read says so in the log, and nothing is
// added to the file.
TEST_F(ProfileTest, AProfileBeyondTheCeilingIsReportedNotRead) {
  WriteFile(Profile(), "[main]\nkey=v\n");
  ASSERT_EQ(truncate(Profile().c_str(), (64 << 20) + 1), 0);
  const auto r = Drive({"getstring", "-", "key", "10", "getint", "-", "key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"", "0"}));
  EXPECT_TRUE(Logged(r, "error: config: " + Profile() + " is larger than 67108864 bytes and is not read"))
      << r.err;
  EXPECT_EQ(std::filesystem::file_size(Profile()), (64u << 20) + 1);
}

// A lock file beside the profile that readers could hold is not used: the change fails at once
// and the log says which file to remove; reads go on.
TEST_F(ProfileTest, ALockFileOthersCouldHoldIsReported) {
  WriteFile(Profile(), "[main]\nkey=v\n");
  WriteFile(Profile() + ".lock", "");
  ASSERT_EQ(chmod((Profile() + ".lock").c_str(), 0644), 0);
  const auto r = Drive({"setstring", "-", "key", "w", "getstring", "-", "key", "10"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"0", "v"}));
  EXPECT_TRUE(Logged(r, "error: config: the lock file " + Profile() +
                            ".lock may be held by accounts that cannot write the profile"))
      << r.err;
}

// A writable profile in a read-only folder is changed under a write lock on the file, which
// another account's read lock holds up: the change gives up after the bounded wait and says so.
// Runs the program as nobody when the tests run as root, who may write any folder.
TEST_F(ProfileTest, AnInPlaceChangeHeldUpByAReadLockIsReported) {
  for (std::string path = bin_; path != root_.path() && path.size() > 1;
       path = std::filesystem::path(path).parent_path().string())
    chmod(path.c_str(), 0755);
  chmod(root_.path().c_str(), 0755);
  WriteFile(Profile(), "[main]\nkey=v\n");
  ASSERT_EQ(chmod(Profile().c_str(), 0666), 0);
  ASSERT_EQ(chmod(bin_.c_str(), 0555), 0);
  std::vector<std::string> prefix;
  if (geteuid() == 0)
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  testutil::RunResult r;
  {
    const testutil::ReaderLockHolder holder(Profile(), testutil::ReaderLock::kOfdRead);
    ASSERT_EQ(holder.error(), "");
    r = Drive({"setstring", "-", "key", "w", "getstring", "-", "key", "10"}, prefix);
  }
  chmod(bin_.c_str(), 0755);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"0", "v"}));
  EXPECT_TRUE(Logged(r, "warning: config: " + Profile() +
                            " stayed locked by another process for more than 5 seconds"))
      << r.err;
  EXPECT_EQ(ReadFile(Profile()), "[main]\nkey=v\n");
}

// An installation that links its profile: the link is followed, the file it names changes and
// the link stays.
TEST_F(ProfileTest, ALinkedProfileIsFollowed) {
  const std::string real = root_.path() + "/common/zarn-real.kdp";
  WriteFile(real, "[main]\nkey=old\n");
  ASSERT_EQ(symlink(real.c_str(), Profile().c_str()), 0);
  EXPECT_EQ(Results({"setstring", "-", "key", "new", "getstring", "-", "key", "10"}),
            (std::vector<std::string>{"1", "new"}));
  EXPECT_TRUE(std::filesystem::is_symlink(Profile()));
  EXPECT_EQ(ReadFile(real), "[main]\nkey=new\n");
}

// --- Failures ---

TEST_F(ProfileTest, AnUnwritableProfileReadsAndRefusesChanges) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another account";
  const std::string content = "[main]\nkey=value\n";
  WriteFile(Profile(), content);
  chmod(Profile().c_str(), 0644);
  for (std::string p = bin_; p.size() >= root_.path().size(); p = p.substr(0, p.rfind('/')))
    chmod(p.c_str(), 0755);
  for (const char* sub : {"/common", "/user", "/tmp", "/cwd"}) chmod((root_.path() + sub).c_str(), 0777);
  const auto r = Drive({"getstring", "-", "key", "50", "getint", "-", "missing", "setstring", "-",
                        "key", "changed"},
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"value", "0", "0"}));
  EXPECT_EQ(ReadFile(Profile()), content);
}

// --- Concurrency ---

TEST_F(ProfileTest, ConcurrentChangesLoseNoUpdate) {
  constexpr int kWriters = 4;
  constexpr int kKeys = 25;
  constexpr int kChanges = 40;
  WriteFile(Profile(), "; shared profile\n[main]\ncounter=0\n");
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::string> args = {driver_};
    for (int k = 0; k < kKeys; ++k) {
      // Alternately a plain setter and a reader that adds the key empty.
      const std::string key = "k" + std::to_string(k);
      if (k % 2 == 0) {
        args.insert(args.end(), {"setstring", "w" + std::to_string(w), key, "v" + std::to_string(k)});
      } else {
        args.insert(args.end(), {"getint", "w" + std::to_string(w), key});
      }
    }
    children.push_back(testutil::ForkChild([args] {
      if (!freopen("/dev/null", "w", stdout)) return 126;
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      return 127;
    }, 120));
  }
  std::vector<std::string> changer = {driver_};
  for (int i = 1; i <= kChanges; ++i)
    changer.insert(changer.end(), {"setint", "-", "counter", std::to_string(i)});
  children.push_back(testutil::ForkChild([changer] {
    std::vector<char*> argv;
    for (const std::string& a : changer) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Quiet: the results are checked in the file.
    if (!freopen("/dev/null", "w", stdout)) return 126;
    execv(argv[0], argv.data());
    return 127;
  }, 120));
  for (pid_t pid : children) EXPECT_EQ(testutil::WaitChild(pid), 0);

  Parsed parsed = ConfigParser(Profile());
  ASSERT_EQ(parsed.count("!error"), 0u) << parsed["!error"]["!error"];
  EXPECT_EQ(parsed["main"]["counter"], std::to_string(kChanges));
  for (int w = 0; w < kWriters; ++w) {
    const std::string section = "w" + std::to_string(w);
    ASSERT_EQ(parsed[section].size(), static_cast<size_t>(kKeys)) << section;
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(parsed[section]["k" + std::to_string(k)], k % 2 == 0 ? "v" + std::to_string(k) : "");
  }
  EXPECT_EQ(Crudini(Profile(), "main", "counter"), std::to_string(kChanges));
  EXPECT_EQ(Crudini(Profile(), "w3", "k24"), "v24");
  // Nothing is left beside the profile but the program and the changes' lock file.
  std::vector<std::string> left = testutil::ListDir(bin_);
  std::sort(left.begin(), left.end());
  const std::vector<std::string> expected = {"files_driver", "zarn.kdp", "zarn.kdp.lock"};
  EXPECT_EQ(left, expected);
}

}  // namespace
