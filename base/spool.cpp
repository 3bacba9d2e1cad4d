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

// A rest that could name something outside its folder, or that no file name should hold.
bool IsUnsafeRest(const char* rest) {
  if (IsSeparator(rest[0])) return true;
  const char* segment = rest;
  for (const char* p = rest;; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0' || IsSeparator(*p)) {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
      if (c == '\0') return false;
      segment = p + 1;
    } else if (c == ':' || c < 0x20 || c == 0x7F) {
      return true;
    }
  }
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
  ProfileGetFilePath(row->section, row->key, out, outSize);
  if (out[0] == '\0') {
    LogNotSpecified(*row);
    return nullptr;
  }
  if (StrCatBounded(out, rest, outSize) >= outSize) {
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
    char folder[kFolderSize] = {};
    size_t folderLength = 0;
    char* hit = std::strstr(text, row->urlPrefix);
    while (hit) {
      if (!folderRead) {
        ProfileGetFilePath(row->section, row->key, folder, kFolderSize);
        folderLength = std::strlen(folder);
        folderRead = true;
      }
      if (folderLength == 0) {
        LogNotSpecified(*row);
        hit = std::strstr(hit + prefixLength, row->urlPrefix);
        continue;
      }
      const size_t newLength = length - prefixLength + folderLength;
      if (newLength >= capacity) {
        LogWrite("error: no room to replace %s in text", row->urlPrefix);
        hit = std::strstr(hit + prefixLength, row->urlPrefix);
        continue;
      }
      // The rest (with its terminator) moves to where the folder ends; both lie within the text's
      // new length, which fits the buffer.
      char* rest = hit + prefixLength;
      std::memmove(hit + folderLength, rest, length - static_cast<size_t>(rest - text) + 1);
      std::memcpy(hit, folder, folderLength);
      length = newLength;
      ++replaced;
      hit = std::strstr(hit + folderLength, row->urlPrefix);
    }
  }
  return replaced > 0 ? 1 : 0;
}
