// Audio formats and conversion: the format code, the per-sample codecs (16-bit linear, G.711),
// RIFF/WAVE headers, and the conversion of blocks and files into the stored voice format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {
class AtomicFile;
}

// Low byte: sample rate in whole kHz (0: no rate). High byte: the encoding below. The value 0 as a
// whole means a RIFF/WAVE file whose header gives the format.
using AudioType = uint16_t;

enum AudioEncoding : uint8_t {
  PCM16 = 0x01,         // signed 16-bit little-endian, mono
  ALAW = 0x02,          // G.711 A-law
  MULAW = 0x03,         // G.711 mu-law
  ALAW_REV = 0x04,      // G.711 A-law with the bits of each byte reversed
  PCM16_STEREO = 0x05,  // two signed 16-bit values a frame
  MP3 = 0x06,           // MPEG Layer-3, output only
};

constexpr AudioType kAudioStoredVoice = 0x108;  // PCM16 at 8 kHz

constexpr uint8_t AudioEncodingOf(AudioType t) { return static_cast<uint8_t>(t >> 8); }
constexpr uint8_t AudioRateOf(AudioType t) { return static_cast<uint8_t>(t & 0xFF); }

// Returns the 16-bit value of the sample stored at `sample`.
using SampleDecoder = short (*)(const void* sample);
// Stores `value` as one sample at `sample`.
using SampleEncoder = void (*)(void* sample, short value);

// The 44 bytes written ahead of the samples of a "wav" destination (little-endian numbers).
struct WavHeader {
  char riff[4];            // "RIFF"
  uint32_t riffSize;       // data bytes + 36
  char wave[4];            // "WAVE"
  char fmt[4];             // "fmt "
  uint32_t fmtSize;        // 16
  uint16_t formatTag;      // 1 PCM16 and stereo, 6 ALAW, 7 MULAW, 0 ALAW_REV and MP3
  uint16_t channels;       // 2 for PCM16_STEREO, else 1
  uint32_t sampleRate;     // kHz * 1000
  uint32_t byteRate;       // sample rate * element size
  uint16_t blockAlign;     // element size
  uint16_t bitsPerSample;  // 16 for PCM16_STEREO, else element size * 8
  char data[4];            // "data"
  uint32_t dataSize;       // element count * element size
};
static_assert(sizeof(WavHeader) == 44, "WavHeader is written as it lies in memory");

// The header for `count` elements of `elementSize` bytes in the encoding of `type`.
WavHeader WavHeaderMake(AudioType type, uint32_t elementSize, uint32_t count);

// Converts srcPath into destPath as destType (decode, normalise to a peak of 28000, resample,
// encode; a "wav" destination gets a WavHeader). A source named "*.wav" or given as type 0 is read
// through its RIFF/WAVE header. With either path NULL only tests whether the types convert. The
// destination appears only when complete (it may name the source) and is written as a request
// output of platform::AtomicFile: only a regular file the caller may write is replaced, a link
// in its place is replaced, not followed. Returns 1 or 0.
int AudioConvertFile(const char* destPath, AudioType destType, const char* srcPath,
                     AudioType srcType);

// The conversion of AudioConvertFile into out, an unpublished file that the caller opened on the
// destination and commits or discards (so that further steps can work on it before it is
// published); wavHeader says whether the WavHeader goes first, which AudioConvertFile decides by
// the destination's extension. Returns 1, or 0 when the source is refused or a step fails (out
// may then hold part of the output: discard it).
int AudioConvertInto(platform::AtomicFile* out, bool wavHeader, AudioType destType,
                     const char* srcPath, AudioType srcType);

// Converts count samples between two types of the same rate, without resampling or
// normalisation. NULL buffers only test the types. Returns 1 or 0.
int AudioConvertBuffer(void* dst, AudioType dstType, const void* src, AudioType srcType,
                       unsigned count);

// Reads the RIFF/WAVE header of path: returns its AudioType (0 when refused) and stores the offset
// of the first sample byte through dataOffset (when not NULL).
AudioType WavReadHeader(const char* path, int* dataOffset);

// The same, with 64-bit positions and the length of the sample data: the data chunk's own size,
// or the rest of the file when that size is 0 or 0xFFFFFFFF (streamed files) or runs past it.
AudioType WavReadHeaderEx(const char* path, int64_t* dataOffset, int64_t* dataLength);

// The same on a file that the caller holds open for reading, so that the header and the samples
// read afterwards come from one file even when its path is replaced in between.
AudioType WavReadHeaderFd(int fd, int64_t* dataOffset, int64_t* dataLength);

// Where the chunk after one whose body (of size bytes) ends at the file offset end begins: an
// odd-sized body is followed by a pad byte unless the writer left it out, which is assumed when
// the padded position holds no plausible chunk header (four printable characters) and the
// unpadded one is taken.
int64_t WavChunkAfter(int fd, int64_t end, uint32_t size);

// Decoder and encoder of a type's encoding, with the bytes a sample takes; NULL (sampleSize left
// alone) for an encoding without one. MP3's encoder is the PCM16 one, the stage before compression.
SampleDecoder AudioGetDecoder(AudioType type, int* sampleSize);
SampleEncoder AudioGetEncoder(AudioType type, int* sampleSize);

// Samples in `bytes` bytes of the type: bytes / 2 for PCM16, / 4 for stereo, else bytes.
unsigned AudioBytesToSamples(AudioType type, unsigned bytes);

// Decodes n samples of type at src into 16-bit values (zeros for a type without a decoder). The
// 8-bit encodings need the codec tables built.
void AudioDecodeBlock(AudioType type, const void* src, int16_t* dst, size_t n);

// Builds the codec tables. AudioEnsureTables builds them once per process.
void AudioInitTables();
void AudioEnsureTables();

// G.711 in the form of its common reference coder on 16-bit samples. The mu-law encoder never
// gives 0x00 or 0x01: those codes become 0x02.
uint8_t LinearToALaw(int sample);
int ALawToLinear(uint8_t code);
uint8_t LinearToMuLaw(int sample);
int MuLawToLinear(uint8_t code);
uint8_t BitReverseByte(uint8_t value);

short DecodePcm16(const void* sample);
short DecodeStereo16(const void* sample);
short DecodeALaw(const void* sample);
short DecodeMuLaw(const void* sample);
short DecodeALawRev(const void* sample);
void EncodePcm16(void* sample, short value);
void EncodeStereo16(void* sample, short value);
void EncodeALaw(void* sample, short value);
void EncodeMuLaw(void* sample, short value);
void EncodeALawRev(void* sample, short value);

// True when the file name's extension is "wav" in any case.
bool AudioPathIsWav(const char* path);
