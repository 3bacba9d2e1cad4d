// soundupload: the CGI request that turns an uploaded WAV recording into a stored voice file
// (16-bit linear mono at 8 kHz) and trims the silence at both of its ends.
#include "audio/audio.h"
#include "audio/silence.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/version_note.h"

KALDERO_PRODUCT_VERSION_NOTE();

namespace {

constexpr int kPathSize = 260;
constexpr int16_t kTrimThreshold = 1500;

enum ExitCode { kOk = 0, kNoFile = 1, kNoDest = 2, kConversionFailed = 3 };

// Reads a form field into buf. Returns 1 when present, 0 when missing, -1 when too long.
int ReadField(const char* name, char (&buf)[kPathSize]) {
  const uint32_t n = platform::GetEnv(name, buf, kPathSize);
  if (n == 0) return 0;
  return n < kPathSize ? 1 : -1;
}

int Answer(const char* text, int code) {
  platform::WriteAnswer(text);
  platform::FlushAnswer();
  return code;
}

}  // namespace

int WavIntakeMain() {
  platform::DrainStandardInput();

  char file[kPathSize];
  switch (ReadField("file", file)) {
    case 0: return Answer("Systemfehler: Parameter 'file' fehlt\n", kNoFile);
    case -1: return Answer("Systemfehler: Parameter 'file' zu lang\n", kNoFile);
  }
  char dest[kPathSize];
  switch (ReadField("dest", dest)) {
    case 0: return Answer("Systemfehler: Parameter 'dest' fehlt\n", kNoDest);
    case -1: return Answer("Systemfehler: Parameter 'dest' zu lang\n", kNoDest);
  }

  if (!AudioConvertFile(dest, kAudioStoredVoice, file, 0))
    return Answer("Konvertierungs- oder Formatfehler\n", kConversionFailed);
  AudioTrimSilence(dest, kAudioStoredVoice, kTrimThreshold);  // a failed trim keeps the file
  return Answer("OK", kOk);
}

int main() {
  platform::InitRequestProcess();
  return WavIntakeMain();
}
