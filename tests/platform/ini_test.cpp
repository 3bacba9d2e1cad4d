#include "platform/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using platform::IniDelete;
using platform::IniWrite;
using testutil::TempDir;

// A text with NUL bytes in it, from a literal.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

std::optional<std::string> Get(const std::string& path, const char* section, const char* key) {
  std::string value;
  if (!platform::IniGetValue(path.c_str(), section, key, &value)) return std::nullopt;
  return value;
}

struct ReadCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsTheValueTheSystemFinds) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  testutil::WriteFile(path, c.content);
  errno = 0;
  EXPECT_EQ(Get(path, c.section, c.key), c.expected);
  if (!c.expected) {
    EXPECT_EQ(errno, ENOENT);
  }
}

const std::string kLongValue(1 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(
        ReadCase{"plain", "[main]\nkey=value\n", "main", "key", "value"},
        ReadCase{"names_fold_az", "[MaIn]\nMaxLogFileSize=12\n", "main", "maxlogfilesize", "12"},
        ReadCase{"umlauts_not_folded", "[main]\n\xC4rger=1\n", "main", "\xE4rger", std::nullopt},
        ReadCase{"umlauts_exact", "[main]\n\xC4rger=1\n", "main", "\xC4rger", "1"},
        ReadCase{"blanks_trimmed", "  [ main ]  \n\t key \t=  a b \t\n", "main", "key", "a b"},
        ReadCase{"requested_names_trimmed", "[main]\nkey=v\n", " main ", " key\t", "v"},
        ReadCase{"double_quotes", "[main]\nkey= \"  spaced  \" \n", "main", "key", "  spaced  "},
        ReadCase{"single_quotes", "[main]\nkey='x'\n", "main", "key", "x"},
        ReadCase{"one_pair_only", "[main]\nkey=\"\"x\"\"\n", "main", "key", "\"x\""},
        ReadCase{"mismatched_quotes_kept", "[main]\nkey=\"x'\n", "main", "key", "\"x'"},
        ReadCase{"lone_quote_kept", "[main]\nkey=\"\n", "main", "key", "\""},
        ReadCase{"empty_value", "[main]\nkey=\n", "main", "key", ""},
        ReadCase{"equals_in_value", "[main]\nkey=a=b\n", "main", "key", "a=b"},
        ReadCase{"crlf", "[main]\r\nkey=v\r\nnext=w\r\n", "main", "key", "v"},
        ReadCase{"no_final_line_end", "[main]\nkey=last", "main", "key", "last"},
        ReadCase{"first_duplicate_key_counts", "[main]\nkey=1\nKEY=2\n", "main", "key", "1"},
        ReadCase{"first_duplicate_section_counts", "[main]\na=1\n[other]\n[main]\nb=2\n", "main",
                 "b", std::nullopt},
        ReadCase{"key_of_other_section", "[a]\nkey=1\n[b]\nx=2\n", "b", "key", std::nullopt},
        ReadCase{"key_above_first_section", "key=1\n[main]\n", "main", "key", std::nullopt},
        ReadCase{"comment_is_no_key", "[main]\n;key=1\n", "main", "key", std::nullopt},
        ReadCase{"comment_not_read", "[main]\n ; key=1\nkey=2\n", "main", "key", "2"},
        ReadCase{"garbage_lines", "\x01\x02garbage\n[main\n]]\nkey=3\n[main]\nkey=4\n", "main",
                 "key", "4"},
        ReadCase{"nul_line_skipped", Bytes("[main]\nkey=a\0b\nkey=c\n"), "main", "key",
                 "c"},
        ReadCase{"very_long_line", "[main]\nlong=" + kLongValue + "\nkey=after\n", "main", "key",
                 "after"},
        ReadCase{"very_long_value", "[main]\nlong=" + kLongValue + "\n", "main", "long", kLongValue},
        ReadCase{"missing_section", "[main]\nkey=1\n", "tts", "dll", std::nullopt},
        ReadCase{"empty_file", "", "main", "key", std::nullopt},
        ReadCase{"utf8_bom_before_first_section", "\xEF\xBB\xBF[main]\nkey=v\n", "main", "key",
                 "v"},
        ReadCase{"utf8_bom_crlf", "\xEF\xBB\xBF[main]\r\nkey=v\r\n", "main", "key", "v"},
        ReadCase{"bom_bytes_later_are_text", "[main]\n\xEF\xBB\xBFkey=v\n", "main", "key",
                 std::nullopt},
        ReadCase{"lone_cr_at_the_end", "[main]\nkey=v\r", "main", "key", "v"},
        ReadCase{"lone_cr_at_the_end_quoted", "[main]\nkey=\"v \"\r", "main", "key", "v "},
        ReadCase{"many_blank_lines", "[main]\n" + std::string(100000, '\n') + "key=v\n", "main",
                 "key", "v"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(IniReadFile, MissingFileIsMissingKeyAndStaysMissing) {
  TempDir dir;
  const std::string path = dir / "none.kdp";
  errno = 0;
  EXPECT_EQ(Get(path, "main", "key"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(testutil::Exists(path));
}

TEST(IniReadFile, FolderInPlaceOfTheFileFails) {
  TempDir dir;
  std::string value;
  EXPECT_FALSE(platform::IniGetValue(dir.path().c_str(), "main", "key", &value));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(platform::IniSetValue(dir.path().c_str(), "main", "key", "v"));
}

// The peak resident memory of this process in kB (VmHWM), or -1.
long PeakKb() {
  const std::string status = testutil::ReadFile("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A read costs the file's size and a constant, not memory per line: 16 MB of blank lines in
// front of the key, read in a child whose peak memory is reset first (/proc/self/clear_refs).
TEST(IniReadFile, SixteenMegabytesOfBlankLinesReadInBoundedMemory) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  constexpr size_t kBlankLines = 16u << 20;
  testutil::WriteFile(path, "[main]\n" + std::string(kBlankLines, '\n') + "key=v\n");
  const pid_t child = testutil::ForkChild([&] {
    {
      FILE* clear = std::fopen("/proc/self/clear_refs", "w");
      if (!clear || std::fputs("5", clear) < 0 || std::fclose(clear) != 0) return 20;
    }
    const long before = PeakKb();
    std::string value;
    if (!platform::IniGetValue(path.c_str(), "main", "key", &value) || value != "v") return 11;
    if (!platform::IniSetValue(path.c_str(), "main", "key", "w")) return 12;
    const long grown = PeakKb() - before;
    // The text of the file once (16 MB) and a little: the landed line model took 115 bytes a line.
    if (before < 0 || grown > 3 * 16 * 1024) {
      std::fprintf(stderr, "peak grew by %ld kB\n", grown);
      return 13;
    }
    return 0;
  });
  const int rc = testutil::WaitChild(child);
  if (rc == 20) GTEST_SKIP() << "no resettable peak memory in /proc";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Get(path, "main", "key"), "w");
  EXPECT_EQ(std::filesystem::file_size(path), 7 + kBlankLines + 6);
}

// Beyond the ceiling nothing is read or written: the caller learns it from EFBIG.
TEST(IniReadFile, AFileBeyondTheCeilingFailsWithEfbig) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  testutil::WriteFile(path, "[main]\nkey=v\n");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(platform::kIniMaxFileSize) + 1), 0);
  std::string value;
  errno = 0;
  EXPECT_FALSE(platform::IniGetValue(path.c_str(), "main", "key", &value));
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), "main", "key", "w"));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(std::filesystem::file_size(path), platform::kIniMaxFileSize + 1);
}

enum class Op { kSet, kSetIfMissing, kDelete, kDeleteIfEmpty };

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  Op op;
  const char* section;
  const char* key;
  const char* value;
  std::optional<std::string> after;  // nullopt: still no file
};

class IniWriteCases : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteCases, ChangesOneLineAndKeepsTheRest) {
  const WriteCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  if (c.before) testutil::WriteFile(path, *c.before);
  bool ok = false;
  switch (c.op) {
    case Op::kSet: ok = platform::IniSetValue(path.c_str(), c.section, c.key, c.value); break;
    case Op::kSetIfMissing:
      ok = platform::IniSetValue(path.c_str(), c.section, c.key, c.value, IniWrite::kOnlyIfMissing);
      break;
    case Op::kDelete: ok = platform::IniDeleteKey(path.c_str(), c.section, c.key); break;
    case Op::kDeleteIfEmpty:
      ok = platform::IniDeleteKey(path.c_str(), c.section, c.key, IniDelete::kOnlyIfEmpty);
      break;
  }
  EXPECT_TRUE(ok);
  if (c.after) {
    EXPECT_EQ(testutil::ReadFile(path), *c.after);
  } else {
    EXPECT_FALSE(testutil::Exists(path));
  }
  // Nothing of the replacement is left beside the file.
  for (const std::string& name : testutil::ListDir(dir.path())) EXPECT_EQ(name, "zarn.kdp");
}


INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteCases,
    ::testing::Values(
        WriteCase{"new_file", std::nullopt, Op::kSet, "main", "maxlogfilesize", "",
                  "[main]\nmaxlogfilesize=\n"},
        WriteCase{"new_section_at_end", "[main]\na=1\n", Op::kSet, "tts", "dll", "x.so",
                  "[main]\na=1\n\n[tts]\ndll=x.so\n"},
        WriteCase{"new_section_no_final_line_end", "[main]\na=1", Op::kSet, "tts", "dll", "",
                  "[main]\na=1\n\n[tts]\ndll=\n"},
        WriteCase{"new_key_after_last_key", "[main]\na=1\n\n; spool folders\n[spool]\nx=2\n",
                  Op::kSet, "MAIN", "b", "2",
                  "[main]\na=1\nb=2\n\n; spool folders\n[spool]\nx=2\n"},
        WriteCase{"new_key_in_empty_section", "[main]\n[spool]\n", Op::kSet, "main", "k", "v",
                  "[main]\nk=v\n[spool]\n"},
        WriteCase{"new_key_last_line_without_end", "[main]\na=1", Op::kSet, "main", "b", "2",
                  "[main]\na=1\nb=2\n"},
        WriteCase{"replace_keeps_spelling_indent_and_neighbours",
                  "; top\n[Main]\n  PrintMode = 1 \nother=x\n", Op::kSet, "main", "printmode",
                  "2", "; top\n[Main]\n  PrintMode=2\nother=x\n"},
        WriteCase{"replace_first_duplicate_only", "[main]\nk=1\nk=2\n", Op::kSet, "main", "k",
                  "3", "[main]\nk=3\nk=2\n"},
        WriteCase{"crlf_kept_and_used", "[main]\r\na=1\r\n", Op::kSet, "main", "b", "2",
                  "[main]\r\na=1\r\nb=2\r\n"},
        WriteCase{"crlf_replace", "[main]\r\na=1\r\n", Op::kSet, "main", "a", "9",
                  "[main]\r\na=9\r\n"},
        WriteCase{"value_stored_as_given", "[main]\n", Op::kSet, "main", "k", " \"q\" ",
                  "[main]\nk= \"q\" \n"},
        WriteCase{"set_if_missing_keeps_value", "[main]\nk=\"quoted\"  \n", Op::kSetIfMissing,
                  "main", "k", "", "[main]\nk=\"quoted\"  \n"},
        WriteCase{"set_if_missing_adds", "[main]\n", Op::kSetIfMissing, "main", "k", "",
                  "[main]\nk=\n"},
        WriteCase{"garbage_kept", Bytes("\x01\x02 junk\n[broken\n[main]\nbad=\0x\n;c\n[main]\n"),
                  Op::kSet, "main", "k", "v",
                  Bytes("\x01\x02 junk\n[broken\n[main]\nk=v\nbad=\0x\n;c\n[main]\n")},
        WriteCase{"delete_every_occurrence", "[main]\nk=1\nx=2\nK = 3\n[b]\nk=4\n", Op::kDelete,
                  "main", "k", nullptr, "[main]\nx=2\n[b]\nk=4\n"},
        WriteCase{"delete_last_line_without_end", "[main]\nx=2\nk=1", Op::kDelete, "main", "k",
                  nullptr, "[main]\nx=2\n"},
        WriteCase{"delete_keeps_section", "[main]\nk=1\n", Op::kDelete, "main", "k", nullptr,
                  "[main]\n"},
        WriteCase{"delete_missing_key", "[main]\nx=1\n", Op::kDelete, "main", "k", nullptr,
                  "[main]\nx=1\n"},
        WriteCase{"delete_no_file", std::nullopt, Op::kDelete, "main", "k", nullptr, std::nullopt},
        WriteCase{"delete_if_empty_removes_empty", "[main]\nk=\"\"\nx=1\n", Op::kDeleteIfEmpty,
                  "main", "k", nullptr, "[main]\nx=1\n"},
        WriteCase{"delete_if_empty_keeps_value", "[main]\nk=0\n", Op::kDeleteIfEmpty, "main", "k",
                  nullptr, "[main]\nk=0\n"},
        // A read of a missing key adds it empty: with a byte order mark the first section is
        // still found, so no second [main] appears.
        WriteCase{"bom_missing_key_goes_into_first_section", "\xEF\xBB\xBF[main]\na=1\n",
                  Op::kSetIfMissing, "main", "k", "", "\xEF\xBB\xBF[main]\na=1\nk=\n"},
        WriteCase{"bom_replace_keeps_mark", "\xEF\xBB\xBF[main]\r\na=1\r\n", Op::kSet, "main", "a",
                  "2", "\xEF\xBB\xBF[main]\r\na=2\r\n"},
        WriteCase{"bom_only_file_new_section", "\xEF\xBB\xBF", Op::kSet, "main", "k", "v",
                  "\xEF\xBB\xBF[main]\nk=v\n"},
        WriteCase{"lone_cr_replace_keeps_it", "[main]\nk=1\r", Op::kSet, "main", "k", "2",
                  "[main]\nk=2\r"},
        WriteCase{"lone_cr_gets_its_lf_before_a_new_key", "[main]\nk=1\r", Op::kSet, "main", "b",
                  "2", "[main]\nk=1\r\nb=2\n"},
        WriteCase{"lone_cr_delete", "[main]\nx=1\nk=1\r", Op::kDelete, "main", "k", nullptr,
                  "[main]\nx=1\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  const char* section;
  const char* key;
  const char* value;
};

class IniRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(IniRefuses, NamesAndValuesThatWouldAddLinesOrSections) {
  const Refusal& r = GetParam();
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  const std::string before = "[main]\nk=1\n";
  testutil::WriteFile(path, before);
  errno = 0;
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), r.section, r.key, r.value));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testutil::ReadFile(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniRefuses,
    ::testing::Values(Refusal{"value_lf", "main", "k", "x\n[evil]\na=b"},
                      Refusal{"value_cr", "main", "k", "x\ry"},
                      Refusal{"value_null", "main", "k", nullptr},
                      Refusal{"key_equals", "main", "a=b", "v"},
                      Refusal{"key_section", "main", "[evil]", "v"},
                      Refusal{"key_comment", "main", ";k", "v"},
                      Refusal{"key_lf", "main", "a\nb", "v"},
                      Refusal{"key_cr", "main", "a\rb", "v"},
                      Refusal{"key_empty", "main", "  ", "v"},
                      Refusal{"key_null", "main", nullptr, "v"},
                      Refusal{"section_bracket", "a]\nb", "k", "v"},
                      Refusal{"section_close", "a]b", "k", "v"},
                      Refusal{"section_lf", "a\nb", "k", "v"},
                      Refusal{"section_empty", "", "k", "v"},
                      Refusal{"section_null", nullptr, "k", "v"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(IniKeys, ListsEachKeyOnceInFileOrder) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  testutil::WriteFile(path, "[main]\nb=1\n;c=2\na=\nB=3\ngarbage\n[tts]\ndll=x\n[MAIN]\nz=1\n");
  std::vector<std::string> keys;
  ASSERT_TRUE(platform::IniGetKeys(path.c_str(), "Main", &keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  testutil::WriteFile(path, "[main]\n[tts]\n");
  ASSERT_TRUE(platform::IniGetKeys(path.c_str(), "main", &keys));
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(platform::IniGetKeys(path.c_str(), "http", &keys));
  EXPECT_EQ(errno, ENOENT);
}

TEST(IniStruct, StoresHexDigitsAndChecksum) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  const unsigned char bytes[] = {0x01, 0x02, 0xFF};
  ASSERT_TRUE(platform::IniSetStruct(path.c_str(), "main", "blob", bytes, sizeof bytes));
  EXPECT_EQ(testutil::ReadFile(path), "[main]\nblob=0102FF02\n");
  unsigned char back[3] = {};
  ASSERT_TRUE(platform::IniGetStruct(path.c_str(), "main", "blob", back, sizeof back));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), std::string("\x01\x02\xFF", 3));
}

TEST(IniStruct, RefusesEverythingButAnExactBlock) {
  struct Case {
    const char* stored;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"0102ff02", 3, true},   // lower case digits are read too
      {"0102FF02", 2, false},  // other size
      {"0102FF03", 3, false},  // bad checksum
      {"0102FG02", 3, false},  // not hexadecimal
      {"secret", 3, false},    // plain text
      {"\"0102FF02\"", 3, false},
      {"00", 0, true},  // an empty block
  };
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    testutil::WriteFile(path, std::string("[main]\nblob=") + c.stored + "\n");
    unsigned char out[8] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(platform::IniGetStruct(path.c_str(), "main", "blob", out, c.size), c.ok);
    if (!c.ok) {
      EXPECT_EQ(out[0], 0xAA);
    }
  }
  unsigned char out[3];
  EXPECT_FALSE(platform::IniGetStruct(path.c_str(), "main", "none", out, 3));
  EXPECT_EQ(errno, ENOENT);
}

TEST(IniFile, KeepsModeAndLink) {
  TempDir dir;
  const std::string real = dir / "real.kdp";
  const std::string link = dir / "zarn.kdp";
  testutil::WriteFile(real, "[main]\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.kdp", link.c_str()), 0);
  ASSERT_TRUE(platform::IniSetValue(link.c_str(), "main", "k", "v"));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testutil::ReadFile(real), "[main]\nk=v\n");
}

TEST(IniFile, NewFileGetsModeLessUmask) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  const mode_t old = umask(022);
  const bool ok = platform::IniSetValue(path.c_str(), "main", "k", "v");
  umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A profile that may be written in a folder that may not (an installation's read-only program
// folder): the change is written into the file itself, under the lock, and nothing appears
// beside it. Runs as an unprivileged user, since root may write anywhere.
TEST(IniFile, AWritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  TempDir dir;
  const std::string folder = dir / "ro";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/zarn.kdp";
  testutil::WriteFile(path, "; kept\n[main]\nk=1\nother=x\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const pid_t child = testutil::ForkChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    if (!platform::IniSetValue(path.c_str(), "main", "k", "a longer value")) return 11;
    if (!platform::IniDeleteKey(path.c_str(), "main", "other")) return 12;
    if (!platform::IniSetValue(path.c_str(), "main", "k", "2")) return 13;
    std::string value;
    if (!platform::IniGetValue(path.c_str(), "main", "k", &value) || value != "2") return 14;
    return 0;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(testutil::ReadFile(path), "; kept\n[main]\nk=2\n");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testutil::ListDir(folder), std::vector<std::string>{"zarn.kdp"});
}

// A change that cannot be written whole (here: a file size limit, as a full disk would) fails and
// leaves the old file as it was, both when the new file goes beside it and when a read-only
// folder makes it rewrite the file in place. Runs as an unprivileged user for the second case.
TEST(IniFile, AFailedChangeKeepsTheOldFile) {
  for (const bool readOnlyFolder : {false, true}) {
    SCOPED_TRACE(readOnlyFolder ? "in place" : "beside");
    TempDir dir;
    const std::string folder = dir / "f";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), readOnlyFolder ? 0555 : 0777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = folder + "/zarn.kdp";
    const std::string before = "[main]\nk=1\n";
    testutil::WriteFile(path, before);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const pid_t child = testutil::ForkChild([&] {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
      std::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {64, 64};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
      if (platform::IniSetValue(path.c_str(), "main", "k", std::string(200, 'v').c_str())) return 12;
      std::string value;
      if (!platform::IniGetValue(path.c_str(), "main", "k", &value) || value != "1") return 13;
      return 0;
    });
    EXPECT_EQ(testutil::WaitChild(child), 0);
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(testutil::ReadFile(path), before);
    EXPECT_EQ(testutil::ListDir(folder), std::vector<std::string>{"zarn.kdp"});
  }
}

// A file whose mode forbids writing is not replaced, although its folder would allow the rename.
TEST(IniFile, AFileThatMayNotBeWrittenIsNotReplaced) {
  TempDir dir;
  const std::string folder = dir / "rw";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = folder + "/zarn.kdp";
  const std::string before = "[main]\nk=1\n";
  testutil::WriteFile(path, before);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const pid_t child = testutil::ForkChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    if (platform::IniSetValue(path.c_str(), "main", "k", "2")) return 11;
    if (errno != EACCES) return 12;
    if (platform::IniSetValue(path.c_str(), "main", "new", "", platform::IniWrite::kOnlyIfMissing))
      return 13;
    if (platform::IniDeleteKey(path.c_str(), "main", "k")) return 14;
    std::string value;
    if (!platform::IniGetValue(path.c_str(), "main", "k", &value) || value != "1") return 15;
    return 0;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);
  EXPECT_EQ(testutil::ReadFile(path), before);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(testutil::ListDir(folder), std::vector<std::string>{"zarn.kdp"});
}

// A change that writes nothing, or that fails, leaves no empty file where there was none.
TEST(IniFile, AChangeThatWritesNothingMakesNoFile) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  EXPECT_TRUE(platform::IniSetValue(path.c_str(), "main", "k", "new", IniWrite::kOnlyIfEquals,
                                    "old"));
  EXPECT_FALSE(testutil::Exists(path));
  const pid_t child = testutil::ForkChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
    if (platform::IniSetValue(path.c_str(), "main", "k", std::string(200, 'v').c_str())) return 12;
    return 0;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);
  EXPECT_TRUE(testutil::ListDir(dir.path()).empty());
  // The file a successful change makes stays.
  ASSERT_TRUE(platform::IniSetValue(path.c_str(), "main", "k", "v"));
  EXPECT_EQ(testutil::ReadFile(path), "[main]\nk=v\n");
}

// Many processes change one file at once: 8 add 100 keys each while one more rewrites one value
// 100 times and another keeps reading it. No update may be lost, no reader may see a missing or
// older value, and the result must be a file that other ini readers accept.
TEST(IniConcurrency, NoUpdateLostBetweenProcesses) {
  constexpr int kWriters = 8;
  constexpr int kKeys = 100;
  constexpr int kCounts = 100;
  constexpr unsigned kTimeLimit = 120;
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  testutil::WriteFile(path, "; shared profile\n[main]\ncounter=0\n");

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testutil::ForkChild(
        [&, w] {
          for (int i = 0; i < kKeys; ++i) {
            const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
            if (!platform::IniSetValue(path.c_str(), "main", key.c_str(), ("v" + key).c_str()))
              return 1;
          }
          return 0;
        },
        kTimeLimit));
  }
  children.push_back(testutil::ForkChild(
      [&] {
        for (int n = 1; n <= kCounts; ++n)
          if (!platform::IniSetValue(path.c_str(), "MAIN", "Counter", std::to_string(n).c_str()))
            return 1;
        return 0;
      },
      kTimeLimit));
  children.push_back(testutil::ForkChild(
      [&] {
        long last = 0;
        while (last < kCounts) {
          std::string value;
          if (!platform::IniGetValue(path.c_str(), "main", "counter", &value)) return 1;
          const long now = std::stol(value);
          if (now < last) return 2;
          last = now;
        }
        return 0;
      },
      kTimeLimit));
  for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);

  std::vector<std::string> keys;
  ASSERT_TRUE(platform::IniGetKeys(path.c_str(), "main", &keys));
  EXPECT_EQ(keys.size(), static_cast<size_t>(kWriters * kKeys + 1));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
      EXPECT_EQ(Get(path, "main", key.c_str()), "v" + key);
    }
  }
  EXPECT_EQ(Get(path, "main", "counter"), std::to_string(kCounts));
  const std::string text = testutil::ReadFile(path);
  EXPECT_EQ(text.rfind("; shared profile\n[main]\ncounter=100\n", 0), 0u);

  // Python's configparser in strict mode also refuses duplicate sections and keys.
  const testutil::RunResult py = testutil::Run(
      {"python3", "-c",
       "import configparser, sys\n"
       "c = configparser.RawConfigParser(strict=True)\n"
       "c.read(sys.argv[1])\n"
       "print(len(c['main']), c['main']['counter'], c['main']['w7_99'])\n",
       path});
  EXPECT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(py.out, std::to_string(kWriters * kKeys + 1) + " 100 vw7_99\n");

  const testutil::RunResult counter = testutil::Run({"crudini", "--get", path, "main", "counter"});
  EXPECT_EQ(counter.exitCode, 0) << counter.err;
  EXPECT_EQ(counter.out, "100\n");
  const testutil::RunResult one = testutil::Run({"crudini", "--get", path, "main", "w3_42"});
  EXPECT_EQ(one.out, "vw3_42\n");
  const testutil::RunResult list = testutil::Run({"crudini", "--get", path, "main"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), kWriters * kKeys + 1);
}

}  // namespace

namespace {

// A conditional change writes only while the value is still the one the caller read.
TEST(IniConditional, ReplacesOnlyTheExpectedValue) {
  TempDir dir;
  const std::string path = dir.path() + "/p.ini";
  struct Case {
    std::string before, expected, after;
  };
  const Case cases[] = {
      {"[main]\nkey=old\n", "old", "[main]\nkey=new\n"},
      {"[main]\nkey = \"old\"\n", "old", "[main]\nkey=new\n"},
      {"[main]\nkey=changed meanwhile\n", "old", "[main]\nkey=changed meanwhile\n"},
      {"[main]\nother=1\n", "old", "[main]\nother=1\n"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.before);
    EXPECT_TRUE(platform::IniSetValue(path.c_str(), "main", "key", "new",
                                      platform::IniWrite::kOnlyIfEquals, c.expected.c_str()));
    EXPECT_EQ(testutil::ReadFile(path), c.after) << c.before;
  }
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), "main", "key", "new",
                                     platform::IniWrite::kOnlyIfEquals, nullptr));
}

}  // namespace
