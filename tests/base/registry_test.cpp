// Tests of registry access and its store. The store reads its folder from the environment at every
// call, so these run in the test process, with forked children for concurrency and for an
// unprivileged user.
#include "base/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/blowfish.h"
#include "base/files.h"
#include "platform/lasterror.h"
#include "platform/registry_store.h"
#include "lock_holder.h"
#include "testutil.h"

namespace {

using platform::LastError;

// Each test gets a fresh, empty store folder through the environment variable, so the machine and
// user stores begin with no file; the Blowfish key file path is reset so protected values start
// under the built-in key.
class RegistryTest : public ::testing::Test {
 protected:
  // The 1 overwrites any value left in the environment, so every store call in the test goes to
  // this test's own folder.
  void SetUp() override {
    ::setenv(platform::kRegistryDirVariable, dir_.path().c_str(), 1);
    BlowfishSetKeyFilePath(nullptr);
  }
  // The key file path is reset again because the protected-value test names a key file inside
  // dir_, which is deleted with the fixture.
  void TearDown() override {
    ::unsetenv(platform::kRegistryDirVariable);
    BlowfishSetKeyFilePath(nullptr);
  }
  // Returns the machine store's text file as it is on disk, for checks of its exact format.
  std::string Machine() const { return testutil::ReadFile(dir_ / "machine.reg"); }

  // Reads the addressed value whole (up to 600 bytes) with its type.
  std::string Read(HKEY root, const char* key, const char* name, uint32_t* type = nullptr) {
    // The 600-byte buffer limits what Read can return: a larger value fails the read, which then
    // gives "<fail>".
    char buffer[600];
    uint32_t found = 0;
    // On failure the returned text is "<fail>" and *type is left untouched.
    if (!RegistryReadValue(root, key, name, buffer, sizeof buffer, &found)) return "<fail>";
    if (type) *type = found;
    std::string data;
    // RegistryReadValue reports no byte count, so the store is asked for the value's real size,
    // and exactly that many bytes of the buffer are returned. A text stored with its terminator
    // therefore comes back with the NUL, as in "x\0".
    platform::RegStoreQueryValue(root->root, key, name, nullptr, &data);
    return std::string(buffer, data.size());
  }

  testutil::TempDir dir_;
};

// Checks the 1/0 results and the LastError codes of the Registry* layer. It skips when not run as
// root, because machine writes need root.
TEST_F(RegistryTest, ResultCodesOfTheGeneralLayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  // A value in a missing key: 2, the buffer as it was.
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "Software\\A", "V", buffer, 16, nullptr), 0);
  EXPECT_EQ(LastError(), 2u);
  // A missing key leaves the buffer as it was; a missing value in an existing key, below, zeroes
  // it.
  EXPECT_EQ(buffer[0], 'x');

  // 0x01020304 is written as REG_DWORD and reads back as the bytes 04 03 02 01, in the host's
  // little-endian layout. The other 12 bytes of the 16-byte buffer come back zeroed, so a read
  // clears the whole buffer it is given.
  const uint32_t four = 0x01020304;
  EXPECT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, "Software\\A", "V", &four, 4, REG_DWORD), 1);
  // A successful call sets LastError to 0, so a later check never sees a code left from an earlier
  // failure.
  EXPECT_EQ(LastError(), 0u);
  uint32_t type = 0;
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "Software\\A", "V", buffer, 16, &type), 1);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::string(buffer, 16), std::string("\x04\x03\x02\x01", 4) + std::string(12, '\0'));

  // A missing value in an existing key: 2 and the whole buffer zeroed; too long: 234, zeroed.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "Software\\A", "W", buffer, 16, nullptr), 0);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "Software\\A", "V", buffer, 3, nullptr), 0);
  EXPECT_EQ(LastError(), 234u);
  // A 3-byte buffer for the 4-byte value fails with 234 and zeroes only the 3 bytes it was given;
  // byte 3 stays 'x'.
  EXPECT_EQ(std::string(buffer, 4), std::string(3, '\0') + "x");

  // Arguments that give 87.
  struct Case {
    const char* what;
    int result;
  };
  // Each call runs once, in order, while the array is built, so only the results can be checked
  // per case; LastError after the loop belongs to the last case only. Size -1 means "measure the
  // text", so it fails for NULL text and for a DWORD. The 259 case builds an address of 250 + 1 +
  // 9 = 260 characters.
  const Case cases[] = {
      {"write NULL key", RegistryWriteValue(HKEY_LOCAL_MACHINE, nullptr, "V", "a", 1, REG_SZ)},
      {"write NULL name", RegistryWriteValue(HKEY_LOCAL_MACHINE, "K", nullptr, "a", 1, REG_SZ)},
      {"negative size dword", RegistryWriteValue(HKEY_LOCAL_MACHINE, "K", "V", &four, -1, REG_DWORD)},
      {"negative size NULL text", RegistryWriteValue(HKEY_LOCAL_MACHINE, "K", "V", nullptr, -1, REG_SZ)},
      {"NULL data with size", RegistryWriteValue(HKEY_LOCAL_MACHINE, "K", "V", nullptr, 4, REG_BINARY)},
      {"read NULL name", RegistryReadValue(HKEY_LOCAL_MACHINE, "K", nullptr, buffer, 4, nullptr)},
      {"read negative size", RegistryReadValue(HKEY_LOCAL_MACHINE, "K", "V", buffer, -1, nullptr)},
      {"create NULL", RegistryCreateKey(HKEY_LOCAL_MACHINE, nullptr)},
      {"default NULL text", RegistrySetDefault(HKEY_LOCAL_MACHINE, "K", nullptr)},
      {"delete tree NULL", RegistryDeleteTree(HKEY_LOCAL_MACHINE, nullptr)},
      {"delete tree empty", RegistryDeleteTree(HKEY_LOCAL_MACHINE, "")},
      {"delete tree missing", RegistryDeleteTree(HKEY_LOCAL_MACHINE, "Nope")},
      {"name part of 256", RegistryCreateKey(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str())},
      {"empty name part", RegistryCreateKey(HKEY_LOCAL_MACHINE, "A\\\\B")},
      {"address beyond 259", RegistryWriteValue(HKEY_LOCAL_MACHINE, std::string(250, 'k').c_str(),
                                                std::string(9, 'v').c_str(), "a", 1, REG_SZ)},
  };
  // Every case must return 0, without creating anything under "K".
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, 0) << c.what;
  }
  // 255 characters in one path part are accepted, the boundary beside the refused 256.
  EXPECT_EQ(RegistryCreateKey(HKEY_LOCAL_MACHINE, std::string(255, 'k').c_str()), 1);
  // The negative-size read is repeated alone, because the array does not keep each case's
  // LastError.
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "K", "V", buffer, -1, nullptr), 0);
  EXPECT_EQ(LastError(), 87u);
  // Removing a value that does not exist fails with 2, like a read of a missing value.
  EXPECT_EQ(RegistryRemoveValue(HKEY_LOCAL_MACHINE, "Software\\A", "W"), 0);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(RegistryRemoveValue(HKEY_LOCAL_MACHINE, "Software\\A", "V"), 1);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\A", "V"), "<fail>");
}

// Writes 7 byte strings under each of 6 types, which makes 42 values, and reads each one back from
// the store. Neither the key nor the value names may disturb the file's syntax, and no type is
// checked against the shape of its data.
TEST_F(RegistryTest, EveryTypeRoundTripsByteForByteThroughTheTextFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  // Embedded NULs, a missing terminator, empty data, control bytes and bytes above 0x7f must all
  // survive the text encoding. This holds even under REG_DWORD, which here also stores lengths
  // other than 4.
  const std::string texts[] = {
      std::string("plain\0", 6),
      std::string("quote\" back\\slash [brackets] a=b\r\n\t\x01\x7f \xe4\xfc\xdf \xff\0", 44),
      std::string("no terminator"),
      std::string("", 0),
      std::string("\0", 1),
      std::string("a\0b\0\0", 5),
      std::string("\x04\x03\x02\x01", 4),
  };
  // 11 is passed as a bare type number; the store must hand back whatever number it was given.
  const uint32_t types[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, 11};
  int n = 0;
  for (uint32_t type : types) {
    for (const std::string& data : texts) {
      // Each name ends in a backslash, so the write splits there: the value lands in a subkey, as
      // the comment in the read loop below shows.
      const std::string name = "v" + std::to_string(n++) + " [=\"\\]";
      ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, "K[1]=%\"x\"", name.c_str(), data.data(),
                                   static_cast<int>(data.size()), type), 1)
          << name;
    }
  }
  // n restarts so the second pass rebuilds the same names in the same order.
  n = 0;
  for (uint32_t type : types) {
    for (const std::string& data : texts) {
      const std::string name = "v" + std::to_string(n++) + " [=\"\\]";
      uint32_t found = 0;
      std::string got;
      // The name's backslash addresses a subkey: K[1]=%"x"\v0 [="  and the value  ].
      ASSERT_EQ(platform::RegStoreQueryValue(platform::kRegistryMachine,
                                             "K[1]=%\"x\"\\" + name.substr(0, name.rfind('\\')),
                                             name.substr(name.rfind('\\') + 1), &found, &got),
                0u);
      EXPECT_EQ(found, type);
      EXPECT_EQ(got, data) << name;
    }
  }
  // The file is text a person reads: sections by key path, typed lines.
  const std::string file = Machine();
  // Square brackets, =, % and " in key paths are written as %5b, %5d, %3d, %25 and %22, while the
  // backslash stays as the path separator. The value name "]" is written quoted as "\]". "plain"
  // with its single terminator takes the readable sz: form.
  EXPECT_NE(file.find("[K%5b1%5d%3d%25%22x%22\\v0 %5b%3d%22]\n\"\\]\"=sz:\"plain\"\n"),
            std::string::npos);
  EXPECT_NE(file.find("=dword:"), std::string::npos);
}

// Checks the exact text the store writes for common types, and that the machine file is mode 0644.
TEST_F(RegistryTest, TextFormsAsAPersonReadsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  // 0x00030012 appears as dword:00030012, eight hex digits of the number rather than its bytes in
  // memory order.
  const uint32_t version = 0x00030012;
  ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, kProductRegKey, "Version", &version, 4, REG_DWORD), 1);
  ASSERT_EQ(RegistrySetDefault(HKEY_LOCAL_MACHINE, kProductRegKey, "QORDEX"), 1);
  // With size -1 the text is stored with its terminator, so it takes the sz: form. The default
  // value, written without a terminator, falls back to hex(1): with its bytes listed.
  ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, kProductRegKey, "Path", "/opt/a b", -1, REG_SZ), 1);
  ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, kProductRegKey, "Bin", "\x01\xff", 2, REG_BINARY), 1);
  const std::string file = Machine();
  EXPECT_NE(file.find("[SOFTWARE\\HALDEN SYSTEMS\\QORDEX]\n"
                      "\"Version\"=dword:00030012\n@=hex(1):51,4f,52,44,45,58\n"
                      "\"Path\"=sz:\"/opt/a b\"\n\"Bin\"=hex:01,ff\n"),
            std::string::npos)
      << file;
  // The default value was set without its terminator, as the system's call does.
  EXPECT_NE(file.find("[SOFTWARE]\n[SOFTWARE\\HALDEN SYSTEMS]\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "machine.reg").c_str(), &st), 0);
  // Others may read the machine file; the root-only test relies on this for a child running under
  // another uid.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Key paths and value names are matched without regard to case, but keep the spelling of their
// first creation. This test uses only the user store, so it runs without root.
TEST_F(RegistryTest, KeysAndNamesKeepTheirSpellingAndCompareFolded) {
  ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, "Top\\Sub\\Deep"), 1);
  EXPECT_EQ(platform::RegStoreOpenKey(platform::kRegistryUser, "TOP"), 0u);
  EXPECT_EQ(platform::RegStoreOpenKey(platform::kRegistryUser, "top\\sub"), 0u);
  // This write and the next one address the same key and value in different cases: the second
  // replaces the data, and the file keeps "Top\Sub" and "MyName" as first spelled.
  ASSERT_EQ(RegistryWriteValue(HKEY_CURRENT_USER, "top\\SUB", "MyName", "1", -1, REG_SZ), 1);
  ASSERT_EQ(RegistryWriteValue(HKEY_CURRENT_USER, "TOP\\sub", "MYNAME", "2", -1, REG_SZ), 1);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Top\\Sub", "myname"), std::string("2\0", 2));
  EXPECT_NE(testutil::ReadFile(dir_ / "user.reg").find("[Top\\Sub]\n\"MyName\"=sz:\"2\"\n"),
            std::string::npos);
  // "a\z" finds the existing "A", so it adds a grandchild, not a sixth child. "C" and "c d" are
  // distinct names.
  for (const char* key : {"b", "A", "c d", "C", "_x", "a\\z"}) {
    ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, (std::string("List\\") + key).c_str()), 1);
  }
  std::vector<std::string> names;
  std::string name;
  uint32_t rc;
  // Indices are counted up from 0 until the store returns something other than 0; 259 marks the
  // end of the list.
  for (uint32_t i = 0; (rc = platform::RegStoreEnumKey(platform::kRegistryUser, "list", i, &name)) == 0; ++i)
    names.push_back(name);
  EXPECT_EQ(rc, 259u);
  // The order does not follow creation. It is consistent with comparing uppercased names: "C"
  // sorts before "c d" as its prefix, and "_x" comes last because '_' (0x5F) sorts after 'Z'
  // (0x5A).
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "C", "c d", "_x"}));
  // Deleting a key keeps its parent; a key with subkeys is refused by the single delete.
  EXPECT_EQ(platform::RegStoreDeleteKey(platform::kRegistryUser, "List"), 5u);
  EXPECT_EQ(platform::RegStoreDeleteKey(platform::kRegistryUser, "List\\A\\z"), 0u);
  EXPECT_EQ(platform::RegStoreOpenKey(platform::kRegistryUser, "List\\A"), 0u);
  // Unlike the single delete, the tree delete removes the key together with its subkeys;
  // afterwards opening it gives 2.
  EXPECT_EQ(RegistryDeleteTree(HKEY_CURRENT_USER, "Top"), 1);
  EXPECT_EQ(platform::RegStoreOpenKey(platform::kRegistryUser, "Top"), 2u);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "user.reg").c_str(), &st), 0);
  // The user file is owner-only (0600), unlike the machine file's 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, TheAddressSplitsAtItsLastBackslash) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  // "B\V" is split at its last backslash: B becomes a subkey of Software\A, and V is the value
  // name.
  ASSERT_EQ(RegistryWriteValue(HKEY_LOCAL_MACHINE, "Software\\A", "B\\V", "x", -1, REG_SZ), 1);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\A\\B", "V"), std::string("x\0", 2));
  // The classes root is the machine's SOFTWARE\Classes.
  ASSERT_EQ(RegistrySetDefault(HKEY_CLASSES_ROOT, ".kdp", "ZARN.Profil"), 1);
  // The name "" addresses the default value. It was stored without a terminator, so Read returns
  // the text without a NUL, unlike "x\0" above.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.kdp", ""), "ZARN.Profil");
}

// The flag in the setters picks the store: 0 is the machine, 1 the user. The getters look in the
// user store first and fall back to the machine store.
TEST_F(RegistryTest, ProductGettersTryTheUserFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  ASSERT_EQ(ProductRegSetString(0, "Name", "machine"), 1);
  char buffer[64];
  ASSERT_EQ(ProductRegGetString("Name", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "machine");
  ASSERT_EQ(ProductRegSetString(1, "Name", "user"), 1);
  ASSERT_EQ(ProductRegGetString("Name", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "user");
  // NULL removes only from the root the flag selects.
  ASSERT_EQ(ProductRegSetString(1, "Name", nullptr), 1);
  ASSERT_EQ(ProductRegGetString("Name", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "machine");
  // A text that fills the buffer without its terminator.
  EXPECT_EQ(ProductRegGetString("Name", buffer, 7), 0);
  EXPECT_EQ(LastError(), 234u);
  EXPECT_EQ(buffer[0], '\0');
  // A 7-byte binary with no terminator fails as a string in 7 bytes, with all 7 bytes zeroed, but
  // succeeds as a binary.
  ASSERT_EQ(ProductRegSetBinary(0, "Raw", "abcdefg", 7), 1);
  EXPECT_EQ(ProductRegGetString("Raw", buffer, 7), 0);
  EXPECT_EQ(LastError(), 234u);
  EXPECT_EQ(std::string(buffer, 7), std::string(7, '\0'));
  EXPECT_EQ(ProductRegGetBinary("Raw", buffer, 7), 1);
  EXPECT_EQ(std::string(buffer, 7), "abcdefg");

  // A missing DWORD reads as 0, with no failure result to tell it apart.
  EXPECT_EQ(ProductRegGetDword("Missing"), 0u);
  ASSERT_EQ(ProductRegSetDword(1, "Count", 0xDEADBEEF), 1);
  EXPECT_EQ(ProductRegGetDword("Count"), 0xDEADBEEFu);
  ASSERT_EQ(ProductRegSetBinary(1, "Two", "\x05\x01", 2), 1);
  // Two bytes 05 01 widen to 0x05 + (0x01 << 8) = 0x105; short data is read little-endian and
  // padded with zeros.
  EXPECT_EQ(ProductRegGetDword("Two"), 0x105u);
  EXPECT_EQ(ProductRegSetBinary(1, "Bad", "x", -1), 0);
  EXPECT_EQ(LastError(), 87u);
}

// A multi-string getter adds the second terminator that plain text lacks. The user store alone is
// used, so no root is needed.
TEST_F(RegistryTest, MultiStringsGetTheirSecondTerminator) {
  ASSERT_EQ(ProductRegSetString(1, "One", "abc"), 1);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // "abc" is stored as 4 bytes with one NUL, so the getter needs 5 bytes for "abc\0\0"; with 4
  // bytes it fails with 234.
  ASSERT_EQ(ProductRegGetMultiString("One", buffer, 5), 1);
  EXPECT_EQ(std::string(buffer, 5), std::string("abc\0\0", 5));
  EXPECT_EQ(ProductRegGetMultiString("One", buffer, 4), 0);
  EXPECT_EQ(LastError(), 234u);
  ASSERT_EQ(ProductRegSetMultiString(1, "List", "a\0bc\0\0", 6), 1);
  ASSERT_EQ(ProductRegGetMultiString("List", buffer, 6), 1);
  EXPECT_EQ(std::string(buffer, 6), std::string("a\0bc\0\0", 6));
  // 4 bytes with no terminators leave no room in a 4-byte buffer for the terminators the getter
  // adds.
  ASSERT_EQ(ProductRegSetMultiString(1, "Open", "a\0bc", 4), 1);
  EXPECT_EQ(ProductRegGetMultiString("Open", buffer, 4), 0);
  EXPECT_EQ(LastError(), 234u);
}

TEST_F(RegistryTest, PathsAreStoredRelativeToTheProgramFolderAndCompletedAgainstIt) {
  char folder[260];
  // The folder comes back ending in '/', so file names can be appended directly.
  ASSERT_TRUE(GetModuleFolder(nullptr, folder, sizeof folder));
  const std::string inside = std::string(folder) + "spool/x.wav";
  // A path inside the program folder is stored relative, as the raw string read shows, and
  // ProductRegGetPath puts the folder back in front.
  ASSERT_EQ(ProductRegSetPath(1, "P", inside.c_str()), 1);
  char buffer[260];
  ASSERT_EQ(ProductRegGetString("P", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "spool/x.wav");
  ASSERT_EQ(ProductRegGetPath("P", buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer, inside);
  // Another case is another folder on Linux.
  std::string upper = folder;
  // The case of every letter changes, so on Linux this path is not inside the folder and is stored
  // exactly as given.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper += "a";
  ASSERT_EQ(ProductRegSetPath(1, "Q", upper.c_str()), 1);
  ASSERT_EQ(ProductRegGetString("Q", buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer, upper);
  // The stored text uses backslashes, ".." and ".". ProductRegGetPath turns the separators into
  // '/', resolves ".." to the folder's parent and drops ".". For example, with the folder
  // "/opt/app/" the result is "/opt/x/y".
  ASSERT_EQ(ProductRegSetString(1, "R", "..\\x\\.\\y"), 1);
  ASSERT_EQ(ProductRegGetPath("R", buffer, sizeof buffer), 1);
  // The trailing '/' is dropped first, so that rfind finds the separator before the folder's last
  // part.
  std::string parent = std::string(folder, std::strlen(folder) - 1);
  parent = parent.substr(0, parent.rfind('/'));
  EXPECT_EQ(buffer, parent + "/x/y");
  // A path that does not fit fails with 122, a different code from the 234 of the string getters.
  EXPECT_EQ(ProductRegGetPath("R", buffer, 5), 0);
  EXPECT_EQ(LastError(), 122u);
  // A 260-character path is refused with 87 before anything is stored.
  EXPECT_EQ(ProductRegSetPath(1, "Long", std::string(260, 'p').c_str()), 0);
  EXPECT_EQ(LastError(), 87u);
}

// The first pass uses the built-in key and the second a key file, written owner-only and then
// named to BlowfishSetKeyFilePath.
TEST_F(RegistryTest, ProtectedValuesRoundTripUnderTheBuiltInAndTheConfiguredKey) {
  const std::string seventy(70, 'p');
  char out[100];
  for (int configured = 0; configured < 2; ++configured) {
    if (configured) {
      const std::string keyFile = dir_ / "zarn.key";
      testutil::WriteFile(keyFile, "key=00112233445566778899aabbccddeeff\niv=0123456789abcdef\n");
      ::chmod(keyFile.c_str(), 0600);
      BlowfishSetKeyFilePath(keyFile.c_str());
    }
    // 70 characters are stored as a 68-byte binary with no run of plaintext in it, and they read
    // back as 63 characters, so longer texts are cut to 63.
    ASSERT_EQ(ProductRegSetProtected(1, "Secret", seventy.c_str()), 1);
    std::string stored;
    uint32_t type = 0;
    ASSERT_EQ(platform::RegStoreQueryValue(platform::kRegistryUser, kProductRegKey, "Secret", &type,
                                           &stored), 0u);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(stored.size(), 68u);
    EXPECT_EQ(stored.find(std::string(20, 'p')), std::string::npos);
    ASSERT_EQ(ProductRegGetProtected("Secret", out, sizeof out), 1);
    EXPECT_EQ(out, std::string(63, 'p'));
  }
  // Read back under the built-in key, the configured key's value is no valid value.
  BlowfishSetKeyFilePath(nullptr);
  // A value made under the configured key fails under the built-in one, and the output comes back
  // empty.
  EXPECT_EQ(ProductRegGetProtected("Secret", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Plain texts are taken as they are; binaries of another size never.
  ASSERT_EQ(ProductRegSetString(1, "Plain", "visible"), 1);
  // A plain REG_SZ is returned unchanged by the protected getter.
  ASSERT_EQ(ProductRegGetProtected("Plain", out, sizeof out), 1);
  EXPECT_STREQ(out, "visible");
  ASSERT_EQ(ProductRegSetBinary(1, "Short", std::string(67, '\0').data(), 67), 1);
  // 67 bytes are refused by size alone; 68 bytes of 'z' have the right size and are still
  // rejected.
  EXPECT_EQ(ProductRegGetProtected("Short", out, sizeof out), 0);
  ASSERT_EQ(ProductRegSetBinary(1, "Foreign", std::string(68, 'z').data(), 68), 1);
  EXPECT_EQ(ProductRegGetProtected("Foreign", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Within one second both random sources repeat, so the same text stores the same bytes.
  ASSERT_EQ(ProductRegSetProtected(1, "A", "same"), 1);
  // Equal results are only logged, not required, because the second may change between the two
  // calls.
  ASSERT_EQ(ProductRegSetProtected(1, "B", "same"), 1);
  std::string a, b;
  platform::RegStoreQueryValue(platform::kRegistryUser, kProductRegKey, "A", nullptr, &a);
  platform::RegStoreQueryValue(platform::kRegistryUser, kProductRegKey, "B", nullptr, &b);
  if (a != b) GTEST_LOG_(INFO) << "the second changed between the two calls";
  // Passing NULL removes the value, so a later read fails.
  ASSERT_EQ(ProductRegSetProtected(1, "A", nullptr), 1);
  EXPECT_EQ(ProductRegGetProtected("A", out, sizeof out), 0);
}

// Lists a key's subkeys from the user store when the key exists there, otherwise from the machine
// store. The first match wins, even when it has no subkeys.
TEST_F(RegistryTest, SubkeysComeFromTheUserKeyWhenItExistsElseFromTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  const std::string product = kProductRegKey;
  ASSERT_EQ(RegistryCreateKey(HKEY_LOCAL_MACHINE, (product + "\\Lines\\M1").c_str()), 1);
  // Only the machine has the key: its subkeys are listed.
  char name[8];
  ASSERT_EQ(ProductRegEnumSubkey("Lines", 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "M1");
  EXPECT_EQ(ProductRegEnumSubkey("Lines", 1, name, sizeof name), 0);
  EXPECT_EQ(LastError(), 259u);
  // The user's key exists without subkeys: it is the one listed, so there is none.
  ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, (product + "\\Lines").c_str()), 1);
  EXPECT_EQ(ProductRegEnumSubkey("Lines", 0, name, sizeof name), 0);
  EXPECT_EQ(LastError(), 259u);
  ASSERT_EQ(RegistryCreateKey(HKEY_CURRENT_USER, (product + "\\Lines\\User one").c_str()), 1);
  EXPECT_EQ(ProductRegEnumSubkey("Lines", 0, name, sizeof name), 0);
  EXPECT_EQ(LastError(), 234u);
  char wide[16];
  ASSERT_EQ(ProductRegEnumSubkey("Lines", 0, wide, sizeof wide), 1);
  EXPECT_STREQ(wide, "User one");
  // A NULL key lists the subkeys of the product key itself, here "Lines" from the user store.
  ASSERT_EQ(ProductRegEnumSubkey(nullptr, 0, wide, sizeof wide), 1);
  EXPECT_STREQ(wide, "Lines");
  // A NULL output buffer is refused with 87, even with a size given.
  EXPECT_EQ(ProductRegEnumSubkey("Lines", 0, nullptr, 8), 0);
  EXPECT_EQ(LastError(), 87u);
  // A key in neither store fails with 2.
  EXPECT_EQ(ProductRegEnumSubkey("None", 0, wide, sizeof wide), 0);
  EXPECT_EQ(LastError(), 2u);
}

// Runs as root, writes a machine value, then checks in a child under uid and gid 65534 that the
// machine store can be read but not changed.
TEST_F(RegistryTest, OnlyRootChangesTheMachineStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  ASSERT_EQ(ProductRegSetString(0, "Machine", "by root"), 1);
  ::chmod(dir_.path().c_str(), 0755);  // so that nobody reaches the machine store
  const std::string userDir = dir_ / "nobody";
  ::mkdir(userDir.c_str(), 0700);
  // The child will own this folder, so its own user store has somewhere writable to go.
  ASSERT_EQ(::chown(userDir.c_str(), 65534, 65534), 0);
  const pid_t child = testutil::ForkChild([&] {
    // The group is changed first, because once setuid drops root, setgid would fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    char buffer[32];
    // Each failing step returns its own code from 90 to 96, so the parent's result shows which
    // check broke.
    if (!ProductRegGetString("Machine", buffer, sizeof buffer) || std::strcmp(buffer, "by root"))
      return 91;  // everyone reads the machine store
    if (ProductRegSetString(0, "Machine", "changed") || LastError() != 5) return 92;
    if (RegistryCreateKey(HKEY_LOCAL_MACHINE, "New") || LastError() != 5) return 93;
    // The tree delete as non-root must fail; only the result is checked here.
    if (RegistryDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE")) return 94;
    ::setenv(platform::kRegistryDirVariable, userDir.c_str(), 1);
    if (!ProductRegSetString(1, "Mine", "ok") || !ProductRegGetString("Mine", buffer, sizeof buffer))
      return 95;
    return std::strcmp(buffer, "ok") == 0 ? 0 : 96;
  });
  EXPECT_EQ(testutil::WaitChild(child), 0);
  // The machine value is still the one root wrote.
  EXPECT_NE(Machine().find("\"Machine\"=sz:\"by root\""), std::string::npos);
  EXPECT_TRUE(testutil::Exists(userDir + "/user.reg"));
}

// Eight processes each write 25 DWORDs and create 25 keys in the user store at once, 200 of each
// in all. Any lost rewrite of the file would leave one missing.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kValues = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testutil::ForkChild([w] {
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
        // The value is unique per name: for example w=3, i=7 stores 3007. The child returns 1 for
        // a failed value and 2 for a failed key.
        if (!ProductRegSetDword(1, name.c_str(), static_cast<uint32_t>(w * 1000 + i))) return 1;
        if (!RegistryCreateKey(HKEY_CURRENT_USER, ("Keys\\" + name).c_str())) return 2;
      }
      return 0;
    }));
  }
  // All children are waited for before checking, so every write has finished.
  for (pid_t child : children) EXPECT_EQ(testutil::WaitChild(child), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValues; ++i) {
      const std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
      EXPECT_EQ(ProductRegGetDword(name.c_str()), static_cast<uint32_t>(w * 1000 + i)) << name;
      EXPECT_EQ(platform::RegStoreOpenKey(platform::kRegistryUser, "Keys\\" + name), 0u) << name;
    }
  }
}

// Another account's lock on the store file stalls no read and no change: as root the machine
// store (0644), which others may read; else the user store, held through a read-only descriptor
// of our own, which allows the same locks.
TEST_F(RegistryTest, AReadersLockOnTheStoreStallsNothing) {
  // As root the machine store is used; otherwise the user store.
  const int root = ::geteuid() == 0 ? platform::kRegistryMachine : platform::kRegistryUser;
  const std::string store =
      dir_ / (root == platform::kRegistryMachine ? "machine.reg" : "user.reg");
  // The folder is opened to others, so that a reader's lock can be taken on the store file.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The key is created first, so the store file exists to be locked.
  ASSERT_EQ(platform::RegStoreCreateKey(root, "Held"), 0u);
  int n = 0;
  for (const testutil::ReaderLock kind : testutil::kReaderLocks) {
    SCOPED_TRACE(testutil::ReaderLockName(kind));
    const std::string name = "V" + std::to_string(++n);
    // "r" with size 2 stores "r\0", which the child compares. Writing it before each holder leaves
    // a current file for that pass's lock.
    ASSERT_EQ(platform::RegStoreSetValue(root, "Held", "Read", platform::kRegSz, "r", 2), 0u);
    // The holder locks the store file as it is now; the first change replaces it.
    const testutil::ReaderLockHolder holder(store, kind);
    // An empty error means the holder got its lock.
    ASSERT_EQ(holder.error(), "");
    const pid_t child = testutil::ForkChild(
        [&] {
          std::string data;
          if (platform::RegStoreQueryValue(root, "Held", "Read", nullptr, &data) != 0 ||
              data != std::string("r", 2))
            return 1;
          if (platform::RegStoreSetValue(root, "Held", name, platform::kRegSz, "x", 2) != 0)
            return 2;
          // Creating and then deleting a key checks both kinds of change while the lock is held.
          if (platform::RegStoreCreateKey(root, "Held\\" + name) != 0) return 3;
          if (platform::RegStoreDeleteKey(root, "Held\\" + name) != 0) return 4;
          return 0;
        },
        60);
    EXPECT_EQ(testutil::WaitChild(child), 0);
  }
  std::string data;
  // V4 is written in the fourth pass, so it exists only if that many lock kinds ran and the
  // child's change was kept.
  EXPECT_EQ(platform::RegStoreQueryValue(root, "Held", "V4", nullptr, &data), 0u);
}

// A lock file beside the store that others could hold is not used, and the failed change says so
// in the log (which also goes to standard error).
TEST_F(RegistryTest, ARefusedLockFileFailsTheChangeAndIsLogged) {
  // The key is created first, so the store file exists before the lock file is planted.
  ASSERT_EQ(platform::RegStoreCreateKey(platform::kRegistryUser, "K"), 0u);
  testutil::WriteFile(dir_ / "user.reg.lock", "");
  // 0644 lets other accounts open the lock file, unlike the 0600 the store gives its own lock
  // files, so the store will not use it.
  ASSERT_EQ(::chmod((dir_ / "user.reg.lock").c_str(), 0644), 0);
  const std::string err = dir_ / "stderr";
  // Changes to the environment and to stderr stay inside the forked child.
  const pid_t child = testutil::ForkChild(
      [&] {
        ::setenv("PROGRAMDATA", (dir_ / "data").c_str(), 1);
        ::setenv("APPDATA", (dir_ / "data").c_str(), 1);
        if (!std::freopen(err.c_str(), "w", stderr)) return 9;
        const uint32_t one = 1;
        // The write must fail, and LastError must be kErrorLockViolation; 1 and 2 tell which of
        // these did not hold.
        if (RegistryWriteValue(HKEY_CURRENT_USER, "K", "V", &one, 4, REG_DWORD)) return 1;
        return LastError() == platform::kErrorLockViolation ? 0 : 2;
      },
      60);
  ASSERT_EQ(testutil::WaitChild(child), 0);
  EXPECT_NE(testutil::ReadFile(err).find("error: registry: the store's lock file may be held by "
                                         "accounts that cannot write the store"),
            std::string::npos)
      << testutil::ReadFile(err);
}

// The string's closing quote is missing, so the file cannot be parsed. The read fails with 13, the
// change fails as well, and the file is left byte for byte as written.
TEST_F(RegistryTest, AStoreThatCannotBeParsedIsNeitherReadNorOverwritten) {
  testutil::WriteFile(dir_ / "machine.reg", "[SOFTWARE]\n\"V\"=sz:\"unterminated\n");
  char buffer[8];
  EXPECT_EQ(RegistryReadValue(HKEY_LOCAL_MACHINE, "SOFTWARE", "V", buffer, 8, nullptr), 0);
  EXPECT_EQ(LastError(), 13u);
  EXPECT_EQ(RegistryCreateKey(HKEY_LOCAL_MACHINE, "X"), 0);
  EXPECT_EQ(Machine(), "[SOFTWARE]\n\"V\"=sz:\"unterminated\n");
}

TEST_F(RegistryTest, AValueTooLargeForTheStoreIsRefusedAndTheStoreStaysUsable) {
  // This value must still read back after the refused write.
  ASSERT_EQ(ProductRegSetString(1, "Keep", "important"), 1);
  // 23 MiB of binary data take 69 MiB as hex, more than a store file may hold.
  const std::string big(23u << 20, 'x');
  EXPECT_EQ(RegistryWriteValue(HKEY_CURRENT_USER, kProductRegKey, "Big", big.data(),
                               static_cast<int>(big.size()), REG_BINARY), 0);
  // The refusal is reported as kErrorFileTooLarge, and the store keeps its earlier content.
  EXPECT_EQ(LastError(), platform::kErrorFileTooLarge);
  char buffer[16];
  EXPECT_EQ(ProductRegGetString("Keep", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "important");
  // Further changes still succeed after the refusal.
  EXPECT_EQ(ProductRegSetString(1, "Other", "x"), 1);
}

}  // namespace

namespace {

// Without the folder variable, the stores go under the folders named by PROGRAMDATA and APPDATA.
// The child runs with umask 0, so the modes checked here come from the store code alone.
TEST(RegistryStoreFiles, LieInTheProductFoldersWithTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "machine writes need root";
  testutil::TempDir dir;
  // The environment changes and umask 0 stay inside the forked child.
  const pid_t child = testutil::ForkChild([&] {
    ::unsetenv(platform::kRegistryDirVariable);
    ::setenv("PROGRAMDATA", (dir / "common").c_str(), 1);
    ::setenv("APPDATA", (dir / "user").c_str(), 1);
    ::umask(0);
    if (!RegistryCreateKey(HKEY_LOCAL_MACHINE, "M") || !RegistryCreateKey(HKEY_CURRENT_USER, "U")) return 1;
    return 0;
  });
  ASSERT_EQ(testutil::WaitChild(child), 0);
  struct Expected {
    std::string path;
    unsigned mode;
  };
  // Each folder and file must exist with its mode: the machine folder and file may be read by
  // others, while the user folder, the user file and both lock files are owner-only.
  for (const Expected& e : {Expected{dir / "common/KALDERO/registry", 0755},
                            Expected{dir / "common/KALDERO/registry/machine.reg", 0644},
                            // The lock files only the stores' writers may open.
                            Expected{dir / "common/KALDERO/registry/machine.reg.lock", 0600},
                            Expected{dir / "user/KALDERO/registry", 0700},
                            Expected{dir / "user/KALDERO/registry/user.reg", 0600},
                            Expected{dir / "user/KALDERO/registry/user.reg.lock", 0600}}) {
    struct stat st;
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 0777, e.mode) << e.path;
  }
  // The user key "U" was written as its own section.
  EXPECT_NE(testutil::ReadFile(dir / "user/KALDERO/registry/user.reg").find("[U]\n"), std::string::npos);
}

}  // namespace
