// An audio library without a device, in place of the one espeak-ng links (libpcaudio.so.0).
#include "adapters/no_audio.h"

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
