// The well-known folders of the system: the application data folders that hold the product folder,
// the private temporary folder, and creating a folder.
//
// Functions that fill a buffer follow one rule: they return the length of the text (without its
// terminator) when it fits into size characters with its terminator; when it does not fit, the
// size it needs (terminator included), leaving buf untouched, with the last error 122; 0 on
// failure, with the last error set.
#pragma once

#include <cstdint>

namespace platform {

// Which application data folder ApplicationDataFolder gives.
enum AppDataScope : int {
  kAppDataCommon = 1,  // shared by every account: $PROGRAMDATA, else /var/lib
  kAppDataUser = 2,    // the account's own: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share
};

// The name of the product folder below an application data folder, with its separator.
inline constexpr char kProductFolderName[] = "KALDERO/";

// The application data folder of scope, without a trailing '/' (except for "/" itself); an unknown
// scope counts as kAppDataCommon. Environment values that are not absolute paths are ignored; the
// home folder is $HOME when absolute, else the account's entry. A missing folder is created with
// the folders above it: the account's own with mode 0700, the common one with FolderCreateMode
// (platform/security.h).
uint32_t ApplicationDataFolder(int scope, char* buf, uint32_t size);

// The temporary folder, always ending with '/': $TMPDIR when it names an existing folder by an
// absolute path, else the private folder /tmp/KALDERO-<effective uid>/, created with mode 0700
// when missing. The private folder is refused (0, last error 5) when it is a symbolic link, not a
// folder, or not owned by the effective user; an own folder with a looser mode is set back to 0700.
uint32_t TemporaryFolder(char* buf, uint32_t size);

// The temporary folder for files with fixed names (the fallback profile, lock files), which
// another account must not be able to plant or replace: $TMPDIR as TemporaryFolder takes it only
// while that folder is owned by the effective user or by root and neither group nor others may
// write it; else the private folder /tmp/KALDERO-<effective uid>/, checked as above. A $TMPDIR
// that others may write still serves exclusive temporary files (TemporaryFolder), never these.
uint32_t FixedNameTemporaryFolder(char* buf, uint32_t size);

// Creates one folder (the folder above it must exist) with FolderCreateMode. Returns 1;
// 0 with the last error set: 183 when the name exists already, 3 when the folder above is missing,
// 87 for NULL or an empty path.
int MakeFolder(const char* path);

}  // namespace platform
