// The Blowfish block cipher against published vectors and pi, our own start tables, the stream
// mode against the feedback rule and pinned vectors, and the key file.
#include "base/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testutil.h"

namespace {

// ---- pi, computed here: Machin's formula pi = 16 atan(1/5) - 4 atan(1/239) in fixed point ----

// A fixed-point number: word 0 the integer part, then 32 fractional bits a word.
using Fixed = std::vector<uint32_t>;

// Long division from word 0 (the integer part) down to the last fractional word, carrying each
// remainder into the high half of the next word. For example, {1, 0} / 2 gives {0, 0x80000000},
// which is 0.5. Because rem < d, the quotient always fits in 32 bits. Anything below the last word
// is truncated.
void DivideSmall(Fixed& a, uint32_t d) {
  uint64_t rem = 0;
  for (uint32_t& w : a) {
    const uint64_t cur = rem << 32 | w;
    w = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
}

// Works from the last (least significant) word up to word 0, carrying or borrowing one between
// words. `t` must have at least `sum.size()` words. A carry or borrow out of word 0 is dropped,
// and the uint32 cast wraps a negative difference.
void AddOrSubtract(Fixed& sum, const Fixed& t, bool subtract) {
  uint64_t carry = 0;
  for (size_t i = sum.size(); i-- > 0;) {
    if (subtract) {
      const uint64_t sub = uint64_t{t[i]} + carry;
      carry = sum[i] < sub ? 1 : 0;
      sum[i] = static_cast<uint32_t>(sum[i] - sub);
    } else {
      const uint64_t add = uint64_t{sum[i]} + t[i] + carry;
      sum[i] = static_cast<uint32_t>(add);
      carry = add >> 32;
    }
  }
}

// Ends the series loop in ArcTanInverse once the running power has been divided down below the
// last word.
bool IsZero(const Fixed& a) {
  for (uint32_t w : a) {
    if (w) return false;
  }
  return true;
}

// factor * atan(1/x) as the alternating series factor/x - factor/(3x^3) + ...
Fixed ArcTanInverse(uint32_t factor, uint32_t x, size_t words) {
  // `power` holds factor / x^(2k+1): it starts as factor / x and is divided by x*x each round. For
  // x = 239, x*x = 57121, which still fits in a uint32. Each term is power / (2k+1) and is
  // subtracted on odd k. The truncation of every division lands in the lowest words, which is why
  // PiWords keeps guard words.
  Fixed power(words, 0), sum(words, 0), term(words);
  power[0] = factor;
  DivideSmall(power, x);
  for (uint32_t k = 0; !IsZero(power); ++k) {
    term = power;
    DivideSmall(term, 2 * k + 1);
    AddOrSubtract(sum, term, k % 2 == 1);
    DivideSmall(power, x * x);
  }
  return sum;
}

// The first `count` fractional 32-bit words of pi (8 hexadecimal digits each).
std::vector<uint32_t> PiWords(size_t count) {
  const size_t words = 1 + count + 2;  // integer word, the digits, guard words for the rounding
  Fixed pi = ArcTanInverse(16, 5, words);
  AddOrSubtract(pi, ArcTanInverse(4, 239, words), true);
  // Checks that 16 atan(1/5) - 4 atan(1/239) came out with integer part 3, before only the
  // fraction is used.
  EXPECT_EQ(pi[0], 3u);
  // Keeps words 1..count and drops the integer word and the two guard words.
  return std::vector<uint32_t>(pi.begin() + 1, pi.begin() + 1 + static_cast<long>(count));
}

const std::vector<uint32_t>& Pi() {
  // 18 + 4 * 256 = 1042 words: the 18 P entries, then S0 to S3 with 256 each. This is the layout
  // the tests index as 18 + 256 * b + j. The static local computes it once per process, shared by
  // every test that calls Pi().
  static const std::vector<uint32_t> words = PiWords(18 + 4 * 256);
  return words;
}

TEST(BlowfishTables, PublishedTablesAreTheDigitsOfPi) {
  const std::vector<uint32_t>& pi = Pi();
  ASSERT_EQ(pi[0], 0x243F6A88u);  // the well-known start: 3.243F6A8885A308D3...
  for (int i = 0; i < 18; ++i) EXPECT_EQ(kBlowfishPublishedTables.P[i], pi[i]) << "P " << i;
  for (int b = 0; b < 4; ++b) {
    for (int j = 0; j < 256; ++j) {
      EXPECT_EQ(kBlowfishPublishedTables.S[b][j], pi[18 + 256 * b + j]) << "S" << b << " " << j;
    }
  }
}

// P and S0 to S2 must equal pi exactly. S3 matches pi up to index `gap`, then equals pi shifted by
// four entries, then ends in four zeros. For example, with gap = 100: own[100] == published[104]
// through own[251] == published[255], and own[252..255] == 0.
TEST(BlowfishTables, SystemTablesDifferFromPiOnlyByOneRunOfFourMissingFromS3) {
  const std::vector<uint32_t>& pi = Pi();
  for (int i = 0; i < 18; ++i) EXPECT_EQ(kBlowfishSystemTables.P[i], pi[i]) << "P " << i;
  for (int b = 0; b < 3; ++b) {
    for (int j = 0; j < 256; ++j) {
      EXPECT_EQ(kBlowfishSystemTables.S[b][j], pi[18 + 256 * b + j]) << "S" << b << " " << j;
    }
  }
  const uint32_t* own = kBlowfishSystemTables.S[3];
  const uint32_t* published = pi.data() + 18 + 3 * 256;
  int gap = 0;
  while (gap < 256 && own[gap] == published[gap]) ++gap;
  ASSERT_LE(gap, 248) << "S3 must lack a run of four entries before its zeroed end";
  for (int j = gap; j < 252; ++j) EXPECT_EQ(own[j], published[j + 4]) << "S3 " << j;
  for (int j = 252; j < 256; ++j) EXPECT_EQ(own[j], 0u) << "S3 " << j;
}

// ---- the block cipher ----

std::vector<uint8_t> Bytes(const std::string& hex) {
  // Reads two hex digits per byte, so "F0" gives the single byte 0xF0. A trailing odd digit is
  // ignored, and std::stoul throws on a non-hex pair.
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

uint32_t Word(const std::string& hex) {
  return static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

// Each case gives key bytes, a 16-digit plaintext split into left (first 8 digits) and right
// halves, and the expected ciphertext as uppercase hex of left then right. Keys range from one
// byte to 26 text bytes.
TEST(BlowfishEncryptBlock, PublishedTablesGiveThePublishedVectors) {
  struct Case {
    std::vector<uint8_t> key;
    const char* plain;
    const char* cipher;
  };
  const std::string txt1 = "abcdefghijklmnopqrstuvwxyz";
  const std::string txt2 = "Who is John Galt?";
  const Case cases[] = {
      {Bytes("0000000000000000"), "0000000000000000", "4EF997456198DD78"},
      {Bytes("FFFFFFFFFFFFFFFF"), "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {Bytes("3000000000000000"), "1000000000000001", "7D856F9A613063F2"},
      {Bytes("1111111111111111"), "1111111111111111", "2466DD878B963C9D"},
      {Bytes("0123456789ABCDEF"), "1111111111111111", "61F9C3802281B096"},
      {Bytes("1111111111111111"), "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {Bytes("FEDCBA9876543210"), "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {Bytes("7CA110454A1A6E57"), "01A1D6D039776742", "59C68245EB05282B"},
      {Bytes("0131D9619DC1376E"), "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {Bytes("F0"), "FEDCBA9876543210", "F9AD597C49DB005E"},  // a key of one byte, repeated
      {Bytes("F0E1"), "FEDCBA9876543210", "E91D21C1D961A6D6"},
      {std::vector<uint8_t>(txt1.begin(), txt1.end()), "424C4F5746495348", "324ED0FEF413A203"},
      {std::vector<uint8_t>(txt2.begin(), txt2.end()), "FEDCBA9876543210", "CC91732B8022F684"},
  };
  for (const Case& c : cases) {
    BlowfishContext context;
    BlowfishInitFromTables(&context, &kBlowfishPublishedTables, c.key.data(),
                           static_cast<int>(c.key.size()));
    const std::string plain = c.plain;
    uint32_t left = Word(plain.substr(0, 8));
    uint32_t right = Word(plain.substr(8));
    BlowfishEncryptBlock(&context, &left, &right);
    char got[17];
    // Uppercase, zero-padded hex so the text compares directly with the expected strings.
    std::snprintf(got, sizeof got, "%08X%08X", left, right);
    EXPECT_STREQ(got, c.cipher) << "plain " << c.plain;
  }
}

TEST(BlowfishInit, OwnTablesChangeEveryPartOfTheSchedule) {
  const std::string keys[] = {"k", "0123456789abcdef", std::string(16, '\0'),
                              "a longer key of 34 bytes ........."};
  for (const std::string& key : keys) {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    BlowfishContext own, standard;
    BlowfishInit(&own, k, static_cast<int>(key.size()));
    BlowfishInitFromTables(&standard, &kBlowfishPublishedTables, k, static_cast<int>(key.size()));
    // S3 enters with the first block encryption, so even P[0] differs.
    EXPECT_NE(own.P[0], standard.P[0]);
    // Beyond P[0], the whole P array and each S box must differ from the schedule built on the
    // published tables.
    EXPECT_NE(std::memcmp(own.P, standard.P, sizeof own.P), 0);
    for (int b = 0; b < 4; ++b) EXPECT_NE(std::memcmp(own.S[b], standard.S[b], sizeof own.S[b]), 0);
  }
}

// BlowfishF splits 0x12345678 into bytes 0x12, 0x34, 0x56, 0x78 for S0 to S3 (high byte first) and
// combines them as ((S0 + S1) ^ S2) + S3 modulo 2^32. The context is zeroed, so only these four
// entries matter.
TEST(BlowfishF, CombinesTheFourBoxesByTheRoundRule) {
  BlowfishContext context{};
  context.S[0][0x12] = 0x80000000u;
  context.S[1][0x34] = 0x80000001u;  // the sum wraps: 0x00000001
  context.S[2][0x56] = 0x0000000Fu;  // then XOR: 0x0000000E
  context.S[3][0x78] = 0xFFFFFFF3u;  // then the sum wraps again: 0x00000001
  EXPECT_EQ(BlowfishF(&context, 0x12345678u), 0x00000001u);
}

// ---- the stream mode ----

BlowfishKeySetting BuiltIn() {
  // Clearing the key file path makes the built-in setting the one in force, which
  // BlowfishGetKeyInForce reports with 0. As a side effect, this drops any key file set earlier.
  BlowfishKeySetting s;
  BlowfishSetKeyFilePath(nullptr);
  EXPECT_EQ(BlowfishGetKeyInForce(&s), 0);
  return s;
}

// A linear congruential sequence that wraps modulo 2^32, taking bits 16 to 23 as each byte. The
// same seed always gives the same bytes.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Takes `data` by value and returns the transformed copy under the built-in key.
// BlowfishCryptBuffer takes its start value from the setting in force, which BuiltIn has just
// reset to the built-in one.
std::vector<uint8_t> Crypt(std::vector<uint8_t> data, int decrypt) {
  const BlowfishKeySetting s = BuiltIn();
  BlowfishCryptBuffer(s.key, kBlowfishKeyLength, data.data(), static_cast<int>(data.size()),
                      decrypt);
  return data;
}

// The feedback rule written out once more, step by step, over the block cipher: encrypt the
// register, take R's lowest byte, shift the register left by a byte taking in the plaintext byte.
std::vector<uint8_t> ModelStream(const BlowfishKeySetting& s, std::vector<uint8_t> data,
                                 bool decrypt) {
  BlowfishContext context;
  BlowfishInit(&context, s.key, kBlowfishKeyLength);
  // The 64-bit register holds left in its high half and right in its low half.
  uint64_t reg = uint64_t{s.startLeft} << 32 | s.startRight;
  for (uint8_t& byte : data) {
    uint32_t l = static_cast<uint32_t>(reg >> 32), r = static_cast<uint32_t>(reg);
    BlowfishEncryptBlock(&context, &l, &r);
    const uint8_t in = byte;
    byte = static_cast<uint8_t>(in ^ (r & 0xFF));
    // The new register is the encrypted block, not the old register, shifted left by one byte with
    // the plaintext byte appended. The high byte of `l` drops out. When decrypting, the plaintext
    // is the byte just produced; when encrypting, it is the input byte.
    reg = (uint64_t{l} << 32 | r) << 8 | (decrypt ? byte : in);
  }
  return data;
}

TEST(BlowfishCryptBuffer, FollowsTheFeedbackRule) {
  const BlowfishKeySetting s = BuiltIn();
  // Lengths include one byte, lengths that are not multiples of 8, and longer buffers.
  for (size_t n : {1u, 2u, 9u, 32u, 68u, 200u}) {
    const std::vector<uint8_t> plain = Pattern(n, static_cast<uint32_t>(n));
    const std::vector<uint8_t> cipher = Crypt(plain, 0);
    EXPECT_EQ(cipher, ModelStream(s, plain, false)) << n;
    EXPECT_EQ(Crypt(cipher, 1), ModelStream(s, cipher, true)) << n;
  }
}

// Stored protected values depend on these bytes: they pin the built-in key, the start value, our
// own S3 and the mode. A change here makes every stored value unreadable.
TEST(BlowfishCryptBuffer, BuiltInKeyGivesThePinnedBlocks) {
  // 13 characters plus their terminator, zero-padded to 32 bytes.
  std::vector<uint8_t> profile(32, 0);
  std::memcpy(profile.data(), "Kennwort-1234", 14);
  // 68 bytes: four fixed bytes, 16 bytes of text and terminator at 4..19, and 48 pattern bytes at
  // 20..67.
  std::vector<uint8_t> registry(68, 0);
  registry[0] = registry[2] = 0x39;
  registry[1] = registry[3] = 0x30;
  std::memcpy(registry.data() + 4, "geheimer Zugang", 16);
  const std::vector<uint8_t> tail = Pattern(48, 7);
  std::copy(tail.begin(), tail.end(), registry.begin() + 20);

  // Derived once by a separate model of the cipher (Python integers, tables from pi) and
  // checked against this implementation.
  const std::vector<uint8_t> profileCipher = Bytes(
      "D4FDC355AA721E6AAD74D8086FE2013B9659D58B6D68F7FEAE738E9EAE8B023F");
  const std::vector<uint8_t> registryCipher = Bytes(
      "A6CD5C412A1E119ABE319B30D814941F0A9823437AA45CE1D7DB0D914ACD1F25"
      "35B281FE6553C61B259AE3B657CC414253F5C21DD297D5CFEC4FFB609AFEA3B55A24D747");
  EXPECT_EQ(Crypt(profile, 0), profileCipher);
  EXPECT_EQ(Crypt(registry, 0), registryCipher);
  EXPECT_EQ(Crypt(profileCipher, 1), profile);
  EXPECT_EQ(Crypt(registryCipher, 1), registry);
}

// Starts at n = 0, so an empty buffer must come back empty. Inequality is only required from eight
// bytes up, because a short output can equal its input by chance.
TEST(BlowfishCryptBuffer, DecryptRestoresEveryLength) {
  for (size_t n = 0; n <= 80; ++n) {
    const std::vector<uint8_t> plain = Pattern(n, 1000 + static_cast<uint32_t>(n));
    const std::vector<uint8_t> cipher = Crypt(plain, 0);
    if (n >= 8) {
      EXPECT_NE(cipher, plain) << n;
    }
    EXPECT_EQ(Crypt(cipher, 1), plain) << n;
    EXPECT_EQ(Crypt(plain, 0), cipher) << "the start value is fixed: " << n;
  }
}

// The first keystream byte depends only on the key and the start value, so two encryptions cancel
// out on byte 0. From byte 1 on, the register has taken in a different byte in each pass (the
// plaintext in the first, the ciphertext in the second), so the keystreams differ.
TEST(BlowfishCryptBuffer, EncryptingTwiceRestoresOnlyTheFirstByte) {
  const std::vector<uint8_t> plain = Pattern(32, 5);
  const std::vector<uint8_t> twice = Crypt(Crypt(plain, 0), 0);
  EXPECT_EQ(twice[0], plain[0]);
  EXPECT_NE(std::vector<uint8_t>(twice.begin() + 1, twice.end()),
            std::vector<uint8_t>(plain.begin() + 1, plain.end()));
}

TEST(BlowfishCryptBuffer, AChangedByteChangesItselfAndLaterBytesOnly) {
  const std::vector<uint8_t> plain = Pattern(68, 11);
  const std::vector<uint8_t> cipher = Crypt(plain, 0);
  // Flipping byte i leaves bytes 0..i-1 alone, because a byte's keystream depends only on the
  // bytes before it. Byte i flips by exactly 0x01. Later bytes are only required to change when
  // more than eight follow, so i = 66 and 67 skip that check.
  for (size_t i : {0u, 1u, 31u, 66u, 67u}) {
    std::vector<uint8_t> changed = plain;
    changed[i] ^= 0x01;
    const std::vector<uint8_t> other = Crypt(changed, 0);
    EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + static_cast<long>(i), other.begin()))
        << "a byte before " << i << " changed";
    EXPECT_EQ(other[i], cipher[i] ^ 0x01) << i;  // its own keystream byte comes from earlier bytes
    if (i + 8 < plain.size()) {
      EXPECT_NE(std::vector<uint8_t>(other.begin() + static_cast<long>(i) + 1, other.end()),
                std::vector<uint8_t>(cipher.begin() + static_cast<long>(i) + 1, cipher.end()))
          << i;
    }
  }
}

// Covers zero and negative lengths, a zero key length, a null key and a null buffer. None of these
// may touch the 16 bytes.
TEST(BlowfishCryptBuffer, NonPositiveLengthOrBadArgumentsLeaveTheBufferAlone) {
  const BlowfishKeySetting s = BuiltIn();
  std::vector<uint8_t> buf = Pattern(16, 3);
  const std::vector<uint8_t> before = buf;
  BlowfishCryptBuffer(s.key, kBlowfishKeyLength, buf.data(), 0, 0);
  BlowfishCryptBuffer(s.key, kBlowfishKeyLength, buf.data(), -5, 1);
  BlowfishCryptBuffer(s.key, 0, buf.data(), 16, 0);
  BlowfishCryptBuffer(nullptr, kBlowfishKeyLength, buf.data(), 16, 0);
  BlowfishCryptBuffer(s.key, kBlowfishKeyLength, nullptr, 16, 0);
  EXPECT_EQ(buf, before);
}

// ---- the key file ----

constexpr char kFileKey[] = "00112233445566778899aabbccddeeff";
// 16 hex digits; after a successful read, startLeft is 0x01234567 and startRight is 0x89ABCDEF.
constexpr char kFileStart[] = "0123456789ABCDEF";

// Every test writes to the same file name in a fresh temporary folder. TearDown clears the key
// file path so no later test finds it in force.
class BlowfishKeyFile : public ::testing::Test {
 protected:
  void TearDown() override { BlowfishSetKeyFilePath(nullptr); }

  // chmod runs after writing so the file gets exactly `mode`, whatever the umask. The default 0600
  // gives owner read and write only.
  std::string Write(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ / "zarn.key";
    testutil::WriteFile(path, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  static std::string Valid() {
    return std::string("key=") + kFileKey + "\niv=" + kFileStart + "\n";
  }

  // BuiltIn clears the key file path as a side effect, so a loop that relies on a set path must
  // set it again after each call.
  static void ExpectBuiltIn(const BlowfishKeySetting& s) {
    const BlowfishKeySetting builtIn = BuiltIn();
    EXPECT_EQ(std::memcmp(s.key, builtIn.key, sizeof s.key), 0);
    EXPECT_EQ(s.startLeft, builtIn.startLeft);
    EXPECT_EQ(s.startRight, builtIn.startRight);
  }

  testutil::TempDir dir_;
};

// A missing final line feed and either letter case in the hex digits are accepted.
TEST_F(BlowfishKeyFile, ValidFileIsInForceForKeyAndStartValue) {
  const std::vector<uint8_t> key = Bytes(kFileKey);
  const std::string texts[] = {
      Valid(),
      Valid().substr(0, Valid().size() - 1),  // no line feed at the end
      "key=00112233445566778899AABBCCDDEEFF\niv=0123456789abcdef",
  };
  for (const std::string& text : texts) {
    const std::string path = Write(text);
    BlowfishKeySetting s;
    ASSERT_EQ(BlowfishReadKeyFile(path.c_str(), &s), 1) << text;
    EXPECT_EQ(std::vector<uint8_t>(s.key, s.key + 16), key);
    EXPECT_EQ(s.startLeft, 0x01234567u);
    EXPECT_EQ(s.startRight, 0x89ABCDEFu);
  }

  const std::string path = Write(Valid());
  // Setting the path returns 1, and GetKeyInForce then returns 1 because the file is in force.
  ASSERT_EQ(BlowfishSetKeyFilePath(path.c_str()), 1);
  BlowfishKeySetting inForce;
  ASSERT_EQ(BlowfishGetKeyInForce(&inForce), 1);
  EXPECT_EQ(std::vector<uint8_t>(inForce.key, inForce.key + 16), key);

  // The cipher call starts from the file's start value.
  std::vector<uint8_t> viaFile = Pattern(32, 9), explicitStart = viaFile;
  // BlowfishCryptBuffer takes the key from its arguments but the start value from the setting in
  // force. So with the file in force, it must match an explicit start of 0x01234567 / 0x89ABCDEF.
  BlowfishCryptBuffer(key.data(), 16, viaFile.data(), 32, 0);
  BlowfishCryptBufferWithStart(key.data(), 16, 0x01234567u, 0x89ABCDEFu, explicitStart.data(), 32,
                               0);
  EXPECT_EQ(viaFile, explicitStart);
  BlowfishSetKeyFilePath(nullptr);
  std::vector<uint8_t> builtInStart = Pattern(32, 9);
  BlowfishCryptBuffer(key.data(), 16, builtInStart.data(), 32, 0);
  // With the path cleared, the same key with the built-in start value gives different bytes.
  EXPECT_NE(builtInStart, viaFile);
}

TEST_F(BlowfishKeyFile, FileOpenToGroupOrOthersFallsBack) {
  // Each mode grants some group or other permission bit. Reading rejects the file with 0, and `s`
  // still receives the built-in setting. Setting the path still succeeds with 1, but GetKeyInForce
  // falls back and reports 0.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0610, 0644}) {
    const std::string path = Write(Valid(), mode);
    BlowfishKeySetting s;
    EXPECT_EQ(BlowfishReadKeyFile(path.c_str(), &s), 0) << std::oct << mode;
    ExpectBuiltIn(s);
    ASSERT_EQ(BlowfishSetKeyFilePath(path.c_str()), 1);
    EXPECT_EQ(BlowfishGetKeyInForce(&s), 0) << std::oct << mode;
    ExpectBuiltIn(s);
  }
}

TEST_F(BlowfishKeyFile, MalformedFileFallsBack) {
  const std::string k = std::string("key=") + kFileKey;
  const std::string iv = std::string("iv=") + kFileStart;
  // A file must be exactly "key=" plus 32 hex digits, then "iv=" plus 16 hex digits, in that
  // order. Lines end only in a line feed, and nothing may follow except one final line feed. Each
  // case breaks one rule; the last is 4096 bytes with no line feed at all.
  const std::string cases[] = {
      "",
      k + "\n",
      iv + "\n" + k + "\n",                        // lines swapped
      k + "\r\n" + iv + "\r\n",                    // carriage returns
      k + "\n" + iv + "\n\n",                      // an empty line at the end
      k + "\n" + iv + "\n# comment\n",
      "key = " + std::string(kFileKey) + "\n" + iv + "\n",
      "key=" + std::string(kFileKey).substr(2) + "\n" + iv + "\n",  // 15 key bytes
      k + "00\n" + iv + "\n",                      // 17 key bytes
      k + "\niv=0123456789ABCDEG\n",               // not a digit
      k + "\niv=0123456789ABCD\n",                 // start value too short
      "KEY=" + std::string(kFileKey) + "\n" + iv + "\n",
      k + "\n" + iv + " \n",
      std::string(4096, 'k'),
  };
  for (const std::string& text : cases) {
    const std::string path = Write(text);
    BlowfishKeySetting s;
    EXPECT_EQ(BlowfishReadKeyFile(path.c_str(), &s), 0) << "[" << text << "]";
    ExpectBuiltIn(s);
  }
}

TEST_F(BlowfishKeyFile, AbsentFileOrFolderOrNoPathFallsBack) {
  const std::string folder = dir_ / "folder.key";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A missing file, a folder and an empty path are all accepted by SetKeyFilePath with 1, yet none
  // of them is put in force.
  for (const std::string& path : {dir_ / "missing.key", folder, std::string()}) {
    BlowfishKeySetting s;
    EXPECT_EQ(BlowfishReadKeyFile(path.c_str(), &s), 0) << path;
    ExpectBuiltIn(s);
    ASSERT_EQ(BlowfishSetKeyFilePath(path.c_str()), 1);
    EXPECT_EQ(BlowfishGetKeyInForce(&s), 0) << path;
    ExpectBuiltIn(s);
  }
  BlowfishKeySetting s;
  EXPECT_EQ(BlowfishReadKeyFile(nullptr, &s), 0);
  ExpectBuiltIn(s);
}

TEST_F(BlowfishKeyFile, OverlongPathLeavesNoKeyFileSet) {
  ASSERT_EQ(BlowfishSetKeyFilePath(Write(Valid()).c_str()), 1);
  // A 5000-character path is refused with 0. The refusal also drops the valid path set just
  // before, so the built-in setting is in force again.
  EXPECT_EQ(BlowfishSetKeyFilePath(std::string(5000, 'a').c_str()), 0);
  BlowfishKeySetting s;
  EXPECT_EQ(BlowfishGetKeyInForce(&s), 0);
  ExpectBuiltIn(s);
}

}  // namespace
