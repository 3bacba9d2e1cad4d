// The thread's last error: errno values mapped to the Windows codes that callers test and log,
// and the English system texts for those codes.
#include "platform/lasterror.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace platform {
namespace {

// Each thread has its own slot, which starts at 0 (kErrorSuccess), so LastError on a new thread
// reads 0 until a setter runs there.
thread_local uint32_t tLastError = 0;

// One errno value and the Windows code it becomes. Several errno values can share a code: EPERM,
// EACCES and EISDIR all give kErrorAccessDenied, and ENOSPC and EDQUOT both give kErrorDiskFull.
// So the code alone cannot tell which errno caused it.
struct ErrnoCode {
  int err;
  uint32_t code;
};

// ErrorFromErrno searches this table front to back and takes the first match. An errno value that
// is not listed is not lost; it becomes kErrorFromErrnoBase + errno.
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM, kErrorAccessDenied},
    {ENOENT, kErrorFileNotFound},
    {EINTR, kErrorOperationAborted},
    {EIO, kErrorIoDevice},
    {EBADF, kErrorInvalidHandle},
    // Our non-blocking locks stand for Windows share modes: a lock that another process holds is
    // what Windows reports as a sharing violation.
    {EAGAIN, kErrorSharingViolation},
    {ENOMEM, kErrorNotEnoughMemory},
    {EACCES, kErrorAccessDenied},
    {EFAULT, kErrorNoAccess},
    {EBUSY, kErrorBusy},
    {EEXIST, kErrorAlreadyExists},
    {EXDEV, kErrorNotSameDevice},
    {ENOTDIR, kErrorPathNotFound},
    // Windows refuses to open a folder as a file with "access denied".
    {EISDIR, kErrorAccessDenied},
    {EINVAL, kErrorInvalidParameter},
    {ENFILE, kErrorTooManyOpenFiles},
    {EMFILE, kErrorTooManyOpenFiles},
    {ETXTBSY, kErrorSharingViolation},
    {EFBIG, kErrorFileTooLarge},
    {ENOSPC, kErrorDiskFull},
    {EROFS, kErrorWriteProtect},
    {EPIPE, kErrorBrokenPipe},
    {ERANGE, kErrorInsufficientBuffer},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {ENOSYS, kErrorInvalidFunction},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {ELOOP, kErrorCantResolveFilename},
    {EOVERFLOW, kErrorFileTooLarge},
    {EOPNOTSUPP, kErrorNotSupported},
    {ETIMEDOUT, kErrorTimeout},
    // A lock file that accounts other than the file's writers could hold (platform/store_lock.h).
    {ENOLCK, kErrorLockViolation},
    {ECONNREFUSED, kErrorConnectionRefused},
    {ENOBUFS, kErrorNoSystemResources},
    {EDQUOT, kErrorDiskFull},
    {ECANCELED, kErrorOperationAborted},
};

// One Windows code and its fixed English text, used only by SystemErrorText.
struct CodeText {
  uint32_t code;
  const char* text;
};

// This table holds texts for codes that the errno table never produces, such as kErrorInvalidData
// and kErrorNoMoreItems. In this file, such codes can only arrive through SetLastError.
constexpr CodeText kCodeTexts[] = {
    {kErrorSuccess, "The operation completed successfully."},
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidData, "The data is invalid."},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorFileExists, "The file exists."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorBrokenPipe, "The pipe has been ended."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorBusy, "The requested resource is in use."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorFilenameTooLong, "The filename or extension is too long."},
    {kErrorFileTooLarge, "The file size exceeds the limit allowed and cannot be saved."},
    {kErrorMoreData, "More data is available."},
    {kErrorNoMoreItems, "No more data is available."},
    {kErrorDirectory, "The directory name is invalid."},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {kErrorNoAccess, "Invalid access to memory location."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorConnectionRefused, "The remote computer refused the network connection."},
    {kErrorNotAllAssigned, "Not all privileges or groups referenced are assigned to the caller."},
    {kErrorNoSuchPrivilege, "A specified privilege does not exist."},
    {kErrorPrivilegeNotHeld, "A required privilege is not held by the client."},
    {kErrorNoSystemResources,
     "Insufficient system resources exist to complete the requested service."},
    {kErrorTimeout, "This operation returned because the timeout period expired."},
    {kErrorInvalidPrinterName, "The printer name is invalid."},
    {kErrorResourceTypeNotFound, "The specified resource type cannot be found in the image file."},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system."},
};

// HRESULT_FROM_WIN32: severity bit, facility 7, the Windows code in the low 16 bits.
constexpr uint32_t kWin32FacilityMask = 0xFFFF0000;
// Example: 0x80070005 masked with kWin32FacilityMask gives 0x80070000, which matches.
// SystemErrorText then keeps the low 16 bits, 5, and returns "Access is denied."
constexpr uint32_t kWin32Facility = 0x80070000;

// errno values beyond this are not errno values, whatever bit 29 says.
constexpr uint32_t kMaxErrno = 4095;

// stat follows links, so a link to a folder counts as a folder. Any stat failure, including a
// parent folder that may not be searched, counts as missing.
bool FolderExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t LastError() { return tLastError; }

void SetLastError(uint32_t code) { tLastError = code; }

uint32_t ErrorFromErrno(int err) {
  // Zero is checked before the table so that 0 always means success.
  if (err == 0) return kErrorSuccess;
  for (const ErrnoCode& e : kErrnoCodes) {
    if (e.err == err) return e.code;
  }
  // Example: errno 200 is not in the table, so the result is 0x20000000 + 0xC8 = 0x200000C8.
  return kErrorFromErrnoBase + static_cast<uint32_t>(err);
}

uint32_t SetLastErrorFromErrno(int err) {
  const uint32_t code = ErrorFromErrno(err);
  tLastError = code;
  return code;
}

// Only ENOENT with a non-empty path is looked at further; every other errno gives the same code as
// SetLastErrorFromErrno.
uint32_t SetLastErrorFromErrnoForPath(int err, const char* path) {
  uint32_t code = ErrorFromErrno(err);
  if (err == ENOENT && path && *path) {
    std::string folder(path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos) {
      // For "/file" the last slash is at index 0, so the folder becomes "/", which exists, and the
      // code stays kErrorFileNotFound. A path with no slash at all is never checked and also stays
      // kErrorFileNotFound.
      folder.resize(slash == 0 ? 1 : slash);
      if (!FolderExists(folder)) code = kErrorPathNotFound;
    }
  }
  tLastError = code;
  return code;
}

const char* SystemErrorText(uint32_t code) {
  // The HRESULT is unwrapped before the table lookup, so 0x80070002 and 2 give the same text.
  if ((code & kWin32FacilityMask) == kWin32Facility) code &= 0xFFFF;
  for (const CodeText& t : kCodeTexts) {
    if (t.code == code) return t.text;
  }
  // The test is strictly greater, so the base value itself (errno 0) returns NULL. Values more
  // than kMaxErrno above the base also return NULL. In between, the glibc call gives the English
  // description, or NULL for an errno it does not know.
  if (code > kErrorFromErrnoBase && code - kErrorFromErrnoBase <= kMaxErrno) {
    return strerrordesc_np(static_cast<int>(code - kErrorFromErrnoBase));
  }
  return nullptr;
}

}  // namespace platform
