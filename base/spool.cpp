// Spool URL mapping: web paths of the spool folders to the folders the profile configures.
#include "base/spool.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/profile.h"
#include "base/strings.h"
#include "base/text.h"

const SpoolUrlMapping kSpoolUrlMappings[] = {
    {"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
    {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
    {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
    {"/record/", "tts", "pcm_record"},   {"/cgi-bin/", "http", "cgi-bin"},
    {nullptr, nullptr, nullptr},
};

namespace {

constexpr int kFolderSize = 260;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Whether the path from begin to end holds a ".." segment (between '/' or '\').
bool HasParentSegment(const char* begin, const char* end) {
  const char* segment = begin;
  for (const char* p = begin;; ++p) {
    if (p == end || IsSeparator(*p)) {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
      if (p == end) return false;
      segment = p + 1;
    }
  }
}

// A rest that could name something outside its folder, or that no file name should hold.
bool IsUnsafeRest(const char* rest) {
  if (IsSeparator(rest[0])) return true;
  for (const char* p = rest; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ':' || c < 0x20 || c == 0x7F) return true;
  }
  return HasParentSegment(rest, rest + std::strlen(rest));
}

// Where a web path that begins inside a text ends: at a line end, a blank, or the text's end.
char* PathEndInText(char* rest) { return rest + std::strcspn(rest, " \r\n"); }

// The separator that joins a folder and a non-empty rest: none when the folder ends with one.
const char* JoinSeparator(const char* folder, size_t folderLength, bool restEmpty) {
  return restEmpty || (folderLength > 0 && IsSeparator(folder[folderLength - 1])) ? "" : "/";
}

enum class Folder { kRead, kNotSpecified, kTooLong };

// The row's folder into buffer (size characters). An empty result is told apart: a value that is
// configured but gives no path that fits is too long, not missing.
Folder ReadFolder(const SpoolUrlMapping& row, char* buffer, int size) {
  ProfileGetFilePath(row.section, row.key, buffer, size);
  if (buffer[0] != '\0') return Folder::kRead;
  char probe[2];
  ProfileGetString(row.section, row.key, probe, sizeof probe);
  return probe[0] != '\0' ? Folder::kTooLong : Folder::kNotSpecified;
}

void LogNotSpecified(const SpoolUrlMapping& row) {
  LogWrite("error: %s/%s not specified", row.section, row.key);
}

}  // namespace

char* MapSpoolUrlToPath(char* out, int outSize, const char* url) {
  if (!url || !out) return nullptr;
  const SpoolUrlMapping* row = kSpoolUrlMappings;
  while (row->urlPrefix && !StrStartsWithNoCase(url, row->urlPrefix)) ++row;
  if (!row->urlPrefix) return nullptr;
  if (outSize <= 0) return nullptr;
  const char* rest = url + std::strlen(row->urlPrefix);
  if (IsUnsafeRest(rest)) {
    out[0] = '\0';
    LogWrite("error: refused web path %s", url);
    return nullptr;
  }
  const Folder folder = ReadFolder(*row, out, outSize);
  if (folder == Folder::kNotSpecified) {
    LogNotSpecified(*row);
    return nullptr;
  }
  if (folder == Folder::kTooLong ||
      StrCatBounded(out, JoinSeparator(out, std::strlen(out), rest[0] == '\0'), outSize) >= outSize ||
      StrCatBounded(out, rest, outSize) >= outSize) {
    out[0] = '\0';
    LogWrite("error: path for web path %s too long", url);
    return nullptr;
  }
  return out;
}

int ReplaceSpoolUrls(char* text, int size) {
  if (!text || size <= 0) return 0;
  const size_t capacity = static_cast<size_t>(size);
  size_t length = strnlen(text, capacity);
  if (length == capacity) return 0;
  int replaced = 0;
  for (const SpoolUrlMapping* row = kSpoolUrlMappings; row->urlPrefix; ++row) {
    const size_t prefixLength = std::strlen(row->urlPrefix);
    bool folderRead = false;
    Folder state = Folder::kNotSpecified;
    char folder[kFolderSize] = {};
    size_t folderLength = 0;
    char* hit = std::strstr(text, row->urlPrefix);
    while (hit) {
      if (!folderRead) {
        state = ReadFolder(*row, folder, kFolderSize);
        folderLength = std::strlen(folder);
        folderRead = true;
      }
      if (state == Folder::kNotSpecified) {
        LogNotSpecified(*row);
        hit = std::strstr(hit + prefixLength, row->urlPrefix);
        continue;
      }
      if (state == Folder::kTooLong) {
        LogWrite("error: %s/%s too long to replace %s in text", row->section, row->key, row->urlPrefix);
        hit = std::strstr(hit + prefixLength, row->urlPrefix);
        continue;
      }
      char* rest = hit + prefixLength;
      char* pathEnd = PathEndInText(rest);
      // A path that climbs out of its folder stays as it stands, the whole of it.
      if (HasParentSegment(rest, pathEnd)) {
        LogWrite("error: refused web path %.*s", static_cast<int>(pathEnd - hit), hit);
        hit = std::strstr(pathEnd, row->urlPrefix);
        continue;
      }
      const char* separator = JoinSeparator(folder, folderLength, rest == pathEnd);
      const size_t insertLength = folderLength + std::strlen(separator);
      const size_t newLength = length - prefixLength + insertLength;
      if (newLength >= capacity) {
        LogWrite("error: no room to replace %s in text", row->urlPrefix);
        hit = std::strstr(rest, row->urlPrefix);
        continue;
      }
      // The rest (with its terminator) moves to where the folder and its separator end; both lie
      // within the text's new length, which fits the buffer.
      std::memmove(hit + insertLength, rest, length - static_cast<size_t>(rest - text) + 1);
      std::memcpy(hit, folder, folderLength);
      std::memcpy(hit + folderLength, separator, insertLength - folderLength);
      length = newLength;
      ++replaced;
      hit = std::strstr(hit + insertLength, row->urlPrefix);
    }
  }
  return replaced > 0 ? 1 : 0;
}
