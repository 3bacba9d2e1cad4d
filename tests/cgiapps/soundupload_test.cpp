// soundupload as the web server runs it: environment set, standard input fed or closed, and the
// answer, exit code and voice file checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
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

// As a web server runs it: the body's CONTENT_LENGTH bytes on an input left open, or a GET with
// its input open, and the request is answered without waiting for an end of the input.
TEST(Soundupload, AnInputLeftOpenIsNotWaitedFor) {
  TempDir dir;
  WriteFile(dir / "in.wav", wavtest::MonoPcm16(8000, {1, 2, 3}));
  RunOptions base;
  base.env = {{"file", dir / "in.wav"}, {"dest", dir / "out.raw"}};
  for (const auto& [name, options] : testutil::OpenInputRequests(base)) {
    ::unlink((dir / "out.raw").c_str());
    const auto r = testutil::Run({testutil::Program("soundupload")}, options);
    EXPECT_FALSE(r.timedOut) << name;
    EXPECT_EQ(r.out, "OK") << name;
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_TRUE(testutil::Exists(dir / "out.raw")) << name;
  }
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

namespace {

using testutil::ListDir;

// soundupload run through a prefix (setpriv, prlimit, ...) with the two fields set.
testutil::RunResult UploadAs(std::vector<std::string> prefix, const std::string& file,
                             const std::string& dest) {
  RunOptions options;
  options.env = {{"file", file}, {"dest", dest}};
  prefix.push_back(testutil::Program("soundupload"));
  return Run(prefix, options);
}

std::vector<int16_t> Tone(size_t count, size_t from, size_t to) {
  std::vector<int16_t> x(count, 0);
  for (size_t i = from; i < to && i < count; ++i) x[i] = (i & 1) ? 14000 : -14000;
  return x;
}

// What one request alone makes of an upload.
std::string SingleRequestOutput(const TempDir& dir, const std::string& src, const std::string& name) {
  const std::string dest = dir / name;
  const auto r = Upload({{"file", src}, {"dest", dest}});
  EXPECT_EQ(r.out, "OK");
  return ReadFile(dest);
}

// A shell command that starts one request in the background, its answer going to output.
std::string Background(const std::string& src, const std::string& dest, const std::string& output) {
  return "file=" + Quote(src) + " dest=" + Quote(dest) + " " +
         Quote(testutil::Program("soundupload")) + " </dev/null " + output + " &";
}

TEST(Soundupload, ConcurrentRequestsOnOneDestination) {
  TempDir dir;
  const std::string src = dir / "upload";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 -t wav " + Quote(src) +
                  " synth 1.5 sine 300 vol 0.3 pad 0.9 1.1").exitCode, 0);
  const std::string expected = SingleRequestOutput(dir, src, "single.wav");
  ASSERT_GT(expected.size(), 44u);
  const std::string dest = dir / "shared.wav";
  WriteFile(dest, "an older recording");
  const auto r = Shell("cd " + Quote(dir.path()) + " && for i in $(seq 50); do " +
                       Background(src, dest, ">answer.$i") + " done; wait; cat answer.*; rm answer.*");
  EXPECT_EQ(r.out, [] { std::string ok; for (int i = 0; i < 50; ++i) ok += "OK"; return ok; }());
  // Every request published its own complete result once: what stands is one request's output.
  EXPECT_TRUE(ReadFile(dest) == expected) << ReadFile(dest).size() << " bytes, not " << expected.size();
  std::vector<std::string> left = ListDir(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"shared.wav", "single.wav", "upload"}));
}

// A request killed at any moment leaves the old destination or the finished one, nothing else.
TEST(Soundupload, AKilledRequestLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const std::string src = dir / "upload.wav";
  ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(src) +
                  " synth 20 sine 300 vol 0.3 pad 1 1").exitCode, 0);
  const std::string finished = SingleRequestOutput(dir, src, "finished.wav");
  const std::string dest = dir / "voice.wav";
  for (const char* delay : {"0", "0.005", "0.02", "0.05", "0.1", "0.2"}) {
    WriteFile(dest, "old");
    Shell(Background(src, dest, ">/dev/null") + " sleep " + delay +
          "; kill -9 $! 2>/dev/null; wait");
    const std::string now = ReadFile(dest);
    EXPECT_TRUE(now == "old" || now == finished) << delay << ": " << now.size() << " bytes";
    EXPECT_EQ(ListDir(dir.path()).size(), 3u) << delay;  // upload, finished, voice: no hidden file
  }
}

// A trim that fails (here the file system is full once the converted file is written) still
// publishes the converted file and answers "OK".
TEST(Soundupload, AFailedTrimPublishesTheConvertedFile) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  WriteFile(src, wavtest::MonoPcm16(8000, Tone(24000, 8000, 16000)));
  // 48044 bytes converted (12 pages) fit into 64 KiB; the trimmed copy (8 pages) does not too.
  const std::string mnt = dir / "small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const auto r = Shell(
      "unshare -m true 2>/dev/null || exit 77; unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + mnt + " 2>/dev/null || exit 77; "
      "file=" + src + " dest=" + mnt + "/voice.wav " + testutil::Program("soundupload") +
      " </dev/null; echo \" rc=$?\"; ls -a " + mnt + "; cp " + mnt + "/voice.wav " + dir.path() + "/'");
  if (r.exitCode == 77) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_EQ(r.out, "OK rc=0\n.\n..\nvoice.wav\n") << r.err;
  EXPECT_EQ(Shell("soxi -s " + Quote(dir / "voice.wav")).out, "23999\n");
}

// Destinations that are no regular file the request may write: the conversion error, and the
// thing in that place stays as it was.
TEST(Soundupload, DestinationsThatMayNotBeReplaced) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string src = dir / "in.wav";
  WriteFile(src, wavtest::MonoPcm16(8000, Tone(16000, 4000, 12000)));
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0666), 0);
  std::vector<std::string> nodes = {"fifo.wav"};
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) nodes.push_back("null");
  for (const std::string& node : nodes) {
    struct stat before, after;
    ASSERT_EQ(::lstat((dir / node).c_str(), &before), 0);
    const auto r = UploadAs({}, src, dir / node);
    EXPECT_EQ(r.out, kFailed) << node;
    EXPECT_EQ(r.exitCode, 3) << node;
    ASSERT_EQ(::lstat((dir / node).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << node;
    EXPECT_EQ(after.st_mode, before.st_mode) << node;
  }
  if (::geteuid() != 0) return;
  // Another user's read-only file in a folder anyone may write (sticky, like /tmp).
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/theirs.wav";
  WriteFile(theirs, "precious");
  ASSERT_EQ(::chmod(theirs.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const auto r = UploadAs(nobody, src, theirs);
  EXPECT_EQ(r.out, kFailed) << r.err;
  EXPECT_EQ(ReadFile(theirs), "precious");
  EXPECT_EQ(ListDir(shared), std::vector<std::string>{"theirs.wav"});
  // The same user may still write its own files there.
  const auto own = UploadAs(nobody, src, shared + "/own.raw");
  EXPECT_EQ(own.out, "OK") << own.err;
}

// A link at the destination is replaced by the new file, never written through: a link to a
// setuid program leaves the program as it was and gives a plain file.
TEST(Soundupload, ALinkAtTheDestinationIsReplaced) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  WriteFile(src, wavtest::MonoPcm16(8000, Tone(16000, 4000, 12000)));
  const std::string tool = dir / "tool";
  WriteFile(tool, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);
  ASSERT_EQ(::symlink("tool", (dir / "voice.wav").c_str()), 0);
  const auto r = UploadAs({}, src, dir / "voice.wav");
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(ReadFile(tool), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_EQ(::lstat((dir / "voice.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(Shell("soxi -r " + Quote(dir / "voice.wav")).out, "8000\n");
}

// Only the extension "wav" itself (in any case) gives a WAV destination; names that merely begin
// like it get raw samples.
TEST(Soundupload, ExtensionsThatOnlyBeginLikeWav) {
  TempDir dir;
  const std::string src = dir / "in.wav";
  const auto x = Tone(16000, 4000, 12000);
  WriteFile(src, wavtest::MonoPcm16(8000, x));
  for (const std::string name : {"a.wavx", "a.wa", "a.wav2", "a.wav~", "a.wav.bak", "wav", "a.w"}) {
    const auto r = UploadAs({}, src, dir / name);
    EXPECT_EQ(r.out, "OK") << name;
    const std::string bytes = ReadFile(dir / name);
    EXPECT_NE(bytes.substr(0, 4), "RIFF") << name;
    // 15999 samples converted; the trim's margin reaches the end, so the last one goes.
    EXPECT_EQ(bytes.size(), 2u * 15998) << name;
  }
  for (const std::string name : {"b.wav", "b.WAV", "b.Wav"}) {
    const auto r = UploadAs({}, src, dir / name);
    EXPECT_EQ(r.out, "OK") << name;
    EXPECT_EQ(Shell("soxi -s " + Quote(dir / name)).out, "15998\n") << name;
  }
}

// Fields of 259 characters, the longest that fit their buffers, are used as they are.
TEST(Soundupload, FieldsAtTheLongestAcceptedLength) {
  TempDir dir;
  const size_t room = 259 - dir.path().size() - 1;
  ASSERT_LT(room, 256u);
  const std::string src = dir / (std::string(room - 4, 'u') + ".wav");
  const std::string dest = dir / (std::string(room - 4, 'd') + ".wav");
  ASSERT_EQ(src.size(), 259u);
  ASSERT_EQ(dest.size(), 259u);
  WriteFile(src, wavtest::MonoPcm16(8000, Tone(16000, 4000, 12000)));
  const auto r = UploadAs({}, src, dest);
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Shell("soxi -s " + Quote(dest)).out, "15998\n");
}

// An upload whose silent edges carry noise right at the threshold: exactly the stretch around
// the first and last sample louder than 1500 stays, with half a second on each side.
TEST(Soundupload, NoiseFloorAtTheThreshold) {
  TempDir dir;
  std::vector<int16_t> x = wavtest::NoiseFloor(40000, 7, 1500);
  x[9876] = 1501;     // first loud
  x[20000] = 28000;   // the peak: nothing is scaled
  x[30123] = -1502;   // last loud
  const std::string src = dir / "noisy.wav";
  WriteFile(src, wavtest::MonoPcm16(8000, x));
  const std::string dest = dir / "voice.raw";
  const auto r = UploadAs({}, src, dest);
  EXPECT_EQ(r.out, "OK");
  const auto y = wavtest::ParseSamples16(ReadFile(dest));
  ASSERT_EQ(y.size(), 30123u + 4000 - (9876 - 4000));
  EXPECT_TRUE(y == std::vector<int16_t>(x.begin() + 9876 - 4000, x.begin() + 30123 + 4000));
}

}  // namespace
