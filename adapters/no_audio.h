// The audio library's interface that espeak-ng calls (that of libpcaudio.so.0), with no device
// behind it: the espeak-ng adapter carries it so that espeak-ng never loads or opens a sound
// system (see tts_espeak.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct audio_object;
enum audio_object_format : int;

// There is no audio device: always NULL.
[[gnu::visibility("default")]] audio_object* create_audio_device_object(const char* device,
                                                                         const char* application,
                                                                         const char* description);

// Every operation on an audio object fails (ENODEV) or does nothing.
[[gnu::visibility("default")]] int audio_object_open(audio_object* object,
                                                     audio_object_format format, uint32_t rate,
                                                     uint8_t channels);
[[gnu::visibility("default")]] void audio_object_close(audio_object* object);
[[gnu::visibility("default")]] void audio_object_destroy(audio_object* object);
[[gnu::visibility("default")]] int audio_object_write(audio_object* object, const void* data,
                                                      size_t bytes);
[[gnu::visibility("default")]] int audio_object_drain(audio_object* object);
[[gnu::visibility("default")]] int audio_object_flush(audio_object* object);
[[gnu::visibility("default")]] const char* audio_object_strerror(audio_object* object, int error);

}  // extern "C"

// Whether every audio call above that the library with the handle makes resolves into this
// library: looked up where the loader binds that library's calls, the global scope (the program, a
// preloaded library) first, then the library's own dependencies.
bool AudioCallsBoundHere(void* library);
