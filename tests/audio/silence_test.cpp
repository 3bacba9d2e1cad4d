// Silence trimming of raw and WAV voice files, silence files, trailing silence and levels.
#include "audio/silence.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "testutil.h"
#include "wav_builder.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;
using namespace wavtest;

namespace {

// count samples of 0 with the given samples loud (value) from loudFrom to loudTo (inclusive).
std::vector<int16_t> Recording(size_t count, size_t loudFrom, size_t loudTo, int16_t value = 9000) {
  std::vector<int16_t> x(count, 0);
  for (size_t i = loudFrom; i <= loudTo && i < count; ++i) x[i] = value;
  return x;
}

struct TrimCase {
  std::string name;
  std::vector<int16_t> in;
  int16_t threshold;
  size_t keepFrom, keepTo;  // the samples kept, [keepFrom, keepTo)
};

TEST(AudioTrimSilence, KeepsHalfASecondAroundTheLoudStretch) {
  TempDir dir;
  const TrimCase cases[] = {
      // 3 s at 8 kHz, loud second in the middle: 0.5 s before the first loud sample to 0.5 s
      // after the start of the last, 15999 samples.
      {"middle", Recording(24000, 8000, 15999), 1500, 4000, 19999},
      // 2.5 s, loud samples at bytes 16000..17998: keeps bytes 8000..25997.
      {"example", Recording(20000, 8000, 8999), 1500, 4000, 12999},
      // Loud near the start keeps the start; loud near the end loses exactly the last sample.
      {"near-edges", Recording(10000, 100, 9900), 1500, 0, 9999},
      // The threshold's edges: 1501 and -1502 are loud, 1500 and -1501 are not.
      {"edge-plus", [] { std::vector<int16_t> x(20000, 0); x[1000] = 1500; x[12000] = 1501; return x; }(),
       1500, 8000, 16000},
      {"edge-minus", [] { std::vector<int16_t> x(20000, 0); x[1000] = -1501; x[12000] = -1502; return x; }(),
       1500, 8000, 16000},
      // Threshold 0: every sample but 0 and -1 is loud.
      {"zero", [] { std::vector<int16_t> x(20000, 0); x[5000] = -1; x[9000] = 1; return x; }(),
       0, 5000, 13000},
  };
  for (const TrimCase& c : cases) {
    const std::string path = dir / (c.name + ".raw");
    WriteFile(path, Samples16(c.in));
    ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, c.threshold), 1) << c.name;
    const std::vector<int16_t> expected(c.in.begin() + static_cast<long>(c.keepFrom),
                                        c.in.begin() + static_cast<long>(c.keepTo));
    EXPECT_TRUE(ParseSamples16(ReadFile(path)) == expected)
        << c.name << ": kept " << ReadFile(path).size() / 2 << " samples";
  }
}

// A noise floor right below the threshold on both edges (every value from -1501 to 1500 occurs),
// across the scanner's blocks: exactly the stretch around the first and last loud sample stays.
TEST(AudioTrimSilence, NoiseFloorAtTheThreshold) {
  TempDir dir;
  std::vector<int16_t> x = NoiseFloor(100000, 12345, 1500);
  x[1000] = 1500;
  x[1001] = -1501;
  x[37777] = 1501;   // the first loud sample
  x[50000] = 20000;
  x[81234] = -1502;  // the last loud sample
  x[99000] = 1500;
  const std::string path = dir / "noise.raw";
  WriteFile(path, Samples16(x));
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, 1500), 1);
  const std::vector<int16_t> expected(x.begin() + 37777 - 4000, x.begin() + 81234 + 4000);
  const auto got = ParseSamples16(ReadFile(path));
  EXPECT_EQ(got.size(), 51457u);
  EXPECT_TRUE(got == expected);
}

// A WAV file is read as its header says, whatever type the caller gives: cuts fall on its frames
// (4 bytes for stereo), and its A-law bytes are decoded as A-law.
TEST(AudioTrimSilence, WavFilesAreCutOnTheirHeadersFrames) {
  TempDir dir;
  std::string stereo;
  for (int i = 0; i < 24000; ++i) {
    const int16_t v = i >= 8000 && i < 16000 ? 9000 : 0;
    stereo += Le16(static_cast<uint16_t>(v)) + Le16(static_cast<uint16_t>(i & 0xFF));  // quiet right channel
  }
  const std::string path = dir / "stereo.wav";
  WriteFile(path, Riff(Fmt(1, 2, 8000, 16) + Chunk("data", stereo)));
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, 1500), 1);
  // 0.5 s (4000 frames) before the first loud frame to 0.5 s after the last.
  EXPECT_TRUE(ReadFile(path) ==
              Riff(Fmt(1, 2, 8000, 16) + Chunk("data", stereo.substr(4000 * 4, 16000 * 4 - 4))));
  EXPECT_EQ(Shell("soxi -s " + Quote(path)).out, "15999\n");
  EXPECT_EQ(Shell("soxi -c " + Quote(path)).out, "2\n");

  std::string alaw(24000, '\xD5');
  for (int i = 8000; i < 16000; ++i) alaw[static_cast<size_t>(i)] = '\xAA';
  const std::string a = dir / "alaw.wav";
  WriteFile(a, Riff(Fmt(6, 1, 8000, 8) + Chunk("data", alaw)));
  ASSERT_EQ(AudioTrimSilence(a.c_str(), 0x108, 1500), 1);
  EXPECT_TRUE(ReadFile(a) == Riff(Fmt(6, 1, 8000, 8) + Chunk("data", alaw.substr(4000, 15999), false)));
}

// A trim that keeps no sample (one loud sample alone) leaves a file that reads as empty; the
// chunks behind the data would otherwise become its samples, since readers take a data size of
// 0 for "up to the end".
TEST(AudioTrimSilence, KeepingNothingReadsBackAsEmpty) {
  TempDir dir;
  const std::string wav = dir / "one.wav";
  WriteFile(wav, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16({9000})) +
                      Chunk("LIST", "INFOISFTsome tool")));
  ASSERT_EQ(AudioTrimSilence(wav.c_str(), 0x108, 1500), 1);
  EXPECT_TRUE(ReadFile(wav) == Riff(Fmt(1, 1, 8000, 16) + Chunk("data", "")));
  int64_t offset = 0, length = -1;
  EXPECT_EQ(WavReadHeaderEx(wav.c_str(), &offset, &length), 0x108);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Shell("soxi -s " + Quote(wav)).out, "0\n");
  const std::string raw = dir / "one.raw";
  WriteFile(raw, Samples16({-9000}));
  ASSERT_EQ(AudioTrimSilence(raw.c_str(), 0x108, 1500), 1);
  EXPECT_EQ(ReadFile(raw), "");
}

// When memory runs out, conversion, trim and silence files fail with 0 and touch nothing; no
// std::bad_alloc leaves the module.
TEST(AudioTrimSilence, RunningOutOfMemoryFailsCleanly) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  const std::string original = MonoPcm16(8000, Recording(24000, 8000, 15999));
  WriteFile(src, original);
  const std::string raw = dir / "voice.raw";
  WriteFile(raw, Samples16(Recording(24000, 8000, 15999)));
  const auto r = testutil::Run({testutil::Program("audio_driver"), "nomem", "convert",
                                dir / "out.wav", src, "trim1500", src, "0x108", "trim1500", raw,
                                "0x108", "silence", dir / "silence.raw", "0x108", "1000"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0\n0\n0\n0\n");
  EXPECT_EQ(ReadFile(src), original);
  EXPECT_EQ(ReadFile(raw).size(), 48000u);
  EXPECT_EQ(testutil::ListDir(dir.path()).size(), 2u);
}

TEST(AudioTrimSilence, ALawIsDecodedBeforeTheTest) {
  TempDir dir;
  // A-law at 8 kHz: one byte a sample, margin 4000 bytes; 0xD5 is silence, 0xAA full scale.
  std::string bytes(20000, '\xD5');
  for (size_t i = 10000; i < 10100; ++i) bytes[i] = '\xAA';
  const std::string path = dir / "a.al";
  WriteFile(path, bytes);
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x208, 1500), 1);
  EXPECT_EQ(ReadFile(path), bytes.substr(6000, 14099 - 6000));
}

TEST(AudioTrimSilence, RefusalsLeaveTheFileUntouched) {
  TempDir dir;
  const std::string path = dir / "keep.raw";
  const std::string original = Samples16(Recording(20000, 9000, 9100));
  WriteFile(path, original);
  const std::string missing = dir / "missing/keep.raw";
  struct Case {
    const char* name;
    const char* path;
    AudioType type;
    int16_t threshold;
  };
  const Case cases[] = {
      {"threshold -2", path.c_str(), 0x108, -2},
      {"type 0", path.c_str(), 0, 1500},
      {"MP3", path.c_str(), 0x608, 1500},
      {"NULL path", nullptr, 0x108, 1500},
      {"missing file", missing.c_str(), 0x108, 1500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioTrimSilence(c.path, c.type, c.threshold), 0) << c.name;
    EXPECT_EQ(ReadFile(path), original) << c.name;
  }
  EXPECT_EQ(AudioTrimSilence(dir.path().c_str(), 0x108, 1500), 0);  // a folder
}

// The rewritten file cannot be written whole (the file size limit of a child, below the kept
// part): 0, and the file stays as it was, with nothing left beside it.
TEST(AudioTrimSilence, FailedWriteLeavesTheFileUntouched) {
  TempDir dir;
  for (const std::string name : {"voice.raw", "voice.wav"}) {
    const std::string path = dir / name;
    const auto x = Recording(40000, 10000, 30000);
    const std::string original = name == "voice.wav" ? MonoPcm16(8000, x) : Samples16(x);
    WriteFile(path, original);
    const pid_t pid = testutil::ForkChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {30000, 30000};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      return AudioTrimSilence(path.c_str(), 0x108, 1500) == 0 ? 0 : 1;
    });
    EXPECT_EQ(testutil::WaitChild(pid), 0) << name;
    EXPECT_TRUE(ReadFile(path) == original) << name;
    EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{name}) << name;
    std::remove(path.c_str());
  }
}

TEST(AudioTrimSilence, NothingToMeasureLeavesTheFileAsItIs) {
  TempDir dir;
  const std::string silent = Samples16(std::vector<int16_t>(16000, 3));
  for (const std::string& content : {std::string(), std::string("\x01"), silent}) {
    const std::string path = dir / "f.raw";
    WriteFile(path, content);
    EXPECT_EQ(AudioTrimSilence(path.c_str(), 0x108, 1500), 1);
    EXPECT_EQ(ReadFile(path), content);
  }
  // A profile-free installation uses 1500 for the threshold -1.
  const std::string path = dir / "t.raw";
  WriteFile(path, Samples16(Recording(20000, 10000, 10000, 1501)));
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, -1), 1);
  EXPECT_EQ(ReadFile(path).size(), 16000u);
}

TEST(AudioTrimSilence, OddTrailingByteIsNoSample) {
  TempDir dir;
  const std::string path = dir / "odd.raw";
  const auto x = Recording(10000, 100, 9900);
  WriteFile(path, Samples16(x) + "\x7F");
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, 1500), 1);
  EXPECT_EQ(ReadFile(path), Samples16(std::vector<int16_t>(x.begin(), x.end() - 1)));
}

TEST(AudioTrimSilence, WavFilesAreTrimmedInTheirDataWithSizesRewritten) {
  TempDir dir;
  const auto x = Recording(24000, 8000, 15999);
  const std::vector<int16_t> kept(x.begin() + 4000, x.begin() + 19999);
  struct Case {
    std::string name;
    std::string file;
    std::string expected;
  };
  const std::string list = Chunk("LIST", "INFOISFTabc");
  const Case cases[] = {
      {"plain.wav", MonoPcm16(8000, x), MonoPcm16(8000, kept)},
      {"list.WAV", Riff(Fmt(1, 1, 8000, 16) + list + Chunk("data", Samples16(x))),
       Riff(Fmt(1, 1, 8000, 16) + list + Chunk("data", Samples16(kept)))},
      {"tail.wav", Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16(x)) + list),
       Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16(kept)) + list)},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    WriteFile(path, c.file);
    ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x108, 1500), 1) << c.name;
    EXPECT_TRUE(ReadFile(path) == c.expected) << c.name;
    const auto soxi = Shell("soxi -s " + Quote(path));
    EXPECT_EQ(soxi.out, "15999\n") << c.name << soxi.err;
  }
}

TEST(AudioTrimSilence, OddSizedDataGetsItsPadByte) {
  TempDir dir;
  std::string data(20001, '\xD5');
  data[10000] = '\xAA';
  const std::string list = Chunk("LIST", "INFOabcd");
  const std::string path = dir / "a.wav";
  WriteFile(path, Riff(Fmt(6, 1, 8000, 8) + Chunk("data", data) + list));
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x208, 1500), 1);
  EXPECT_EQ(ReadFile(path), Riff(Fmt(6, 1, 8000, 8) + Chunk("data", data.substr(6000, 8000)) + list));
  // 8000 bytes kept: even, so no pad; now an odd stretch.
  std::string odd(20001, '\xD5');
  odd[10000] = '\xAA';
  odd[10001] = '\xAA';
  WriteFile(path, Riff(Fmt(6, 1, 8000, 8) + Chunk("data", odd) + list));
  ASSERT_EQ(AudioTrimSilence(path.c_str(), 0x208, 1500), 1);
  const std::string expected = Riff(Fmt(6, 1, 8000, 8) + Chunk("data", odd.substr(6000, 8001)) + list);
  EXPECT_EQ(ReadFile(path), expected);
  int64_t offset = 0, length = 0;
  EXPECT_EQ(WavReadHeaderEx(path.c_str(), &offset, &length), 0x208);
  EXPECT_EQ(length, 8001);
}

TEST(AudioWriteSilence, WholeBlocksOfTheSilentCode) {
  TempDir dir;
  struct Case {
    AudioType type;
    int ms;
    int result;
    std::string content;
  };
  const Case cases[] = {
      {0x208, 100, 1, std::string(1024, '\xD5')},
      {0x308, 10, 1, std::string(512, '\xFF')},
      {0x408, 10, 1, std::string(512, '\xAB')},
      {0x508, 64, 1, std::string(2048, '\0')},
      {0x108, 1000, 1, std::string(16 * 512 * 2, '\0')},
      {0x108, 0, 1, ""},
      {0x108, -5, 1, ""},
      {0, 100, 0, ""},
      {0x608, 100, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "s.raw";
    WriteFile(path, "previous content");
    EXPECT_EQ(AudioWriteSilence(path.c_str(), c.type, c.ms), c.result) << std::hex << c.type;
    EXPECT_EQ(ReadFile(path), c.content) << std::hex << c.type;
  }
  EXPECT_EQ(AudioWriteSilence((dir / "missing/s.raw").c_str(), 0x108, 10), 0);
}

TEST(AudioTrailingSilenceMs, CountsOnFromBlockToBlock) {
  const std::string silent = Samples16(std::vector<int16_t>(800, 0));
  EXPECT_EQ(AudioTrailingSilenceMs(250, silent.data(), 800, 1500, 0x108), 350);
  auto x = std::vector<int16_t>(800, 0);
  x[719] = -20000;
  const std::string tail = Samples16(x);
  EXPECT_EQ(AudioTrailingSilenceMs(9999, tail.data(), 800, 1500, 0x108), 10);
  EXPECT_EQ(AudioTrailingSilenceMs(7, nullptr, 800, 1500, 0x108), 7);
  EXPECT_EQ(AudioTrailingSilenceMs(7, silent.data(), 0, 1500, 0x108), 7);
  EXPECT_EQ(AudioTrailingSilenceMs(7, silent.data(), 800, -2, 0x108), 7);
  EXPECT_EQ(AudioTrailingSilenceMs(7, silent.data(), 800, 1500, 0), 7);
  EXPECT_EQ(AudioTrailingSilenceMs(7, silent.data(), 800, 1500, 0x100), 7);  // no rate
}

TEST(AudioMeanLevel, MeanMagnitude) {
  const std::string x = Samples16({100, -100, -32768, 0});
  EXPECT_EQ(AudioMeanLevel(x.data(), 4, 0x108), 8242u);
  const std::string loud = Samples16(std::vector<int16_t>(200000, -32768));
  EXPECT_EQ(AudioMeanLevel(loud.data(), 200000, 0x108), 32768u);  // beyond a 32-bit sum
  EXPECT_EQ(AudioMeanLevel(nullptr, 4, 0x108), 0u);
  EXPECT_EQ(AudioMeanLevel(x.data(), 0, 0x108), 0u);
  EXPECT_EQ(AudioMeanLevel(x.data(), 4, 0x608), 0u);
}

}  // namespace

namespace {

// The level function writes to the text log: this test process gets application data folders of
// its own, so that no test writes into the installation's log folder.
class PrivateDataFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    setenv("PROGRAMDATA", (*dir_ / "common").c_str(), 1);
    setenv("APPDATA", (*dir_ / "user").c_str(), 1);
    setenv("KALDERO_SYSLOG_SOCKET", (*dir_ / "no-syslog").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

const auto* const kPrivateDataFolders = ::testing::AddGlobalTestEnvironment(new PrivateDataFolders);

}  // namespace

// The in-place trim gives the bytes of the trim into a second file wherever it applies (the kept
// stretch begins with the first sample, nothing follows the samples), and leaves the file as it
// was elsewhere.
TEST(AudioTrimSilenceInPlace, GivesTheBytesOfTheCopyingTrim) {
  TempDir dir;
  const auto early = Recording(24000, 100, 15999);  // kept from the first sample
  const auto late = Recording(24000, 8000, 15999);  // kept from sample 4000
  const auto end = Recording(24000, 100, 23990);    // the margin reaches the end
  const std::string list = Chunk("LIST", "INFOISFTabc");
  std::vector<int16_t> odd(early.begin(), early.end() - 1);
  struct Case {
    std::string name;
    bool wav;
    std::string file;
    AudioTrimResult result;
  };
  const Case cases[] = {
      {"wav-early", true, MonoPcm16(8000, early), kTrimWritten},
      {"wav-end", true, MonoPcm16(8000, end), kTrimWritten},
      {"wav-list-ahead", true, Riff(Fmt(1, 1, 8000, 16) + list + Chunk("data", Samples16(early))),
       kTrimWritten},
      {"wav-stereo", true, Riff(Fmt(1, 2, 8000, 16) + Chunk("data", Samples16(end))), kTrimWritten},
      {"wav-odd-pad", true, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16(odd) + "x")),
       kTrimWritten},
      {"raw-early", false, Samples16(early), kTrimWritten},
      {"raw-odd-byte", false, Samples16(end) + "x", kTrimWritten},
      {"wav-late", true, MonoPcm16(8000, late), kTrimNotInPlace},
      {"wav-list-behind", true, Riff(Fmt(1, 1, 8000, 16) + Chunk("data", Samples16(early)) + list),
       kTrimNotInPlace},
      {"raw-late", false, Samples16(late), kTrimNotInPlace},
      {"silent", true, MonoPcm16(8000, std::vector<int16_t>(9000, 3)), kTrimNothingToCut},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    WriteFile(path, c.file);
    std::string copied;
    {
      const platform::UniqueFd in = platform::OpenRegularForRead(path.c_str());
      platform::AtomicFile out;
      ASSERT_TRUE(in && out.Open((dir / "copy").c_str()));
      if (AudioTrimSilenceInto(in.get(), c.wav, 0x108, 1500, &out) == kTrimWritten) {
        ASSERT_TRUE(out.Commit());
        copied = ReadFile(dir / "copy");
      }
    }
    const platform::UniqueFd fd(::open(path.c_str(), O_RDWR));
    ASSERT_TRUE(fd);
    EXPECT_EQ(AudioTrimSilenceInPlace(fd.get(), c.wav, 0x108, 1500), c.result) << c.name;
    if (c.result == kTrimWritten) {
      EXPECT_FALSE(copied.empty()) << c.name;
      EXPECT_TRUE(ReadFile(path) == copied) << c.name;
    } else {
      EXPECT_TRUE(ReadFile(path) == c.file) << c.name;
    }
  }
}
