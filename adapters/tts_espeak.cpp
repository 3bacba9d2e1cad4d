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
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/no_audio.h"
#include "platform/version_note.h"

// The adapter's own version 1.0; product version 3.0, the product generation it is made for.
KALDERO_VERSION_NOTE(1, 0, 0, 0, 3, 0, 0, 0);

namespace {

constexpr char kDefaultVoice[] = "de";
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

// Whether espeak-ng's audio calls reach this library's stand-in.
bool AudioLibraryIsOurs() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&espeak_ng_Initialize), &info) || !info.dli_fname)
    return false;
  void* espeak = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!espeak) return false;
  const bool ours = AudioCallsBoundHere(espeak);
  ::dlclose(espeak);
  return ours;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view LastComponent(std::string_view identifier) {
  const size_t slash = identifier.rfind('/');
  return slash == std::string_view::npos ? identifier : identifier.substr(slash + 1);
}

struct ListedName {
  std::string name;
  std::string identifier;
};

// Whether espeak-ng may be handed the voice name: espeak-ng takes any name for a path below its
// data folder, and one that names no voice file (a folder of its voice tree, a variant file) makes
// it crash. So only what it lists passes: a voice by its name, its identifier ("gmw/de") or the
// identifier's last component ("de"), case-insensitively as espeak-ng looks them up; and a variant
// behind the first '+' only as the last component of a listed variant's identifier ("f3" of
// "!v/f3"), exactly, since variant files are opened by that name.
bool ListedVoice(std::string_view wanted) try {
  const size_t plus = wanted.find('+');
  const std::string_view voice = wanted.substr(0, plus);
  // espeak_ListVoices hands out one array, which its next call frees: the voices are copied out
  // before the variants are asked for.
  std::vector<ListedName> voices;
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v)
    voices.push_back({(*v)->name ? (*v)->name : "", (*v)->identifier ? (*v)->identifier : ""});
  bool found = false;
  for (const ListedName& v : voices)
    found = found || SameLetters(voice, v.name) || SameLetters(voice, v.identifier) ||
            SameLetters(voice, LastComponent(v.identifier));
  if (!found || plus == std::string_view::npos) return found;
  const std::string_view variant = wanted.substr(plus + 1);
  espeak_VOICE variants{};
  variants.languages = "variant";
  for (const espeak_VOICE** v = espeak_ListVoices(&variants); v && *v; ++v)
    if ((*v)->identifier && LastComponent((*v)->identifier) == variant) return true;
  return false;
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace

extern "C" {

// Initialises espeak-ng for synchronous synthesis with the voice. Missing voice data, a voice name
// that espeak-ng does not list, or an audio library that is not this one gives 0 (never an exit of
// the process).
[[gnu::visibility("default")]] int TtsInit() {
  if (g_ready) return 1;
  const char* voice = std::getenv("KALDERO_TTS_VOICE");
  if (!voice || !*voice) voice = kDefaultVoice;
  if (!AudioLibraryIsOurs()) return 0;
  espeak_ng_InitializePath(nullptr);  // $ESPEAK_DATA_PATH, else the installed data
  if (!ListedVoice(voice)) return 0;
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
