// The calling thread's last error, in the Windows numbering that callers test and log, and the
// system's English text for each code.
#pragma once

#include <cstdint>

namespace platform {

// Codes that the layer sets. The numbers are the Windows ones, because they are logged, reported
// to the event log and compared by callers.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorNoAccess = 998;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorConnectionRefused = 1225;
inline constexpr uint32_t kErrorNotAllAssigned = 1300;
inline constexpr uint32_t kErrorNoSuchPrivilege = 1313;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr uint32_t kErrorNoSystemResources = 1450;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInvalidPrinterName = 1801;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// An errno value that the table does not know is kept as kErrorFromErrnoBase + errno, in the
// range Windows leaves to applications (bit 29), so that no information is lost in a log line.
inline constexpr uint32_t kErrorFromErrnoBase = 0x20000000;

// The calling thread's last error; 0 until something sets it.
uint32_t LastError();

// Sets the calling thread's last error.
void SetLastError(uint32_t code);

// The code for an errno value: the table's Windows code, kErrorFromErrnoBase + err for a value
// the table does not know, 0 for 0. EEXIST gives 183 (already exists), ENOENT 2 (file not found).
uint32_t ErrorFromErrno(int err);

// Sets the last error from err (ErrorFromErrno) and returns the code.
uint32_t SetLastErrorFromErrno(int err);

// Like SetLastErrorFromErrno, for a failure on path: ENOENT becomes 3 (path not found) when the
// folder that would hold path does not exist, as Windows tells the two apart.
uint32_t SetLastErrorFromErrnoForPath(int err, const char* path);

// The system's English text for code, without a line end: "The system cannot find the file
// specified." for 2. A Windows-facility HRESULT (0x8007xxxx) gives the text of its low 16 bits;
// kErrorFromErrnoBase + errno gives the C library's English description. NULL when the system
// has no text for code. The text is static and never changes.
const char* SystemErrorText(uint32_t code);

}  // namespace platform
