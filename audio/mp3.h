// MP3 output of the audio module: 16-bit linear samples compressed into an MPEG Layer-3 stream by
// LAME (libmp3lame), which is loaded at run time, so that a system without it has no MP3 codec.
//
// Decided once for every caller:
// - The library: the profile value [mp3] library (a bare name is looked up by the system loader,
//   a relative path against the program's folder), "libmp3lame.so.0" when empty; a value of 260
//   characters or more names no codec, and so does a path whose file or folder others than
//   their owner and group may write (logged). It is loaded and bound at the first call that needs
//   it; when that fails, no call of the process encodes.
// - Rates: the type's kHz give the source rate (kHz * 1000, but 11025, 22050 and 44100 for 11, 22
//   and 44), and the stream keeps that rate when MPEG has it (8000, 11025, 12000, 16000, 22050,
//   24000, 32000, 44100 or 48000 Hz); any other rate fails.
// - Constant bit rate suited to voice, per channel: 16 kbit/s at 8 kHz, 24 at 11 and 12 kHz, 32 at
//   16 to 24 kHz, 64 at 32 to 48 kHz; stereo twice that, as joint stereo.
// - The raw stream holds MPEG frames only: no VBR tag frame, no ID3 tag.
// The whole signal is encoded in one call and the whole stream held in memory.
#pragma once

#include "audio/audio.h"

// Compresses count 16-bit values (interleaved frames for PCM16_STEREO; an odd last value of a
// stereo signal is ignored) of type PCM16 or PCM16_STEREO with a rate. Returns a buffer from
// malloc holding the stream, which the caller frees, and stores its length through bytesOut (when
// not NULL). NULL for NULL pcm, count 0 or a type of another encoding (LAME not touched), a rate
// MPEG lacks, no MP3 codec, a failed encoding, and a stream of no bytes (bytesOut set to 0) or one
// of 4 GiB or more.
unsigned char* AudioEncodeMp3(const short* pcm, AudioType type, unsigned count,
                              unsigned* bytesOut);

// The source rate in Hz that the MP3 encoder gives a type's kHz (11025 for 11, ...).
unsigned AudioMp3SourceRate(AudioType type);
