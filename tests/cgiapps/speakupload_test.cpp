// speakupload as the web server runs it: form fields in the environment, standard input closed
// or fed, the adapter named in a profile of the test's own, and the answer, the voice file, the
// adapter's calls and what is left in the temporary folder checked. The adapters are our espeak-ng
// one and the fake ones of fake_tts_adapter.cpp.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../audio/wav_builder.h"
#include "base/text.h"
#include "../base/log_env.h"
#include "testutil.h"

using testutil::Quote;
using testutil::ReadFile;
using testutil::Shell;
using testutil::WriteFile;

namespace {

using Fields = std::map<std::string, std::optional<std::string>>;

const char kSpeechFailed[] = "Fehler beim Erzeugen der Sprachausgabe";
const char kConversionFailed[] = "Fehler beim Konvertieren der TTS-Ausgabe";
const char kRefused[] = "TTS error: adapter initialization failed";

std::string Adapter(const std::string& name) {
  return std::string(KALDERO_LIB_DIR) + "/" + name + ".so";
}

class SpeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(env_ / "data/KALDERO");
    SetAdapter(Adapter("fake_tts"));
  }

  void SetAdapter(const std::string& dll) {
    WriteFile(env_.ProfilePath(), "[tts]\ndll=" + dll + "\n");
  }

  std::string Dest() const { return env_ / "voice.raw"; }

  // The request with the three fields as given here over the defaults (nullopt removes one).
  testutil::RunResult Speak(const Fields& fields = {}, const Fields& extra = {},
                            std::optional<std::string> input = std::nullopt) {
    testutil::RunOptions options = env_.Options();
    options.env["FAKE_TTS_LOG"] = Calls();
    Fields all = {{"text", "Hallo Welt"}, {"KDP_FILENAME", "job.kdp"}, {"dest", Dest()}};
    for (const auto& [k, v] : fields) all[k] = v;
    for (const auto& [k, v] : all) options.env[k] = v;
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.input = std::move(input);
    return testutil::Run({testutil::Program("speakupload")}, options);
  }

  std::string Calls() const { return env_ / "calls"; }
  std::string CallLog() const {
    return testutil::Exists(Calls()) ? ReadFile(Calls()) : std::string();
  }
  // The names of the calls, without the arguments "output" notes.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const std::string& line : testutil::SplitLines(CallLog()))
      names.push_back(line.substr(0, line.find(' ')));
    return names;
  }

  // What the request left in the temporary folder besides the log's lock file.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const std::string& name : testutil::ListDir(env_ / "tmp"))
      if (name != "MutexNoLog.lock") out.push_back(name);
    return out;
  }

  // A request started in the background that waits inside the adapter's output call, its
  // temporary file made, until Release(). sig, when not 0, has its default action in the request
  // (the test runner may have been started with it ignored), or is ignored with ignoreSig.
  struct Held {
    pid_t child = -1;    // the process of ForkChild, whose exit code is the request's
    pid_t request = -1;  // speakupload itself
  };
  Held StartHeld(int sig = 0, bool ignoreSig = false) {
    ::unlink((env_ / "started").c_str());
    ::unlink((env_ / "release").c_str());
    Held held;
    held.child = testutil::ForkChild([this, sig, ignoreSig] {
      if (sig) ::signal(sig, ignoreSig ? SIG_IGN : SIG_DFL);
      const auto r = Speak({}, {{"FAKE_TTS_STARTED", env_ / "started"},
                                {"FAKE_TTS_RELEASE", env_ / "release"}});
      return r.exitCode == 0 && r.out != "OK" ? 1 : r.exitCode;
    });
    for (int i = 0; i < 12000 && !testutil::Exists(env_ / "started"); ++i) ::usleep(10000);
    if (testutil::Exists(env_ / "started")) held.request = std::stoi(ReadFile(env_ / "started"));
    return held;
  }
  void Release() { WriteFile(env_ / "release", ""); }

  logtest::LogEnv env_;
};

// Sets the last write of path that many seconds back.
void AgeBy(const std::string& path, int seconds) {
  const timespec back{std::time(nullptr) - seconds, 0};
  const timespec times[2] = {back, back};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

using CallList = std::vector<std::string>;

TEST_F(SpeakTest, FormFields) {
  struct Case {
    std::string name;
    Fields fields;
    std::string answer;
  };
  const Case cases[] = {
      {"no text", {{"text", std::nullopt}}, "Parameter 'text' fehlt"},
      {"empty text", {{"text", ""}}, "Parameter 'text' fehlt"},
      {"text of 4096", {{"text", std::string(4096, 'a')}}, "Text zu lang"},
      {"no KDP_FILENAME", {{"KDP_FILENAME", std::nullopt}}, "Parameter 'KDP_FILENAME' fehlt"},
      {"empty KDP_FILENAME", {{"KDP_FILENAME", ""}}, "Parameter 'KDP_FILENAME' fehlt"},
      {"no dest", {{"dest", std::nullopt}}, "Parameter 'dest' fehlt"},
      {"dest of 260", {{"dest", "/" + std::string(259, 'd')}}, "Parameter 'dest' zu lang"},
  };
  for (const Case& c : cases) {
    const auto r = Speak(c.fields);
    EXPECT_EQ(r.out, c.answer) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    // Before logging is switched off and before any adapter is loaded.
    EXPECT_EQ(CallLog(), "") << c.name;
    EXPECT_FALSE(testutil::Exists(env_ / "tmp/MutexNoLog.lock")) << c.name;
    EXPECT_FALSE(testutil::Exists(env_ / "run/KALDERO/MutexNoLog.lock")) << c.name;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_FALSE(testutil::Exists(Dest()));
}

TEST_F(SpeakTest, LongestTextAnyKdpFilenameAndABody) {
  const auto r = Speak({{"text", std::string(4095, 'a')}, {"KDP_FILENAME", std::string(300, 'k')}},
                       {}, std::string(1 << 20, 'b'));
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"}));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});  // removed after the conversion
  // Trimmed at 22 kHz first: half a second before the first loud sample up to half a second
  // after the start of the last one; then converted to 8 kHz.
  const size_t kept = 11000 + 2199 + 11000;
  EXPECT_EQ(ReadFile(Dest()).size(), 2 * (kept * 8 / 22 - 1));
}

// As a web server runs it: the body's CONTENT_LENGTH bytes on an input left open, or a GET with
// its input open, and the request is answered without waiting for an end of the input.
TEST_F(SpeakTest, AnInputLeftOpenIsNotWaitedFor) {
  testutil::RunOptions base = env_.Options();
  base.env["FAKE_TTS_LOG"] = Calls();
  for (const auto& [k, v] : Fields{{"text", "Hallo"}, {"KDP_FILENAME", "x"}, {"dest", Dest()}})
    base.env[k] = v;
  for (const auto& [name, options] : testutil::OpenInputRequests(base)) {
    ::unlink(Calls().c_str());
    const auto r = testutil::Run({testutil::Program("speakupload")}, options);
    EXPECT_FALSE(r.timedOut) << name;
    EXPECT_EQ(r.out, "OK") << name;
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"})) << name;
  }
}

TEST_F(SpeakTest, TheAdapterGetsAnEmptyFileOfTheSystemAndLatin1Text) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4\xC3\xB6\xC3\x9C \xE2\x82\xAC!";
  const auto r = Speak({{"text", text}}, {{"FAKE_TTS_TEXT", env_ / "text"}});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(ReadFile(env_ / "text"), "Gr\xFC\xDF" "e \xE4\xF6\xDC  !");
  const auto lines = testutil::SplitLines(CallLog());
  ASSERT_EQ(lines.size(), 4u);
  // A name of 64 random bits, which no one can take up in advance, and no "wav" at its end.
  const std::regex name("output " + env_ / "tmp/VM_[0-9A-F]{16}\\.tmp 0");
  EXPECT_TRUE(std::regex_match(lines[1], name)) << lines[1];
}

// Bytes that are no UTF-8 reach the adapter as the text module converts them, and are spoken.
TEST_F(SpeakTest, InvalidUtf8) {
  const std::string text = "A\xFF" "B\x80\xC3(\xED\xA0\x80 \xF8\x88\x80\x80\x80 Z\xC3";
  std::string expected = text;
  Utf8ToLatin1InPlace(expected.data());
  expected.resize(std::strlen(expected.c_str()));
  const auto r = Speak({{"text", text}}, {{"FAKE_TTS_TEXT", env_ / "text"}});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(env_ / "text"), expected);
}

TEST_F(SpeakTest, BindingFailures) {
  testutil::TempDir other;
  WriteFile(other / "notalib.so", "no library here");
  const std::string longPath = "/" + std::string(239, 'p');
  struct Case {
    std::string name;
    std::string profile;
    std::string answer;
    CallList calls;
  };
  const Case cases[] = {
      {"no key", "[tts]\n", "TTS error: adapter not specified in config file", {}},
      {"no section", "", "TTS error: adapter not specified in config file", {}},
      {"missing file", "[tts]\ndll=" + other / "gone.so\n",
       "TTS error: adapter '" + other / "gone.so' not found", {}},
      {"long path", "[tts]\ndll=" + longPath + "\n",
       ("TTS error: adapter '" + longPath + "' not found").substr(0, 259), {}},
      {"folder", "[tts]\ndll=" + other.path() + "\n", "TTS error loading adapter", {}},
      {"no library", "[tts]\ndll=" + other / "notalib.so\n", "TTS error loading adapter", {}},
      {"version 2.9", "[tts]\ndll=" + Adapter("fake_tts_v29") + "\n",
       "TTS error: conflicting product and adapter versions", {}},
      {"missing export", "[tts]\ndll=" + Adapter("fake_tts_nooutput") + "\n",
       "TTS error: function not found, incompatible adapter", {}},
      {"version 4.1", "[tts]\ndll=" + Adapter("fake_tts_v41") + "\n", "OK",
       {"init", "output", "type", "close"}},
  };
  for (const Case& c : cases) {
    WriteFile(env_.ProfilePath(), c.profile);
    ::unlink(Calls().c_str());
    const auto r = Speak();
    EXPECT_EQ(r.out, c.answer) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(CallNames(), c.calls) << c.name;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << c.name;
  }
  // The read added the missing key, empty.
  WriteFile(env_.ProfilePath(), "");
  Speak();
  EXPECT_NE(ReadFile(env_.ProfilePath()).find("dll="), std::string::npos);
}

TEST_F(SpeakTest, RelativeAdapterPathIsTheProgramsFolderNotTheCurrentOne) {
  // A library planted where the current folder would put it is never loaded.
  std::filesystem::create_directories(env_ / "cwd/sub");
  std::filesystem::create_directories(env_ / "lib");
  std::filesystem::copy_file(Adapter("fake_tts_nooutput"), env_ / "lib/fake_tts.so");
  SetAdapter("../lib/fake_tts.so");
  testutil::RunOptions options = env_.Options();
  options.env["FAKE_TTS_LOG"] = Calls();
  options.env["text"] = "Hallo";
  options.env["KDP_FILENAME"] = "x";
  options.env["dest"] = Dest();
  options.cwd = env_ / "cwd/sub";
  auto r = testutil::Run({testutil::Program("speakupload")}, options);
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"}));
  // A base folder, when set, still comes first.
  WriteFile(env_.ProfilePath(), "[main]\nbasedir=" + env_.root() + "/\n[tts]\ndll=lib/fake_tts.so\n");
  r = testutil::Run({testutil::Program("speakupload")}, options);
  EXPECT_EQ(r.out, "TTS error: function not found, incompatible adapter");
  // A relative base folder leaves the joined path relative: it is completed against the
  // program's folder too, for the existence and version tests as for the load, so an adapter of
  // version 2.9 planted where the current folder would put it is not the one tested.
  std::filesystem::create_directories(env_ / "cwd/lib");
  std::filesystem::copy_file(Adapter("fake_tts_v29"), env_ / "cwd/lib/fake_tts.so");
  WriteFile(env_.ProfilePath(), "[main]\nbasedir=..\\\n[tts]\ndll=lib\\fake_tts.so\n");
  ::unlink(Calls().c_str());
  r = testutil::Run({testutil::Program("speakupload")}, options);
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"}));
  // An absolute path written with backslashes is absolute, as the profile reads it.
  std::string backslashed = Adapter("fake_tts");
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  SetAdapter(backslashed);
  ::unlink(Calls().c_str());
  r = testutil::Run({testutil::Program("speakupload")}, options);
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"}));
}

// The adapter's code runs as whoever runs the request: a file or folder that another account may
// change is refused as a library that cannot be loaded; in a sticky folder, our own entry stays.
TEST_F(SpeakTest, AdapterThatOthersMayWriteIsNotLoaded) {
  struct Case {
    std::string name;
    mode_t folder, file;
    std::string answer;
    CallList calls;
  };
  const Case cases[] = {
      {"world-writable file", 0755, 0666, "TTS error loading adapter", {}},
      {"world-writable folder", 0777, 0755, "TTS error loading adapter", {}},
      {"sticky world-writable folder", 01777, 0755, "OK", {"init", "output", "type", "close"}},
      {"owner and group may write", 0775, 0664, "OK", {"init", "output", "type", "close"}},
      {"only the owner may write", 0755, 0644, "OK", {"init", "output", "type", "close"}},
  };
  for (const Case& c : cases) {
    const std::string folder = env_ / "adapter";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(Adapter("fake_tts"), folder + "/fake_tts.so");
    ASSERT_EQ(::chmod((folder + "/fake_tts.so").c_str(), c.file), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    SetAdapter(folder + "/fake_tts.so");
    ::unlink(Calls().c_str());
    const auto r = Speak();
    EXPECT_EQ(r.out, c.answer) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(CallNames(), c.calls) << c.name;
  }
}

// What is judged is the file a link leads to and every folder above it.
TEST_F(SpeakTest, AdapterThroughALinkOrAnOpenParentFolder) {
  testutil::TempDir root;
  for (const testutil::LibraryLayout& layout :
       testutil::LibraryLayouts(root.path(), Adapter("fake_tts"))) {
    SetAdapter(layout.path);
    ::unlink(Calls().c_str());
    const auto r = Speak();
    EXPECT_EQ(r.out, layout.trusted ? "OK" : "TTS error loading adapter") << layout.name;
    EXPECT_EQ(r.exitCode, 0) << layout.name;
    EXPECT_EQ(CallNames(), layout.trusted ? (CallList{"init", "output", "type", "close"})
                                          : CallList{})
        << layout.name;
  }
}

// A value too long for the path buffer is no path: its first 259 characters, which name another
// file (here a working adapter), are never loaded. A path of 259 characters is one.
TEST_F(SpeakTest, AdapterPathTooLongForItsBufferIsNoPath) {
  const std::string name = "/fake_tts.so";
  const std::string folder = env_ / std::string(259 - env_.root().size() - 1 - name.size(), 'd');
  std::filesystem::create_directories(folder);
  const std::string cut = folder + name;
  ASSERT_EQ(cut.size(), 259u);
  std::filesystem::copy_file(Adapter("fake_tts"), cut);
  struct Case {
    size_t length;
    std::string answer;
    CallList calls;
  };
  const Case cases[] = {
      {259, "OK", {"init", "output", "type", "close"}},
      {260, "TTS error: adapter not specified in config file", {}},
      {300, "TTS error: adapter not specified in config file", {}},
  };
  for (const Case& c : cases) {
    SetAdapter(cut + std::string(c.length - cut.size(), 'x'));
    ::unlink(Calls().c_str());
    const auto r = Speak();
    EXPECT_EQ(r.out, c.answer) << c.length;
    EXPECT_EQ(r.exitCode, 0) << c.length;
    EXPECT_EQ(CallNames(), c.calls) << c.length;
  }
}

TEST_F(SpeakTest, AdapterRefusesToStart) {
  const auto r = Speak({}, {{"FAKE_TTS_INIT", "0"}});
  EXPECT_EQ(r.out, kRefused);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(CallNames(), (CallList{"init", "close"}));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

// Whatever the adapter's output, success or failure, the temporary file is removed.
TEST_F(SpeakTest, OutputsOfTheAdapter) {
  struct Case {
    std::string mode;
    std::string answer;
    CallList calls;
  };
  const Case cases[] = {
      {"fail", kSpeechFailed, {"init", "output", "close"}},
      {"garbage", kConversionFailed, {"init", "output", "type", "close"}},
      {"badtype", kConversionFailed, {"init", "output", "type", "close"}},
      {"wav16k", "OK", {"init", "output", "type", "close"}},
      {"alaw", "OK", {"init", "output", "type", "close"}},
  };
  for (const Case& c : cases) {
    ::unlink(Calls().c_str());
    ::unlink(Dest().c_str());
    const auto r = Speak({}, {{"FAKE_TTS_MODE", c.mode}});
    EXPECT_EQ(r.out, c.answer) << c.mode;
    EXPECT_EQ(r.exitCode, 0) << c.mode;
    EXPECT_EQ(CallNames(), c.calls) << c.mode;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << c.mode;
    EXPECT_EQ(testutil::Exists(Dest()), c.answer == "OK") << c.mode;
  }
}

// A local user who creates every name of the short form (VM_0001.tmp to VM_FFFF.tmp) in the
// temporary folder takes nothing from the request.
TEST_F(SpeakTest, EveryShortTemporaryNameTaken) {
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "tmp/VM_%04X.tmp", n);
    const int fd = ::open((env_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const auto r = Speak();
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"}));
  EXPECT_GT(ReadFile(Dest()).size(), 0u);
  // The planted names are left as they were, and the request's own file is gone.
  EXPECT_EQ(TempFiles().size(), 0xFFFFu);
}

// SIGTERM (what a web server sends at its timeout), SIGHUP and SIGINT of a running request
// remove its temporary file and end it by that signal; a signal the request was started with
// ignored stays ignored.
TEST_F(SpeakTest, TerminatingSignalsLeaveNoTemporaryFile) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    const Held held = StartHeld(sig);
    ASSERT_GT(held.request, 0) << sig;
    ASSERT_EQ(TempFiles().size(), 1u) << sig;
    ASSERT_EQ(::kill(held.request, sig), 0);
    EXPECT_EQ(testutil::WaitChild(held.child), 128 + sig) << sig;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << sig;
    EXPECT_FALSE(testutil::Exists(Dest())) << sig;
  }
  const Held held = StartHeld(SIGHUP, true);
  ASSERT_GT(held.request, 0);
  ASSERT_EQ(::kill(held.request, SIGHUP), 0);
  Release();
  EXPECT_EQ(testutil::WaitChild(held.child), 0);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_TRUE(testutil::Exists(Dest()));
}

// What a signal cannot reach (SIGKILL, a crash) a later request removes, once it is older than a
// minute; a younger one may be a request's that is just starting.
TEST_F(SpeakTest, ALaterRequestRemovesWhatAKilledOneLeft) {
  const Held held = StartHeld();
  ASSERT_GT(held.request, 0);
  ASSERT_EQ(::kill(held.request, SIGKILL), 0);
  EXPECT_EQ(testutil::WaitChild(held.child), 128 + SIGKILL);
  const std::vector<std::string> left = TempFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Speak().out, "OK");
  EXPECT_EQ(TempFiles(), left);
  AgeBy(env_ / ("tmp/" + left[0]), 120);
  EXPECT_EQ(Speak().out, "OK");
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

// A request holds its temporary file while it runs, however long the adapter takes: a later
// request's sweep passes it by.
TEST_F(SpeakTest, ARunningRequestsTemporaryFileIsNotSwept) {
  const Held held = StartHeld();
  ASSERT_GT(held.request, 0);
  const std::vector<std::string> running = TempFiles();
  ASSERT_EQ(running.size(), 1u);
  AgeBy(env_ / ("tmp/" + running[0]), 3600);
  EXPECT_EQ(Speak({{"dest", env_ / "other.raw"}}).out, "OK");
  EXPECT_EQ(TempFiles(), running);
  Release();
  EXPECT_EQ(testutil::WaitChild(held.child), 0);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_TRUE(testutil::Exists(Dest()));
}

TEST_F(SpeakTest, RiffOutputIsConvertedThroughItsHeaderUntrimmed) {
  const auto r = Speak({}, {{"FAKE_TTS_MODE", "wav16k"}});
  ASSERT_EQ(r.out, "OK");
  // 17600 samples at 16 kHz, none cut: 17600 * 8 / 16 - 1 at 8 kHz, the peak raised to 28000.
  const auto y = wavtest::ParseSamples16(ReadFile(Dest()));
  ASSERT_EQ(y.size(), 8799u);
  EXPECT_EQ(y[0], 0);
  EXPECT_EQ(*std::max_element(y.begin(), y.end()), 28000);
}

TEST_F(SpeakTest, HeaderlessALawIsTrimmedWithItsOwnMarginThenConverted) {
  const auto r = Speak({}, {{"FAKE_TTS_MODE", "alaw"}});
  ASSERT_EQ(r.out, "OK");
  // Loud codes at the bytes 8000 .. 11999; 4000 bytes of margin keep the bytes 4000 .. 15998,
  // 11999 samples, of which the conversion at equal rates keeps all but the last.
  const auto y = wavtest::ParseSamples16(ReadFile(Dest()));
  ASSERT_EQ(y.size(), 11998u);
  EXPECT_EQ(y[0], 8);  // the A-law code of silence decodes to 8
  EXPECT_EQ(y[3999], 8);
  EXPECT_EQ(y[4000], 32256);
  EXPECT_EQ(y[7999], -32256);
  EXPECT_EQ(y[8000], 8);
}

// A failed conversion leaves nothing behind, also when the request itself chose to fail with a
// long text: no request can fill the temporary folder.
TEST_F(SpeakTest, DestinationThatCannotBeWritten) {
  for (const std::string& dest :
       {env_ / "missing/voice.raw", env_ / "tmp", std::string("/dev/null")}) {
    const auto r = Speak({{"dest", dest}, {"text", std::string(4095, 'a')}});
    EXPECT_EQ(r.out, kConversionFailed) << dest;
    EXPECT_EQ(r.exitCode, 0) << dest;
    EXPECT_EQ(CallNames(), (CallList{"init", "output", "type", "close"})) << dest;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << dest;
    ::unlink(Calls().c_str());
  }
  EXPECT_FALSE(testutil::Exists(env_ / "missing"));
}

TEST_F(SpeakTest, TemporaryFileThatCannotBeMade) {
  // The temporary folder is one the process may not write: nothing is handed to the adapter.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ::chmod(env_.root().c_str(), 0755);
  ::chmod((env_ / "data").c_str(), 0755);
  ::chmod((env_ / "data/KALDERO").c_str(), 0777);
  ::chmod(env_.ProfilePath().c_str(), 0666);
  std::filesystem::create_directories(env_ / "out");
  ::chmod((env_ / "out").c_str(), 0777);
  ::chmod((env_ / "tmp").c_str(), 0755);  // root's, not writable for the user below
  std::filesystem::create_directories(env_ / "run2");
  ::chmod((env_ / "run2").c_str(), 0777);
  testutil::RunOptions options = env_.Options();
  options.env["FAKE_TTS_LOG"] = env_ / "out/calls";
  options.env["XDG_RUNTIME_DIR"] = env_ / "run2";
  options.env["text"] = "Hallo";
  options.env["KDP_FILENAME"] = "x";
  options.env["dest"] = env_ / "out/voice.raw";
  const auto r = testutil::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                testutil::Program("speakupload")},
                               options);
  EXPECT_EQ(r.out, kSpeechFailed) << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(env_ / "out/calls"), "init\nclose\n");
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_FALSE(testutil::Exists(env_ / "out/voice.raw"));
}

// While a request runs, a process of the system that starts meanwhile writes no log line; once
// the request has ended, the next one logs again.
TEST_F(SpeakTest, LoggingIsOffForOthersWhileARequestRuns) {
  const pid_t request = testutil::ForkChild([this] {
    return Speak({}, {{"FAKE_TTS_STARTED", env_ / "started"},
                      {"FAKE_TTS_RELEASE", env_ / "release"}}).out == "OK" ? 0 : 1;
  });
  ASSERT_GT(request, 0);
  for (int i = 0; i < 12000 && !testutil::Exists(env_ / "started"); ++i) ::usleep(10000);
  ASSERT_TRUE(testutil::Exists(env_ / "started"));
  EXPECT_EQ(env_.Drive({"write", "during the request"}).exitCode, 0);
  EXPECT_FALSE(testutil::Exists(env_.LogPath()) &&
               ReadFile(env_.LogPath()).find("during") != std::string::npos);
  WriteFile(env_ / "release", "");
  EXPECT_EQ(testutil::WaitChild(request), 0);
  EXPECT_EQ(env_.Drive({"write", "after the request"}).exitCode, 0);
  ASSERT_TRUE(testutil::Exists(env_.LogPath()));
  const std::string log = ReadFile(env_.LogPath());
  EXPECT_EQ(log.find("during"), std::string::npos);
  EXPECT_NE(log.find("after the request"), std::string::npos);
}

// espeak-ng keeps a few allocations past espeak_ng_Terminate; they are its own, not ours, so the
// leak check is off in the children that run it.
Fields EspeakEnv(Fields extra = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  return extra;
}

// Our espeak-ng adapter, as an installation names it.
TEST_F(SpeakTest, EspeakAdapterSpeaksGerman) {
  SetAdapter(Adapter("tts_espeak"));
  const std::string dest = env_ / "voice.wav";
  const std::string text = "Gr\xC3\xBC\xC3\x9F Gott, die Stra\xC3\x9F" "e ist sch\xC3\xB6n.";
  const auto r = Speak({{"text", text}, {"dest", dest}}, EspeakEnv());
  ASSERT_EQ(r.out, "OK") << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(Shell("soxi -r " + Quote(dest)).out, "8000\n");
  EXPECT_EQ(Shell("soxi -c " + Quote(dest)).out, "1\n");
  EXPECT_EQ(Shell("soxi -b " + Quote(dest)).out, "16\n");
  const double seconds = std::stod(Shell("soxi -D " + Quote(dest)).out);
  EXPECT_GT(seconds, 1.2);  // seven words
  EXPECT_LT(seconds, 6.0);
  // Trimmed: no more than half a second (4000 samples) of silence at either end, give or take
  // the faint onset and fade of the first and last phonemes.
  const auto y = wavtest::ParseSamples16(ReadFile(dest).substr(44));
  size_t first = y.size(), last = 0;
  for (size_t i = 0; i < y.size(); ++i)
    if (y[i] > 1000 || y[i] < -1001) {
      first = std::min(first, i);
      last = i;
    }
  EXPECT_LE(first, 4400u);
  EXPECT_LE(y.size() - last, 4400u);
}

// Only a voice that espeak-ng lists is spoken: by its name, its identifier or the identifier's
// last component, in any case, with a variant only as the last component of a listed variant's
// identifier, in its own case. Everything else (folders of espeak-ng's voice tree and variant
// files, which crash espeak-ng, names that climb out of its data folder or overrun its buffers,
// unknown variants) is refused before espeak-ng sees it, as an adapter that does not start.
TEST_F(SpeakTest, EspeakAdapterVoices) {
  SetAdapter(Adapter("tts_espeak"));
  // An installed voice by its file, as espeak-ng lists them.
  const std::string installed = Shell("espeak-ng --voices=de | awk 'NR==2 {print $5}'").out;
  ASSERT_FALSE(installed.empty());
  struct Case {
    std::string voice;
    bool spoken;
  };
  const Case cases[] = {
      {"de", true},
      {"de+f3", true},
      {"en-us", true},
      {"gmw/de", true},
      {installed.substr(0, installed.size() - 1), true},
      {"DE", true},
      {"GMW/De", true},
      {"german", true},
      {"En-US+m1", true},
      {"de+Alex", true},
      {"de+alex", false},
      {"de+F3", false},
      {"de+", false},
      {"de+nosuch", false},
      {"de+3", false},
      {"gmw", false},
      {"roa", false},
      {"zle", false},
      {"sem", false},
      {"art", false},
      {"gmw/", false},
      {"/de", false},
      {"w/de", false},
      {"e", false},
      {"!v/m1", false},
      {"m1", false},
      {"+f3", false},
      {"de+!v/f3", false},
      {"de+" + std::string(34, 'a'), false},
      {"de+" + std::string(37, 'a'), false},
      {std::string(200, 'a'), false},
      {"de+../../../../etc/passwd", false},
      {"../de", false},
      {"/usr/share/espeak-ng-data/voices/de", false},
      {"de\n", false},
      {"de+f3\t", false},
      {"de\x7F", false},
      {"xx-no-such-voice", false},
  };
  for (const Case& c : cases) {
    ::unlink(Dest().c_str());
    const auto r = Speak({}, EspeakEnv({{"KALDERO_TTS_VOICE", c.voice}}));
    EXPECT_EQ(r.out, c.spoken ? "OK" : kRefused) << c.voice << r.err;
    EXPECT_EQ(r.exitCode, 0) << c.voice;
    EXPECT_EQ(testutil::Exists(Dest()), c.spoken) << c.voice;
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << c.voice;
  }
}

// The adapter only writes a file: it opens no sound system, so it makes nothing in the home folder
// (neither a missing one nor in an empty one), the temporary folder or the runtime folder.
TEST_F(SpeakTest, EspeakAdapterTouchesNoSoundSystem) {
  SetAdapter(Adapter("tts_espeak"));
  const std::string missing = env_ / "no-home";
  const std::string fresh = env_ / "home";
  std::filesystem::create_directories(fresh);
  for (const std::string& home : {missing, fresh}) {
    ::unlink(Dest().c_str());
    const auto r = Speak({}, EspeakEnv({{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt},
                                        {"PULSE_SERVER", std::nullopt}}));
    ASSERT_EQ(r.out, "OK") << home << r.err;
    EXPECT_GT(ReadFile(Dest()).size(), 0u) << home;
  }
  EXPECT_FALSE(testutil::Exists(missing));
  EXPECT_EQ(testutil::ListDir(fresh), std::vector<std::string>{});
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  for (const std::string& name : testutil::ListDir(env_ / "run")) EXPECT_EQ(name, "KALDERO");
}

// The system's own audio library loaded first (here preloaded by the caller) would take the
// adapter's place as espeak-ng's audio library and open the sound system: the adapter refuses to
// start then, and nothing reaches the home folder.
TEST_F(SpeakTest, EspeakAdapterRefusesTheSystemsAudioLibrary) {
  const std::string system =
      Shell("ldconfig -p | awk '$1 == \"libpcaudio.so.0\" {print $NF; exit}'").out;
  if (system.empty()) GTEST_SKIP() << "the system has no libpcaudio.so.0";
  SetAdapter(Adapter("tts_espeak"));
  const std::string home = env_ / "home";
  std::filesystem::create_directories(home);
  Fields extra = EspeakEnv({{"LD_PRELOAD", system.substr(0, system.size() - 1)}, {"HOME", home}});
  extra["ASAN_OPTIONS"] = *extra["ASAN_OPTIONS"] + ":verify_asan_link_order=0";
  const auto r = Speak({}, extra);
  EXPECT_EQ(r.out, kRefused) << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(testutil::Exists(Dest()));
  EXPECT_EQ(testutil::ListDir(home), std::vector<std::string>{});
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
}

// TtsInit of our espeak-ng adapter in a child process of its own, the library first (none when
// empty) loaded before the adapter with flags; the adapter by its path or, with throughFd, through
// the /proc entry of a descriptor open on it.
int EspeakInitAfter(const std::string& first, int flags, bool throughFd = false) {
  const pid_t pid = testutil::ForkChild([&] {
    if (!first.empty() && !::dlopen(first.c_str(), flags)) return 10;
    std::string path = Adapter("tts_espeak");
    if (throughFd) path = "/proc/self/fd/" + std::to_string(::open(path.c_str(), O_RDONLY));
    void* adapter = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto init = adapter ? reinterpret_cast<int (*)()>(::dlsym(adapter, "TtsInit")) : nullptr;
    return init ? init() : 11;
  });
  return testutil::WaitChild(pid);
}

// espeak-ng's audio calls resolve elsewhere: to a library of another name in the global scope,
// which comes before the adapter; or, when espeak-ng itself was loaded before the adapter, to the
// system's audio library that it took as its own then. The adapter refuses to start in both.
TEST_F(SpeakTest, EspeakAdapterRefusesAudioCallsBoundElsewhere) {
  EXPECT_EQ(EspeakInitAfter("", 0), 1);
  EXPECT_EQ(EspeakInitAfter("", 0, true), 1);
  EXPECT_EQ(EspeakInitAfter(Adapter("other_audio"), RTLD_NOW | RTLD_GLOBAL), 0);
  EXPECT_EQ(EspeakInitAfter("libespeak-ng.so.1", RTLD_NOW | RTLD_LOCAL), 0);
}

// The adapter's output call, in a child process of its own: 1 only when every sample reached the
// file.
TEST_F(SpeakTest, EspeakAdapterOutputFailsWhenASampleWriteFails) {
  const pid_t pid = testutil::ForkChild([this] {
    void* adapter = ::dlopen(Adapter("tts_espeak").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!adapter) return 10;
    auto init = reinterpret_cast<int (*)()>(::dlsym(adapter, "TtsInit"));
    auto output = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(adapter, "TtsOutput"));
    if (!init || !output || !init()) return 11;
    const std::string good = env_ / "voice.pcm";
    WriteFile(good, "");
    if (output("Hallo Welt", good.c_str()) != 1 || ReadFile(good).empty()) return 12;
    return output("Hallo Welt", "/dev/full") == 0 ? 0 : 13;
  });
  EXPECT_EQ(testutil::WaitChild(pid), 0);
}

}  // namespace
