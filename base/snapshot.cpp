// Diagnostic log snapshot: logs, settings and a user's comment in one zip archive. Paths are built
// from their folders, so the process's current folder never changes; entry names keep the
// backslashes that the archive's readers expect.
#include "base/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/blowfish.h"
#include "base/files.h"
#include "base/profile.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/zip.h"
#include "platform/folders.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"

namespace {

constexpr int kPathSize = 260;
constexpr int kNameAttempts = 1000;
constexpr char kCommentEntry[] = "log\\_comment.txt";
constexpr char kCommentFile[] = "_comment.txt";
constexpr char kLogSubfolder[] = "log/";
// The key file of protected settings lives in the common product folder; it never goes into an
// archive that is made to be handed on.
constexpr const char* kKeyFile = kBlowfishKeyFileName;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A file name that may become part of an entry name: one that holds a separator or is a folder
// reference would let the entry climb out of the folder it is extracted to.
bool SafeEntryName(const char* name) {
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strpbrk(name, "/\\") == nullptr;
}

// Adds every regular file of folder whose name ends with suffix (A-Z folded; NULL: every name) as
// entryPrefix + name, in the order the folder lists them.
void AddMatches(ZipArchive* archive, const std::string& folder, const char* entryPrefix,
                const char* suffix, const char* skip) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (!SafeEntryName(name)) continue;
    if (suffix && !StrEndsWithNoCase(name, suffix)) continue;
    if (std::strcmp(name, kKeyFile) == 0 || (skip && std::strcmp(name, skip) == 0)) continue;
    char entryName[kPathSize];
    StrCopyBounded(entryName, entryPrefix, kPathSize);
    if (StrCatBounded(entryName, name, kPathSize) >= kPathSize) continue;
    // Links, folders and special files are refused by the add.
    ZipArchiveAddFileAs(archive, (folder + name).c_str(), entryName);
  }
}

// The comment as it is stored: every line feed that has no carriage return before it gets one.
std::string WithCrLf(const char* comment) {
  std::string text;
  for (const char* p = comment; *p; ++p) {
    if (*p == '\n' && (p == comment || p[-1] != '\r')) text += '\r';
    text += *p;
  }
  return text;
}

// Creates the archive under the first free name; NULL when none can be made.
ZipArchive* CreateArchive(char* name) {
  char folder[kPathSize];
  const uint32_t n = platform::TemporaryFolder(folder, kPathSize);
  if (n == 0 || n >= static_cast<uint32_t>(kPathSize)) return nullptr;
  const time_t now = ::time(nullptr);
  struct tm local;
  if (!::localtime_r(&now, &local)) return nullptr;
  uint32_t ticks = platform::TickCountMs();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++ticks) {
    const int length = std::snprintf(
        name, kPathSize, "%sKALDERO_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_%08x.zip", folder,
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, ticks);
    if (length < 0 || length >= kPathSize) return nullptr;
    if (ZipArchive* archive = ZipArchiveCreateNew(name)) return archive;
    if (platform::LastError() != platform::kErrorAlreadyExists) return nullptr;
  }
  return nullptr;
}

}  // namespace

int CreateLogSnapshot(char* zipOut, int size, const char* comment) {
  if (!zipOut || size <= 0) return 0;
  char name[kPathSize];
  ZipArchive* archive = CreateArchive(name);
  if (!archive) return 0;

  ZipArchiveAddFileAs(archive, kProfileFileName, kProfileFileName);
  ZipArchiveAddFileAs(archive, "Setup.log", "Setup.log");
  AddMatches(archive, "audio/", "audio\\", ".log", nullptr);
  AddMatches(archive, "spool/mail/outgoing/", "spool\\mail\\outgoing\\", nullptr, nullptr);

  char folder[kPathSize];
  // Without a product folder its entries cannot be placed and are left out.
  const bool productFound = GetAppDataFolder(folder, kPathSize, 0) != 0;
  if (productFound) {
    ZipArchiveAddFileAs(archive, (std::string(folder) + kProfileFileName).c_str(),
                        kProfileFileName);
  }
  const bool withComment = comment && *comment;
  if (withComment) {
    const std::string text = WithCrLf(comment);
    ZipArchiveAddMemory(archive, kCommentEntry, text.data(), text.size());
  }
  if (productFound) {
    AddMatches(archive, std::string(folder) + kLogSubfolder, "log\\", nullptr,
               withComment ? kCommentFile : nullptr);
  }

  if (!ZipArchiveClose(archive)) {
    ::unlink(name);
    return 0;
  }
  StrCopyBounded(zipOut, name, size);
  return 1;
}
