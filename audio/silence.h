// Silence: trimming it from both ends of a voice file, writing it, measuring it, and the
// installation's threshold of what counts as silent.
#pragma once

#include <cstdint>

#include "audio/audio.h"

// Rewrites the audio file path so that it keeps half a second before its first and after its last
// loud sample (a sample s with s > threshold or s < -threshold - 1). A file named "*.wav" with a
// readable RIFF/WAVE header is trimmed in its data part and its sizes are brought up to date; any
// other file is read as raw samples of type. threshold -1 takes AudioGetSilenceClipValue().
// A file without a loud sample, an empty one and one shorter than a sample are left as they are
// (result 1). Returns 0, with the file untouched, for a NULL path, another negative threshold, a
// type without a decoder, or a file that cannot be read or replaced.
int AudioTrimSilence(const char* path, AudioType type, int16_t threshold);

// Creates path holding at least ms milliseconds of silence of type, in whole blocks of 512
// samples. An encoding without a silent sample leaves an empty file and returns 0.
int AudioWriteSilence(const char* path, AudioType type, int ms);

// Milliseconds of silence at the end of the count samples at data; previousMs is carried on when
// the whole block is silent. threshold -1 takes AudioGetSilenceClipValue().
int AudioTrailingSilenceMs(int previousMs, const void* data, int count, int threshold,
                           AudioType type);

// Mean magnitude of the count samples at data (0 for no samples or an unknown type).
unsigned AudioMeanLevel(const void* data, int count, AudioType type);

// The installation's silence threshold (1 to 32767, 1500 when unset), read once per process.
int16_t AudioGetSilenceClipValue();
