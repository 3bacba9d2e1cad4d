// Silence: trimming it from both ends of a voice file, writing it, measuring it, and the
// installation's threshold of what counts as silent.
#pragma once

#include <cstdint>

#include "audio/audio.h"

// Rewrites the audio file path so that it keeps half a second before its first and after its last
// loud sample (a sample s with s > threshold or s < -threshold - 1). A file named "*.wav" with a
// readable RIFF/WAVE header is trimmed in its data part, read as the header's format (so cuts
// fall on its frames), and its sizes are brought up to date; a trim that keeps no sample drops
// the chunks behind the data, so the file reads back as empty. Any other file is read as raw
// samples of type. The file is replaced as a request output of platform::AtomicFile.
// threshold -1 takes AudioGetSilenceClipValue().
// A file without a loud sample, an empty one and one shorter than a sample are left as they are
// (result 1). Returns 0, with the file untouched, for a NULL path, another negative threshold, a
// type without a decoder, or a file that cannot be read or replaced.
int AudioTrimSilence(const char* path, AudioType type, int16_t threshold);

// What AudioTrimSilenceInto did.
enum AudioTrimResult {
  kTrimFailed = 0,        // a read, the threshold or the type failed; out may hold part of a file
  kTrimWritten = 1,       // out holds the trimmed file
  kTrimNothingToCut = 2,  // no loud sample (or none at all): the source stands as it is
};

// AudioTrimSilence on the file open for reading as fd, writing the trimmed file into out, an
// unpublished file that the caller opened and commits or discards; wav says whether the file is
// read through its RIFF/WAVE header (AudioTrimSilence decides it by the file's name, which an
// unpublished file does not have). fd and out must be different files.
AudioTrimResult AudioTrimSilenceInto(int fd, bool wav, AudioType type, int16_t threshold,
                                     platform::AtomicFile* out);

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
