// Hand-made RIFF/WAVE files for the audio tests: any chunk layout, any format fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wavtest {

inline std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
inline std::string Le32(uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                     char((v >> 24) & 0xFF)};
}

inline std::string Samples16(const std::vector<int16_t>& x) {
  std::string s;
  for (int16_t v : x) s += Le16(static_cast<uint16_t>(v));
  return s;
}

inline std::vector<int16_t> ParseSamples16(const std::string& bytes) {
  std::vector<int16_t> x;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    x.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                     (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return x;
}

// count samples of deterministic noise spread evenly over -(t + 1) .. t: every one silent at the
// trim threshold t, many right at its edge.
inline std::vector<int16_t> NoiseFloor(size_t count, uint32_t seed, int t) {
  std::vector<int16_t> x(count);
  for (auto& v : x) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<int16_t>(static_cast<int>((seed >> 8) % static_cast<uint32_t>(2 * t + 2)) - t - 1);
  }
  return x;
}

// A chunk with its header; an odd-sized body gets its pad byte unless pad is false.
inline std::string Chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string c = id + Le32(static_cast<uint32_t>(body.size())) + body;
  if (pad && (body.size() & 1)) c += '\0';
  return c;
}

inline std::string Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                       uint32_t extra = 0) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  std::string body = Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) +
                     Le16(bits);
  body += std::string(extra, '\0');
  return Chunk("fmt ", body);
}

// RIFF/WAVE around the given chunks (fmt first, as the caller lays them out).
inline std::string Riff(const std::string& chunks) {
  return "RIFF" + Le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

inline std::string MonoPcm16(uint32_t rate, const std::vector<int16_t>& x) {
  return Riff(Fmt(1, 1, rate, 16) + Chunk("data", Samples16(x)));
}

}  // namespace wavtest
