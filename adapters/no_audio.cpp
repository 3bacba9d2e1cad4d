// An audio library without a device, in place of the one espeak-ng links (libpcaudio.so.0).
#include "adapters/no_audio.h"

#include <dlfcn.h>

#include <cerrno>

extern "C" {

audio_object* create_audio_device_object(const char*, const char*, const char*) {
  return nullptr;
}

int audio_object_open(audio_object*, audio_object_format, uint32_t, uint8_t) { return ENODEV; }

void audio_object_close(audio_object*) {}

void audio_object_destroy(audio_object*) {}

int audio_object_write(audio_object*, const void*, size_t) { return ENODEV; }

int audio_object_drain(audio_object*) { return ENODEV; }

int audio_object_flush(audio_object*) { return ENODEV; }

const char* audio_object_strerror(audio_object*, int) { return "no audio device"; }

}  // extern "C"

namespace {

constexpr const char* kAudioCalls[] = {
    "create_audio_device_object", "audio_object_open",  "audio_object_close",
    "audio_object_destroy",       "audio_object_write", "audio_object_drain",
    "audio_object_flush",         "audio_object_strerror",
};

// Whether address lies in the object loaded at base. Objects are told apart by where they were
// loaded, not by file name: this library may have been loaded through a /proc/self/fd entry.
bool LoadedAt(void* address, void* base) {
  Dl_info info{};
  return address && ::dladdr(address, &info) && info.dli_fbase == base;
}

}  // namespace

bool AudioCallsBoundHere(void* library) {
  // The address of a function of internal linkage is this library's own; that of an exported one
  // is whatever the loader bound, which a preloaded library of the same name decides.
  Dl_info self{};
  if (!library || !::dladdr(reinterpret_cast<void*>(&LoadedAt), &self) || !self.dli_fbase)
    return false;
  for (const char* name : kAudioCalls) {
    // RTLD_DEFAULT searches from here: the global scope, then this library's load group, to
    // which the library (loaded as this one's dependency) belongs. The handle searches that
    // library's own dependencies, where its audio library is whatever took that name first. A
    // library that makes no audio call finds none there.
    void* const bound = ::dlsym(library, name);
    if (!LoadedAt(::dlsym(RTLD_DEFAULT, name), self.dli_fbase) ||
        (bound && !LoadedAt(bound, self.dli_fbase)))
      return false;
  }
  return true;
}
