// MP3 output through LAME, bound at run time by name: the library's functions are looked up once
// per process, and the encoder is set up for constant-bit-rate voice at the source's own rate.
#include "audio/mp3.h"

#include <lame/lame.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/profile.h"
#include "platform/lasterror.h"
#include "platform/library.h"

namespace {

constexpr char kDefaultLibrary[] = "libmp3lame.so.0";
constexpr size_t kPathSize = 260;
constexpr size_t kChunkFrames = 1 << 16;  // frames handed to LAME per call, so sizes fit an int

// The LAME functions the encoder uses; all set, or the codec is missing.
struct Lame {
  decltype(&lame_init) init;
  decltype(&lame_close) close;
  decltype(&lame_set_in_samplerate) setInRate;
  decltype(&lame_set_out_samplerate) setOutRate;
  decltype(&lame_set_num_channels) setChannels;
  decltype(&lame_set_mode) setMode;
  decltype(&lame_set_VBR) setVbr;
  decltype(&lame_set_brate) setBitRate;
  decltype(&lame_set_bWriteVbrTag) setVbrTag;
  decltype(&lame_set_write_id3tag_automatic) setId3Automatic;
  decltype(&lame_init_params) initParams;
  decltype(&lame_encode_buffer) encode;
  decltype(&lame_encode_buffer_interleaved) encodeInterleaved;
  decltype(&lame_encode_flush) flush;
};

template <typename T>
bool Bind(void* library, const char* name, T& slot) {
  slot = reinterpret_cast<T>(platform::LibrarySymbol(library, name));
  return slot != nullptr;
}

// The codec library: a bare name through the system loader's search of the system's library
// folders; a path (a relative one against the program's folder) through the trusted-library rule
// (the file it leads to and every folder above it root's or ours, writable by nobody else), since
// its code runs as whoever encodes. A refused file is logged.
void* LoadCodecLibrary(const char* name) {
  if (!std::strchr(name, '/')) return platform::LoadLibraryPath(name);
  std::string path = name;
  if (path[0] != '/') {
    char folder[kPathSize];
    if (!GetModuleFolder(nullptr, folder, sizeof folder)) return nullptr;
    path = folder + path;
  }
  void* library = platform::LoadTrustedLibrary(path.c_str());
  if (!library && platform::LastError() == platform::kErrorAccessDenied)
    LogWrite("mp3 error: library '%s' refused, another account than root or ours may change it "
             "or a folder above it", path.c_str());
  return library;
}

// The process-wide binding: loaded at the first use, never unloaded; NULL when there is no codec.
const Lame* LameFunctions() {
  static bool tried = false;
  static Lame lame;
  static bool bound = false;
  if (tried) return bound ? &lame : nullptr;
  tried = true;
  // Read whole: the profile cuts a value to its buffer, and a cut name would name another file.
  char name[4 * kPathSize];
  ProfileGetString("mp3", "library", name, sizeof name);
  if (std::strlen(name) >= kPathSize) return nullptr;  // too long for a path: no codec
  void* library = LoadCodecLibrary(*name ? name : kDefaultLibrary);
  if (!library) return nullptr;
  bound = Bind(library, "lame_init", lame.init) && Bind(library, "lame_close", lame.close) &&
          Bind(library, "lame_set_in_samplerate", lame.setInRate) &&
          Bind(library, "lame_set_out_samplerate", lame.setOutRate) &&
          Bind(library, "lame_set_num_channels", lame.setChannels) &&
          Bind(library, "lame_set_mode", lame.setMode) &&
          Bind(library, "lame_set_VBR", lame.setVbr) &&
          Bind(library, "lame_set_brate", lame.setBitRate) &&
          Bind(library, "lame_set_bWriteVbrTag", lame.setVbrTag) &&
          Bind(library, "lame_set_write_id3tag_automatic", lame.setId3Automatic) &&
          Bind(library, "lame_init_params", lame.initParams) &&
          Bind(library, "lame_encode_buffer", lame.encode) &&
          Bind(library, "lame_encode_buffer_interleaved", lame.encodeInterleaved) &&
          Bind(library, "lame_encode_flush", lame.flush);
  if (!bound) platform::FreeLibraryHandle(library);
  return bound ? &lame : nullptr;
}

// The constant bit rate for one channel at an MPEG rate, in kbit/s; 0 for a rate MPEG lacks.
int VoiceBitRate(unsigned rate) {
  switch (rate) {
    case 8000: return 16;
    case 11025: case 12000: return 24;
    case 16000: case 22050: case 24000: return 32;
    case 32000: case 44100: case 48000: return 64;
    default: return 0;
  }
}

struct Closer {
  const Lame* lame;
  void operator()(lame_global_flags* gf) const { lame->close(gf); }
};

struct Freer {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

unsigned AudioMp3SourceRate(AudioType type) {
  const unsigned khz = AudioRateOf(type);
  switch (khz) {
    case 11: return 11025;
    case 22: return 22050;
    case 44: return 44100;
    default: return khz * 1000;
  }
}

unsigned char* AudioEncodeMp3(const short* pcm, AudioType type, unsigned count,
                              unsigned* bytesOut) {
  if (!pcm || count == 0) return nullptr;
  const uint8_t encoding = AudioEncodingOf(type);
  if (encoding != PCM16 && encoding != PCM16_STEREO) return nullptr;
  const int channels = encoding == PCM16_STEREO ? 2 : 1;
  const unsigned rate = AudioMp3SourceRate(type);
  const int bitRate = VoiceBitRate(rate) * channels;
  if (bitRate == 0) return nullptr;
  const size_t frames = count / static_cast<unsigned>(channels);
  if (frames == 0) return nullptr;
  const Lame* lame = LameFunctions();
  if (!lame) return nullptr;

  std::unique_ptr<lame_global_flags, Closer> gf(lame->init(), Closer{lame});
  if (!gf) return nullptr;
  lame->setChannels(gf.get(), channels);
  lame->setInRate(gf.get(), static_cast<int>(rate));
  lame->setOutRate(gf.get(), static_cast<int>(rate));
  lame->setMode(gf.get(), channels == 2 ? JOINT_STEREO : MONO);
  lame->setVbr(gf.get(), vbr_off);
  lame->setBitRate(gf.get(), bitRate);
  lame->setVbrTag(gf.get(), 0);
  lame->setId3Automatic(gf.get(), 0);
  if (lame->initParams(gf.get()) < 0) return nullptr;

  // LAME's bound for one call: 1.25 times the frames plus 7200 bytes; the flush needs 7200.
  const uint64_t capacity = static_cast<uint64_t>(frames) * 5 / 4 + 7200 * (frames / kChunkFrames + 2);
  if (capacity > UINT32_MAX) return nullptr;
  std::unique_ptr<unsigned char, Freer> out(static_cast<unsigned char*>(std::malloc(capacity)));
  if (!out) return nullptr;
  uint64_t used = 0;
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kChunkFrames, frames - done);
    const int room = static_cast<int>(std::min<uint64_t>(capacity - used, INT32_MAX));
    const short* in = pcm + done * static_cast<size_t>(channels);
    const int got = channels == 2
        ? lame->encodeInterleaved(gf.get(), const_cast<short*>(in), static_cast<int>(n),
                                  out.get() + used, room)
        : lame->encode(gf.get(), in, in, static_cast<int>(n), out.get() + used, room);
    if (got < 0) return nullptr;
    used += static_cast<uint64_t>(got);
    done += n;
  }
  const int room = static_cast<int>(std::min<uint64_t>(capacity - used, INT32_MAX));
  const int tail = lame->flush(gf.get(), out.get() + used, room);
  if (tail < 0) return nullptr;
  used += static_cast<uint64_t>(tail);
  if (bytesOut) *bytesOut = static_cast<unsigned>(used);
  if (used == 0) return nullptr;
  return out.release();
}
