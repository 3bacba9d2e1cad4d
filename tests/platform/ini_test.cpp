#include "platform/ini.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lock_holder.h"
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
// A change that would take the file past the ceiling is refused, since no read could take the
// file afterwards; one that reaches it exactly is written and read.
TEST(IniReadFile, AChangeBeyondTheCeilingIsRefused) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  const std::string before = "[main]\nkey=v\n";
  testutil::WriteFile(path, before);
  const size_t fits = platform::kIniMaxFileSize - before.size() - std::string("big=\n").size();
  errno = 0;
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), "main", "big", std::string(fits + 1, 'x').c_str()));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(testutil::ReadFile(path), before);
  ASSERT_TRUE(platform::IniSetValue(path.c_str(), "main", "big", std::string(fits, 'x').c_str()));
  EXPECT_EQ(std::filesystem::file_size(path), platform::kIniMaxFileSize);
  EXPECT_EQ(Get(path, "main", "key"), "v");
}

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
  // Nothing of the replacement is left beside the file, only the changes' lock file.
  for (const std::string& name : testutil::ListDir(dir.path()))
    EXPECT_TRUE(name == "zarn.kdp" || name == "zarn.kdp.lock") << name;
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
    const std::string path = folder + "/zarn.kdp";
    const std::string before = "[main]\nk=1\n";
    testutil::WriteFile(path, before);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder.c_str(), readOnlyFolder ? 0555 : 0777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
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
    // Beside the file at most the lock file of a change that replaces it whole (none when the
    // change could not give it the profile's group, as nobody under root cannot).
    std::vector<std::string> left = testutil::ListDir(folder);
    if (!readOnlyFolder) std::erase(left, std::string("zarn.kdp.lock"));
    EXPECT_EQ(left, std::vector<std::string>{"zarn.kdp"});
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
  // Only the changes' lock file, which is never removed (a holder may have it open).
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"zarn.kdp.lock"});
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


// --- Locks that another account can take ---

// A profile that another account may read, on one of the two roads of a change: in a folder the
// writer may write (the file is replaced whole), or a writable file in a read-only folder
// (rewritten in place; the writer then runs as nobody, since root may write any folder).
struct Profile {
  explicit Profile(bool inPlace) : inPlace(inPlace) {
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    folder = dir / "f";
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    path = folder + "/zarn.kdp";
    testutil::WriteFile(path, "[main]\nk=1\ngone=x\n");
    EXPECT_EQ(chmod(path.c_str(), inPlace ? 0666 : 0644), 0);
    if (inPlace) {
      EXPECT_EQ(chmod(folder.c_str(), 0555), 0);
    }
  }
  ~Profile() { chmod(folder.c_str(), 0755); }

  // Runs body as the writer of this road in a child process; its exit code. A change that waited
  // for the other account's lock without end would run into the child's time limit.
  int AsWriter(const std::function<int()>& body) const {
    const bool drop = inPlace;
    return testutil::WaitChild(testutil::ForkChild(
        [&] {
          if (drop && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
          return body();
        },
        60));
  }

  const bool inPlace;
  TempDir dir;
  std::string folder;
  std::string path;
};

// Reads and every kind of change go on at once while another account holds any lock that read
// access allows on the profile, on both roads; an in-place change only where the lock is a flock
// (a read lock holds it up, below).
TEST(IniLocks, AReadersLockStallsNoReadOrChange) {
  for (const bool inPlace : {false, true}) {
    for (const testutil::ReaderLock kind : testutil::kReaderLocks) {
      const bool readLock =
          kind == testutil::ReaderLock::kOfdRead || kind == testutil::ReaderLock::kPosixRead;
      SCOPED_TRACE(std::string(inPlace ? "in place, " : "replaced whole, ") +
                   testutil::ReaderLockName(kind));
      Profile profile(inPlace);
      const testutil::ReaderLockHolder holder(profile.path, kind);
      ASSERT_EQ(holder.error(), "");
      const std::string& path = profile.path;
      EXPECT_EQ(profile.AsWriter([&] {
        if (Get(path, "main", "k") != "1") return 1;
        std::vector<std::string> keys;
        if (!platform::IniGetKeys(path.c_str(), "main", &keys) || keys.size() != 2) return 2;
        if (inPlace && readLock) return 0;
        if (!platform::IniSetValue(path.c_str(), "main", "k", "2")) return 3;
        if (!platform::IniSetValue(path.c_str(), "main", "new", "", IniWrite::kOnlyIfMissing))
          return 4;
        if (!platform::IniDeleteKey(path.c_str(), "main", "gone")) return 5;
        return Get(path, "main", "k") == "2" ? 0 : 6;
      }),
                0);
      if (!(inPlace && readLock)) {
        EXPECT_EQ(testutil::ReadFile(path), "[main]\nk=2\nnew=\n");
      }
    }
  }
}

// A change in place needs a write lock on the profile itself, which another account's read lock
// holds up: the change gives up after the bounded wait (ETIMEDOUT, the file as it was), reads go
// on, and once the lock is gone the change goes through.
TEST(IniLocks, AReadLockHoldsAnInPlaceChangeOnlyForTheBoundedWait) {
  for (const testutil::ReaderLock kind :
       {testutil::ReaderLock::kOfdRead, testutil::ReaderLock::kPosixRead}) {
    SCOPED_TRACE(testutil::ReaderLockName(kind));
    Profile profile(true);
    const std::string& path = profile.path;
    {
      const testutil::ReaderLockHolder holder(path, kind);
      ASSERT_EQ(holder.error(), "");
      EXPECT_EQ(profile.AsWriter([&] {
        if (platform::IniSetValue(path.c_str(), "main", "k", "2")) return 1;
        if (errno != ETIMEDOUT) return 2;
        return Get(path, "main", "k") == "1" ? 0 : 3;
      }),
                0);
    }
    EXPECT_EQ(profile.AsWriter([&] {
      return platform::IniSetValue(path.c_str(), "main", "k", "2") ? 0 : 1;
    }),
              0);
    EXPECT_EQ(Get(path, "main", "k"), "2");
  }
}

// A read waits for an in-place change (which holds a write lock on the file) so that it never
// sees a file half rewritten, and gives up after the bounded wait when the change does not end.
TEST(IniLocks, AReadWaitsForAnInPlaceChangeForTheBoundedWaitOnly) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  testutil::WriteFile(path, "[main]\nk=1\n");
  const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(testutil::WaitChild(testutil::ForkChild(
                [&] {
                  std::string value;
                  if (platform::IniGetValue(path.c_str(), "main", "k", &value)) return 1;
                  return errno == ETIMEDOUT ? 0 : 2;
                },
                60)),
            0);
  close(writer);
  EXPECT_EQ(Get(path, "main", "k"), "1");
}

// A change in a writable folder locks "<file>.lock" beside the file its links lead to, made with
// the modes of the classes that may write the profile only (in a setgid group folder with the
// folder's group); the profile's own mode stays.
TEST(IniLocks, TheLockFileGrantsOnlyTheProfilesWriters) {
  const gid_t group = geteuid() == 0 ? 65534 : getgid();
  struct Case {
    const char* name;
    bool groupFolder;
    mode_t profileMode;  // 0: no profile yet
    mode_t lockMode;
  };
  const Case cases[] = {
      {"0644", false, 0644, 0600},          {"0640", false, 0640, 0600},
      {"0664 in a group folder", true, 0664, 0660}, {"new in a group folder", true, 0, 0660},
      {"new", false, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "f";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.groupFolder) {
      ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
      ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
    }
    const std::string real = folder + "/real.kdp";
    if (c.profileMode) {
      testutil::WriteFile(real, "[main]\n");
      if (c.groupFolder) {
        ASSERT_EQ(chown(real.c_str(), static_cast<uid_t>(-1), group), 0);
      }
      ASSERT_EQ(chmod(real.c_str(), c.profileMode), 0);
    }
    // Through a link from another folder: the lock file lies beside the file itself.
    const std::string link = dir / "zarn.kdp";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The lock file's mode is exact, whatever the umask; a new profile takes the umask's cut.
    const mode_t old = umask(c.profileMode ? 077 : 022);
    const bool ok = platform::IniSetValue(link.c_str(), "main", "k", "v");
    umask(old);
    ASSERT_TRUE(ok);
    struct stat lock, profile;
    ASSERT_EQ(lstat((real + ".lock").c_str(), &lock), 0);
    ASSERT_EQ(stat(real.c_str(), &profile), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, c.lockMode);
    EXPECT_EQ(lock.st_gid, profile.st_gid);
    if (c.groupFolder) {
      EXPECT_EQ(lock.st_gid, group);
    }
    if (c.profileMode) {
      EXPECT_EQ(profile.st_mode & 07777, c.profileMode);
    }
    EXPECT_FALSE(testutil::Exists(link + ".lock"));
    EXPECT_EQ(testutil::ReadFile(real), "[main]\nk=v\n");
  }
}

// A lock file that is there already is used only when no account but the profile's writers can
// hold it; otherwise the change is refused at once (ENOLCK), the profile as it was, and reads go
// on. A lock file is never repaired or replaced: a reader may hold it open already.
TEST(IniLocks, ALockFileOthersCouldHoldIsRefused) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool rootOnly;
    std::function<void(const std::string& lock)> plant;
    bool used;
  };
  const Case cases[] = {
      {"ours, 0600", false,
       [](const std::string& l) { testutil::WriteFile(l, ""); chmod(l.c_str(), 0600); }, true},
      {"ours, readable by all", false,
       [](const std::string& l) { testutil::WriteFile(l, ""); chmod(l.c_str(), 0644); }, false},
      {"ours, readable by the group", false,
       [](const std::string& l) { testutil::WriteFile(l, ""); chmod(l.c_str(), 0640); }, false},
      {"a link to a file of ours", false,
       [](const std::string& l) {
         testutil::WriteFile(l + ".target", "");
         chmod((l + ".target").c_str(), 0600);
         symlink((l + ".target").c_str(), l.c_str());
       },
       false},
      {"a second name of a file", false,
       [](const std::string& l) {
         testutil::WriteFile(l + ".other", "");
         chmod((l + ".other").c_str(), 0600);
         link((l + ".other").c_str(), l.c_str());
       },
       false},
      {"a folder", false, [](const std::string& l) { mkdir(l.c_str(), 0700); }, false},
      {"nobody's, 0600", true,
       [](const std::string& l) {
         testutil::WriteFile(l, "");
         chmod(l.c_str(), 0600);
         chown(l.c_str(), 65534, 65534);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && !root) continue;
    TempDir dir;
    const std::string path = dir / "zarn.kdp";
    testutil::WriteFile(path, "[main]\nk=1\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    c.plant(path + ".lock");
    const bool changed = platform::IniSetValue(path.c_str(), "main", "k", "2");
    const int err = errno;
    EXPECT_EQ(changed, c.used);
    if (!c.used) {
      EXPECT_EQ(err, c.name == std::string("a folder") ? EISDIR : ENOLCK);
      EXPECT_EQ(Get(path, "main", "k"), "1");
    } else {
      EXPECT_EQ(Get(path, "main", "k"), "2");
    }
  }
}

// In a group folder that others may not write, the lock file a member made (another account,
// the profile's group) serves every member.
TEST(IniLocks, AGroupMembersLockFileServesTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another account's lock file";
  TempDir dir;
  const std::string folder = dir / "f";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
  const std::string path = folder + "/zarn.kdp";
  testutil::WriteFile(path, "[main]\nk=1\n");
  ASSERT_EQ(chown(path.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  const std::string lock = path + ".lock";
  testutil::WriteFile(lock, "");
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0660), 0);
  EXPECT_TRUE(platform::IniSetValue(path.c_str(), "main", "k", "2"));
  EXPECT_EQ(Get(path, "main", "k"), "2");
  // Root's, but open to another group, which may not write the profile.
  ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), "main", "k", "3"));
  EXPECT_EQ(errno, ENOLCK);
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  // The same lock file in a folder that others may write could be anybody's.
  ASSERT_EQ(chmod(folder.c_str(), 02777), 0);
  EXPECT_FALSE(platform::IniSetValue(path.c_str(), "main", "k", "3"));
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_EQ(Get(path, "main", "k"), "2");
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

namespace {

// A model of the engine's rules written line by line, for a differential run against the engine:
// random files (byte order mark, CR LF and LF mixed, lone CR or no line end at the end, NUL bytes,
// comments, garbage, keys above the first section, repeated sections and keys, blanks and quotes)
// and random sequences of reads and changes, compared byte for byte after every step.
class IniModel {
 public:
  explicit IniModel(const std::string& text) {
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
      bom_ = "\xEF\xBB\xBF";
      rest.remove_prefix(3);
    }
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      std::string piece(rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1));
      rest.remove_prefix(piece.size());
      MLine line;
      if (piece.back() == '\n') {
        piece.pop_back();
        line.eol = "\n";
      }
      // CR before LF, or a lone CR at the very end, belongs to the line end.
      if (!piece.empty() && piece.back() == '\r') {
        piece.pop_back();
        line.eol = "\r" + line.eol;
      }
      line.content = piece;
      lines_.push_back(line);
    }
  }

  std::string Text() const {
    std::string out = bom_;
    for (const MLine& l : lines_) out += l.content + l.eol;
    return out;
  }

  std::optional<std::string> Get(const std::string& s, const std::string& k) const {
    const long i = KeyLine(s, k);
    if (i < 0) return std::nullopt;
    return Unquote(Parsed(lines_[static_cast<size_t>(i)].content).value);
  }

  std::optional<std::vector<std::string>> Keys(const std::string& s) const {
    const long sec = Section(s);
    if (sec < 0) return std::nullopt;
    std::vector<std::string> keys;
    for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
      const Parse p = Parsed(lines_[i].content);
      if (p.kind == 's') break;
      if (p.kind != 'k') continue;
      bool seen = false;
      for (const std::string& have : keys) seen = seen || Fold(have) == Fold(p.name);
      if (!seen) keys.push_back(p.name);
    }
    return keys;
  }

  // Returns false when the engine writes nothing.
  bool Set(const std::string& s, const std::string& k, const std::string& v, IniWrite mode,
           const std::string& expected) {
    const long key = KeyLine(s, k);
    if (mode == IniWrite::kOnlyIfEquals && (key < 0 || *Get(s, k) != expected)) return false;
    if (key >= 0 && mode == IniWrite::kOnlyIfMissing) return false;
    const std::string eol = NewLineEnd();
    if (key >= 0) {
      MLine& l = lines_[static_cast<size_t>(key)];
      const Parse p = Parsed(l.content);
      l.content = l.content.substr(0, p.nameEnd) + "=" + v;
      return true;
    }
    const long sec = Section(s);
    if (sec >= 0) {
      size_t after = static_cast<size_t>(sec);
      for (size_t i = after + 1; i < lines_.size(); ++i) {
        const Parse p = Parsed(lines_[i].content);
        if (p.kind == 's') break;
        if (p.kind == 'k') after = i;
      }
      Close(after, eol);
      lines_.insert(lines_.begin() + static_cast<long>(after) + 1, MLine{k + "=" + v, eol});
      return true;
    }
    if (!lines_.empty()) {
      Close(lines_.size() - 1, eol);
      lines_.push_back(MLine{"", eol});
    }
    lines_.push_back(MLine{"[" + s + "]", eol});
    lines_.push_back(MLine{k + "=" + v, eol});
    return true;
  }

  void Delete(const std::string& s, const std::string& k, IniDelete mode) {
    const long first = KeyLine(s, k);
    if (first < 0) return;
    if (mode == IniDelete::kOnlyIfEmpty && !Get(s, k)->empty()) return;
    for (size_t i = static_cast<size_t>(first); i < lines_.size();) {
      const Parse p = Parsed(lines_[i].content);
      if (p.kind == 's') break;
      if (p.kind == 'k' && Fold(p.name) == Fold(k)) {
        lines_.erase(lines_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

 private:
  struct MLine {
    std::string content;
    std::string eol;  // "\n", "\r\n", or at the end of the file "" or "\r"
  };
  struct Parse {
    char kind = 'o';  // 's' section, 'k' key, 'o' other
    std::string name, value;
    size_t nameEnd = 0;
  };

  static std::string Fold(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  static bool Blank(char c) { return c == ' ' || c == '\t'; }
  static std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && Blank(s[b])) ++b;
    while (e > b && Blank(s[e - 1])) --e;
    return s.substr(b, e - b);
  }
  static std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
      return v.substr(1, v.size() - 2);
    return v;
  }
  static Parse Parsed(const std::string& content) {
    Parse p;
    if (content.find('\0') != std::string::npos) return p;
    const std::string t = Trim(content);
    if (t.empty() || t[0] == ';') return p;
    if (t[0] == '[') {
      const size_t close = t.rfind(']');
      if (close == std::string::npos) return p;
      p.kind = 's';
      p.name = Trim(t.substr(1, close - 1));
      return p;
    }
    const size_t eq = content.find('=');
    if (eq == std::string::npos || Trim(content.substr(0, eq)).empty()) return p;
    p.kind = 'k';
    p.name = Trim(content.substr(0, eq));
    p.value = Trim(content.substr(eq + 1));
    p.nameEnd = eq;
    while (p.nameEnd > 0 && Blank(content[p.nameEnd - 1])) --p.nameEnd;
    return p;
  }
  long Section(const std::string& s) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      const Parse p = Parsed(lines_[i].content);
      if (p.kind == 's' && Fold(p.name) == Fold(s)) return static_cast<long>(i);
    }
    return -1;
  }
  long KeyLine(const std::string& s, const std::string& k) const {
    const long sec = Section(s);
    if (sec < 0) return -1;
    for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
      const Parse p = Parsed(lines_[i].content);
      if (p.kind == 's') break;
      if (p.kind == 'k' && Fold(p.name) == Fold(k)) return static_cast<long>(i);
    }
    return -1;
  }
  std::string NewLineEnd() const {
    for (const MLine& l : lines_) {
      if (l.eol == "\n" || l.eol == "\r\n") return l.eol;
    }
    return "\n";
  }
  // The last line of the file gets a line end before a line goes behind it.
  void Close(size_t i, const std::string& eol) {
    if (lines_[i].eol.empty()) lines_[i].eol = eol;
    else if (lines_[i].eol == "\r") lines_[i].eol = "\r\n";
  }

  std::string bom_;
  std::vector<MLine> lines_;
};

std::string TrimBlanks(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string RandomFrom(std::mt19937& rng, const std::vector<std::string>& pool) {
  return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
}

const std::vector<std::string> kFuzzSections = {"main", "MAIN", "Main", "tts", "a b", "[x", ";c",
                                                "\xC4"};
const std::vector<std::string> kFuzzKeys = {"key", "KEY", "Key", "a", "b b", "x]y", "\xE4", "k;"};
const std::vector<std::string> kFuzzValues = {"", "v", " a b ", "\"q\"", "'x'", "\"", "=",
                                              "x=y", ";c", "[z]", "\xC4", "\"\"", "  ",
                                              std::string(300, 'L')};

std::string Blanks(std::mt19937& rng) {
  return RandomFrom(rng, {"", "", "", " ", "\t", "  \t"});
}

std::string RandomIniFile(std::mt19937& rng) {
  std::string text;
  if (rng() % 4 == 0) text += "\xEF\xBB\xBF";
  const bool crlf = rng() % 2 == 0;
  const int lines = static_cast<int>(rng() % 12);
  for (int i = 0; i < lines; ++i) {
    switch (rng() % 9) {
      case 0:
      case 1:
        text += Blanks(rng) + "[" + Blanks(rng) + RandomFrom(rng, kFuzzSections) + Blanks(rng) +
                "]" + RandomFrom(rng, {"", "", " ; note", "]"});
        break;
      case 2:
      case 3:
      case 4:
        text += Blanks(rng) + RandomFrom(rng, kFuzzKeys) + Blanks(rng) + "=" + Blanks(rng) +
                RandomFrom(rng, kFuzzValues) + Blanks(rng);
        break;
      case 5: text += RandomFrom(rng, {"", ";key=1", " ; [main]", "#x"}); break;
      case 6: text += RandomFrom(rng, {"garbage", "[main", "=v", "\x01\x02", "key"}); break;
      case 7: text += std::string("key=a\0b", 7); break;
      default: text += RandomFrom(rng, {"k=v\r", "[main]\r", "x=\rw"}); break;
    }
    const bool last = i + 1 == lines;
    if (!last) {
      text += rng() % 5 == 0 ? (crlf ? "\n" : "\r\n") : (crlf ? "\r\n" : "\n");
    } else {
      text += RandomFrom(rng, {"", "\n", "\r\n", "\r"});
    }
  }
  return text;
}

TEST(IniDifferential, RandomFilesAndChangesFollowTheLineModel) {
  TempDir dir;
  const std::string path = dir / "zarn.kdp";
  std::mt19937 rng(20261216);
  for (int round = 0; round < 250; ++round) {
    const bool noFile = rng() % 20 == 0;
    std::string text = noFile ? "" : RandomIniFile(rng);
    std::remove(path.c_str());
    if (!noFile) testutil::WriteFile(path, text);
    IniModel model(text);
    bool exists = !noFile;
    for (int step = 0; step < 12; ++step) {
      const std::string s = Blanks(rng) + RandomFrom(rng, kFuzzSections);
      const std::string k = RandomFrom(rng, kFuzzKeys) + Blanks(rng);
      const std::string v = RandomFrom(rng, kFuzzValues);
      const std::string trace = "round " + std::to_string(round) + " step " +
                                std::to_string(step) + " [" + s + "] " + k + " = " + v +
                                "\nbefore: " + testing::PrintToString(model.Text());
      const std::string ts = TrimBlanks(s), tk = TrimBlanks(k);
      switch (rng() % 6) {
        case 0: {
          EXPECT_EQ(Get(path, s.c_str(), k.c_str()),
                    exists ? model.Get(ts, tk) : std::nullopt) << trace;
          break;
        }
        case 1: {
          std::vector<std::string> keys;
          const bool ok = platform::IniGetKeys(path.c_str(), s.c_str(), &keys);
          const auto expected = exists ? model.Keys(ts) : std::nullopt;
          EXPECT_EQ(ok, expected.has_value()) << trace;
          if (ok && expected) {
            EXPECT_EQ(keys, *expected) << trace;
          }
          break;
        }
        case 2:
        case 3: {
          const IniWrite modes[] = {IniWrite::kReplace, IniWrite::kReplace,
                                    IniWrite::kOnlyIfMissing, IniWrite::kOnlyIfEquals};
          const IniWrite mode = modes[rng() % 4];
          const std::string expected = RandomFrom(rng, kFuzzValues);
          ASSERT_TRUE(platform::IniSetValue(path.c_str(), s.c_str(), k.c_str(), v.c_str(), mode,
                                            expected.c_str()))
              << trace;
          if (model.Set(ts, tk, v, mode, expected)) exists = true;
          break;
        }
        default: {
          const IniDelete mode = rng() % 2 ? IniDelete::kAlways : IniDelete::kOnlyIfEmpty;
          ASSERT_TRUE(platform::IniDeleteKey(path.c_str(), s.c_str(), k.c_str(), mode)) << trace;
          if (exists) model.Delete(ts, tk, mode);
          break;
        }
      }
      ASSERT_EQ(testutil::Exists(path), exists) << trace;
      if (exists) {
        ASSERT_EQ(testutil::ReadFile(path), model.Text()) << trace;
      }
    }
  }
}

}  // namespace
