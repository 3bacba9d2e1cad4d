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
  kTrimNotInPlace = 3,    // AudioTrimSilenceInPlace only: the file is unchanged, trim it elsewhere
  kTrimDamaged = 4,       // AudioTrimSilenceInPlace only: a write failed halfway, the file is lost
};

// AudioTrimSilence on the file open for reading as fd, writing the trimmed file into out, an
// unpublished file that the caller opened and commits or discards; wav says whether the file is
// read through its RIFF/WAVE header (AudioTrimSilence decides it by the file's name, which an
// unpublished file does not have). fd and out must be different files.
AudioTrimResult AudioTrimSilenceInto(int fd, bool wav, AudioType type, int16_t threshold,
                                     platform::AtomicFile* out);

// The same trim on the file open for reading and writing as fd (the unpublished file of a
// platform::AtomicFile), done in place where the kept stretch begins with the first sample and
// nothing follows the samples (no chunk behind a WAV file's data): the file is cut behind the
// stretch and a WAV header's sizes are rewritten, which gives the bytes AudioTrimSilenceInto would
// write and saves copying them. kTrimNotInPlace, the file unchanged, where the stretch begins
// later or chunks follow. kTrimFailed leaves the file as it was (a failed write is undone);
// kTrimDamaged only when the undoing failed too.
AudioTrimResult AudioTrimSilenceInPlace(int fd, bool wav, AudioType type, int16_t threshold);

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
