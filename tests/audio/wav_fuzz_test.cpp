// Mutated RIFF/WAVE uploads through the header reader, the conversion and the trim: every header
// is either refused or read within its file (checked against an independent chunk walk in
// Python), a conversion either writes a complete destination or leaves nothing, never a hidden
// file, and a trimmed WAV stays readable.
#include "audio/audio.h"
#include "audio/silence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "wav_builder.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using namespace wavtest;

namespace {

// The chunk walk in Python, written apart from ours: "fmt " first, chunks padded to even sizes,
// the data chunk's size honoured unless it is 0 or 0xFFFFFFFF, the rate in whole kHz (none
// above 255).
constexpr char kWalk[] = R"PY(
import os, struct, sys
def walk(b):
    if len(b) < 36 or b[0:4] != b'RIFF' or b[8:12] != b'WAVE' or b[12:16] != b'fmt ':
        return None
    fsize = struct.unpack('<I', b[16:20])[0]
    if fsize < 16:
        return None
    tag, ch, rate = struct.unpack('<HHI', b[20:28])
    bits = struct.unpack('<H', b[34:36])[0]
    pos = 20 + fsize + (fsize & 1)
    while True:
        if pos + 8 > len(b):
            return None
        cid, size = b[pos:pos + 4], struct.unpack('<I', b[pos + 4:pos + 8])[0]
        if cid == b'data':
            start = pos + 8
            rest = len(b) - start
            length = rest if size in (0, 0xFFFFFFFF) else min(size, rest)
            break
        pos += 8 + size + (size & 1)
    enc = {(1, 1, 16): 1, (1, 2, 16): 5, (6, 1, 8): 2, (7, 1, 8): 3}.get((tag, ch, bits))
    if enc is None:
        return None
    khz = (rate + 500) // 1000
    return (enc << 8) | (khz if khz <= 0xFF else 0), start, length
folder = sys.argv[1]
for i in range(int(sys.argv[2])):
    with open(os.path.join(folder, 'f%d' % i), 'rb') as f:
        r = walk(f.read())
    print('0 0 0' if r is None else '%d %d %d' % r)
)PY";

// Well-formed starting points: the layouts and formats that uploads come in.
std::vector<std::string> Seeds() {
  const std::string pcm = Samples16({1000, -2000, 3000, -4000, 5000, 6000, -7000, 8});
  const std::string list = Chunk("LIST", "INFOISFT\x05\0\0\0abcde");
  return {
      MonoPcm16(8000, {1, 2, 3, 4}),
      Riff(Fmt(1, 1, 16000, 16) + list + Chunk("data", pcm)),
      Riff(Fmt(1, 1, 11025, 16) + Chunk("data", pcm) + list),
      Riff(Fmt(1, 2, 44100, 16) + Chunk("data", pcm + pcm)),
      Riff(Fmt(6, 1, 8000, 8) + Chunk("junk", "abc") + Chunk("data", "\xD5\xAA\x2A\x55\x01")),
      Riff(Fmt(7, 1, 22050, 8, 2) + "data" + Le32(0xFFFFFFFFu) + pcm),
      Riff(Fmt(1, 1, 6000, 16) + "data" + Le32(0) + pcm),
  };
}

// One mutation of bytes: a size field set to an edge value, bytes flipped, a cut, or junk added.
std::string Mutate(std::string b, std::mt19937& rng) {
  static const uint32_t kEdges[] = {0,          1,          2,          7,          15,
                                    16,         17,         0x7FFFFFFF, 0x80000000, 0xFFFFFFF7,
                                    0xFFFFFFF8, 0xFFFFFFFE, 0xFFFFFFFF, 0x10000};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n ? n : 1)); };
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:
      case 1: {  // a 32-bit field at a chunk-size-like place
        const size_t at = b.size() >= 4 ? pick(b.size() - 3) : 0;
        const std::string v = Le32(rng() % 2 ? kEdges[pick(std::size(kEdges))]
                                              : static_cast<uint32_t>(b.size() - at + rng() % 9 - 4));
        for (size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = v[i];
        break;
      }
      case 2:  // flipped bytes in the header
        for (int i = 0; i < 3 && !b.empty(); ++i) b[pick(std::min<size_t>(b.size(), 64))] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 3:  // cut anywhere
        b.resize(pick(b.size() + 1));
        break;
      case 4:  // junk or a whole chunk behind
        b += rng() % 2 ? Chunk("LIST", std::string(pick(9), 'L')) : std::string(pick(7), '\x80');
        break;
      default:  // a field of the format chunk set to a value the reader decides on
        if (b.size() >= 36) {
          const size_t field = 20 + 2 * pick(8);
          const std::string v = Le16(static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() % 20));
          b[field] = v[0];
          b[field + 1] = v[1];
        }
        break;
    }
  }
  return b;
}

TEST(WavFuzz, MutatedHeadersAndConversions) {
  TempDir dir;
  std::mt19937 rng(20240611u);
  const std::vector<std::string> seeds = Seeds();
  constexpr int kFiles = 3000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(i < static_cast<int>(seeds.size()) ? seeds[static_cast<size_t>(i)]
                                                       : Mutate(seeds[rng() % seeds.size()], rng));
    WriteFile(dir / ("f" + std::to_string(i)), files.back());
  }
  WriteFile(dir / "walk.py", kWalk);
  const auto model = testutil::Shell("python3 " + Quote(dir / "walk.py") + " " + Quote(dir.path()) +
                                     " " + std::to_string(kFiles));
  ASSERT_EQ(model.exitCode, 0) << model.err;
  std::istringstream expected(model.out);

  const std::string out = dir / "out/voice.wav";
  ASSERT_EQ(testutil::Shell("mkdir " + Quote(dir / "out")).exitCode, 0);
  int accepted = 0, converted = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string src = dir / ("f" + std::to_string(i));
    int64_t wantType = 0, wantOffset = 0, wantLength = 0;
    ASSERT_TRUE(expected >> wantType >> wantOffset >> wantLength) << i;
    int64_t offset = -1, length = -1;
    const AudioType type = WavReadHeaderEx(src.c_str(), &offset, &length);
    ASSERT_EQ(type, wantType) << "file " << i;
    if (type) {
      ++accepted;
      ASSERT_EQ(offset, wantOffset) << "file " << i;
      ASSERT_EQ(length, wantLength) << "file " << i;
    }

    const int ok = AudioConvertFile(out.c_str(), kAudioStoredVoice, src.c_str(), 0);
    int ss = 0;
    const bool convertible = type && AudioRateOf(type) && AudioGetDecoder(type, &ss) && length / ss > 0;
    ASSERT_EQ(ok, convertible ? 1 : 0) << "file " << i;
    const std::vector<std::string> left = testutil::ListDir(dir / "out");
    if (!ok) {
      ASSERT_TRUE(left.empty()) << "file " << i << " left " << left.front();
      continue;
    }
    ++converted;
    ASSERT_EQ(left, std::vector<std::string>{"voice.wav"}) << "file " << i;
    const std::string bytes = ReadFile(out);
    const int64_t n = std::max<int64_t>(0, length / ss * 8 / AudioRateOf(type) - 1);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), 44 + 2 * n) << "file " << i;
    ASSERT_EQ(bytes.substr(4, 4), Le32(static_cast<uint32_t>(bytes.size() - 8))) << "file " << i;
    ASSERT_EQ(bytes.substr(40, 4), Le32(static_cast<uint32_t>(bytes.size() - 44))) << "file " << i;
    std::remove(out.c_str());
  }
  // The same uploads trimmed as "wav" files: an accepted header stays accepted, with the data
  // where it was and no longer than before; anything else is trimmed as raw samples.
  int trimmed = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string src = dir / ("f" + std::to_string(i));
    int64_t offset = -1, length = -1;
    const AudioType type = WavReadHeaderEx(src.c_str(), &offset, &length);
    const std::string t = dir / "out/t.wav";
    WriteFile(t, files[static_cast<size_t>(i)]);
    ASSERT_EQ(AudioTrimSilence(t.c_str(), kAudioStoredVoice, 1500), 1) << "file " << i;
    const std::string after = ReadFile(t);
    if (type) {
      int64_t o2 = -1, l2 = -1;
      ASSERT_EQ(WavReadHeaderEx(t.c_str(), &o2, &l2), type) << "file " << i;
      ASSERT_EQ(o2, offset) << "file " << i;
      ASSERT_LE(l2, length) << "file " << i;
      if (after != files[static_cast<size_t>(i)]) ++trimmed;
    } else {
      ASSERT_LE(after.size(), files[static_cast<size_t>(i)].size()) << "file " << i;
    }
    ASSERT_EQ(testutil::ListDir(dir / "out"), std::vector<std::string>{"t.wav"}) << "file " << i;
    std::remove(t.c_str());
  }
  // The mutations must reach both sides, or the loop tests little.
  EXPECT_GT(accepted, kFiles / 10);
  EXPECT_GT(converted, kFiles / 20);
  EXPECT_LT(accepted, kFiles * 9 / 10);
  EXPECT_GT(trimmed, kFiles / 20);
}

}  // namespace
