// Silence trimming, silence files and levels over the decoders of the audio module.
#include "audio/silence.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/log.h"
#include "base/profile.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int kDefaultClipValue = 1500;
constexpr size_t kBlockBytes = 1 << 16;

int16_t g_clipValue = -1;  // the profile's threshold once read

// Loud: the sample read as unsigned 16 bits lies strictly between t and 65535 - t.
inline bool IsLoud(int s, int t) { return s > t || s < -t - 1; }

// Threshold -1 stands for the installation's; other negative values are refused (-1 returned).
int ResolveThreshold(int threshold) {
  if (threshold == -1) return AudioGetSilenceClipValue();
  return threshold < 0 ? -1 : threshold;
}

// Finds loud samples of a region of a file, reading it in blocks.
class SampleScanner {
 public:
  SampleScanner(int fd, int64_t start, AudioType type, int size, int threshold)
      : fd_(fd), start_(start), type_(type), size_(size), threshold_(threshold),
        blockSamples_(kBlockBytes / static_cast<size_t>(size)),
        raw_(blockSamples_ * static_cast<size_t>(size)), values_(blockSamples_) {}

  // The index of the first (forward) or last (backward) loud sample in [from, to); -1 for none.
  int64_t Find(int64_t from, int64_t to, bool forward) {
    while (from < to) {
      const int64_t n = std::min<int64_t>(to - from, static_cast<int64_t>(blockSamples_));
      const int64_t at = forward ? from : to - n;
      const size_t bytes = static_cast<size_t>(n * size_);
      if (platform::ReadAt(fd_, raw_.data(), bytes, start_ + at * size_) !=
          static_cast<ssize_t>(bytes)) {
        error_ = true;
        return -1;
      }
      AudioDecodeBlock(type_, raw_.data(), values_.data(), static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) {
        const int64_t i = forward ? k : n - 1 - k;
        if (IsLoud(values_[static_cast<size_t>(i)], threshold_)) return at + i;
      }
      if (forward) from += n;
      else to -= n;
    }
    return -1;
  }

  bool error() const { return error_; }

 private:
  int fd_;
  int64_t start_;
  AudioType type_;
  int size_;
  int threshold_;
  size_t blockSamples_;
  std::vector<uint8_t> raw_;
  std::vector<int16_t> values_;
  bool error_ = false;
};

bool CopyRange(int fd, int64_t from, int64_t to, platform::AtomicFile& out) {
  std::vector<char> buf(kBlockBytes);
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), to - from));
    if (platform::ReadAt(fd, buf.data(), n, from) != static_cast<ssize_t>(n)) return false;
    if (!out.Write(buf.data(), n)) return false;
    from += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

int16_t AudioGetSilenceClipValue() {
  if (g_clipValue >= 0) return g_clipValue;
  const int v = ProfileGetInt("main", "silence_clip_value");
  g_clipValue = static_cast<int16_t>(v <= 0 ? kDefaultClipValue : std::min(v, 32767));
  return g_clipValue;
}

namespace {

// The samples that a trim works on: the whole file, or the data chunk of a WAV file, whose
// header then gives the type (its frame size is where cuts may fall) and whose other chunks are
// kept.
struct TrimRegion {
  int fd = -1;
  AudioType type = 0;
  int size = 0;               // bytes per sample (frame)
  int64_t fileLength = 0;
  bool wav = false;
  int64_t start = 0;          // the first sample byte
  int64_t samples = 0;        // whole samples
  int64_t trailingStart = 0;  // the chunks behind the data (WAV only)
};

// Step 1: where the samples lie and what they are. False when the file cannot be read.
bool LocateSamples(int fd, bool wavName, AudioType type, TrimRegion* r) {
  r->fd = fd;
  r->type = type;
  if (!AudioGetDecoder(type, &r->size)) return false;
  r->fileLength = platform::FileSize(fd);
  if (r->fileLength < 0) return false;
  int64_t length = r->fileLength;
  r->trailingStart = r->fileLength;
  if (wavName && r->fileLength > 0) {
    int64_t offset = 0, dataLength = 0;
    const AudioType header = WavReadHeaderFd(fd, &offset, &dataLength);
    int size = 0;
    if (header && AudioGetDecoder(header, &size)) {
      r->wav = true;
      r->type = header;
      r->size = size;
      r->start = offset;
      length = dataLength;
      const int64_t end = offset + dataLength;
      // A pad byte alone at the end of the file is no chunk of its own.
      r->trailingStart = (dataLength & 1) && end + 1 == r->fileLength
                             ? r->fileLength
                             : WavChunkAfter(fd, end, static_cast<uint32_t>(dataLength & 1));
    }
  }
  r->samples = length / r->size;
  return true;
}

// Step 2: the kept stretch in sample bytes from the region's start, [*from, *to): half a second
// before the first loud sample to half a second after the last; when that margin reaches the
// end, the last sample is dropped. kTrimNothingToCut when no sample is loud.
AudioTrimResult FindKeptStretch(const TrimRegion& r, int threshold, int64_t* from, int64_t* to) {
  if (r.samples == 0) return kTrimNothingToCut;
  if (r.size == 1) AudioEnsureTables();
  // Only the silent edges are read: forward to the first loud sample, backward to the last.
  SampleScanner scan(r.fd, r.start, r.type, r.size, threshold);
  const int64_t first = scan.Find(0, r.samples, true);
  if (first < 0) return scan.error() ? kTrimFailed : kTrimNothingToCut;
  const int64_t last = scan.Find(first, r.samples, false);
  if (scan.error()) return kTrimFailed;
  const int64_t whole = r.samples * r.size;
  const int64_t margin = static_cast<int64_t>(AudioRateOf(r.type)) * r.size * 500;
  *from = std::max<int64_t>(0, first * r.size - margin);
  *to = last * r.size + margin < whole ? last * r.size + margin : whole - r.size;
  return kTrimWritten;
}

// Step 3: the kept stretch into out; a WAV file keeps its other chunks, with its sizes brought
// up to date. A stretch of no samples drops the chunks behind the data, so that the empty data
// chunk (whose size 0 readers take for "up to the end") reads back as no samples.
bool WriteKept(const TrimRegion& r, int64_t from, int64_t to, platform::AtomicFile& out) {
  if (!r.wav) return CopyRange(r.fd, from, to, out);
  const int64_t kept = to - from;
  const int64_t trailing = kept > 0 ? r.fileLength - r.trailingStart : 0;
  const int64_t pad = (kept & 1) && trailing > 0 ? 1 : 0;
  const int64_t total = r.start + kept + pad + trailing;
  return WavCopyHeaderWithSizes(r.fd, r.start, static_cast<uint64_t>(total - 8),
                                static_cast<uint64_t>(kept), out) &&
         CopyRange(r.fd, r.start + from, r.start + to, out) && (!pad || out.Write("", 1)) &&
         CopyRange(r.fd, r.fileLength - trailing, r.fileLength, out);
}

// Steps 1 and 2: the samples of the file at fd and the stretch [from, to) of them to keep;
// kTrimWritten when there is something to write.
AudioTrimResult LocateKept(int fd, bool wav, AudioType type, int16_t threshold, TrimRegion* region,
                           int64_t* from, int64_t* to) {
  const int t = ResolveThreshold(threshold);
  if (t < 0 || !LocateSamples(fd, wav, type, region)) return kTrimFailed;
  return FindKeptStretch(*region, t, from, to);
}

// The three steps, with the output opened by open() only when there is something to write.
template <typename OpenOutput>
AudioTrimResult Trim(int fd, bool wav, AudioType type, int16_t threshold, OpenOutput&& open) {
  TrimRegion region;
  int64_t from = 0, to = 0;
  const AudioTrimResult found = LocateKept(fd, wav, type, threshold, &region, &from, &to);
  if (found != kTrimWritten) return found;
  platform::AtomicFile* out = open();
  return out && WriteKept(region, from, to, *out) ? kTrimWritten : kTrimFailed;
}

bool WriteAt(int fd, const uint8_t (&b)[4], int64_t pos) {
  ssize_t n;
  do n = ::pwrite(fd, b, 4, static_cast<off_t>(pos));
  while (n < 0 && errno == EINTR);
  return n == 4;
}

// The 4 bytes of a little-endian 32-bit field.
void Le32(uint32_t v, uint8_t (&b)[4]) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Step 3 in place: the kept stretch [0, to) stays where it is, the file is cut behind it and a
// WAV header gets the sizes WavCopyHeaderWithSizes writes. A write that fails is undone.
AudioTrimResult CutInPlace(const TrimRegion& r, int64_t to) {
  if (!r.wav) return ::ftruncate(r.fd, static_cast<off_t>(to)) == 0 ? kTrimWritten : kTrimFailed;
  if (r.start < 44) return kTrimFailed;  // as WavCopyHeaderWithSizes refuses it
  auto field = [](int64_t v) { return static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX)); };
  const int64_t total = r.start + to;
  uint8_t oldRiff[4], oldData[4], riff[4], data[4];
  if (platform::ReadAt(r.fd, oldRiff, 4, 4) != 4 || platform::ReadAt(r.fd, oldData, 4, r.start - 4) != 4)
    return kTrimFailed;
  Le32(field(total - 8), riff);
  Le32(field(to), data);
  if (!WriteAt(r.fd, riff, 4)) return WriteAt(r.fd, oldRiff, 4) ? kTrimFailed : kTrimDamaged;
  if (WriteAt(r.fd, data, r.start - 4) && ::ftruncate(r.fd, static_cast<off_t>(total)) == 0)
    return kTrimWritten;
  const bool undone = WriteAt(r.fd, oldData, r.start - 4) && WriteAt(r.fd, oldRiff, 4);
  return undone ? kTrimFailed : kTrimDamaged;
}

}  // namespace

AudioTrimResult AudioTrimSilenceInPlace(int fd, bool wav, AudioType type, int16_t threshold) {
  if (fd < 0) return kTrimFailed;
  try {
    TrimRegion region;
    int64_t from = 0, to = 0;
    const AudioTrimResult found = LocateKept(fd, wav, type, threshold, &region, &from, &to);
    if (found != kTrimWritten) return found;
    if (from != 0 || region.trailingStart != region.fileLength) return kTrimNotInPlace;
    return CutInPlace(region, to);
  } catch (const std::bad_alloc&) {
    return kTrimFailed;
  }
}

AudioTrimResult AudioTrimSilenceInto(int fd, bool wav, AudioType type, int16_t threshold,
                                     platform::AtomicFile* out) {
  if (fd < 0 || !out || !out->ok()) return kTrimFailed;
  try {
    return Trim(fd, wav, type, threshold, [&] { return out; });
  } catch (const std::bad_alloc&) {
    return kTrimFailed;
  }
}

int AudioTrimSilence(const char* path, AudioType type, int16_t threshold) {
  if (!path) return 0;
  try {
    const platform::UniqueFd fd = platform::OpenRegularForRead(path);
    if (!fd) return 0;
    platform::AtomicFile out;
    switch (Trim(fd.get(), AudioPathIsWav(path), type, threshold,
                 [&] { return out.Open(path) ? &out : nullptr; })) {
      case kTrimNothingToCut: return 1;  // the file stays as it is
      case kTrimWritten: return out.Commit() ? 1 : 0;
      default: return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int AudioWriteSilence(const char* path, AudioType type, int ms) try {
  platform::AtomicFile out;
  if (!out.Open(path)) return 0;
  AudioEnsureTables();
  int size = 0;
  const SampleEncoder encode = AudioGetEncoder(type, &size);
  if (!encode || AudioEncodingOf(type) == MP3) {
    out.Commit();  // the file is created, empty, whatever the type
    return 0;
  }
  std::vector<uint8_t> block(512 * static_cast<size_t>(size));
  for (size_t i = 0; i < 512; ++i) encode(block.data() + i * size, 0);
  const int64_t samples = static_cast<int64_t>(AudioRateOf(type)) * ms;
  bool ok = true;
  if (samples > 0)
    for (int64_t blocks = (samples - 1) / 512 + 1; ok && blocks > 0; --blocks)
      ok = out.Write(block.data(), block.size());
  return ok && out.Commit() ? 1 : 0;
} catch (const std::bad_alloc&) {
  return 0;
}

int AudioTrailingSilenceMs(int previousMs, const void* data, int count, int threshold,
                           AudioType type) {
  if (!data || count <= 0) return previousMs;
  const int t = ResolveThreshold(threshold);
  if (t < 0) return previousMs;
  AudioEnsureTables();
  int size = 0;
  const SampleDecoder decode = AudioGetDecoder(type, &size);
  const int khz = AudioRateOf(type);
  if (!decode || khz == 0) return previousMs;
  const auto* p = static_cast<const uint8_t*>(data);
  int64_t n = 0, base = previousMs;
  for (int i = 0; i < count; ++i) {
    if (IsLoud(decode(p + static_cast<size_t>(i) * size), t)) {
      n = 0;
      base = 0;
    } else {
      ++n;
    }
  }
  return static_cast<int>(base + n / khz);
}

unsigned AudioMeanLevel(const void* data, int count, AudioType type) {
  if (!data || count <= 0) return 0;
  AudioEnsureTables();
  int size = 0;
  const SampleDecoder decode = AudioGetDecoder(type, &size);
  if (!decode) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const int s = decode(p + static_cast<size_t>(i) * size);
    sum += static_cast<uint64_t>(s < 0 ? -s : s);
  }
  const unsigned mean = static_cast<unsigned>(sum / static_cast<uint64_t>(count));
  LogWrite("%u", mean);
  return mean;
}
