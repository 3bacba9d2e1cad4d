// soundupload: the CGI request that turns an uploaded WAV recording into a stored voice file
// (16-bit linear mono at 8 kHz) and trims the silence at both of its ends.
#include "audio/audio.h"
#include "audio/silence.h"
#include "platform/atomic_file.h"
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

// Converts the upload into an unpublished file and trims it, in place where the kept stretch
// begins with the first sample, else into a second one; the destination is replaced once, by the
// trimmed file, or by the converted one when the trim fails (the request still succeeds then).
// Whether a WAV header is written and read follows the destination's name.
bool ConvertAndTrim(const char* dest, const char* upload) {
  const bool wav = AudioPathIsWav(dest);
  platform::AtomicFile converted;
  if (!converted.Open(dest) ||
      !AudioConvertInto(&converted, wav, kAudioStoredVoice, upload, 0))
    return false;
  const int fd = converted.Descriptor();
  if (fd >= 0) {
    switch (AudioTrimSilenceInPlace(fd, wav, kAudioStoredVoice, kTrimThreshold)) {
      case kTrimNotInPlace: break;
      case kTrimDamaged: return false;  // neither converted nor trimmed: nothing is published
      default: return converted.Commit();
    }
  }
  platform::AtomicFile trimmed;
  if (fd >= 0 && trimmed.Open(dest) &&
      AudioTrimSilenceInto(fd, wav, kAudioStoredVoice, kTrimThreshold, &trimmed) == kTrimWritten &&
      trimmed.Commit())
    return true;
  return converted.Commit();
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

  if (!ConvertAndTrim(dest, file))
    return Answer("Konvertierungs- oder Formatfehler\n", kConversionFailed);
  return Answer("OK", kOk);
}

int main() {
  platform::InitRequestProcess();
  return WavIntakeMain();
}
