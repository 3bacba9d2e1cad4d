// Tests of the diagnostic log snapshot, through the periphery driver; the archives are read back
// with Python's zipfile and checked with zipinfo.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "periphery_env.h"
#include "testutil.h"

namespace {

using testutil::WriteFile;
namespace fs = std::filesystem;

// Fixture for the snapshot tests. Each test gets its own periphery::Env, and the helpers run the
// snapshot through the driver and read the archive back entry by entry.
class SnapshotTest : public ::testing::Test {
 protected:
  // Runs the snapshot; returns the archive's name (empty on failure).
  std::string Snapshot(const std::string& comment, int size = 260) {
    // With the trailing "cwd" argument the driver answers with two lines: "1|<archive path>" and
    // then the current folder after the run.
    const auto lines = env_.Results({"snapshot", std::to_string(size), comment, "cwd"});
    EXPECT_EQ(lines.size(), 2u);
    // Returning an empty name makes the caller's Exists or Entries check fail, rather than
    // indexing a line that is not there.
    if (lines.size() != 2) return "";
    // Comparing with the canonical folder shows that packing the files did not leave the process
    // in another folder.
    EXPECT_EQ(lines[1], fs::canonical(env_ / "cwd").string());  // the current folder stayed
    // A leading "1|" marks success, and substr(2) strips it. For example,
    // "1|/x/tmp/KALDERO_Logfile_Snapshot_..." gives the bare path.
    EXPECT_EQ(lines[0].substr(0, 2), "1|") << lines[0];
    return lines[0].substr(2);
  }

  // "name<TAB>hex of the content" for every entry, in archive order.
  std::vector<std::string> Entries(const std::string& zip) {
    // testzip returns None only when every entry's CRC checks out. A damaged archive therefore
    // fails the assert, and python3 exits non-zero.
    const std::string script = env_ / "list.py";
    WriteFile(script,
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1]) as z:\n"
              "    assert z.testzip() is None\n"
              "    for i in z.infolist():\n"
              "        print(i.filename + '\\t' + z.read(i).hex())\n");
    const auto r = testutil::Shell("python3 " + script + " " + testutil::Quote(zip));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each output line is one entry, in infolist order, which is the order of the archive's
    // central directory.
    return testutil::SplitLines(r.out);
  }

  // Gives two lowercase hex digits per byte, high nibble first, to match Python's bytes.hex(). For
  // example, "a" (0x61) gives "61". The unsigned char keeps bytes of 0x80 and above from shifting
  // in sign bits.
  static std::string Hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  periphery::Env env_;
};

TEST_F(SnapshotTest, PacksTheEntriesInTheirOrderUnderTheirNames) {
  const std::string cwd = env_ / "cwd";
  // The folder "sub.log" has a log-like name but is a folder, so no entry may come from it.
  fs::create_directories(cwd + "/audio/sub.log");  // a folder whose name matches is skipped
  fs::create_directories(cwd + "/spool/mail/outgoing");
  fs::create_directories(env_.LogFolder());
  WriteFile(cwd + "/zarn.kdp", "cwd profile");
  WriteFile(cwd + "/Setup.log", "setup");
  WriteFile(cwd + "/audio/a.LOG", "a");
  // Under audio only names ending in .log count, in any case: a.LOG is packed and b.txt is not.
  // Under spool/mail/outgoing, every file is packed, with or without a dot.
  WriteFile(cwd + "/audio/b.txt", "not packed");
  WriteFile(cwd + "/spool/mail/outgoing/m1", "no dot");
  WriteFile(cwd + "/spool/mail/outgoing/m2.eml", "dot");
  WriteFile(env_.Product() + "/zarn.kdp", "product profile");
  // Neither this zarn.key nor the log folder's one appears among the eight expected entries.
  WriteFile(env_.Product() + "/zarn.key", "key=00\n");
  WriteFile(env_.LogFolder() + "/x.log", "log line");
  WriteFile(env_.LogFolder() + "/zarn.key", "never packed");

  // The C++ literal holds a backslash and an n. The archive's _comment.txt shows them turned into
  // a CRLF line break.
  const std::string zip = Snapshot("first line\\nsecond line");
  ASSERT_TRUE(testutil::Exists(zip));
  const std::string tmp = fs::canonical(env_ / "tmp").string() + "/";
  EXPECT_EQ(zip.substr(0, tmp.size()), tmp);
  EXPECT_TRUE(zip.find("KALDERO_Logfile_Snapshot_") != std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // Only the owner may read or write the archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> entries = Entries(zip);
  // Folder listings come in the folder's order; sort those runs for the comparison.
  auto sortRange = [&](size_t from, size_t to) {
    std::sort(entries.begin() + static_cast<long>(from), entries.begin() + static_cast<long>(to));
  };
  // Checked before sorting, so that entries 3 and 4 exist.
  ASSERT_EQ(entries.size(), 8u) << testing::PrintToString(entries);
  // Sorts just entries 3 and 4, the two spool mail files, whose order follows the folder listing.
  // Because the tab follows the name, "m1\t" sorts before "m2.eml\t".
  sortRange(3, 5);
  EXPECT_EQ(entries[0], "zarn.kdp\t" + Hex("cwd profile"));
  EXPECT_EQ(entries[1], "Setup.log\t" + Hex("setup"));
  // Archive names use backslashes between folders, whatever the platform separator.
  EXPECT_EQ(entries[2], "audio\\a.LOG\t" + Hex("a"));
  EXPECT_EQ(entries[3], "spool\\mail\\outgoing\\m1\t" + Hex("no dot"));
  EXPECT_EQ(entries[4], "spool\\mail\\outgoing\\m2.eml\t" + Hex("dot"));
  EXPECT_EQ(entries[5], "zarn.kdp\t" + Hex("product profile"));
  EXPECT_EQ(entries[6], "log\\_comment.txt\t" + Hex("first line\r\nsecond line"));
  EXPECT_EQ(entries[7], "log\\x.log\t" + Hex("log line"));
  // The comment entry is present in the archive but not as a file in the log folder once the
  // snapshot is done.
  EXPECT_FALSE(testutil::Exists(env_.LogFolder() + "/_comment.txt"));

  // zipinfo reads the archive (it would warn about the backslashes only when extracting).
  const auto info = testutil::Shell("zipinfo -1 " + testutil::Quote(zip));
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("log\\_comment.txt"), std::string::npos);
}

TEST_F(SnapshotTest, LinksAndSpecialFilesInTheLogFolderAreNotPacked) {
  fs::create_directories(env_.LogFolder());
  WriteFile(env_ / "secret", "outside");
  // A link from the log folder to a file outside it, and a FIFO beside it. Neither may give an
  // entry.
  fs::create_symlink(env_ / "secret", env_.LogFolder() + "/planted.log");
  ASSERT_EQ(::mkfifo((env_.LogFolder() + "/fifo").c_str(), 0600), 0);
  WriteFile(env_.LogFolder() + "/_comment.txt", "an old comment");
  const std::vector<std::string> entries = Entries(Snapshot("-"));
  // Without a comment, a "_comment.txt" of the log folder is packed like any file.
  EXPECT_EQ(entries, std::vector<std::string>{"log\\_comment.txt\t" + Hex("an old comment")});
  // The old comment file is packed as it stands and is not overwritten.
  EXPECT_EQ(testutil::ReadFile(env_.LogFolder() + "/_comment.txt"), "an old comment");
}

TEST_F(SnapshotTest, UnderTheProgramFolderLogModeTheProductLogFolderIsPacked) {
  // With the log in the program's own folder, the program folder's files stay out of the archive.
  fs::create_directories(env_.LogFolder());
  WriteFile(env_.bin() + "/periphery_driver.log", "the program folder's log");
  WriteFile(env_.bin() + "/start.bat", "a batch file");
  WriteFile(env_.LogFolder() + "/x.log", "product log");
  // "logmode 3" runs before the snapshot. Without a "cwd" argument the driver prints only the
  // result line.
  const auto lines = env_.Results({"logmode", "3", "snapshot", "260", "-"});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].substr(0, 2), "1|") << lines[0];
  // Only the product log folder's file is packed. The log and batch file in bin stay out.
  EXPECT_EQ(Entries(lines[0].substr(2)), std::vector<std::string>{"log\\x.log\t" + Hex("product log")});
}

TEST_F(SnapshotTest, NamesWithSeparatorsAreLeftOut) {
  const std::string cwd = env_ / "cwd";
  fs::create_directories(cwd + "/audio");
  fs::create_directories(env_.LogFolder());
  // On Linux a backslash is an ordinary file-name character, so these names hold backslashes that
  // read as folder separators inside the archive.
  WriteFile(env_.LogFolder() + "/..\\..\\Users\\Public\\x.bat", "climbs");
  WriteFile(env_.LogFolder() + "/a\\b.log", "holds a separator");
  WriteFile(env_.LogFolder() + "/..x.log", "dots only in front");
  WriteFile(cwd + "/audio/..\\up.log", "climbs");
  const std::string zip = Snapshot("-");
  // "..x.log" holds no separator, so it is kept. Every name holding a backslash is dropped.
  EXPECT_EQ(Entries(zip), std::vector<std::string>{"log\\..x.log\t" + Hex("dots only in front")});
  const auto test = testutil::Shell("unzip -t " + testutil::Quote(zip));
  EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
}

TEST_F(SnapshotTest, ALogFolderOf70000FilesGivesAnArchiveThatUnzipAccepts) {
  fs::create_directories(env_.LogFolder());
  // This is more entries than the 65535 a classic ZIP end record can count, so the archive has to
  // count them some other way for unzip and zipinfo to agree.
  constexpr int kFiles = 70000;
  for (int i = 0; i < kFiles; ++i) WriteFile(env_.LogFolder() + "/f" + std::to_string(i), "x");
  const std::string zip = Snapshot("-");
  const auto test = testutil::Shell("unzip -tqq " + testutil::Quote(zip));
  EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
  const auto info = testutil::Shell("zipinfo -h " + testutil::Quote(zip));
  EXPECT_NE(info.out.find("number of entries: " + std::to_string(kFiles)), std::string::npos)
      << info.out;
}

TEST_F(SnapshotTest, ACutNameStillGivesOne) {
  const auto lines = env_.Results({"snapshot", "10", "-"});
  ASSERT_EQ(lines.size(), 1u);
  // A buffer of 10 holds 9 characters plus the terminator. For example, a tmp path
  // "/tmp/abcd/tmp/" comes back as "/tmp/abcd", and the call still reports success.
  EXPECT_EQ(lines[0], "1|" + (fs::canonical(env_ / "tmp").string() + "/").substr(0, 9));
  // A size of 0 leaves no room even for a terminator, so the answer is failure with an empty name.
  EXPECT_EQ(env_.Results({"snapshot", "0", "-"}), std::vector<std::string>{"0|"});
}

TEST_F(SnapshotTest, TwoSnapshotsAtOnceBothSurvive) {
  fs::create_directories(env_.LogFolder());
  // A 1 MiB log lengthens each run, so the four background runs overlap.
  WriteFile(env_.LogFolder() + "/x.log", std::string(1 << 20, 'x'));
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) children.push_back(env_.DriveInBackground({"snapshot", "260", "c"}));
  for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);
  int archives = 0;
  for (const std::string& name : testutil::ListDir(env_ / "tmp")) {
    // find() must return 0, meaning the name starts with the prefix. Names merely containing it
    // elsewhere are skipped.
    if (name.find("KALDERO_Logfile_Snapshot_") != 0) continue;
    ++archives;
    // Two entries each: log\x.log and the _comment.txt holding "c".
    EXPECT_EQ(Entries(env_ / ("tmp/" + name)).size(), 2u) << name;
  }
  // Four archives means no run overwrote or deleted another's.
  EXPECT_EQ(archives, 4);
}

}  // namespace

namespace {

TEST(SnapshotFailedClose, DeletesTheArchiveAndGivesZero) {
  periphery::Env env;
  std::filesystem::create_directories(env.LogFolder());
  // Random bytes do not deflate, so the archive outgrows the limit while it is written.
  std::string noise(200000, '\0');
  // A linear congruential generator with a fixed seed, so the noise is the same on every run. The
  // top byte (>> 24) is taken, which varies most.
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  testutil::WriteFile(env.LogFolder() + "/big.log", noise);
  const auto lines = env.Results({"fsizelimit", "50000", "snapshot", "260", "-"});
  // The first "1" answers fsizelimit. The snapshot then reports "0|", because 200000
  // incompressible bytes cannot fit in 50000.
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "0|"}));
  // The partly written archive must not be left in tmp.
  for (const std::string& name : testutil::ListDir(env / "tmp"))
    EXPECT_EQ(name.find("KALDERO_Logfile_Snapshot_"), std::string::npos) << name;
}

}  // namespace
