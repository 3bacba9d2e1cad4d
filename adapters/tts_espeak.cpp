// Text-to-speech adapter on espeak-ng: the four exports the speech request binds (TtsInit,
// TtsOutput, TtsAudiotype, TtsClose). It speaks Latin-1 text with a German voice by default
// ($KALDERO_TTS_VOICE chooses another) and writes espeak-ng's 22050 Hz output as headerless
// 16-bit samples, which it declares as 0x116 (PCM16 at 22 kHz).
//
// It only writes files, so it opens no sound system: espeak-ng sets up an audio device when its
// output starts, whatever the output mode, through its audio library (libpcaudio.so.0, which
// loads ALSA and PulseAudio, reads the user's sound configuration, reaches for a sound server and
// makes folders in the home and temporary folders). This library is that audio library too: it
// carries the name libpcaudio.so.0 and exports the audio functions, with no device behind them,
// so the loader takes it for espeak-ng's dependency and never loads the system's. TtsInit checks
// that the binding holds before espeak-ng starts.
#include <dlfcn.h>
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "adapters/no_audio.h"
#include "platform/version_note.h"

// The adapter's own version 1.0; product version 3.0, the product generation it is made for.
KALDERO_VERSION_NOTE(1, 0, 0, 0, 3, 0, 0, 0);

namespace {

constexpr char kDefaultVoice[] = "de";
// espeak-ng copies the part of a voice name behind its first '+' (the variant) into a fixed
// buffer, which a variant of 37 characters or more overruns: names of up to 37 characters are
// safe wherever their '+' stands.
constexpr size_t kMaxVoiceName = 37;
constexpr unsigned short kAudioType = 0x116;  // PCM16, 22 kHz (espeak-ng's 22050 Hz)

bool g_ready = false;

// Where the samples of the running synthesis go, and whether every write succeeded.
struct Output {
  int fd = -1;
  bool failed = false;
};

bool WriteAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int OnSamples(short* wav, int count, espeak_EVENT* events) {
  auto* out = static_cast<Output*>(events ? events->user_data : nullptr);
  if (!out) return 1;  // no output to write to: stop
  if (wav && count > 0 && !out->failed) {
    // Samples in the machine's order; little-endian is what the stored files hold.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PCM16 is little-endian");
    if (!WriteAll(out->fd, wav, static_cast<size_t>(count) * sizeof(short))) out->failed = true;
  }
  return out->failed ? 1 : 0;
}

// A voice name that espeak-ng may be handed: it turns the name (and its variant) into paths
// below its data folder and copies it into fixed buffers, so a name that climbs out ("..") or
// starts at the root, holds control characters or is longer than its buffers is refused.
bool SafeVoiceName(const char* name) {
  const size_t n = std::strlen(name);
  if (n == 0 || n > kMaxVoiceName || name[0] == '/' || std::strstr(name, "..")) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Whether espeak-ng's audio calls reach this library's stand-in (or espeak-ng makes none): the
// loader binds them to the first definition in the global scope, then in espeak-ng's own
// dependencies, and both must be this one.
bool AudioLibraryIsOurs() {
  void* const ours = reinterpret_cast<void*>(&create_audio_device_object);
  if (::dlsym(RTLD_DEFAULT, "create_audio_device_object") != ours) return false;
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&espeak_ng_Initialize), &info) || !info.dli_fname)
    return false;
  void* espeak = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!espeak) return false;
  void* const bound = ::dlsym(espeak, "create_audio_device_object");
  ::dlclose(espeak);
  return !bound || bound == ours;
}

}  // namespace

extern "C" {

// Initialises espeak-ng for synchronous synthesis with the voice. Missing voice data, an unknown or
// unsafe voice name, or an audio library that is not this one gives 0 (never an exit of the
// process).
[[gnu::visibility("default")]] int TtsInit() {
  if (g_ready) return 1;
  const char* voice = std::getenv("KALDERO_TTS_VOICE");
  if (!voice || !*voice) voice = kDefaultVoice;
  if (!SafeVoiceName(voice) || !AudioLibraryIsOurs()) return 0;
  espeak_ng_InitializePath(nullptr);  // $ESPEAK_DATA_PATH, else the installed data
  espeak_ng_ERROR_CONTEXT context = nullptr;
  espeak_ng_STATUS status = espeak_ng_Initialize(&context);
  espeak_ng_ClearErrorContext(&context);
  if (status != ENS_OK) return 0;
  if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
    espeak_ng_Terminate();
    return 0;
  }
  if (espeak_ng_SetVoiceByName(voice) != ENS_OK) {
    espeak_ng_Terminate();
    return 0;
  }
  espeak_SetSynthCallback(OnSamples);
  g_ready = true;
  return 1;
}

// Speaks the Latin-1 text into the file at path, replacing its content. 1 when every sample was
// written, 0 otherwise.
[[gnu::visibility("default")]] int TtsOutput(const char* text, const char* path) {
  if (!g_ready || !text || !path) return 0;
  Output out;
  out.fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return 0;
  const espeak_ng_STATUS status =
      espeak_ng_Synthesize(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0,
                           espeakCHARS_8BIT | espeakENDPAUSE, nullptr, &out);
  const bool synthesised = status == ENS_OK && espeak_ng_Synchronize() == ENS_OK;
  const bool closed = ::close(out.fd) == 0;
  return synthesised && closed && !out.failed ? 1 : 0;
}

[[gnu::visibility("default")]] unsigned short TtsAudiotype() { return kAudioType; }

[[gnu::visibility("default")]] void TtsClose() {
  if (g_ready) espeak_ng_Terminate();
  g_ready = false;
}

}  // extern "C"
