// MP3 output: streams decoded by mpg123 and inspected by ffprobe, and the library-name setting,
// each in a child process with an installation of its own (the codec is bound once per process).
#include "audio/mp3.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio_driver_env.h"
#include "testutil.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::WriteFile;

namespace {

class Mp3Test : public audiotest::AudioDriverTest {
 protected:
  void SetUp() override {
    AudioDriverTest::SetUp();
    if (Shell("command -v mpg123 && command -v ffprobe").exitCode != 0)
      GTEST_SKIP() << "mpg123 or ffprobe missing";
  }

  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Decodes the stream with mpg123 into a WAV file; returns its rate, channels and frames.
  struct Decoded {
    std::string rate, channels;
    long frames = -1;
  };
  Decoded Decode(const std::string& mp3) {
    const std::string wav = mp3 + ".decoded.wav";
    const auto r = Shell("mpg123 -q -w " + Quote(wav) + " " + Quote(mp3));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Decoded d;
    d.rate = Shell("soxi -r " + Quote(wav)).out;
    d.channels = Shell("soxi -c " + Quote(wav)).out;
    const std::string s = Shell("soxi -s " + Quote(wav)).out;
    if (!s.empty()) d.frames = std::stol(s);
    return d;
  }
};

TEST_F(Mp3Test, StreamsKeepTheRateAndLength) {
  struct Case {
    AudioType type;
    unsigned count;
    std::string rate, channels;
    long frameSamples;  // samples per MPEG frame at that rate
  };
  const Case cases[] = {
      {0x108, 8000, "8000\n", "1\n", 576},        {0x10B, 11025, "11025\n", "1\n", 576},
      {0x110, 16000, "16000\n", "1\n", 576},      {0x116, 22050, "22050\n", "1\n", 576},
      {0x12C, 44100, "44100\n", "1\n", 1152},     {0x130, 48000, "48000\n", "1\n", 1152},
      {0x52C, 2 * 44100, "44100\n", "2\n", 1152}, {0x508, 2 * 8000 + 1, "8000\n", "2\n", 576},
  };
  for (const Case& c : cases) {
    const std::string out = *this / "out.mp3";
    const auto r = Drive({"mp3", std::to_string(c.type), std::to_string(c.count), out});
    ASSERT_EQ(r.out.substr(0, 6), "bytes ") << c.type << r.err;
    const std::string bytes = ReadFile(out);
    EXPECT_EQ(std::to_string(bytes.size()), r.out.substr(6, r.out.size() - 7)) << c.type;
    // Frames only: a frame sync first, no tag frame and no ID3 tag.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF) << c.type;
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]) & 0xE0, 0xE0) << c.type;
    // (LAME fills unused frame bits with its name; that is no tag.)
    for (const char* tag : {"Xing", "Info"})
      EXPECT_EQ(bytes.find(tag), std::string::npos) << c.type << " " << tag;
    EXPECT_TRUE(bytes.size() < 128 || bytes.compare(bytes.size() - 128, 3, "TAG") != 0) << c.type;
    const auto probe = Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                             "-of default=nw=1 " + Quote(out));
    EXPECT_EQ(probe.out, "codec_name=mp3\nsample_rate=" + c.rate.substr(0, c.rate.size() - 1) +
                             "\nchannels=" + c.channels.substr(0, 1) + "\n")
        << c.type;
    const Decoded d = Decode(out);
    EXPECT_EQ(d.rate, c.rate) << c.type;
    EXPECT_EQ(d.channels, c.channels) << c.type;
    // The input plus the encoder's delay and padding: at most about two frames more.
    const long frames = static_cast<long>(c.count / (c.channels == "2\n" ? 2 : 1));
    EXPECT_GE(d.frames, frames) << c.type;
    EXPECT_LE(d.frames, frames + 2 * c.frameSamples + 1152) << c.type;
  }
}

TEST_F(Mp3Test, RefusedInputs) {
  const std::string out = *this / "none.mp3";
  for (const char* type : {"0x308", "0x608", "0x208", "0", "0x10A", "0x100", "0x1FF"}) {
    const auto r = Drive({"mp3", type, "800", out});
    EXPECT_EQ(r.out, "null\n") << type;
  }
  EXPECT_EQ(Drive({"mp3", "0x108", "0", out}).out, "null\n");
  EXPECT_EQ(Drive({"mp3", "0x508", "1", out}).out, "null\n");  // half a frame
  EXPECT_FALSE(testutil::Exists(out));
}

TEST_F(Mp3Test, LibraryNameIsASetting) {
  const std::string out = *this / "out.mp3";
  struct Case {
    std::string library;
    bool codec;
  };
  const Case cases[] = {
      {"", true},
      {"libmp3lame.so.0", true},
      {dir_.path() + "/no-such-lame.so", false},
      {"libno-such-mp3-codec.so.0", false},
      {"libz.so.1", false},  // a library, but no encoder in it
  };
  for (const Case& c : cases) {
    WriteFile(Profile(), "[mp3]\nlibrary=" + c.library + "\n");
    const auto r = Drive({"mp3", "0x108", "8000", out, "mp3", "0x108", "8000", out});
    EXPECT_EQ(r.out.substr(0, 5) == "bytes", c.codec) << c.library << r.out;
    EXPECT_EQ(r.out.find("null") == std::string::npos, c.codec) << c.library << r.out;
  }
  // A path names code that runs as whoever encodes: a file or folder that another account may
  // change is no codec, and logged; the system loader's search for a bare name stays.
  void* lame = ::dlopen("libmp3lame.so.0", RTLD_NOW | RTLD_LOCAL);
  Dl_info info{};
  ASSERT_TRUE(lame && ::dladdr(::dlsym(lame, "lame_init"), &info) && info.dli_fname);
  const std::string codec = info.dli_fname;
  ::dlclose(lame);
  struct Trust {
    std::string name;
    mode_t folder, file;
    std::string library;  // relative to the program's folder when not absolute
    bool codec;
  };
  const std::string copy = dir_ / "lame/lame.so";
  const Trust trusts[] = {
      {"world-writable file", 0755, 0666, copy, false},
      {"world-writable folder", 0777, 0644, copy, false},
      {"owner and group may write", 0775, 0664, copy, true},
      {"only the owner may write", 0755, 0644, copy, true},
      {"relative, world-writable", 0777, 0644, "../../../../lame/lame.so", false},
      {"relative", 0755, 0644, "../../../../lame/lame.so", true},
  };
  for (const Trust& t : trusts) {
    std::filesystem::remove_all(dir_ / "lame");
    std::filesystem::create_directories(dir_ / "lame");
    std::filesystem::copy_file(codec, copy);
    ASSERT_EQ(::chmod(copy.c_str(), t.file), 0);
    ASSERT_EQ(::chmod((dir_ / "lame").c_str(), t.folder), 0);
    WriteFile(Profile(), "[mp3]\nlibrary=" + t.library + "\n");
    const auto r = Drive({"mp3", "0x108", "8000", out});
    EXPECT_EQ(r.out.substr(0, 5) == "bytes", t.codec) << t.name << r.out;
    const std::string path = t.library[0] == '/' ? t.library : dir_ / ("app/x/y/bin/" + t.library);
    EXPECT_EQ(r.err.find("mp3 error: library '" + path + "' refused") != std::string::npos,
              !t.codec)
        << t.name << r.err;
  }

  // What is judged is the file a link leads to and every folder above it.
  testutil::TempDir root;
  for (const testutil::LibraryLayout& layout : testutil::LibraryLayouts(root.path(), codec)) {
    WriteFile(Profile(), "[mp3]\nlibrary=" + layout.path + "\n");
    const auto r = Drive({"mp3", "0x108", "8000", out});
    EXPECT_EQ(r.out.substr(0, 5) == "bytes", layout.trusted) << layout.name << r.out;
    EXPECT_EQ(r.err.find("mp3 error: library '" + layout.path + "' refused") != std::string::npos,
              !layout.trusted)
        << layout.name << r.err;
  }

  // A name too long for a path is no name: its first 259 characters, which here name a copy of
  // the codec, are never loaded.
  const std::string file = "/lame.so";
  const std::string folder = dir_ / std::string(259 - dir_.path().size() - 1 - file.size(), 'l');
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(codec, folder + file);
  ASSERT_EQ((folder + file).size(), 259u);
  WriteFile(Profile(), "[mp3]\nlibrary=" + folder + file + std::string(41, 'x') + "\n");
  EXPECT_EQ(Drive({"mp3", "0x108", "8000", out}).out, "null\n");
  // A missing key is added, empty.
  WriteFile(Profile(), "");
  Drive({"mp3", "0x108", "8000", out});
  EXPECT_NE(ReadFile(Profile()).find("library="), std::string::npos);
}

TEST_F(Mp3Test, ConvertFileToRawAndWavWrappedMp3) {
  const std::string src = *this / "tone.wav";
  ASSERT_EQ(Shell("sox -n -r 16000 -c 1 -b 16 " + Quote(src) + " synth 1 sine 440 vol 0.5").exitCode, 0);

  // Raw: the stream alone, at the destination's rate.
  const std::string raw = *this / "voice.mp3";
  ASSERT_EQ(Drive({"convertto", raw, "0x608", src, "0"}).out, "1\n");
  Decoded d = Decode(raw);
  EXPECT_EQ(d.rate, "8000\n");
  EXPECT_EQ(d.channels, "1\n");
  EXPECT_GE(d.frames, 7999);
  EXPECT_LE(d.frames, 7999 + 2 * 576 + 1152);
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(raw)[0]), 0xFF);

  // WAV-wrapped: the 44-byte header counts the stream's bytes as 8-bit elements under tag 0.
  const std::string wrapped = *this / "voice.WAV";
  ASSERT_EQ(Drive({"convertto", wrapped, "0x616", src, "0"}).out, "1\n");
  const std::string bytes = ReadFile(wrapped);
  ASSERT_GT(bytes.size(), 44u);
  auto le16 = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(20), 0u);      // format tag
  EXPECT_EQ(le16(22), 1u);      // channels
  EXPECT_EQ(le32(24), 22000u);  // rate: kHz * 1000
  EXPECT_EQ(le32(28), 22000u);  // byte rate
  EXPECT_EQ(le16(32), 1u);      // block align
  EXPECT_EQ(le16(34), 8u);      // bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(40), bytes.size() - 44);
  // Tag 0 reads as nothing: our own wrapped MP3 is never taken for samples.
  EXPECT_EQ(WavReadHeader(wrapped.c_str(), nullptr), 0);
  WriteFile(*this / "stream.mp3", bytes.substr(44));
  d = Decode(*this / "stream.mp3");
  EXPECT_EQ(d.rate, "22050\n");
  EXPECT_EQ(d.channels, "1\n");
  EXPECT_GE(d.frames, 21999);

  // Without the codec the conversion fails and leaves nothing.
  WriteFile(Profile(), "[mp3]\nlibrary=" + dir_.path() + "/none.so\n");
  const std::string none = *this / "none.mp3";
  EXPECT_EQ(Drive({"convertto", none, "0x608", src, "0"}).out, "0\n");
  EXPECT_FALSE(testutil::Exists(none));
}

TEST(Mp3, SourceRates) {
  EXPECT_EQ(AudioMp3SourceRate(0x10B), 11025u);
  EXPECT_EQ(AudioMp3SourceRate(0x116), 22050u);
  EXPECT_EQ(AudioMp3SourceRate(0x12C), 44100u);
  EXPECT_EQ(AudioMp3SourceRate(0x108), 8000u);
  EXPECT_EQ(AudioMp3SourceRate(0x530), 48000u);
}

TEST(Mp3, NullWithoutAnyCall) {
  short pcm[4] = {1, 2, 3, 4};
  unsigned bytes = 77;
  EXPECT_EQ(AudioEncodeMp3(nullptr, 0x108, 4, &bytes), nullptr);
  EXPECT_EQ(AudioEncodeMp3(pcm, 0x108, 0, &bytes), nullptr);
  EXPECT_EQ(AudioEncodeMp3(pcm, 0x308, 4, &bytes), nullptr);
  EXPECT_EQ(AudioEncodeMp3(pcm, 0x608, 4, &bytes), nullptr);
  EXPECT_EQ(bytes, 77u);
}

}  // namespace
