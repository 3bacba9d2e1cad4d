// A text-to-speech adapter for the speech request's tests; what it does is chosen by the
// environment of the process that loads it:
//   FAKE_TTS_LOG      file that every call appends its name to ("output" adds the path and the
//                     file's size at the call)
//   FAKE_TTS_TEXT     file that receives the text's bytes as TtsOutput got them
//   FAKE_TTS_INIT     "0": TtsInit refuses
//   FAKE_TTS_MODE     what TtsOutput writes: pcm22 (default; headerless PCM16 at 22 kHz, 0x116),
//                     wav16k (a RIFF/WAVE file at 16 kHz, type 0), alaw (headerless A-law at
//                     8 kHz, 0x208), fail (writes nothing, returns 0), garbage (bytes that are no
//                     WAV file, type 0), badtype (PCM16 declared as 0x708)
//   FAKE_TTS_STARTED, FAKE_TTS_RELEASE   TtsOutput writes its process id into the first file,
//                     then waits until the second exists
// Built with FAKE_TTS_VERSION (major << 16 | minor) it carries that product version in its note;
// with FAKE_TTS_NO_OUTPUT it lacks the TtsOutput export.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/version_note.h"

#ifdef FAKE_TTS_VERSION
KALDERO_VERSION_NOTE(1, 0, 0, 0, FAKE_TTS_VERSION >> 16, FAKE_TTS_VERSION & 0xFFFF, 0, 0);
#endif

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Note(const std::string& line) {
  const std::string log = Env("FAKE_TTS_LOG");
  if (log.empty()) return;
  if (FILE* f = std::fopen(log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Put16(std::string& out, int16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// silence, sound, silence: n samples each side of m loud ones (alternating in sign, or not).
std::string Pcm16(size_t n, size_t m, int16_t loud, bool alternate) {
  std::string out;
  for (size_t i = 0; i < n + m + n; ++i)
    Put16(out, i >= n && i < n + m ? static_cast<int16_t>(alternate && i % 2 ? -loud : loud) : 0);
  return out;
}

std::string Mode() {
  const std::string m = Env("FAKE_TTS_MODE");
  return m.empty() ? "pcm22" : m;
}

}  // namespace

extern "C" {

int TtsInit() {
  Note("init");
  return Env("FAKE_TTS_INIT") == "0" ? 0 : 1;
}

void TtsClose() { Note("close"); }

#ifndef FAKE_TTS_NO_OUTPUT
int TtsOutput(const char* text, const char* path) {
  struct stat st {};
  const bool exists = ::stat(path, &st) == 0;
  Note("output " + std::string(path) + " " + (exists ? std::to_string(st.st_size) : "missing"));
  if (!Env("FAKE_TTS_TEXT").empty()) {
    if (FILE* f = std::fopen(Env("FAKE_TTS_TEXT").c_str(), "wb")) {
      std::fwrite(text, 1, std::strlen(text), f);
      std::fclose(f);
    }
  }
  if (!Env("FAKE_TTS_STARTED").empty()) {
    // Written whole under another name first, so that whoever sees the file reads the whole id.
    const std::string started = Env("FAKE_TTS_STARTED");
    if (FILE* f = std::fopen((started + ".part").c_str(), "w")) {
      std::fprintf(f, "%d", static_cast<int>(::getpid()));
      if (std::fclose(f) == 0) std::rename((started + ".part").c_str(), started.c_str());
    }
    const std::string release = Env("FAKE_TTS_RELEASE");
    for (int i = 0; i < 12000 && ::access(release.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  }
  const std::string mode = Mode();
  if (mode == "fail") return 0;
  std::string bytes;
  if (mode == "wav16k") {
    const std::string data = Pcm16(8000, 1600, 10000, false);
    bytes = "RIFF";
    Put32(bytes, static_cast<uint32_t>(36 + data.size()));
    bytes += "WAVEfmt ";
    Put32(bytes, 16);
    Put16(bytes, 1);
    Put16(bytes, 1);
    Put32(bytes, 16000);
    Put32(bytes, 32000);
    Put16(bytes, 2);
    Put16(bytes, 16);
    bytes += "data";
    Put32(bytes, static_cast<uint32_t>(data.size()));
    bytes += data;
  } else if (mode == "alaw") {
    bytes.assign(8000, '\xD5');  // the A-law code of 0
    for (int i = 0; i < 4000; ++i) bytes += i % 2 ? '\x2A' : '\xAA';
    bytes.append(8000, '\xD5');
  } else if (mode == "garbage") {
    bytes = "this is no audio file at all, just words";
  } else {
    bytes = Pcm16(22000, 2200, 12000, true);
  }
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok ? 1 : 0;
}
#endif

unsigned short TtsAudiotype() {
  Note("type");
  const std::string mode = Mode();
  if (mode == "wav16k" || mode == "garbage") return 0;
  if (mode == "alaw") return 0x208;
  if (mode == "badtype") return 0x708;
  return 0x116;
}

}  // extern "C"
