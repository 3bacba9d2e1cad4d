// The audio module: G.711 codecs and their tables, RIFF/WAVE headers, and the conversion of
// uploads and adapter output into the stored voice format (MP3 through audio/mp3). What the module
// knows of each encoding is one table. Files are streamed in blocks, twice
// (the loudness peak must be known before the first sample is written).
#include "audio/audio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/mp3.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---- G.711 tables ---------------------------------------------------------------------------

int16_t g_alawDecode[256];
int16_t g_mulawDecode[256];
int16_t g_alawRevDecode[256];
uint8_t g_alawEncode[65536];
uint8_t g_mulawEncode[65536];
uint8_t g_alawRevEncode[65536];
bool g_tablesBuilt = false;

constexpr int kALawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kMuLawSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

int Segment(int value, const int (&ends)[8]) {
  for (int i = 0; i < 8; ++i)
    if (value <= ends[i]) return i;
  return 8;
}

inline uint16_t TableIndex(short value) { return static_cast<uint16_t>(value); }

inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---- the encodings ----------------------------------------------------------------------------

// The per-sample codecs as types, so that the conversion loops are compiled once per form with the
// step inlined (no call through a pointer per sample); the exported decoders and encoders are
// these same objects.
struct Pcm16Decoder {
  static constexpr int kSize = 2;
  int16_t operator()(const uint8_t* p) const { return static_cast<int16_t>(ReadLe16(p)); }
};
struct Stereo16Decoder {
  static constexpr int kSize = 4;
  int16_t operator()(const uint8_t* p) const {
    const int32_t sum = static_cast<int16_t>(ReadLe16(p)) + static_cast<int16_t>(ReadLe16(p + 2));
    return static_cast<int16_t>(sum >> 1);  // arithmetic: -1 and 0 give -1
  }
};
struct TableDecoder {
  static constexpr int kSize = 1;
  const int16_t* table;
  int16_t operator()(const uint8_t* p) const { return table[*p]; }
};
struct Pcm16Encoder {
  static constexpr int kSize = 2;
  void operator()(uint8_t* p, int16_t v) const {
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
  }
};
struct Stereo16Encoder {
  static constexpr int kSize = 4;
  void operator()(uint8_t* p, int16_t v) const {
    Pcm16Encoder{}(p, v);
    Pcm16Encoder{}(p + 2, v);
  }
};
struct TableEncoder {
  static constexpr int kSize = 1;
  const uint8_t* table;
  void operator()(uint8_t* p, int16_t v) const { *p = table[TableIndex(v)]; }
};

// How stored samples are coded: which of the codec types above does the work.
enum class Form : uint8_t { kNone, kLinear16, kStereo16, kTable8 };

constexpr uint16_t kNoTag = 0xFFFF;  // a format tag that no WAV header reads as the encoding

// What the module knows of an encoding, in one row per encoding byte.
struct Encoding {
  const char* name;
  Form decodeForm;          // kNone: not read (MP3 is output only)
  Form encodeForm;          // MP3 is encoded as PCM16 ahead of its compression
  const int16_t* decodeTable;
  const uint8_t* encodeTable;
  SampleDecoder decode;
  SampleEncoder encode;
  int sampleSize;           // bytes of a stored sample, as decoder and encoder take it
  uint32_t elementSize;     // bytes of an element of the written output (MP3: stream bytes)
  unsigned bytesPerSample;  // AudioBytesToSamples' divisor
  uint16_t tagWritten;      // WAV format tag written
  uint16_t tagRead;         // the tag a WAV header gives for it; kNoTag for none, so that the tag
                            // 0 written for reversed A-law and MP3 reads back as nothing
  uint16_t channels;
  uint16_t bitsRead;        // bits per sample a WAV header gives for it
};

// Indexed by the encoding byte; row 0 and any byte beyond the table have no codec.
const Encoding kEncodings[] = {
    {"", Form::kNone, Form::kNone, nullptr, nullptr, nullptr, nullptr, 0, 0, 1, 0, kNoTag, 1, 0},
    {"PCM16", Form::kLinear16, Form::kLinear16, nullptr, nullptr, DecodePcm16, EncodePcm16, 2, 2,
     2, 1, 1, 1, 16},
    {"ALAW", Form::kTable8, Form::kTable8, g_alawDecode, g_alawEncode, DecodeALaw, EncodeALaw, 1,
     1, 1, 6, 6, 1, 8},
    {"MULAW", Form::kTable8, Form::kTable8, g_mulawDecode, g_mulawEncode, DecodeMuLaw,
     EncodeMuLaw, 1, 1, 1, 7, 7, 1, 8},
    {"ALAW_REV", Form::kTable8, Form::kTable8, g_alawRevDecode, g_alawRevEncode, DecodeALawRev,
     EncodeALawRev, 1, 1, 1, 0, kNoTag, 1, 8},
    {"PCM16_STEREO", Form::kStereo16, Form::kStereo16, nullptr, nullptr, DecodeStereo16,
     EncodeStereo16, 4, 4, 4, 1, 1, 2, 16},
    {"MP3", Form::kNone, Form::kLinear16, nullptr, nullptr, nullptr, EncodePcm16, 2, 1, 1, 0,
     kNoTag, 1, 0},
};

const Encoding& EncodingOf(AudioType type) {
  const uint8_t enc = AudioEncodingOf(type);
  return enc < std::size(kEncodings) ? kEncodings[enc] : kEncodings[0];
}

// Calls fn with the decoder object of the type's encoding; false for an encoding without one.
template <typename Fn>
bool WithDecoder(AudioType type, Fn&& fn) {
  const Encoding& e = EncodingOf(type);
  switch (e.decodeForm) {
    case Form::kLinear16: fn(Pcm16Decoder{}); return true;
    case Form::kStereo16: fn(Stereo16Decoder{}); return true;
    case Form::kTable8: fn(TableDecoder{e.decodeTable}); return true;
    case Form::kNone: break;
  }
  return false;
}

// The same with the encoder object.
template <typename Fn>
bool WithEncoder(AudioType type, Fn&& fn) {
  const Encoding& e = EncodingOf(type);
  switch (e.encodeForm) {
    case Form::kLinear16: fn(Pcm16Encoder{}); return true;
    case Form::kStereo16: fn(Stereo16Encoder{}); return true;
    case Form::kTable8: fn(TableEncoder{e.encodeTable}); return true;
    case Form::kNone: break;
  }
  return false;
}

// ---- conversion ---------------------------------------------------------------------------

constexpr int kPeakTarget = 28000;
constexpr size_t kBlockSamples = 1 << 15;

// Division truncating toward zero by a divisor of 1 to 255, exact for dividends below 2^23 in
// magnitude (every sum of up to 255 samples): a multiply by the rounded-up reciprocal in place of
// a hardware division per output sample.
class TruncatingDivider {
 public:
  explicit TruncatingDivider(int d) : m_(((uint64_t{1} << 32) + static_cast<uint64_t>(d) - 1) / static_cast<uint64_t>(d)) {}
  int32_t operator()(int32_t n) const {
    const uint32_t a = n < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(n)) : static_cast<uint32_t>(n);
    const int32_t q = static_cast<int32_t>((a * m_) >> 32);
    return n < 0 ? -q : q;
  }

 private:
  uint64_t m_;
};

// Reads the source's stored samples block by block.
class SampleReader {
 public:
  SampleReader(int fd, int64_t offset, int64_t count, int size)
      : fd_(fd), offset_(offset), count_(count), size_(size),
        raw_(kBlockSamples * static_cast<size_t>(size)) {}

  // Calls fn(bytes, n) for every block of n samples (until fn returns false, when it returns a
  // bool); false when a read fails or comes up short.
  template <typename Fn>
  bool ForEachBlock(Fn&& fn) {
    for (int64_t done = 0; done < count_;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kBlockSamples, count_ - done));
      const size_t bytes = n * static_cast<size_t>(size_);
      const ssize_t got = platform::ReadAt(fd_, raw_.data(), bytes, offset_ + done * size_);
      if (got < 0 || static_cast<size_t>(got) != bytes) return false;
      if constexpr (std::is_same_v<decltype(fn(raw_.data(), n)), bool>) {
        if (!fn(raw_.data(), n)) return true;
      } else {
        fn(raw_.data(), n);
      }
      done += static_cast<int64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  int64_t offset_;
  int64_t count_;
  int size_;
  std::vector<uint8_t> raw_;
};

// Encodes output samples and writes them through the destination file.
template <typename Encoder>
class SampleWriter {
 public:
  SampleWriter(platform::AtomicFile& out, Encoder encode) : out_(out), encode_(encode) {}

  // Encodes and writes n 16-bit values; false when the write failed.
  bool Put(const int16_t* x, size_t n) {
    bytes_.resize(n * Encoder::kSize);
    for (size_t i = 0; i < n; ++i) encode_(bytes_.data() + i * Encoder::kSize, x[i]);
    return out_.Write(bytes_.data(), bytes_.size());
  }

 private:
  platform::AtomicFile& out_;
  Encoder encode_;
  std::vector<uint8_t> bytes_;
};

// Keeps the output samples in memory, for a compression over the whole signal (MP3).
class SampleCollector {
 public:
  bool Put(const int16_t* x, size_t n) {
    samples_.insert(samples_.end(), x, x + n);
    return true;
  }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  std::vector<int16_t> samples_;
};

// Turns c[0..m) into its running sums (modulo 2^32) from start: c[j] = start + c[0] + ... + c[j].
// Returns the last (start for m = 0). Four lanes at a time: a sum within the vector by two
// shifted adds, plus the carry of the vectors before.
uint32_t RunningSum(uint32_t* c, size_t m, uint32_t start) {
  size_t j = 0;
  uint32_t run = start;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(start));
  for (; j + 4 <= m; j += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + j), x);
    carry = _mm_shuffle_epi32(x, 0xFF);
  }
  run = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
  for (; j < m; ++j) c[j] = run += c[j];
  return run;
}

// Linear interpolation up by rd and averaging down by rs, in the integer arithmetic of the stored
// files: interval i contributes x[i] + m * step (m = 0 .. rd-1, step = (x[i+1] - x[i]) / rd) to one
// long sequence, and output k is the truncated mean of its values k*rs .. k*rs + rs - 1.
// The sums are taken as differences of the sequence's running sum, which grows by a closed form
// per interval, so an interval costs a few operations whatever rd is. kRd fixes the destination
// rate at compile time for the common case (0: rd as given).
template <int kRd, int kRs = 0>
class Resampler {
 public:
  Resampler(int rs, int rd, int64_t n)
      : rd_(kRd ? kRd : rd), n_(n), q_(rs / rd_), r_(rs % rd_), bi_(q_), bm_(r_), byRs_(rs),
        byRd_(rd_) {}

  // Truncating division by rs: by a constant where the rate is known at compile time.
  int32_t ByRs(int32_t v) const { return kRs ? v / kRs : byRs_(v); }

  // Feeds the next n source values; appends the outputs they complete to out. Three passes over
  // the block, each simple enough to run without a dependency from one sample to the next where
  // possible: the steps and sum contributions of its intervals, their running sum, and the
  // outputs read off it.
  void Feed(const int16_t* x, size_t n, std::vector<int16_t>& out) {
    // In pieces whose scratch stays in the first-level cache.
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < n; at += kPiece) FeedPiece(x + at, std::min(kPiece, n - at), out);
  }

 private:
  void FeedPiece(const int16_t* x, size_t n, std::vector<int16_t>& out) {
    size_t start = 0;
    if (!started_ && n > 0) {
      last_ = x[0];
      started_ = true;
      start = 1;
    }
    const size_t m = n - start;  // the intervals that this piece completes
    if (m == 0) return;
    const int rd = kRd ? kRd : rd_;
    const int32_t half = rd * (rd - 1) / 2;
    // Interval j runs from its begin (the value before end[j]) to end[j].
    const int16_t* end = x + start;
    const int32_t first = last_;
    auto beginOf = [&](size_t j) -> int32_t { return j ? end[j - 1] : first; };
    auto stepOf = [&](int32_t b, int32_t e) { return kRd ? (e - b) / kRd : byRd_(e - b); };

    // Pass 1, free of dependencies between samples: each interval's contribution to the running
    // sum. Sums are kept modulo 2^32: only the difference of two of them is ever used, the sum of
    // rs sequence values, which fits 32 bits (|value| < 2^15, rs < 2^8), so it comes out exact
    // whatever the sums themselves wrapped to.
    contribution_.resize(m);
    uint32_t* c = contribution_.data();
    c[0] = static_cast<uint32_t>(rd * first + stepOf(first, end[0]) * half);
    for (size_t j = 1; j < m; ++j)
      c[j] = static_cast<uint32_t>(rd * end[j - 1] + stepOf(end[j - 1], end[j]) * half);

    // Pass 2: the running sum over the piece, in place: c[j] becomes the sum of the sequence up
    // to the end of interval j.
    const uint32_t run = RunningSum(c, m, sum_);

    // Pass 3: the outputs, read off the running sum where each ends (position bm of interval j).
    const size_t before = out.size();
    out.resize(before + static_cast<size_t>(static_cast<int64_t>(m) * rd / (q_ * rd + r_)) + 2);
    int16_t* o = out.data() + before;
    uint32_t previous = previous_;
    int64_t k = k_, bi = bi_;
    int bm = bm_;
    for (int64_t j = bi - i_; j < static_cast<int64_t>(m) && k < n_; j = bi - i_) {
      const int32_t b = beginOf(static_cast<size_t>(j));
      const uint32_t at = (j ? c[j - 1] : sum_) + static_cast<uint32_t>(bm * b) +
                          static_cast<uint32_t>(stepOf(b, end[j]) * (bm * (bm - 1) / 2));
      *o++ = static_cast<int16_t>(ByRs(static_cast<int32_t>(at - previous)));
      previous = at;
      ++k;
      bi += kRs ? kRs / rd : q_;
      bm += kRs ? kRs % rd : r_;
      if (bm >= rd) {
        bm -= rd;
        ++bi;
      }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    sum_ = run;
    i_ += static_cast<int64_t>(m);
    last_ = end[m - 1];
    previous_ = previous;
    k_ = k;
    bi_ = bi;
    bm_ = bm;
  }

 public:
  // After the last value: the output that ends exactly with the last interval, then (upsampling
  // reaches only (count - 1) * rd / rs outputs) the last value for every output still missing.
  void Finish(std::vector<int16_t>& out) {
    if (bi_ == i_ && bm_ == 0 && k_ < n_) {
      out.push_back(static_cast<int16_t>(ByRs(static_cast<int32_t>(sum_ - previous_))));
      ++k_;
    }
    for (; k_ < n_; ++k_) out.push_back(static_cast<int16_t>(last_));
  }

 private:
  int rd_;
  int64_t n_;
  int q_, r_;          // rs = q_ * rd + r_
  int64_t bi_;         // the next output ends at interval bi_, position bm_
  int bm_;
  bool started_ = false;
  int32_t last_ = 0;   // the value that begins interval i_
  int64_t i_ = 0;
  uint32_t sum_ = 0;   // running sum (modulo 2^32) of the sequence up to interval i_
  uint32_t previous_ = 0;
  int64_t k_ = 0;
  TruncatingDivider byRs_, byRd_;
  std::vector<uint32_t> contribution_;  // per interval of the piece being fed
};

// Every 16-bit value scaled so that the peak becomes 28000 (peaks of 28000 and more, and silence,
// stay as they are), as a table: one division per possible value instead of one per sample.
// Empty when it would change nothing.
std::vector<int16_t> NormalisationTable(int peak) {
  if (peak <= 0 || peak >= kPeakTarget) return {};
  std::vector<int16_t> table(65536);
  for (int x = -32768; x < 32768; ++x)
    table[static_cast<uint16_t>(x)] = static_cast<int16_t>(x * kPeakTarget / peak);
  return table;
}

// Decodes n stored samples into out.
template <typename Decoder>
void DecodeRun(Decoder decode, const uint8_t* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = decode(in + i * Decoder::kSize);
}

// Stereo frames four at a time: each 32-bit lane holds a frame, left in its low half; the sum of
// the two sign-extended halves, shifted arithmetically, is packed back to 16 bits (it fits), so
// the values are those of Stereo16Decoder. The vectoriser does this only in wide emulated steps.
void DecodeRun(Stereo16Decoder decode, const uint8_t* in, int16_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4 + 16));
    const __m128i sa = _mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(a, 16));
    const __m128i sb = _mm_add_epi32(_mm_srai_epi32(_mm_slli_epi32(b, 16), 16), _mm_srai_epi32(b, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(_mm_srai_epi32(sa, 1), _mm_srai_epi32(sb, 1)));
  }
#endif
  for (; i < n; ++i) out[i] = decode(in + i * Stereo16Decoder::kSize);
}

// Pieces of decoded values that stay in the first-level cache.
constexpr size_t kPiece = 2048;

// The largest magnitude among the decoded samples (-32768 counts as 32768), or the first one of
// 28000 or more: from there on the values stay as they are, whatever the true peak, so the scan
// ends with the block that holds it. -1 on a read error.
template <typename Decoder>
int PeakOf(SampleReader& reader, Decoder decode) {
  int16_t lo = 0, hi = 0;
  int16_t values[kPiece];
  const bool ok = reader.ForEachBlock([&](const uint8_t* p, size_t n) {
    for (size_t at = 0; at < n; at += kPiece) {
      const size_t m = std::min(kPiece, n - at);
      DecodeRun(decode, p + at * Decoder::kSize, values, m);
      // Over 16-bit values, so that the minimum and maximum run eight or more lanes wide.
      int16_t l = lo, h = hi;
      for (size_t i = 0; i < m; ++i) {
        l = std::min(l, values[i]);
        h = std::max(h, values[i]);
      }
      lo = l;
      hi = h;
    }
    return std::max(-int{lo}, int{hi}) < kPeakTarget;
  });
  return ok ? std::max(-int{lo}, int{hi}) : -1;
}

// Decodes, normalises (norm NULL: the values stay) and resamples the source into writer; false
// on a read error.
template <int kRd, int kRs, typename Decoder, typename Sink>
bool ResampleInto(SampleReader& reader, Decoder decode, const int16_t* norm, int rs, int rd,
                  int64_t outCount, Sink& writer) {
  // The decoded values go through a piece that stays in the first-level cache.
  std::vector<int16_t> values(kPiece);
  std::vector<int16_t> out;
  out.reserve(kBlockSamples);
  int64_t index = 0;
  Resampler<kRd, kRs> resampler(rs, rd, outCount);
  bool written = true;
  const bool read = reader.ForEachBlock([&](const uint8_t* p, size_t n) {
    out.clear();
    for (size_t at = 0; at < n; at += kPiece) {
      const size_t m = std::min(kPiece, n - at);
      const uint8_t* in = p + at * Decoder::kSize;
      // Decoded on vectors first; the table look-up that follows is one load per value.
      DecodeRun(decode, in, values.data(), m);
      if (norm)
        for (size_t i = 0; i < m; ++i) values[i] = norm[static_cast<uint16_t>(values[i])];
      if (rs == rd) {  // equal rates: every sample but the last
        const size_t take = static_cast<size_t>(
            std::clamp<int64_t>(outCount - index, 0, static_cast<int64_t>(m)));
        out.insert(out.end(), values.begin(), values.begin() + static_cast<long>(take));
      } else {
        resampler.Feed(values.data(), m, out);
      }
      index += static_cast<int64_t>(m);
    }
    written = written && writer.Put(out.data(), out.size());
  });
  if (!read || !written) return false;
  if (rs == rd) return true;
  out.clear();
  resampler.Finish(out);
  return writer.Put(out.data(), out.size());
}

}  // namespace

void AudioDecodeBlock(AudioType type, const void* src, int16_t* dst, size_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  if (!WithDecoder(type, [&](auto decode) {
        DecodeRun(decode, p, dst, n);
      }))
    std::fill(dst, dst + n, int16_t{0});
}

// ---- G.711 ------------------------------------------------------------------------------------

uint8_t LinearToALaw(int sample) {
  int value = static_cast<short>(sample) >> 3;
  int mask;
  if (value >= 0) {
    mask = 0xD5;
  } else {
    mask = 0x55;
    value = -value - 1;
  }
  const int seg = Segment(value, kALawSegmentEnd);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = seg << 4;
  code |= (seg < 2) ? (value >> 1) & 0x0F : (value >> seg) & 0x0F;
  return static_cast<uint8_t>(code ^ mask);
}

int ALawToLinear(uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a & 0x70) >> 4;
  switch (seg) {
    case 0: t += 8; break;
    case 1: t += 0x108; break;
    default: t = (t + 0x108) << (seg - 1); break;
  }
  return (a & 0x80) ? t : -t;
}

uint8_t LinearToMuLaw(int sample) {
  int value = static_cast<short>(sample) >> 2;
  int mask;
  if (value < 0) {
    value = -value;
    mask = 0x7F;
  } else {
    mask = 0xFF;
  }
  if (value > 8158) value = 8158;
  value += 33;
  const int seg = Segment(value, kMuLawSegmentEnd);
  int code = (seg >= 8) ? 0x7F ^ mask : (((seg << 4) | ((value >> (seg + 1)) & 0x0F)) ^ mask);
  // The system never stores the two loudest negative codes: they become 0x02.
  if (code == 0x00 || code == 0x01) code = 0x02;
  return static_cast<uint8_t>(code);
}

int MuLawToLinear(uint8_t code) {
  const int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

uint8_t BitReverseByte(uint8_t v) {
  v = static_cast<uint8_t>(((v & 0xF0) >> 4) | ((v & 0x0F) << 4));
  v = static_cast<uint8_t>(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
  v = static_cast<uint8_t>(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
  return v;
}

void AudioInitTables() {
  for (int b = 0; b < 256; ++b) {
    const uint8_t code = static_cast<uint8_t>(b);
    g_alawDecode[b] = static_cast<int16_t>(ALawToLinear(code));
    g_mulawDecode[b] = static_cast<int16_t>(MuLawToLinear(code));
    g_alawRevDecode[BitReverseByte(code)] = static_cast<int16_t>(ALawToLinear(code));
  }
  for (int i = 0; i < 65536; ++i) {
    const int s = i < 32768 ? i : i - 65536;
    g_alawEncode[i] = LinearToALaw(s);
    g_mulawEncode[i] = LinearToMuLaw(s);
    g_alawRevEncode[i] = BitReverseByte(LinearToALaw(s));
  }
}

void AudioEnsureTables() {
  if (!g_tablesBuilt) {
    AudioInitTables();
    g_tablesBuilt = true;
  }
}

// ---- samples ------------------------------------------------------------------------------------

namespace {
inline const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }
inline uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }
}  // namespace

short DecodePcm16(const void* sample) { return Pcm16Decoder{}(In(sample)); }
short DecodeStereo16(const void* sample) { return Stereo16Decoder{}(In(sample)); }
short DecodeALaw(const void* sample) { return TableDecoder{g_alawDecode}(In(sample)); }
short DecodeMuLaw(const void* sample) { return TableDecoder{g_mulawDecode}(In(sample)); }
short DecodeALawRev(const void* sample) { return TableDecoder{g_alawRevDecode}(In(sample)); }
void EncodePcm16(void* sample, short value) { Pcm16Encoder{}(Out(sample), value); }
void EncodeStereo16(void* sample, short value) { Stereo16Encoder{}(Out(sample), value); }
void EncodeALaw(void* sample, short value) { TableEncoder{g_alawEncode}(Out(sample), value); }
void EncodeMuLaw(void* sample, short value) { TableEncoder{g_mulawEncode}(Out(sample), value); }
void EncodeALawRev(void* sample, short value) {
  TableEncoder{g_alawRevEncode}(Out(sample), value);
}

SampleDecoder AudioGetDecoder(AudioType type, int* sampleSize) {
  const Encoding& e = EncodingOf(type);
  if (!e.decode) return nullptr;
  if (sampleSize) *sampleSize = e.sampleSize;
  return e.decode;
}

SampleEncoder AudioGetEncoder(AudioType type, int* sampleSize) {
  const Encoding& e = EncodingOf(type);
  if (!e.encode) return nullptr;
  if (sampleSize) *sampleSize = e.sampleSize;
  return e.encode;
}

unsigned AudioBytesToSamples(AudioType type, unsigned bytes) {
  return bytes / EncodingOf(type).bytesPerSample;
}

bool AudioPathIsWav(const char* path) {
  const char* ext = PathGetExtension(path);
  return ext && StrMatchWildcardNoCase(ext, "wav");  // a pattern without wildcards: A-Z folded
}

// ---- RIFF/WAVE --------------------------------------------------------------------------------

WavHeader WavHeaderMake(AudioType type, uint32_t elementSize, uint32_t count) {
  const Encoding& e = EncodingOf(type);
  WavHeader h;
  std::memcpy(h.riff, "RIFF", 4);
  std::memcpy(h.wave, "WAVE", 4);
  std::memcpy(h.fmt, "fmt ", 4);
  std::memcpy(h.data, "data", 4);
  h.dataSize = count * elementSize;
  h.riffSize = h.dataSize + 36;
  h.fmtSize = 16;
  h.formatTag = e.tagWritten;
  h.channels = e.channels;
  h.sampleRate = AudioRateOf(type) * 1000u;
  h.byteRate = h.sampleRate * elementSize;
  h.blockAlign = static_cast<uint16_t>(elementSize);
  h.bitsPerSample = static_cast<uint16_t>(elementSize * 8 / e.channels);
  return h;
}

AudioType WavReadHeaderEx(const char* path, int64_t* dataOffset, int64_t* dataLength) {
  platform::UniqueFd fd = platform::OpenRegularForRead(path);
  return fd ? WavReadHeaderFd(fd.get(), dataOffset, dataLength) : 0;
}

namespace {

// Chunk headers read through one buffer: a file of many small chunks costs a read per buffer,
// not one per chunk.
class ChunkWalker {
 public:
  ChunkWalker(int fd, int64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

  // The 8-byte chunk header at pos; false when it does not lie whole within the file.
  bool HeaderAt(int64_t pos, uint8_t (&out)[8]) {
    if (pos < 0 || pos + 8 > fileSize_) return false;
    if (pos < start_ || pos + 8 > start_ + length_) {
      const ssize_t got = platform::ReadAt(fd_, buf_, sizeof buf_, pos);
      if (got < 8) return false;
      start_ = pos;
      length_ = got;
    }
    std::memcpy(out, buf_ + (pos - start_), 8);
    return true;
  }

  // Where the chunk after one whose body ends at end begins. An odd-sized body should be followed
  // by a pad byte, but some writers leave it out: the padded position counts when it holds a
  // plausible chunk header (four printable characters), else the unpadded one.
  int64_t Next(int64_t end, uint32_t size) {
    if (!(size & 1)) return end;
    uint8_t h[8];
    return HeaderAt(end + 1, h) && PlausibleId(h) ? end + 1 : end;
  }

 private:
  static bool PlausibleId(const uint8_t* id) {
    for (int i = 0; i < 4; ++i)
      if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
  }

  int fd_;
  int64_t fileSize_;
  int64_t start_ = 0;
  ssize_t length_ = 0;
  uint8_t buf_[1 << 14];
};

// The type of the format fields of a "fmt " chunk (tag at 0, channels at 2, rate at 4, bits at
// 14); 0 for a format the module does not read.
AudioType FormatType(const uint8_t* fmt) {
  const uint16_t tag = ReadLe16(fmt);
  const uint16_t channels = ReadLe16(fmt + 2);
  const uint32_t rate = ReadLe32(fmt + 4);
  const uint16_t bits = ReadLe16(fmt + 14);
  unsigned encoding = 0;
  for (unsigned e = 1; e < std::size(kEncodings) && !encoding; ++e)
    if (kEncodings[e].tagRead == tag && kEncodings[e].channels == channels &&
        kEncodings[e].bitsRead == bits)
      encoding = e;
  if (!encoding) return 0;
  // A rate beyond what the type's byte holds has no rate (refused by the conversion): cut to a
  // byte, 384 kHz would read as 128 kHz and convert to three times the length.
  const uint64_t khz = (static_cast<uint64_t>(rate) + 500) / 1000;
  return static_cast<AudioType>((encoding << 8) | (khz > 0xFF ? 0 : khz));
}

}  // namespace

AudioType WavReadHeaderFd(int fd, int64_t* dataOffset, int64_t* dataLength) {
  const int64_t fileSize = platform::FileSize(fd);
  uint8_t head[36];
  if (fileSize < 36 || platform::ReadAt(fd, head, sizeof head, 0) != 36) return 0;
  if (std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4) ||
      std::memcmp(head + 12, "fmt ", 4))
    return 0;
  const uint32_t fmtSize = ReadLe32(head + 16);
  if (fmtSize < 16) return 0;

  // Walk the chunks behind the format chunk up to "data".
  ChunkWalker walker(fd, fileSize);
  int64_t pos = walker.Next(20 + static_cast<int64_t>(fmtSize), fmtSize);
  for (;;) {
    uint8_t chunk[8];
    if (!walker.HeaderAt(pos, chunk)) return 0;
    const uint32_t size = ReadLe32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      const int64_t start = pos + 8;
      const int64_t rest = fileSize - start;
      // Programs that write a WAV as a stream cannot know the size and leave 0 or 0xFFFFFFFF.
      const bool streamed = size == 0 || size == 0xFFFFFFFFu;
      if (dataOffset) *dataOffset = start;
      if (dataLength) *dataLength = streamed ? rest : std::min<int64_t>(size, rest);
      break;
    }
    pos = walker.Next(pos + 8 + static_cast<int64_t>(size), size);
  }
  return FormatType(head + 20);
}

int64_t WavChunkAfter(int fd, int64_t end, uint32_t size) {
  return ChunkWalker(fd, platform::FileSize(fd)).Next(end, size);
}

bool WavCopyHeaderWithSizes(int fd, int64_t dataOffset, uint64_t riffSize, uint64_t dataSize,
                            platform::AtomicFile& out) {
  constexpr int64_t kRiffSizeAt = 4;
  const int64_t dataSizeAt = dataOffset - 4;  // the data chunk's header ends with its size
  if (dataOffset < 44) return false;
  auto field = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
  const uint32_t riff = field(riffSize), data = field(dataSize);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(dataOffset, 1 << 16)));
  for (int64_t pos = 0; pos < dataOffset;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), dataOffset - pos));
    if (platform::ReadAt(fd, buf.data(), n, pos) != static_cast<ssize_t>(n)) return false;
    // The fields may fall into any block (a long chunk can lie ahead of the data).
    for (int i = 0; i < 4; ++i) {
      if (kRiffSizeAt + i >= pos && kRiffSizeAt + i < pos + static_cast<int64_t>(n))
        buf[static_cast<size_t>(kRiffSizeAt + i - pos)] = static_cast<uint8_t>(riff >> (8 * i));
      if (dataSizeAt + i >= pos && dataSizeAt + i < pos + static_cast<int64_t>(n))
        buf[static_cast<size_t>(dataSizeAt + i - pos)] = static_cast<uint8_t>(data >> (8 * i));
    }
    if (!out.Write(buf.data(), n)) return false;
    pos += static_cast<int64_t>(n);
  }
  return true;
}

AudioType WavReadHeader(const char* path, int* dataOffset) {
  int64_t offset = 0;
  const AudioType type = WavReadHeaderEx(path, &offset, nullptr);
  if (!type || offset > INT32_MAX) return 0;
  if (dataOffset) *dataOffset = static_cast<int>(offset);
  return type;
}

// ---- conversion -------------------------------------------------------------------------------

int AudioConvertBuffer(void* dst, AudioType dstType, const void* src, AudioType srcType,
                       unsigned count) {
  AudioEnsureTables();
  if (AudioRateOf(srcType) != AudioRateOf(dstType)) return 0;
  if (count == 0) return 1;
  int ss = 0, sd = 0;
  const SampleDecoder decode = AudioGetDecoder(srcType, &ss);
  const SampleEncoder encode = AudioGetEncoder(dstType, &sd);
  if (!decode || !encode) return 0;
  if (!dst || !src) return 1;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  for (unsigned i = 0; i < count; ++i) encode(out + static_cast<size_t>(i) * sd,
                                              decode(in + static_cast<size_t>(i) * ss));
  return 1;
}

namespace {

// The samples of a conversion's source, read through one descriptor: a path replaced in between
// must not give the header of one file and the samples of another.
struct Source {
  platform::UniqueFd fd;
  AudioType type = 0;
  int size = 0;          // bytes per sample
  int64_t offset = 0;    // of the first sample
  int64_t length = -1;   // of the sample data; -1: to the end of the file
  int64_t count = 0;     // whole samples
};

// Step 1: the source's type, through its RIFF/WAVE header for a "*.wav" path or type 0.
bool ReadSourceType(const char* srcPath, AudioType srcType, Source* src) {
  src->type = srcType;
  if (srcPath && (AudioPathIsWav(srcPath) || srcType == 0)) {
    src->fd = platform::OpenRegularForRead(srcPath);
    src->type = src->fd ? WavReadHeaderFd(src->fd.get(), &src->offset, &src->length) : 0;
  }
  return src->type != 0;
}

// Step 2: both types have codecs (the test-only calls end here).
bool TypesConvert(const Source& src, AudioType destType, int* destSize, int* srcSize) {
  return AudioGetDecoder(src.type, srcSize) && AudioGetEncoder(destType, destSize);
}

// Step 3: the source's whole samples; false when it holds none or cannot be read.
bool CountSamples(const char* srcPath, Source* src) {
  if (!src->fd) src->fd = platform::OpenRegularForRead(srcPath);
  if (!src->fd) return false;
  const int64_t fileSize = platform::FileSize(src->fd.get());
  if (fileSize < src->offset) return false;
  const int64_t available = src->length < 0 ? fileSize - src->offset
                                            : std::min(src->length, fileSize - src->offset);
  src->count = available / src->size;
  return src->count > 0 && src->count <= INT64_MAX / 256;
}

// Step 4: the output's sample count. A source shorter than one output step yields no sample:
// the destination is then written without samples, like a single source sample at equal rates.
int64_t OutputCount(const Source& src, int rs, int rd) {
  return std::max<int64_t>(0, src.count * rd / rs - 1);
}

// Decodes, normalises and resamples the source into sink. The rates are compile-time constants
// for the stored voice format from the usual recording rates (the per-output steps and the
// division by rs then fold), as given for any other pair.
template <typename Sink>
bool ResampleSource(SampleReader& reader, AudioType srcType, const std::vector<int16_t>& norm,
                    int rs, int rd, int64_t outCount, Sink& sink) {
  bool ok = false;
  WithDecoder(srcType, [&](auto decode) {
    const int16_t* table = norm.empty() ? nullptr : norm.data();
    auto run = [&](auto rates) {
      constexpr int kRd = decltype(rates)::first_type::value;
      constexpr int kRs = decltype(rates)::second_type::value;
      return ResampleInto<kRd, kRs>(reader, decode, table, rs, rd, outCount, sink);
    };
    using std::integral_constant;
    using std::pair;
    if (rd != 8)
      ok = run(pair<integral_constant<int, 0>, integral_constant<int, 0>>{});
    else if (rs == 44)
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 44>>{});
    else if (rs == 48)
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 48>>{});
    else if (rs == 22)
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 22>>{});
    else if (rs == 16)
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 16>>{});
    else if (rs == 11)
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 11>>{});
    else
      ok = run(pair<integral_constant<int, 8>, integral_constant<int, 0>>{});
  });
  return ok;
}

// Step 5 for MP3: the output samples compressed as one signal, then the header (for a "wav"
// destination, counting the stream's bytes as its elements) and the stream.
bool WriteMp3(SampleReader& reader, const Source& src, AudioType destType,
              const std::vector<int16_t>& norm, bool wav, int64_t outCount,
              platform::AtomicFile& out) {
  const int rd = AudioRateOf(destType);
  if (outCount > UINT32_MAX) return false;
  SampleCollector pcm;
  if (!ResampleSource(reader, src.type, norm, AudioRateOf(src.type), rd, outCount, pcm))
    return false;
  unsigned bytes = 0;
  std::unique_ptr<unsigned char, decltype(&std::free)> stream(
      AudioEncodeMp3(pcm.samples().data(), static_cast<AudioType>(PCM16 << 8 | rd),
                     static_cast<unsigned>(pcm.samples().size()), &bytes),
      &std::free);
  if (!stream || (wav && bytes > UINT32_MAX - 36)) return false;
  if (wav) {
    const WavHeader h = WavHeaderMake(destType, EncodingOf(destType).elementSize, bytes);
    if (!out.Write(&h, sizeof h)) return false;
  }
  return out.Write(stream.get(), bytes);
}

// Step 5: the header (for a "wav" destination), then the source decoded, normalised to the peak
// target, resampled and encoded into out.
bool WriteConverted(Source& src, AudioType destType, int destSize, bool wav, int64_t outCount,
                    platform::AtomicFile& out) {
  const int rs = AudioRateOf(src.type);
  const int rd = AudioRateOf(destType);
  SampleReader reader(src.fd.get(), src.offset, src.count, src.size);
  int peak = -1;
  WithDecoder(src.type, [&](auto decode) { peak = PeakOf(reader, decode); });
  if (peak < 0) return false;
  const std::vector<int16_t> norm = NormalisationTable(peak);
  if (AudioEncodingOf(destType) == MP3) return WriteMp3(reader, src, destType, norm, wav, outCount, out);
  if (wav) {
    const WavHeader h = WavHeaderMake(destType, static_cast<uint32_t>(destSize),
                                      static_cast<uint32_t>(outCount));
    if (!out.Write(&h, sizeof h)) return false;
  }
  bool ok = false;
  WithEncoder(destType, [&](auto encode) {
    SampleWriter writer(out, encode);
    ok = ResampleSource(reader, src.type, norm, rs, rd, outCount, writer);
  });
  return ok;
}

// The conversion up to the output, which open() provides once the source is known to convert
// (so that a refused source never touches the destination). 1 or 0.
template <typename OpenOutput>
int Convert(AudioType destType, bool wav, const char* srcPath, AudioType srcType,
            OpenOutput&& open) {
  Source src;
  int destSize = 0;
  if (!ReadSourceType(srcPath, srcType, &src) || !TypesConvert(src, destType, &destSize, &src.size))
    return 0;
  const int rs = AudioRateOf(src.type);
  const int rd = AudioRateOf(destType);
  if (rs == 0 || rd == 0 || !CountSamples(srcPath, &src)) return 0;
  const int64_t outCount = OutputCount(src, rs, rd);
  if (wav && AudioEncodingOf(destType) != MP3 &&
      static_cast<uint64_t>(outCount) * destSize > UINT32_MAX - 36)
    return 0;
  if (src.size == 1 || destSize == 1) AudioEnsureTables();
  platform::AtomicFile* out = open();
  return out && WriteConverted(src, destType, destSize, wav, outCount, *out) ? 1 : 0;
}

}  // namespace

int AudioConvertFile(const char* destPath, AudioType destType, const char* srcPath,
                     AudioType srcType) {
  try {
    if (!destPath || !srcPath) {  // only whether the types convert
      Source src;
      int destSize = 0;
      return ReadSourceType(srcPath, srcType, &src) &&
                     TypesConvert(src, destType, &destSize, &src.size) ? 1 : 0;
    }
    platform::AtomicFile out;
    const int ok = Convert(destType, AudioPathIsWav(destPath), srcPath, srcType,
                           [&] { return out.Open(destPath) ? &out : nullptr; });
    return ok && out.Commit() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int AudioConvertInto(platform::AtomicFile* out, bool wavHeader, AudioType destType,
                     const char* srcPath, AudioType srcType) {
  if (!out || !out->ok() || !srcPath) return 0;
  try {
    return Convert(destType, wavHeader, srcPath, srcType, [&] { return out; });
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
