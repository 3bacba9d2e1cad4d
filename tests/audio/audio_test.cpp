// The audio module: G.711 codecs against Python's audioop, RIFF/WAVE headers of files made by sox
// and ffmpeg and by hand, and conversions checked against an independent model and soxi/ffprobe.
#include "audio/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"
#include "wav_builder.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;
using namespace wavtest;

namespace {

std::string Python(const std::string& script) {
  const auto r = Shell("python3 -W ignore -c " + Quote(script));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string ModelScript() { return std::string(KALDERO_SOURCE_DIR) + "/tests/audio/convert_model.py"; }

// ---- G.711 ------------------------------------------------------------------------------------

TEST(G711, AnchorsOfTheReferenceCoder) {
  struct Enc {
    int sample;
    uint8_t alaw, mulaw;
  };
  for (const Enc& e : {Enc{0, 0xD5, 0xFF}, Enc{1, 0xD5, 0xFF}, Enc{-1, 0x55, 0x7E},
                       Enc{32767, 0xAA, 0x80}, Enc{-32768, 0x2A, 0x02}}) {
    EXPECT_EQ(LinearToALaw(e.sample), e.alaw) << e.sample;
    EXPECT_EQ(LinearToMuLaw(e.sample), e.mulaw) << e.sample;
  }
  struct Dec {
    uint8_t code;
    int alaw;
  };
  for (const Dec& d : {Dec{0xD5, 8}, Dec{0x55, -8}, Dec{0xAA, 32256}, Dec{0x2A, -32256}})
    EXPECT_EQ(ALawToLinear(d.code), d.alaw);
  struct MuDec {
    uint8_t code;
    int value;
  };
  for (const MuDec& d : {MuDec{0xFF, 0}, MuDec{0x7F, 0}, MuDec{0x80, 32124}, MuDec{0x00, -32124},
                         MuDec{0x01, -31100}, MuDec{0x02, -30076}})
    EXPECT_EQ(MuLawToLinear(d.code), d.value);
  EXPECT_EQ(LinearToMuLaw(-30585), 0x02);
  EXPECT_EQ(LinearToMuLaw(-30584), 0x01 + 1);  // the standard code 0x01 as well
  EXPECT_EQ(BitReverseByte(LinearToALaw(0)), 0xAB);
  EXPECT_EQ(BitReverseByte(0x01), 0x80);
  EXPECT_EQ(BitReverseByte(0x96), 0x69);
}

// audioop implements the same reference coder; the one deliberate difference is that the mu-law
// encoder here never gives the codes 0x00 and 0x01 (they become 0x02).
TEST(G711, AllValuesAgainstAudioop) {
  const std::string out = Python(
      "import audioop,struct,sys\n"
      "pcm=struct.pack('<65536h',*[i if i<32768 else i-65536 for i in range(65536)])\n"
      "codes=bytes(range(256))\n"
      "sys.stdout.buffer.write(audioop.lin2alaw(pcm,2)+audioop.lin2ulaw(pcm,2)"
      "+audioop.alaw2lin(codes,2)+audioop.ulaw2lin(codes,2))\n");
  ASSERT_EQ(out.size(), 65536u * 2 + 256 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  int mulawDifferences = 0;
  for (int i = 0; i < 65536; ++i) {
    const int s = i < 32768 ? i : i - 65536;
    ASSERT_EQ(LinearToALaw(s), p[i]) << s;
    const uint8_t ref = p[65536 + i];
    if (ref <= 0x01) {
      ASSERT_EQ(LinearToMuLaw(s), 0x02) << s;
      ASSERT_LE(s, -30585);
      ++mulawDifferences;
    } else {
      ASSERT_EQ(LinearToMuLaw(s), ref) << s;
    }
  }
  EXPECT_EQ(mulawDifferences, 32768 - 30585 + 1);  // -32768 .. -30585
  const auto ref16 = ParseSamples16(out.substr(65536 * 2));
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(ALawToLinear(static_cast<uint8_t>(b)), ref16[b]) << b;
    EXPECT_EQ(MuLawToLinear(static_cast<uint8_t>(b)), ref16[256 + b]) << b;
  }
}

TEST(G711, TablesAgreeWithTheCoders) {
  AudioEnsureTables();
  for (int i = 0; i < 65536; ++i) {
    const short s = static_cast<short>(i);
    uint8_t a, u, r;
    EncodeALaw(&a, s);
    EncodeMuLaw(&u, s);
    EncodeALawRev(&r, s);
    ASSERT_EQ(a, LinearToALaw(s));
    ASSERT_EQ(u, LinearToMuLaw(s));
    ASSERT_EQ(r, BitReverseByte(LinearToALaw(s)));
  }
  for (int b = 0; b < 256; ++b) {
    const uint8_t code = static_cast<uint8_t>(b);
    const uint8_t rev = BitReverseByte(code);
    EXPECT_EQ(DecodeALaw(&code), ALawToLinear(code));
    EXPECT_EQ(DecodeMuLaw(&code), MuLawToLinear(code));
    EXPECT_EQ(DecodeALawRev(&rev), ALawToLinear(code));
  }
}

TEST(Samples, Pcm16AndStereo) {
  const uint8_t frame[4] = {0xFF, 0xFF, 0x00, 0x00};  // -1 and 0: (-1 + 0) >> 1 = -1
  EXPECT_EQ(DecodeStereo16(frame), -1);
  const uint8_t loud[4] = {0xFF, 0x7F, 0xFF, 0x7F};
  EXPECT_EQ(DecodeStereo16(loud), 32767);
  uint8_t out[4];
  EncodeStereo16(out, -2);
  EXPECT_EQ(std::memcmp(out, "\xFE\xFF\xFE\xFF", 4), 0);
  EncodePcm16(out, 0x1234);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(DecodePcm16(out), 0x1234);
}

TEST(Codecs, DecodersEncodersAndSizes) {
  struct Case {
    AudioType type;
    int decSize;  // 0: no decoder
    int encSize;  // 0: no encoder
  };
  const Case cases[] = {{0x108, 2, 2}, {0x208, 1, 1}, {0x308, 1, 1}, {0x408, 1, 1},
                        {0x508, 4, 4}, {0x608, 0, 2}, {0x008, 0, 0}, {0x708, 0, 0},
                        {0, 0, 0},     {0xFF08, 0, 0}};
  for (const Case& c : cases) {
    int size = -7;
    EXPECT_EQ(AudioGetDecoder(c.type, &size) != nullptr, c.decSize != 0) << std::hex << c.type;
    EXPECT_EQ(size, c.decSize ? c.decSize : -7);
    size = -7;
    EXPECT_EQ(AudioGetEncoder(c.type, &size) != nullptr, c.encSize != 0) << std::hex << c.type;
    EXPECT_EQ(size, c.encSize ? c.encSize : -7);
  }
  EXPECT_EQ(AudioBytesToSamples(0x108, 9), 4u);
  EXPECT_EQ(AudioBytesToSamples(0x508, 9), 2u);
  EXPECT_EQ(AudioBytesToSamples(0x208, 9), 9u);
  EXPECT_EQ(AudioBytesToSamples(0x608, 9), 9u);
  EXPECT_EQ(AudioBytesToSamples(0, 9), 9u);
}

TEST(AudioConvertBuffer, SameRateOnly) {
  const int16_t pcm[3] = {0, -1, 32767};
  uint8_t alaw[3] = {};
  EXPECT_EQ(AudioConvertBuffer(alaw, 0x208, pcm, 0x108, 3), 1);
  EXPECT_EQ(alaw[0], 0xD5);
  EXPECT_EQ(alaw[1], 0x55);
  EXPECT_EQ(alaw[2], 0xAA);
  int16_t back[3] = {};
  EXPECT_EQ(AudioConvertBuffer(back, 0x108, alaw, 0x208, 3), 1);
  EXPECT_EQ(back[0], 8);
  EXPECT_EQ(back[2], 32256);
  EXPECT_EQ(AudioConvertBuffer(alaw, 0x210, pcm, 0x108, 3), 0);  // rates differ
  EXPECT_EQ(AudioConvertBuffer(alaw, 0x208, pcm, 0x108, 0), 1);
  EXPECT_EQ(AudioConvertBuffer(alaw, 0x708, pcm, 0x108, 3), 0);
  EXPECT_EQ(AudioConvertBuffer(nullptr, 0x208, pcm, 0x108, 3), 1);
}

// ---- headers ------------------------------------------------------------------------------------

struct HeaderCase {
  std::string name;
  std::string soxArgs;  // output options for sox, or "" for ffmpeg below
  AudioType expected;
};

TEST(WavReadHeader, FilesMadeBySox) {
  TempDir dir;
  const HeaderCase cases[] = {
      {"mono8k", "-r 8000 -c 1 -b 16 -e signed", 0x108},
      {"mono11k", "-r 11025 -c 1 -b 16 -e signed", 0x10B},
      {"mono16k", "-r 16000 -c 1 -b 16 -e signed", 0x110},
      {"mono22k", "-r 22050 -c 1 -b 16 -e signed", 0x116},
      {"stereo44k", "-r 44100 -c 2 -b 16 -e signed", 0x52C},
      {"stereo48k", "-r 48000 -c 2 -b 16 -e signed", 0x530},
      {"alaw8k", "-r 8000 -c 1 -e a-law", 0x208},
      {"mulaw8k", "-r 8000 -c 1 -e u-law", 0x308},
      {"mulaw16k", "-r 16000 -c 1 -e u-law", 0x310},
      {"pcm8bit", "-r 8000 -c 1 -b 8 -e unsigned", 0},
      {"pcm24bit", "-r 8000 -c 1 -b 24 -e signed", 0},
      {"float32", "-r 8000 -c 1 -b 32 -e float", 0},
      {"stereoalaw", "-r 8000 -c 2 -e a-law", 0},
      {"threechannels", "-r 8000 -c 3 -b 16 -e signed", 0},
  };
  for (const HeaderCase& c : cases) {
    const std::string path = dir / (c.name + ".wav");
    const auto r = Shell("sox -n " + c.soxArgs + " " + Quote(path) + " synth 0.2 sine 300");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int offset = -1;
    EXPECT_EQ(WavReadHeader(path.c_str(), &offset), c.expected) << c.name;
    if (c.expected != 0) {
      EXPECT_GE(offset, 44) << c.name;
    }
  }
}

TEST(WavReadHeader, FfmpegFilesWithMetadataAndStreamedSizes) {
  TempDir dir;
  const std::string plain = dir / "plain.wav";
  const std::string streamed = dir / "streamed.wav";
  ASSERT_EQ(Shell("ffmpeg -v error -f lavfi -i sine=f=440:d=0.5:r=16000 -c:a pcm_s16le " +
                  Quote(plain)).exitCode, 0);
  // Written to a pipe, ffmpeg cannot seek back and leaves the sizes at 0xFFFFFFFF.
  ASSERT_EQ(Shell("ffmpeg -v error -f lavfi -i sine=f=440:d=0.5:r=16000 -c:a pcm_s16le -f wav - > " +
                  Quote(streamed)).exitCode, 0);
  const std::string bytes = ReadFile(streamed);
  ASSERT_NE(bytes.find(std::string("data\xFF\xFF\xFF\xFF", 8)), std::string::npos);
  for (const std::string& path : {plain, streamed}) {
    int64_t offset = 0, length = 0;
    EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), 0x110) << path;
    EXPECT_EQ(length, 16000);  // 0.5 s of 2-byte samples, to the end of the file
    EXPECT_EQ(offset + length, static_cast<int64_t>(ReadFile(path).size()));
  }
}

TEST(WavReadHeader, HandMadeLayouts) {
  TempDir dir;
  const std::string data = Samples16({1, 2, 3, 4});
  struct Case {
    std::string name;
    std::string bytes;
    AudioType type;
    int64_t offset, length;
  };
  const std::string fmt = Fmt(1, 1, 8000, 16);
  const Case cases[] = {
      {"plain", Riff(fmt + Chunk("data", data)), 0x108, 44, 8},
      {"list-before", Riff(fmt + Chunk("LIST", "INFOabcd") + Chunk("data", data)), 0x108, 60, 8},
      {"list-after", Riff(fmt + Chunk("data", data) + Chunk("LIST", "INFOabcdefgh")), 0x108, 44, 8},
      {"odd-chunk", Riff(fmt + Chunk("junk", "abc") + Chunk("data", data)), 0x108, 56, 8},
      {"fmt18", Riff(Fmt(1, 1, 8000, 16, 2) + Chunk("data", data)), 0x108, 46, 8},
      {"size-zero", Riff(fmt + "data" + Le32(0) + data), 0x108, 44, 8},
      {"size-past-end", Riff(fmt + "data" + Le32(1000) + data), 0x108, 44, 8},
      {"rate-11000", Riff(Fmt(1, 1, 11000, 16) + Chunk("data", data)), 0x10B, 44, 8},
      {"rate-256k", Riff(Fmt(1, 1, 256000, 16) + Chunk("data", data)), 0x100, 44, 8},
      {"rate-384k", Riff(Fmt(1, 1, 384000, 16) + Chunk("data", data)), 0x100, 44, 8},
      {"huge-chunk", Riff(fmt + "LIST" + Le32(0xFFFFFFF8u) + Chunk("data", data)), 0, 0, 0},
      {"no-data", Riff(fmt + Chunk("LIST", "INFO")), 0, 0, 0},
      {"fmt-not-first", Riff(Chunk("LIST", "INFO") + fmt + Chunk("data", data)), 0, 0, 0},
      {"fmt-short", Riff(Chunk("fmt ", std::string(14, '\1')) + Chunk("data", data)), 0, 0, 0},
      {"extensible", Riff(Fmt(0xFFFE, 1, 8000, 16, 24) + Chunk("data", data)), 0, 0, 0},
      {"truncated-header", Riff(fmt).substr(0, 30), 0, 0, 0},
      {"truncated-chunk", (Riff(fmt) + "da"), 0, 0, 0},
      {"empty", "", 0, 0, 0},
      {"garbage", std::string(200, '\x5A'), 0, 0, 0},
      {"rifx", "RIFX" + Riff(fmt + Chunk("data", data)).substr(4), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (c.name + ".wav");
    WriteFile(path, c.bytes);
    int64_t offset = -1, length = -1;
    EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), c.type) << c.name;
    if (c.type != 0) {
      EXPECT_EQ(offset, c.offset) << c.name;
      EXPECT_EQ(length, c.length) << c.name;
    }
  }
  EXPECT_EQ(WavReadHeader((dir / "missing.wav").c_str(), nullptr), 0);
  EXPECT_EQ(WavReadHeader(dir.path().c_str(), nullptr), 0);  // a folder
}

// ---- conversion -------------------------------------------------------------------------------

TEST(AudioConvertFile, TestOnlyCalls) {
  EXPECT_EQ(AudioConvertFile(nullptr, 0x108, nullptr, 0x208), 1);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x108, nullptr, 0), 0);
  EXPECT_EQ(AudioConvertFile(nullptr, 0x708, nullptr, 0x108), 0);
  TempDir dir;
  EXPECT_EQ(AudioConvertFile((dir / "missing/x").c_str(), 0x108, nullptr, 0x508), 1);
}

std::vector<int16_t> ConvertRaw(const TempDir& dir, const std::vector<int16_t>& x, int rs, int rd) {
  const std::string src = dir / "in.wav";
  const std::string dst = dir / "out.raw";
  WriteFile(src, MonoPcm16(static_cast<uint32_t>(rs * 1000), x));
  EXPECT_EQ(AudioConvertFile(dst.c_str(), static_cast<AudioType>(0x100 | rd), src.c_str(), 0), 1);
  return ParseSamples16(ReadFile(dst));
}

TEST(AudioConvertFile, EqualRatesDropTheLastSampleAndNormalise) {
  TempDir dir;
  struct Case {
    std::vector<int16_t> in, out;
  };
  const Case cases[] = {
      {{14000, -7000, 100, 5}, {28000, -14000, 200}},         // peak 14000: doubled
      {{28000, -100, 3}, {28000, -100}},                      // peak 28000: unchanged
      {{30000, -100, 3}, {30000, -100}},                      // above: unchanged
      {{-32768, 10, 20}, {-32768, 10}},                       // -32768 counts as 32768
      {{0, 0, 0, 0}, {0, 0, 0}},                              // silence stays silence
      {{7, -3}, {28000}},                                     // 7 * 28000 / 7
      {{-3, 7, 1}, {-12000, 28000}},                          // truncation toward zero
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertRaw(dir, c.in, 8, 8), c.out);
}

// The normalisation of every value from -peak to peak, at equal rates (every sample but the last
// comes out): x * 28000 / peak truncated toward zero, for small, odd and large peaks.
TEST(AudioConvertFile, NormalisesEveryValueWithinThePeak) {
  TempDir dir;
  for (const int peak : {1, 2, 3, 7, 41, 100, 127, 757, 4000, 9999, 12345, 14000, 27997, 27999}) {
    std::vector<int16_t> in;
    for (int x = -peak; x <= peak; ++x) in.push_back(static_cast<int16_t>(x));
    std::vector<int16_t> expected;
    for (const int16_t x : in) expected.push_back(static_cast<int16_t>(x * 28000 / peak));
    in.push_back(0);  // the last sample is dropped
    EXPECT_TRUE(ConvertRaw(dir, in, 8, 8) == expected) << "peak " << peak;
  }
}

TEST(AudioConvertFile, OneSampleGivesAHeaderWithoutData) {
  TempDir dir;
  const std::string src = dir / "one.wav";
  const std::string dst = dir / "out.wav";
  WriteFile(src, MonoPcm16(8000, {1234}));
  ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0), 1);
  const std::string out = ReadFile(dst);
  ASSERT_EQ(out.size(), 44u);
  EXPECT_EQ(out.substr(4, 4), Le32(36));
  EXPECT_EQ(out.substr(40, 4), Le32(0));
  // A source shorter than one output step (16 kHz to 8 kHz, one sample) also gives no sample.
  WriteFile(src, MonoPcm16(16000, {1234}));
  ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0), 1);
  EXPECT_EQ(ReadFile(dst).size(), 44u);
}

// Our streaming conversion against the independent model, over every rate pair the programs see
// and inputs long enough to cross many blocks.
TEST(AudioConvertFile, MatchesTheModelAcrossRates) {
  TempDir dir;
  std::vector<int16_t> x(70000);
  uint32_t seed = 12345;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    x[i] = static_cast<int16_t>(static_cast<int>((seed >> 16) % 20001) - 10000 +
                                 static_cast<int>(8000 * ((i / 300) % 2)));
  }
  const int rates[][2] = {{44, 8}, {48, 8}, {11, 8}, {16, 8}, {22, 8}, {8, 8}, {8, 16}, {6, 8},
                          {8, 44}, {255, 1}};
  // Quiet (scaled up to 28000) and loud: a first sample of 28000 or more in the second block ends
  // the peak scan there, and a louder one follows much later.
  for (const bool loud : {false, true}) {
    if (loud) {
      x[40000] = -28000;
      x[65000] = 32767;
    }
    WriteFile(dir / "x.raw", Samples16(x));
    for (const auto& r : rates) {
      const auto got = ConvertRaw(dir, x, r[0], r[1]);
      const auto model = Shell("python3 " + Quote(ModelScript()) + " " + std::to_string(r[0]) + " " +
                               std::to_string(r[1]) + " < " + Quote(dir / "x.raw"));
      ASSERT_EQ(model.exitCode, 0) << model.err;
      const auto expected = ParseSamples16(model.out);
      EXPECT_EQ(got.size(), static_cast<size_t>(x.size() * r[1] / r[0] - 1)) << r[0] << "->" << r[1];
      EXPECT_TRUE(got == expected) << r[0] << "->" << r[1] << (loud ? " loud" : " quiet");
    }
  }
}

// A stereo source converts exactly as the mono source of its frames decoded one by one (the
// block decoder works on vectors): odd sums, opposite signs and full scale in both channels, a
// length that is no multiple of the vector width, and enough frames to cross several blocks; both
// quiet (scaled, so the peak scan sees every frame) and loud (the full-scale frames kept).
TEST(AudioConvertFile, StereoMatchesItsFramesDecodedOneByOne) {
  TempDir dir;
  const int16_t edges[] = {-32768, -32767, -2, -1, 0, 1, 2, 32766, 32767};
  for (const bool loud : {false, true}) {
    std::vector<int16_t> frames;  // left, right, left, right ...
    for (const int16_t l : edges)
      for (const int16_t r : edges) frames.insert(frames.end(), {l, r});
    uint32_t seed = 99;
    while (frames.size() < 2 * 70003) {
      seed = seed * 1103515245u + 12345u;
      frames.push_back(static_cast<int16_t>(static_cast<int>((seed >> 16) % 12001) - 6000));
    }
    // Quiet: the full-scale edge frames are left out, so the peak stays below 28000.
    if (!loud) frames.erase(frames.begin(), frames.begin() + 2 * 81);
    std::vector<int16_t> mono(frames.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) {
      uint8_t frame[4];
      std::memcpy(frame, &frames[2 * i], 4);
      mono[i] = DecodeStereo16(frame);
    }
    WriteFile(dir / "stereo.raw", Samples16(frames));
    WriteFile(dir / "mono.raw", Samples16(mono));
    for (const int rs : {44, 48, 8}) {
      ASSERT_EQ(AudioConvertFile((dir / "s.out").c_str(), 0x108, (dir / "stereo.raw").c_str(),
                                 static_cast<AudioType>(0x500 | rs)), 1);
      ASSERT_EQ(AudioConvertFile((dir / "m.out").c_str(), 0x108, (dir / "mono.raw").c_str(),
                                 static_cast<AudioType>(0x100 | rs)), 1);
      const std::string s = ReadFile(dir / "s.out");
      EXPECT_FALSE(s.empty());
      EXPECT_TRUE(s == ReadFile(dir / "m.out")) << rs << (loud ? " loud" : " quiet");
    }
  }
}

// Every rate from 1 to 255 kHz into the stored 8 kHz and out of 8 and 44 kHz, on short sources
// whose lengths fall on and beside the output groups' edges, all checked by the model in one run.
TEST(AudioConvertFile, MatchesTheModelForEveryRate) {
  TempDir dir;
  std::vector<std::pair<int, int>> pairs;
  for (int r = 1; r <= 255; ++r) pairs.insert(pairs.end(), {{r, 8}, {8, r}, {44, r}});
  uint32_t seed = 777;
  std::string list;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const auto [rs, rd] = pairs[p];
    std::vector<int16_t> x(static_cast<size_t>(rs * (1 + p % 3) + static_cast<int>(p % 5) + 2));
    for (size_t i = 0; i < x.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      // Full-scale swings make the interpolation steps large and negative as often as positive.
      x[i] = p % 4 == 0 ? static_cast<int16_t>(i % 2 ? 32767 : -32768)
                        : static_cast<int16_t>(static_cast<int>(seed >> 16) - 32768);
    }
    const std::string name = dir / ("p" + std::to_string(p));
    WriteFile(name + ".in", Samples16(x));
    ASSERT_EQ(AudioConvertFile((name + ".out").c_str(), static_cast<AudioType>(0x100 | rd),
                               (name + ".in").c_str(), static_cast<AudioType>(0x100 | rs)), 1)
        << rs << "->" << rd;
    list += std::to_string(rs) + " " + std::to_string(rd) + " " + name + "\n";
  }
  WriteFile(dir / "pairs", list);
  const std::string script =
      "import struct,sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import convert_model as m\n"
      "def s16(path):\n"
      "    b = open(path, 'rb').read()\n"
      "    return list(struct.unpack('<%dh' % (len(b) // 2), b))\n"
      "for line in open(sys.argv[2]):\n"
      "    rs, rd, name = line.split()\n"
      "    want = m.resample(m.normalise(s16(name + '.in')), int(rs), int(rd))\n"
      "    if s16(name + '.out') != want: print('mismatch', rs, '->', rd)\n"
      "print('checked')\n";
  const auto r = Shell("python3 -B -c " + Quote(script) + " " +
                       Quote(std::string(KALDERO_SOURCE_DIR) + "/tests/audio") + " " +
                       Quote(dir / "pairs"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "checked\n");
}

TEST(AudioConvertFile, WorkedExamples) {
  TempDir dir;
  // 16 kHz to 8 kHz over 0, 10000, 20000, 30000 (peak above 28000, so no scaling): the mean of
  // 0, 1250, ... 8750, 10000, ... 18750 is 9375.
  EXPECT_EQ(ConvertRaw(dir, {0, 10000, 20000, 30000}, 16, 8), std::vector<int16_t>{9375});
  // 11 kHz to 8 kHz over an alternating +-28000 signal.
  EXPECT_EQ(ConvertRaw(dir, {28000, -28000, 28000, -28000, 28000, -28000}, 11, 8),
            (std::vector<int16_t>{-3181, 8909, -3181}));
}

struct ToolCase {
  std::string name;
  std::string soxArgs;
  int rate;  // Hz of the source
};

std::string Soxi(const std::string& flag, const std::string& path) {
  auto r = Shell("soxi " + flag + " " + Quote(path));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Real recordings made by sox, converted, then measured by soxi and ffprobe.
TEST(AudioConvertFile, OutputReadByRealTools) {
  TempDir dir;
  const ToolCase cases[] = {
      {"m8", "-r 8000 -c 1 -b 16 -e signed", 8000},   {"m11", "-r 11025 -c 1 -b 16 -e signed", 11025},
      {"m16", "-r 16000 -c 1 -b 16 -e signed", 16000}, {"m22", "-r 22050 -c 1 -b 16 -e signed", 22050},
      {"s44", "-r 44100 -c 2 -b 16 -e signed", 44100}, {"s48", "-r 48000 -c 2 -b 16 -e signed", 48000},
      {"a8", "-r 8000 -c 1 -e a-law", 8000},           {"u8", "-r 8000 -c 1 -e u-law", 8000},
  };
  for (const ToolCase& c : cases) {
    const std::string src = dir / (c.name + ".wav");
    const std::string dst = dir / (c.name + "-out.WAV");
    ASSERT_EQ(Shell("sox -n " + c.soxArgs + " " + Quote(src) + " synth 1 sine 440 vol 0.5").exitCode, 0);
    ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0), 1) << c.name;
    EXPECT_EQ(Soxi("-r", dst), "8000") << c.name;
    EXPECT_EQ(Soxi("-c", dst), "1") << c.name;
    EXPECT_EQ(Soxi("-b", dst), "16") << c.name;
    EXPECT_EQ(Soxi("-e", dst), "Signed Integer PCM") << c.name;
    // Rates are whole kHz: 11025 Hz counts as 11 kHz, so one second gives 11025 * 8 / 11 - 1.
    const int khz = (c.rate + 500) / 1000;
    EXPECT_EQ(Soxi("-s", dst), std::to_string(c.rate * 8 / khz - 1)) << c.name;
    const auto probe = Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                             "-of default=nw=1 " + Quote(dst));
    EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=8000\nchannels=1\n") << c.name;
    // Normalised: sox measures the peak at 28000 / 32768.
    const auto stat = Shell("sox " + Quote(dst) + " -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p'");
    EXPECT_NEAR(std::stod(stat.out), 28000.0 / 32768.0, 0.03) << c.name;
  }
}

TEST(AudioConvertFile, DestinationFormats) {
  TempDir dir;
  const std::string src = dir / "src.wav";
  WriteFile(src, MonoPcm16(8000, {1000, -2000, 3000, 28000, 0}));
  struct Case {
    std::string name;
    AudioType type;
    size_t bytes;  // whole output size
    uint16_t tag, channels, align, bits;
    uint32_t byteRate;
  };
  const Case cases[] = {
      {"out.wav", 0x108, 44 + 8, 1, 1, 2, 16, 16000},
      {"out.Wav", 0x508, 44 + 16, 1, 2, 4, 16, 32000},
      {"out.wAV", 0x208, 44 + 4, 6, 1, 1, 8, 8000},
      {"out2.wav", 0x308, 44 + 4, 7, 1, 1, 8, 8000},
      {"out3.wav", 0x408, 44 + 4, 0, 1, 1, 8, 8000},
      {"out.pcm", 0x108, 8, 0, 0, 0, 0, 0},
      {"noext", 0x508, 16, 0, 0, 0, 0, 0},
      {"folder.wav.d/raw", 0x108, 8, 0, 0, 0, 0, 0},
  };
  Shell("mkdir -p " + Quote(dir / "folder.wav.d"));
  for (const Case& c : cases) {
    const std::string dst = dir / c.name;
    ASSERT_EQ(AudioConvertFile(dst.c_str(), c.type, src.c_str(), 0), 1) << c.name;
    const std::string out = ReadFile(dst);
    ASSERT_EQ(out.size(), c.bytes) << c.name;
    if (c.tag || c.channels) {
      EXPECT_EQ(out.substr(20, 2), Le16(c.tag)) << c.name;
      EXPECT_EQ(out.substr(22, 2), Le16(c.channels)) << c.name;
      EXPECT_EQ(out.substr(24, 4), Le32(8000)) << c.name;
      EXPECT_EQ(out.substr(28, 4), Le32(c.byteRate)) << c.name;
      EXPECT_EQ(out.substr(32, 2), Le16(c.align)) << c.name;
      EXPECT_EQ(out.substr(34, 2), Le16(c.bits)) << c.name;
      EXPECT_EQ(out.substr(40, 4), Le32(static_cast<uint32_t>(c.bytes - 44))) << c.name;
    }
  }
  // Stereo output carries every sample in both channels.
  const auto stereo = ParseSamples16(ReadFile(dir / "noext"));
  ASSERT_EQ(stereo.size(), 8u);
  for (size_t i = 0; i < 8; i += 2) EXPECT_EQ(stereo[i], stereo[i + 1]);
  EXPECT_EQ(stereo[6], 28000);
  // The reversed A-law silence code and the ordinary one.
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "out.wAV")[44 + 4 - 1]), LinearToALaw(28000));
}

TEST(AudioConvertFile, ExtensionWavIsReadThroughItsHeaderWhateverTheType) {
  TempDir dir;
  const std::string src = dir / "VOICE.WAV";
  WriteFile(src, MonoPcm16(8000, {28000, 1, 2}));
  const std::string dst = dir / "out.raw";
  ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0x208), 1);
  EXPECT_EQ(ParseSamples16(ReadFile(dst)), (std::vector<int16_t>{28000, 1}));
  // Without the extension, a type that is given is taken as raw samples from offset 0.
  const std::string raw = dir / "voice.raw";
  WriteFile(raw, Samples16({28000, 5, 6}));
  ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, raw.c_str(), 0x108), 1);
  EXPECT_EQ(ParseSamples16(ReadFile(dst)), (std::vector<int16_t>{28000, 5}));
}

TEST(AudioConvertFile, ChunksAfterTheDataAreNotAudio) {
  TempDir dir;
  const std::string src = dir / "tail.wav";
  WriteFile(src, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16({28000, 1, 2, 3})) +
                      Chunk("LIST", "INFOISFT\x05\0\0\0abcde")));
  const std::string dst = dir / "out.raw";
  ASSERT_EQ(AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0), 1);
  EXPECT_EQ(ParseSamples16(ReadFile(dst)), (std::vector<int16_t>{28000, 1, 2}));
}

TEST(AudioConvertFile, SourceMayBeTheDestination) {
  TempDir dir;
  const std::string path = dir / "same.wav";
  WriteFile(path, MonoPcm16(16000, std::vector<int16_t>(1600, 14000)));
  ASSERT_EQ(AudioConvertFile(path.c_str(), 0x108, path.c_str(), 0), 1);
  int64_t offset = 0, length = 0;
  EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), 0x108);
  EXPECT_EQ(length, 799 * 2);
  EXPECT_EQ(ParseSamples16(ReadFile(path).substr(44))[10], 28000);
}

// The upload's path is replaced again and again by one of two recordings of different layouts
// while it is converted: every result is the conversion of one of them, never the header of one
// with the samples of the other.
TEST(AudioConvertFile, HeaderAndSamplesComeFromOneFile) {
  TempDir dir;
  std::vector<int16_t> a(400), b(400);
  for (int i = 0; i < 400; ++i) {
    a[static_cast<size_t>(i)] = static_cast<int16_t>(i * 50);
    b[static_cast<size_t>(i)] = static_cast<int16_t>(-i * 60);
  }
  const std::string recordings[2] = {
      MonoPcm16(8000, a),
      Riff(Fmt(1, 1, 16000, 16) + Chunk("LIST", std::string(100, 'Z')) + Chunk("data", Samples16(b)))};
  std::string converted[2];
  for (int i = 0; i < 2; ++i) {
    WriteFile(dir / "one", recordings[i]);
    ASSERT_EQ(AudioConvertFile((dir / "one.out").c_str(), 0x108, (dir / "one").c_str(), 0), 1);
    converted[i] = ReadFile(dir / "one.out");
  }
  const std::string upload = dir / "upload";
  WriteFile(upload, recordings[0]);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int k = 1; !stop; ++k) {
      WriteFile(dir / "next", recordings[k & 1]);
      std::rename((dir / "next").c_str(), upload.c_str());
    }
  });
  int mixed = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(AudioConvertFile((dir / "out").c_str(), 0x108, upload.c_str(), 0), 1);
    const std::string out = ReadFile(dir / "out");
    if (out != converted[0] && out != converted[1]) ++mixed;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(mixed, 0);
}

// The tag written is not always one that is read: reversed A-law goes out as tag 0, which no
// header reading takes for samples (our own WAV-wrapped MP3 carries it too).
TEST(AudioConvertFile, WrittenHeadersReadBack) {
  TempDir dir;
  const std::string src = dir / "src.wav";
  WriteFile(src, MonoPcm16(8000, {1000, -2000, 3000, 28000, 0}));
  const std::pair<AudioType, AudioType> cases[] = {
      {0x108, 0x108}, {0x208, 0x208}, {0x308, 0x308}, {0x508, 0x508}, {0x408, 0}, {0x10B, 0x10B}};
  for (const auto& [written, read] : cases) {
    const std::string dst = dir / "out.wav";
    ASSERT_EQ(AudioConvertFile(dst.c_str(), written, src.c_str(), 0), 1) << std::hex << written;
    EXPECT_EQ(WavReadHeader(dst.c_str(), nullptr), read) << std::hex << written;
  }
}

TEST(AudioConvertFile, FailuresLeaveNoDestination) {
  TempDir dir;
  const std::string good = dir / "good.wav";
  WriteFile(good, MonoPcm16(8000, {1, 2, 3}));
  const std::string headerOnly = dir / "header.wav";
  WriteFile(headerOnly, MonoPcm16(8000, {}));
  const std::string oddByte = dir / "odd.wav";
  WriteFile(oddByte, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", "\x01", false)));
  const std::string rateZero = dir / "rate0.wav";
  WriteFile(rateZero, Riff(Fmt(1, 1, 400, 16) + Chunk("data", Samples16({1, 2}))));
  const std::string rateHigh = dir / "rate384k.wav";  // no rate byte holds it: never as 128 kHz
  WriteFile(rateHigh, Riff(Fmt(1, 1, 384000, 16) + Chunk("data", Samples16({1, 2, 3, 4}))));
  const std::string text = dir / "text.txt";
  WriteFile(text, "this is no recording\n");
  Shell("mkdir " + Quote(dir / "isdir.wav"));
  struct Case {
    std::string name, dst, src;
    AudioType destType;
  };
  const Case cases[] = {
      {"missing source", dir / "o1.wav", dir / "nothing.wav", 0x108},
      {"empty data", dir / "o2.wav", headerOnly, 0x108},
      {"no whole sample", dir / "o3.wav", oddByte, 0x108},
      {"rate below 500 Hz", dir / "o4.wav", rateZero, 0x108},
      {"rate above 255 kHz", dir / "o10.wav", rateHigh, 0x108},
      {"not a WAV", dir / "o5.wav", text, 0x108},
      {"source is a folder", dir / "o6.wav", dir.path(), 0x108},
      {"no rate in the destination", dir / "o7.wav", good, 0x100},
      {"destination without a codec", dir / "o8.wav", good, 0x708},
      {"MP3 at a rate MPEG lacks", dir / "o9.mp3", good, 0x60A},
      {"destination folder missing", dir / "no/such/o.wav", good, 0x108},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioConvertFile(c.dst.c_str(), c.destType, c.src.c_str(), 0), 0) << c.name;
    EXPECT_FALSE(testutil::Exists(c.dst)) << c.name;
  }
  // A destination that is a folder cannot be replaced; nothing is left beside it.
  EXPECT_EQ(AudioConvertFile((dir / "isdir.wav").c_str(), 0x108, good.c_str(), 0), 0);
  for (const std::string& name : testutil::ListDir(dir.path()))
    EXPECT_NE(name[0], '.') << "left behind: " << name;
}

// A destination that the file system stops part way (here the file size limit of a child):
// 0, the old destination kept, no hidden file left.
TEST(AudioConvertFile, FailedWriteLeavesTheOldDestination) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  WriteFile(src, MonoPcm16(8000, std::vector<int16_t>(50000, 1000)));
  const std::string dst = dir / "out.wav";
  WriteFile(dst, "old");
  const pid_t pid = testutil::ForkChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {20000, 20000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return AudioConvertFile(dst.c_str(), 0x108, src.c_str(), 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
  EXPECT_EQ(ReadFile(dst), "old");
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);
}

TEST(AudioConvertFile, UnwritableFolderLeavesTheOldDestination) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  WriteFile(src, MonoPcm16(8000, {1, 2, 3}));
  Shell("mkdir " + Quote(dir / "ro") + " && echo old > " + Quote(dir / "ro/out.wav") +
        " && chmod 555 " + Quote(dir / "ro") + " && chmod 644 " + Quote(src) + " && chmod 755 " +
        Quote(dir.path()));
  // As root every folder is writable: run the conversion as nobody in a child.
  std::vector<std::string> argv = {testutil::Program("soundupload")};
  if (::geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const auto child = testutil::Run(argv,
      {.env = {{"file", src}, {"dest", dir / "ro/out.wav"}}, .clearEnv = false, .input = {}, .cwd = {}});
  EXPECT_EQ(child.exitCode, 3) << child.out << child.err;
  EXPECT_EQ(ReadFile(dir / "ro/out.wav"), "old\n");
}

}  // namespace

namespace {

// Odd-sized chunks whose writer left out the pad byte are still read; the padded position wins
// wherever a plausible chunk header stands there.
TEST(WavReadHeader, OddChunksWithoutPadByte) {
  TempDir dir;
  const std::string data = Samples16({1, 2, 3, 4});
  // A format chunk of 17 bytes (one stray byte after the 16 format bytes), no pad.
  std::string fmt17 = Fmt(1, 1, 8000, 16);
  fmt17 = "fmt " + Le32(17) + fmt17.substr(8) + "\x01";
  struct Case {
    std::string name;
    std::string bytes;
    int64_t offset;
  };
  const Case cases[] = {
      {"fmt17-no-pad", Riff(fmt17 + Chunk("data", data)), 45},
      {"fmt17-padded", Riff(fmt17 + std::string(1, '\0') + Chunk("data", data)), 46},
      {"junk-no-pad", Riff(Fmt(1, 1, 8000, 16) + Chunk("junk", "abc", false) + Chunk("data", data)), 55},
      {"junk-padded", Riff(Fmt(1, 1, 8000, 16) + Chunk("junk", "abc") + Chunk("data", data)), 56},
      // Both positions look like headers ("Xdat" and "data"): the padded one wins.
      {"junk-printable-pad", Riff(Fmt(1, 1, 8000, 16) + Chunk("junk", "abc", false) + "X" +
                                  Chunk("data", data)), 56},
      // "IST\x04" at the padded position is none, so the unpadded "LIST" is taken.
      {"junk-then-list", Riff(Fmt(1, 1, 8000, 16) + Chunk("junk", "abc", false) + "LIST" + Le32(4) +
                              "xxxx" + Chunk("data", data)), 67},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (c.name + ".wav");
    WriteFile(path, c.bytes);
    int64_t offset = -1, length = -1;
    EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), 0x108) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(length, 8) << c.name;
  }
  // sox reads the format chunk of 17 bytes without pad the same way.
  const auto soxi = Shell("soxi -s " + Quote(dir / "fmt17-no-pad.wav"));
  if (soxi.exitCode != 127) {
    EXPECT_EQ(soxi.out, "4\n") << soxi.err;
  }
}

// Many small chunks are walked through a buffer; every one of them is still honoured, also those
// that cross the buffer's edges.
TEST(WavReadHeader, ManySmallChunks) {
  TempDir dir;
  std::string chunks;
  for (int i = 0; i < 20000; ++i) chunks += Chunk(i % 3 ? "junk" : "pad ", std::string(i % 5, 'j'), i % 2);
  const std::string path = dir / "many.wav";
  const std::string bytes = Riff(Fmt(1, 1, 8000, 16) + chunks + Chunk("data", Samples16({7, 8})));
  WriteFile(path, bytes);
  int64_t offset = -1, length = -1;
  EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), 0x108);
  EXPECT_EQ(offset, static_cast<int64_t>(bytes.size()) - 4);
  EXPECT_EQ(length, 4);
}

}  // namespace
