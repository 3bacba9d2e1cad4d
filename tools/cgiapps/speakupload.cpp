// speakupload: the CGI request that has a text spoken by the installation's text-to-speech adapter
// and stores the result as a voice file (16-bit linear mono at 8 kHz), its silence trimmed.
#include <unistd.h>

#include <cstdint>

#include "audio/audio.h"
#include "audio/silence.h"
#include "audio/tts.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/tempfile.h"
#include "platform/version_note.h"

KALDERO_PRODUCT_VERSION_NOTE();

namespace {

constexpr uint32_t kPathSize = 260;
constexpr uint32_t kTextSize = 4096;
constexpr int16_t kTrimThreshold = 200;
// An adapter's output that no request holds and that was last written longer ago than this is
// what a killed request left.
constexpr int64_t kAbandonedAfterSeconds = 60;

// The adapter refused to start: the binding has no text for that, so the request gives one in
// the style of the binding's own texts.
constexpr char kAdapterRefused[] = "TTS error: adapter initialization failed";
constexpr char kSpeechFailed[] = "Fehler beim Erzeugen der Sprachausgabe";
constexpr char kConversionFailed[] = "Fehler beim Konvertieren der TTS-Ausgabe";

char g_text[kTextSize];

// The adapter's output: an empty file that the system made itself, exclusively, under a name
// that no one can use up in advance; removed on every path once it was made, also when SIGTERM,
// SIGHUP or SIGINT end the request. What a kill or a crash left of other requests is removed
// first; this request's file is held (locked) while the request lives, so that no other one takes
// it for such a leftover.
class TempOutput {
 public:
  bool Make() {
    char folder[kPathSize];
    const uint32_t n = platform::TemporaryFolder(folder, kPathSize);
    if (n == 0 || n >= kPathSize) return false;
    platform::RemoveAbandonedTempFiles(folder, "VM_", kAbandonedAfterSeconds);
    const platform::TerminationSignalsHeld held;
    int fd = -1;
    made_ = platform::MakeTempFileRandom(folder, "VM_", path_, kPathSize, &fd);
    if (!made_) return false;
    held_.reset(fd);
    removal_.Arm(path_);
    return true;
  }
  const char* path() const { return path_; }
  ~TempOutput() {
    if (made_) ::unlink(path_);
    removal_.Disarm();
  }

 private:
  char path_[kPathSize] = {};
  bool made_ = false;
  platform::UniqueFd held_;
  platform::RemovalOnSignal removal_;
};

// The request after its form fields: the answer text.
const char* Speak(const char* dest) {
  // Switched off before anything is loaded, so that neither this process nor the ones that start
  // while it runs write a log line.
  LogSetMode(LOG_OFF);

  if (!TtsAdapterLoad()) {
    const char* error = TtsAdapter()->error;
    return *error ? error : kAdapterRefused;
  }
  Utf8ToLatin1InPlace(g_text);

  TempOutput temp;
  if (!temp.Make()) return kSpeechFailed;
  if (!TtsAdapter()->TtsOutput(g_text, temp.path())) return kSpeechFailed;
  const AudioType type = TtsAdapter()->TtsAudiotype();
  AudioTrimSilence(temp.path(), type, kTrimThreshold);  // a failed trim leaves the output as it is
  // The name ends in ".tmp", never "wav": a raw type is read from the first byte.
  if (!AudioConvertFile(dest, kAudioStoredVoice, temp.path(), type)) return kConversionFailed;
  return "OK";
}

// The answer for the form fields, or NULL when they are all present; dest is filled then.
const char* ReadFields(char (&dest)[kPathSize]) {
  const uint32_t text = platform::GetEnv("text", g_text, kTextSize);
  if (text == 0) return "Parameter 'text' fehlt";
  if (text >= kTextSize) return "Text zu lang";
  // Only its presence counts: a value too long for the buffer is present too.
  char name[kPathSize];
  if (platform::GetEnv("KDP_FILENAME", name, kPathSize) == 0)
    return "Parameter 'KDP_FILENAME' fehlt";
  const uint32_t n = platform::GetEnv("dest", dest, kPathSize);
  if (n == 0) return "Parameter 'dest' fehlt";
  if (n >= kPathSize) return "Parameter 'dest' zu lang";
  return nullptr;
}

}  // namespace

// Writes text to standard output as it is.
void PrintString(const char* text) { platform::WriteAnswer(text); }

int TtsIntakeMain() {
  char dest[kPathSize] = {};
  platform::DrainStandardInput();
  const char* answer = ReadFields(dest);
  if (!answer) answer = Speak(dest);
  platform::WriteAnswer(answer);
  TtsAdapterRelease();
  platform::FlushAnswer();
  return 0;
}

int main() {
  platform::InitRequestProcess();
  return TtsIntakeMain();
}
