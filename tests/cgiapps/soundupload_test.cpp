// soundupload as the web server runs it: environment set, standard input fed or closed, and the
// answer, exit code and voice file checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "../audio/wav_builder.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Run;
using testutil::RunOptions;
using testutil::Shell;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

testutil::RunResult Upload(const Env& env, std::optional<std::string> input = std::nullopt) {
  RunOptions options;
  options.env = env;
  options.env.emplace("file", std::nullopt);
  options.env.emplace("dest", std::nullopt);
  options.input = std::move(input);
  return Run({testutil::Program("soundupload")}, options);
}

const char kNoFile[] = "Systemfehler: Parameter 'file' fehlt\r\n";
const char kNoDest[] = "Systemfehler: Parameter 'dest' fehlt\r\n";
const char kFailed[] = "Konvertierungs- oder Formatfehler\r\n";

TEST(Soundupload, MissingAndOverlongFields) {
  TempDir dir;
  const std::string good = dir / "in.wav";
  WriteFile(good, wavtest::MonoPcm16(8000, {1, 2, 3}));
  const std::string longPath = "/" + std::string(259, 'x');
  struct Case {
    std::string name;
    Env env;
    std::string answer;
    int code;
  };
  const Case cases[] = {
      {"nothing", {}, kNoFile, 1},
      {"file empty", {{"file", ""}, {"dest", dir / "o.wav"}}, kNoFile, 1},
      {"file only", {{"file", good}}, kNoDest, 2},
      {"dest empty", {{"file", good}, {"dest", ""}}, kNoDest, 2},
      {"file too long", {{"file", longPath}, {"dest", dir / "o.wav"}},
       "Systemfehler: Parameter 'file' zu lang\r\n", 1},
      {"dest too long", {{"file", good}, {"dest", longPath}},
       "Systemfehler: Parameter 'dest' zu lang\r\n", 2},
      // The web server's names are matched folding A-Z only.
      {"upper-case names", {{"FILE", good}, {"Dest", dir / "upper.raw"}}, "OK", 0},
  };
  for (const Case& c : cases) {
    const auto r = Upload(c.env);
    EXPECT_EQ(r.out, c.answer) << c.name;
    EXPECT_EQ(r.exitCode, c.code) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  EXPECT_FALSE(testutil::Exists(dir / "o.wav"));
}

TEST(Soundupload, ConvertsARecordingAndTrimsIt) {
  TempDir dir;
  const std::string src = dir / "upload.tmp";  // the web server's temporary name: no extension
  // 1 s silence, 1 s tone, 1 s silence at 44.1 kHz stereo.
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(dir / "rec.wav") +
                  " synth 1 sine 440 vol 0.4 pad 1 1 && mv " + Quote(dir / "rec.wav") + " " +
                  Quote(src)).exitCode, 0);
  const std::string dest = dir / "voice.wav";
  const auto r = Upload({{"file", src}, {"dest", dest}}, std::string(3 << 20, 'x'));
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Shell("soxi -r " + Quote(dest)).out, "8000\n");
  EXPECT_EQ(Shell("soxi -c " + Quote(dest)).out, "1\n");
  // The tone plus half a second on each side, less the rounding of the tone's edges.
  const auto samples = std::stol(Shell("soxi -s " + Quote(dest)).out);
  EXPECT_NEAR(samples, 16000, 40);
  const std::string bytes = ReadFile(dest);
  EXPECT_EQ(bytes.size(), 44 + 2 * static_cast<size_t>(samples));
  EXPECT_EQ(bytes.substr(40, 4), wavtest::Le32(static_cast<uint32_t>(bytes.size() - 44)));
  EXPECT_EQ(bytes.substr(4, 4), wavtest::Le32(static_cast<uint32_t>(bytes.size() - 8)));
}

TEST(Soundupload, RawDestinationIsTrimmedAsSamples) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  std::vector<int16_t> x(24000, 0);
  for (size_t i = 8000; i < 16000; ++i) x[i] = 14000;
  WriteFile(src, wavtest::MonoPcm16(8000, x));
  const std::string dest = dir / "voice.pcm";
  const auto r = Upload({{"file", src}, {"dest", dest}});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  // Doubled to a peak of 28000; samples 4000 .. 19998 of the 23999 converted ones remain.
  const auto y = wavtest::ParseSamples16(ReadFile(dest));
  ASSERT_EQ(y.size(), 15999u);
  EXPECT_EQ(y[4000], 28000);
  EXPECT_EQ(y[0], 0);
}

TEST(Soundupload, BadUploadsAnswerTheConversionError) {
  TempDir dir;
  using namespace wavtest;
  struct Case {
    std::string name;
    std::string bytes;
    std::string tool;  // a command that makes the upload at $out instead of the bytes
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"text", "hello world\n", ""},
      {"raw pcm", Samples16(std::vector<int16_t>(400, 1234)), ""},
      {"truncated", MonoPcm16(8000, {1, 2, 3}).substr(0, 40), ""},
      {"huge chunk", Riff(Fmt(1, 1, 8000, 16) + "LIST" + Le32(0xFFFFFFF8u) + Chunk("data", "ab")), ""},
      {"8-bit", "", "sox -n -r 8000 -c 1 -b 8 -e unsigned -t wav \"$out\" synth 0.3 sine 300"},
      {"24-bit", "", "sox -n -r 8000 -c 1 -b 24 -e signed -t wav \"$out\" synth 0.3 sine 300"},
      {"float", "", "sox -n -r 8000 -c 1 -b 32 -e float -t wav \"$out\" synth 0.3 sine 300"},
      {"stereo a-law", "", "sox -n -r 8000 -c 2 -e a-law -t wav \"$out\" synth 0.3 sine 300"},
      {"mp3", "", "ffmpeg -v error -f lavfi -i sine=d=0.3 -c:a libmp3lame -f mp3 -y \"$out\""},
  };
  for (const Case& c : cases) {
    const std::string src = dir / "upload";
    testutil::Shell("rm -f " + Quote(src));
    if (c.tool.empty()) {
      WriteFile(src, c.bytes);
    } else {
      const auto made = Shell("out=" + Quote(src) + "; " + c.tool);
      ASSERT_EQ(made.exitCode, 0) << c.name << made.err;
    }
    const std::string dest = dir / "voice.wav";
    const auto r = Upload({{"file", src}, {"dest", dest}});
    EXPECT_EQ(r.out, kFailed) << c.name;
    EXPECT_EQ(r.exitCode, 3) << c.name;
    EXPECT_FALSE(testutil::Exists(dest)) << c.name;
  }
}

TEST(Soundupload, UnwritableDestinationLeavesNothing) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  WriteFile(src, wavtest::MonoPcm16(8000, {1, 2, 3}));
  for (const std::string& dest : {dir / "missing/voice.wav", dir.path()}) {
    const auto r = Upload({{"file", src}, {"dest", dest}});
    EXPECT_EQ(r.out, kFailed) << dest;
    EXPECT_EQ(r.exitCode, 3) << dest;
  }
  EXPECT_EQ(testutil::ListDir(dir.path()), std::vector<std::string>{"in.wav"});
}

TEST(Soundupload, ClosedPeerOnStandardOutput) {
  TempDir dir;
  // The answer's reader has gone: the program must still end normally, not die of SIGPIPE.
  const auto r = Shell("trap '' PIPE; ( sleep 0.2; file= " + Quote(testutil::Program("soundupload")) +
                       " </dev/null; echo \"rc=$?\" >&2 ) | true");
  EXPECT_NE(r.err.find("rc=1"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A spoken recording as a real synthesiser writes it (22.05 kHz mono, with its own silences).
TEST(Soundupload, SpeechRecording) {
  TempDir dir;
  const std::string src = dir / "speech.wav";
  const auto made = Shell("espeak-ng -w " + Quote(src) + " 'Guten Tag, hier spricht die Mailbox.'");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string dest = dir / "speech-voice.wav";
  const auto r = Upload({{"file", src}, {"dest", dest}});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  const auto probe = Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                           "-of default=nw=1 " + Quote(dest));
  EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=8000\nchannels=1\n");
  // 22050 Hz counts as 22 kHz: at most n * 8 / 22 - 1 samples, fewer by what the trim cut.
  const long in = std::stol(Shell("soxi -s " + Quote(src)).out);
  const long out = std::stol(Shell("soxi -s " + Quote(dest)).out);
  EXPECT_EQ(Shell("soxi -r " + Quote(src)).out, "22050\n");
  EXPECT_GT(out, 8000);
  EXPECT_LE(out, in * 8 / 22 - 1);
}

}  // namespace
