// The application data folders, the private temporary folder and folder creation, from the
// environment and the account database.
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fd.h"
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

// Makes sure the private temporary folder is a real folder of ours with mode 0700. The checks run
// on the opened folder, so a link or a swap between check and use is never followed.
bool EnsurePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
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
    if (!EnsurePrivateFolder(folder)) return 0;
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
