// Bounded copy and append, the character searches and the file-name functions.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Like strlcpy, StrCopyBounded returns the whole source length, however much it copied. For
// example, 300 'a's into size 260 keeps 259 plus the terminator and returns 300.
TEST(StrCopyBounded, CutsAtSizeAndReportsWholeLength) {
  struct Case {
    std::string src;
    int size;
    std::string expected;  // what dst holds afterwards ("untouched" marks a size of 0 or less)
  };
  const Case cases[] = {
      {std::string(300, 'a'), 260, std::string(259, 'a')},
      {"hello", 6, "hello"},
      {"hello", 5, "hell"},
      {"hello", 1, ""},
      {"hello", 0, "untouched"},
      {"hello", -4, "untouched"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    char buf[400];
    std::strcpy(buf, "untouched");
    // The return value is compared with the whole source length, not with what was copied.
    EXPECT_EQ(StrCopyBounded(buf, c.src.c_str(), c.size), static_cast<int>(c.src.size()));
    EXPECT_EQ(buf, c.expected) << "size " << c.size;
  }
}

TEST(StrCopyBounded, NeverWritesPastSize) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  StrCopyBounded(buf, "abcdefghijkl", 4);
  // With size 4 the buffer holds "abc" and a NUL, and bytes 4 to 7 keep their 'x'. The length-8
  // string makes the embedded NUL comparable.
  EXPECT_EQ(std::string(buf, 8), std::string("abc\0xxxx", 8));
}

// StrCatBounded returns the existing length plus the source length, the length it tried to build.
// For example, "abc" plus "defghij" in size 6 keeps "abcde" and returns 10.
TEST(StrCatBounded, AppendsWithinSize) {
  struct Case {
    std::string dst;
    std::string src;
    int size;
    std::string expected;
    int result;
  };
  const Case cases[] = {
      {"abc", "def", 10, "abcdef", 6},
      {"abc", "defghij", 6, "abcde", 10},
      {std::string(259, 'd'), "xyz", 260, std::string(259, 'd'), 262},  // only the terminator
      {"", "xyz", 1, "", 3},
      {"ab", "", 5, "ab", 2},
  };
  for (const Case& c : cases) {
    char buf[300];
    std::strcpy(buf, c.dst.c_str());
    EXPECT_EQ(StrCatBounded(buf, c.src.c_str(), c.size), c.result);
    EXPECT_EQ(buf, c.expected);
  }
}

TEST(StrCatBounded, LeavesAnUnterminatedBufferUntouched) {
  char buf[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  // No NUL within the 6 bytes, so the existing length counts as the size: 6 + 2 = 8, and nothing
  // is written.
  EXPECT_EQ(StrCatBounded(buf, "xy", 6), 8);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  // With size 0 the existing length counts as 0, so only the source's 2 is returned.
  EXPECT_EQ(StrCatBounded(buf, "xy", 0), 2);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(StrAppend, ReturnsDestinationEvenWhenFull) {
  char buf[4] = "abc";
  // The destination pointer comes back even though "abc" already fills 3 of 4 and nothing is
  // appended.
  EXPECT_EQ(StrAppend(buf, 4, "zz"), buf);
  EXPECT_STREQ(buf, "abc");
}

TEST(WideStrings, CopyAndAppendCountUnits) {
  WChar buf[8] = {};
  // Lengths count UTF-16 units. Ten units into size 5 keep 4 plus a terminator and return 10.
  EXPECT_EQ(WStrCopyBounded(buf, u"abcdefghij", 5), 10);
  EXPECT_EQ(std::u16string(buf), u"abcd");
  WChar cat[8] = u"ab";
  EXPECT_EQ(WStrCatBounded(cat, u"cdefgh", 6), 8);
  EXPECT_EQ(std::u16string(cat), u"abcde");
}

// A character is appended only while the length is below size - 1. One-byte and unterminated
// buffers stay as they are.
TEST(StrAppendChar, OnlyWhenRoomIsLeft) {
  char two[2] = "";
  StrAppendChar(two, 2, 'x');
  EXPECT_STREQ(two, "x");
  StrAppendChar(two, 2, 'y');  // holds size - 1 characters: unchanged
  EXPECT_STREQ(two, "x");
  char one[1] = "";
  StrAppendChar(one, 1, 'x');
  EXPECT_STREQ(one, "");
  char full[3] = {'a', 'b', 'c'};
  StrAppendChar(full, 3, 'x');
  EXPECT_EQ(std::string(full, 3), "abc");
  char open[10] = "ab";
  // The returned pointer is where the character went, the old end of the string.
  EXPECT_EQ(StrAppendCharUnbounded(open, 'c'), open + 2);
  EXPECT_STREQ(open, "abc");
}

TEST(StrSearch, FirstLastAndLastChar) {
  const char* text = "a.b.c";
  EXPECT_EQ(StrFindChar(text, '.'), text + 1);
  EXPECT_EQ(StrFindLastChar(text, '.'), text + 3);
  EXPECT_EQ(StrFindChar(text, 'z'), nullptr);
  // Unlike strchr, searching for the terminator gives null rather than a pointer to the end.
  EXPECT_EQ(StrFindChar(text, '\0'), nullptr);
  EXPECT_EQ(StrFindLastChar(text, '\0'), nullptr);
  EXPECT_EQ(StrFindChar("", 'a'), nullptr);
  EXPECT_EQ(StrFindLastChar(nullptr, 'a'), nullptr);
  const char high[] = "x\xE4y\xE4";
  // Bytes at 0x80 and above are found at their right place whether char is signed or not.
  EXPECT_EQ(StrFindLastChar(high, '\xE4'), high + 3);
  EXPECT_EQ(StrLastChar("abc"), 'c');
  EXPECT_EQ(StrLastChar(""), 0);
  EXPECT_EQ(StrLastChar(nullptr), 0);
}

TEST(PathGetFileName, TakesTheRightmostSeparator) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\dir\\sub/file.txt", "file.txt"},
      {"/var/lib/x\\y", "y"},
      {"dir/", ""},
      {"bare", "bare"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(PathGetFileName(c.path), c.name) << c.path;
  EXPECT_EQ(PathGetFileName(nullptr), nullptr);
}

TEST(PathGetExtension, LooksInTheFileNameOnly) {
  struct Case {
    const char* path;
    const char* ext;  // nullptr: no extension
  };
  // The extension is what follows the last dot of the file name, without the dot. "name." gives ""
  // and ".hidden" gives "hidden".
  const Case cases[] = {
      {"a/b/archive.tar.gz", "gz"},
      {"name.", ""},
      {"/srv/my.folder/file", nullptr},  // a dot in a folder name is no extension
      {"C:\\my.dir\\voice.WAV", "WAV"},
      {"noext", nullptr},
      {"", nullptr},
      {".hidden", "hidden"},
  };
  for (const Case& c : cases) {
    const char* got = PathGetExtension(c.path);
    if (c.ext) {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_STREQ(got, c.ext);
    } else {
      EXPECT_EQ(got, nullptr) << c.path;
    }
  }
  EXPECT_EQ(PathGetExtension(nullptr), nullptr);
}

TEST(PathSetExtension, ReplacesTheFileNamesExtension) {
  struct Case {
    const char* path;
    int size;
    const char* ext;
    const char* expected;
  };
  // The last dot of the file name starts the part that is replaced, and a leading dot in the new
  // extension is not doubled. "" leaves a bare dot.
  const Case cases[] = {
      {"/spool/fax.tif", 260, ".pdf", "/spool/fax.pdf"},
      {"/spool/fax.tif", 260, "sff", "/spool/fax.sff"},
      {"/spool/fax", 260, ".png", "/spool/fax.png"},
      {"/spool.d/fax", 260, ".png", "/spool.d/fax.png"},  // the folder's dot stays
      {"/spool/fax.tif", 260, "", "/spool/fax."},
      {"/spool/fax.tif", 260, "report.pdf", "/spool/fax.report.pdf"},
      {"/a/fax.tif", 10, ".binlog", "/a/fax.bi"},  // cut silently, still terminated
      {"x.tif", 3, ".log", "x."},
  };
  for (const Case& c : cases) {
    char buf[260];
    // The 'Z' fill past the path would show up in the comparison if the function wrote beyond it
    // without terminating.
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.path);
    PathSetExtension(buf, c.size, c.ext);
    EXPECT_STREQ(buf, c.expected) << c.path << " + " << c.ext;
    EXPECT_LT(std::strlen(buf), static_cast<size_t>(c.size));
  }
}

}  // namespace
