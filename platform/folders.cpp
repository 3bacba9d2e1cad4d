// The application data folders, the private temporary folder and folder creation, from the
// environment and the account database.
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/security.h"
#include "platform/textbuffer.h"

namespace platform {
namespace {

constexpr char kCommonDefault[] = "/var/lib";
constexpr char kUserDataBelowHome[] = "/.local/share";
constexpr char kPrivateTempPrefix[] = "/tmp/KALDERO-";
constexpr mode_t kPrivateMode = 0700;

// An environment value that is an absolute path; relative values would make the folder depend on
// the current folder, so they count as unset.
const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return (value && value[0] == '/') ? value : nullptr;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsFolder(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool HomeFolder(std::string* home) {
  if (const char* value = AbsoluteEnv("HOME")) {
    *home = value;
    return true;
  }
  long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
  passwd entry;
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') {
    SetLastError(rc != 0 ? ErrorFromErrno(rc) : kErrorPathNotFound);
    return false;
  }
  *home = found->pw_dir;
  return true;
}

// Creates path and every missing folder above it with mode (0: each with FolderCreateMode); true
// when it is a folder afterwards.
bool MakeFolderTree(const std::string& path, mode_t mode) {
  if (IsFolder(path.c_str())) return true;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string level = path.substr(0, pos);
    if (::mkdir(level.c_str(), mode ? mode : FolderCreateMode(level.c_str())) != 0 &&
        errno != EEXIST) {
      SetLastErrorFromErrnoForPath(errno, level.c_str());
      return false;
    }
  }
  if (!IsFolder(path.c_str())) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  return true;
}

// Makes sure the private temporary folder is a real folder of ours with mode 0700 (*made: this
// call created it). The checks run on the opened folder, so a link or a swap between check and use
// is never followed.
bool EnsurePrivateFolder(const std::string& path, bool* made = nullptr) {
  const bool created = ::mkdir(path.c_str(), kPrivateMode) == 0;
  if (made) *made = created;
  if (!created && errno != EEXIST) {
    SetLastErrorFromErrnoForPath(errno, path.c_str());
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A symbolic link (ELOOP) or something that is no folder (ENOTDIR) is refused outright.
    if (errno == ELOOP || errno == ENOTDIR) SetLastError(kErrorAccessDenied);
    else SetLastErrorFromErrnoForPath(errno, path.c_str());
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// The line for the log about the private temporary folder, kept until the program takes it.
struct FolderNotice {
  std::mutex lock;
  std::string text;
};

FolderNotice& Notice() {
  static Immortal<FolderNotice> notice;
  return *notice;
}

void SetNotice(std::string text) {
  FolderNotice& notice = Notice();
  std::lock_guard<std::mutex> hold(notice.lock);
  notice.text = std::move(text);
}

// Who holds path when it is there and not a folder of ours ("uid 1001 (name)", "a link of uid
// 1001"); "" when it is missing or ours.
std::string HeldBy(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()))
    return std::string();
  std::string who = "uid " + std::to_string(st.st_uid);
  long bufSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &entry, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name)
    who += std::string(" (") + found->pw_name + ")";
  if (S_ISLNK(st.st_mode)) return "a link of " + who;
  if (!S_ISDIR(st.st_mode)) return "a file of " + who;
  return who;
}

// The private temporary folder when /tmp/KALDERO-<uid> is held by another account (who): a 0700
// folder tmp-<uid> of ours in the common product folder, which only an installation's accounts
// may write. Tells the log once, when it is made, and at every use when it cannot serve.
bool ReplacementPrivateFolder(const std::string& held, const std::string& who,
                              std::string* folder) {
  char common[4096];
  const uint32_t n = ApplicationDataFolder(kAppDataCommon, common, sizeof common);
  const bool found = n > 0 && n < sizeof common;
  const std::string product = found ? std::string(common, n) + "/" + kProductFolderName : "";
  const std::string replacement = product + "tmp-" + std::to_string(::geteuid());
  bool made = false;
  if (!product.empty() && IsFolder(product.c_str()) && EnsurePrivateFolder(replacement, &made)) {
    if (made)
      SetNotice("the private temporary folder " + held + " belongs to " + who + "; using " +
                replacement + " instead");
    *folder = replacement;
    return true;
  }
  const char* why = SystemErrorText(product.empty() || !IsFolder(product.c_str())
                                        ? kErrorPathNotFound
                                        : LastError());
  SetNotice("the private temporary folder " + held + " belongs to " + who + ", and " +
            (product.empty() ? std::string("the product folder") : replacement) +
            " cannot serve instead: " + (why ? why : "unknown error"));
  SetLastError(kErrorAccessDenied);
  return false;
}

// A folder in which only its owner may make or replace names, the owner being us or root.
bool OnlyOwnerWrites(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// $TMPDIR when it is a folder that `acceptable` allows, else the private folder; with '/'.
template <typename Acceptable>
uint32_t TemporaryFolderWhere(char* buf, uint32_t size, Acceptable&& acceptable) {
  std::string folder;
  const char* tmpDir = AbsoluteEnv("TMPDIR");
  if (tmpDir && IsFolder(tmpDir) && acceptable(tmpDir)) {
    folder = WithoutTrailingSlashes(tmpDir);
  } else {
    folder = kPrivateTempPrefix + std::to_string(::geteuid());
    if (!EnsurePrivateFolder(folder)) {
      const std::string who = HeldBy(folder);
      if (who.empty() || !ReplacementPrivateFolder(folder, who, &folder)) return 0;
    }
  }
  if (folder.back() != '/') folder.push_back('/');
  return FillTextBuffer(folder.data(), folder.size(), buf, size);
}

}  // namespace

uint32_t ApplicationDataFolder(int scope, char* buf, uint32_t size) {
  std::string folder;
  mode_t mode = 0;
  if (scope == kAppDataUser) {
    mode = kPrivateMode;
    if (const char* appData = AbsoluteEnv("APPDATA")) {
      folder = appData;
    } else if (const char* dataHome = AbsoluteEnv("XDG_DATA_HOME")) {
      folder = dataHome;
    } else {
      std::string home;
      if (!HomeFolder(&home)) return 0;
      folder = WithoutTrailingSlashes(home) + kUserDataBelowHome;
    }
  } else {
    const char* programData = AbsoluteEnv("PROGRAMDATA");
    folder = programData ? programData : kCommonDefault;
  }
  folder = WithoutTrailingSlashes(folder);
  if (!MakeFolderTree(folder, mode)) return 0;
  return FillTextBuffer(folder.data(), folder.size(), buf, size);
}

uint32_t TemporaryFolder(char* buf, uint32_t size) {
  return TemporaryFolderWhere(buf, size, [](const char*) { return true; });
}

uint32_t FixedNameTemporaryFolder(char* buf, uint32_t size) {
  return TemporaryFolderWhere(buf, size, OnlyOwnerWrites);
}

std::string TakeTemporaryFolderNotice() {
  FolderNotice& notice = Notice();
  std::lock_guard<std::mutex> hold(notice.lock);
  return std::exchange(notice.text, std::string());
}

int MakeFolder(const char* path) {
  if (!path || !*path) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (::mkdir(path, FolderCreateMode(path)) != 0) {
    SetLastErrorFromErrnoForPath(errno, path);
    return 0;
  }
  return 1;
}

}  // namespace platform
