// Zip archives through minizip and zlib. minizip reads and writes the archive through file
// functions of our own over a plain descriptor; each entry is one whole file deflated at level 9.
#include "base/zip.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

#include "platform/fd.h"
#include "platform/lasterror.h"

namespace {

constexpr size_t kChunkSize = 16384;
constexpr int kDeflateLevel = 9;
constexpr size_t kWriteBuffer = 65536;

// The archive's file as minizip sees it. minizip writes every header field with a call of its own
// and a failed header write leaks its entry record, so writes are gathered here; the first error
// sticks and fails every later call, so no failure is ever lost.
struct ZipStream {
  int fd = -1;
  int error = 0;
  std::vector<char> pending;  // written by minizip, not yet by the file; capacity kWriteBuffer
};

}  // namespace

struct ZipArchive {
  zipFile zip = nullptr;
  // minizip opens exactly one stream per archive; it lives here so that no failure inside
  // minizip can leak it.
  ZipStream stream;
  bool createNew = false;  // the archive's file must not exist yet (ZipArchiveCreateNew)
};

namespace {

// Callers pass the system's paths, where a backslash separates folders.
std::string NativePath(const char* path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// minizip's three open modes: reading, updating an existing archive, creating one.
int OpenFlags(int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) return O_RDONLY;
  if (mode & ZLIB_FILEFUNC_MODE_EXISTING) return O_RDWR;
  if (mode & ZLIB_FILEFUNC_MODE_CREATE) return O_RDWR | O_CREAT | O_TRUNC;
  return -1;
}

voidpf StreamOpen(voidpf opaque, const void* filename, int mode) {
  ZipStream* stream = &static_cast<ZipArchive*>(opaque)->stream;
  const bool createNew = static_cast<ZipArchive*>(opaque)->createNew;
  int flags = OpenFlags(mode);
  if (createNew && (flags & O_CREAT)) flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  if (stream->fd >= 0 || flags < 0 || !filename) return nullptr;
  try {
    stream->pending.reserve(kWriteBuffer);
    stream->fd = ::open(NativePath(static_cast<const char*>(filename)).c_str(), flags | O_CLOEXEC,
                        createNew ? 0600 : 0666);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  stream->error = 0;
  stream->pending.clear();
  return stream->fd >= 0 ? stream : nullptr;
}

bool WriteAll(ZipStream& stream, const char* p, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(stream.fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      stream.error = n < 0 ? errno : ENOSPC;
      return false;
    }
  }
  return true;
}

bool Flush(ZipStream& stream) {
  if (stream.error) return false;
  const bool ok = WriteAll(stream, stream.pending.data(), stream.pending.size());
  stream.pending.clear();
  return ok;
}

uLong StreamRead(voidpf, voidpf handle, void* buf, uLong size) {
  auto& stream = *static_cast<ZipStream*>(handle);
  if (!Flush(stream)) return 0;
  char* p = static_cast<char*>(buf);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::read(stream.fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<uLong>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) stream.error = errno;
      break;
    }
  }
  return done;
}

uLong StreamWrite(voidpf, voidpf handle, const void* buf, uLong size) {
  auto& stream = *static_cast<ZipStream*>(handle);
  const char* p = static_cast<const char*>(buf);
  if (stream.error) return 0;
  if (stream.pending.size() + size > kWriteBuffer) {
    if (!Flush(stream)) return 0;
    if (size >= kWriteBuffer) return WriteAll(stream, p, size) ? size : 0;
  }
  stream.pending.insert(stream.pending.end(), p, p + size);  // within the reserved capacity
  return size;
}

ZPOS64_T StreamTell(voidpf, voidpf handle) {
  auto& stream = *static_cast<ZipStream*>(handle);
  const off_t pos = ::lseek(stream.fd, 0, SEEK_CUR);
  if (pos < 0) {
    stream.error = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(pos) + stream.pending.size();
}

long StreamSeek(voidpf, voidpf handle, ZPOS64_T offset, int origin) {
  // Indexed by minizip's origins.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static_assert(ZLIB_FILEFUNC_SEEK_SET == 0 && ZLIB_FILEFUNC_SEEK_CUR == 1 &&
                ZLIB_FILEFUNC_SEEK_END == 2);
  auto& stream = *static_cast<ZipStream*>(handle);
  if (origin < 0 || origin >= static_cast<int>(std::size(kWhence))) return -1;
  if (!Flush(stream)) return -1;
  if (::lseek(stream.fd, static_cast<off_t>(offset), kWhence[origin]) < 0) {
    stream.error = errno;
    return -1;
  }
  return 0;
}

int StreamClose(voidpf, voidpf handle) {
  auto& stream = *static_cast<ZipStream*>(handle);
  const bool flushed = Flush(stream);
  // A failed close may have lost written data, so it fails the archive.
  const int rc = ::close(stream.fd);
  stream.fd = -1;
  return flushed && rc == 0 ? 0 : -1;
}

int StreamError(voidpf, voidpf handle) { return static_cast<ZipStream*>(handle)->error; }

uint32_t ToDosDateTime(const struct tm& t) {
  // DOS dates count years from 1980 in 7 bits; outside that range the nearest end is stored.
  if (t.tm_year + 1900 < 1980) return (((0u << 9) | (1u << 5) | 1u) << 16);
  if (t.tm_year + 1900 > 2107) {
    return (((127u << 9) | (12u << 5) | 31u) << 16) | ((23u << 11) | (59u << 5) | 29u);
  }
  const uint32_t date = (static_cast<uint32_t>(t.tm_year + 1900 - 1980) << 9) |
                        (static_cast<uint32_t>(t.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(t.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(t.tm_hour) << 11) |
                        (static_cast<uint32_t>(t.tm_min) << 5) |
                        static_cast<uint32_t>(t.tm_sec / 2);
  return (date << 16) | time;
}

uint32_t DosDateTimeOfTime(time_t t) {
  struct tm local;
  if (!::localtime_r(&t, &local)) {
    // Only times far beyond any calendar fail to convert; clamp them by their sign.
    local = {};
    local.tm_year = t < 0 ? 0 : 300;
  }
  return ToDosDateTime(local);
}

uint32_t DosDateTimeOf(const std::string& nativePath) {
  struct stat st;
  if (::stat(nativePath.c_str(), &st) != 0) return 0;
  return DosDateTimeOfTime(st.st_mtime);
}

// Streams the open file into the open entry; false on the first read or write error.
bool CopyIntoEntry(zipFile zip, int fd, std::vector<char>& buffer) {
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = platform::ReadAt(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return false;  // a read error must not pass for the end of the file
    if (n == 0) return true;
    if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) return false;
    offset += n;
  }
}

}  // namespace

namespace {

ZipArchive* OpenArchive(const char* zipPath, int append, bool createNew) {
  if (!zipPath) return nullptr;
  std::unique_ptr<ZipArchive> archive;
  try {
    archive = std::make_unique<ZipArchive>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = StreamOpen;
  functions.zread_file = StreamRead;
  functions.zwrite_file = StreamWrite;
  functions.ztell64_file = StreamTell;
  functions.zseek64_file = StreamSeek;
  functions.zclose_file = StreamClose;
  functions.zerror_file = StreamError;
  functions.opaque = archive.get();
  archive->createNew = createNew;

  archive->zip = zipOpen2_64(zipPath, append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                             nullptr, &functions);
  if (!archive->zip) {
    // minizip leaves the file open when an existing archive cannot be read.
    if (archive->stream.fd >= 0) ::close(archive->stream.fd);
    return nullptr;
  }
  return archive.release();
}

}  // namespace

ZipArchive* ZipArchiveOpen(const char* zipPath, int append) {
  return OpenArchive(zipPath, append, false);
}

ZipArchive* ZipArchiveCreateNew(const char* zipPath) {
  if (!zipPath) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return nullptr;
  }
  errno = 0;
  ZipArchive* archive = OpenArchive(zipPath, 0, true);
  if (!archive) platform::SetLastErrorFromErrno(errno ? errno : ENOMEM);
  return archive;
}

int ZipEntryNeedsZip64(uint64_t size) {
  constexpr uint64_t kLimit = 0xFFFFFFFFu;  // a plain entry's sizes are 32 bits, all ones reserved
  if (size >= kLimit) return 1;
  return compressBound(static_cast<uLong>(size)) >= kLimit ? 1 : 0;
}

int ZipArchiveAddFile(ZipArchive* archive, const char* path) {
  if (!archive || !path) return 0;
  std::string native;
  std::vector<char> buffer;
  try {
    native = NativePath(path);
    buffer.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    return 0;
  }

  zip_fileinfo info = {};
  info.dosDate = DosDateTimeOf(native);
  if (info.dosDate == 0) return 0;

  // The file is opened before the entry starts, since its size decides the entry's form.
  // Only regular files are read: a folder or a device counts as a file that cannot be opened.
  platform::UniqueFd file = platform::OpenRegularForRead(native.c_str());
  const int64_t size = file ? platform::FileSize(file.get()) : 0;
  const int zip64 = ZipEntryNeedsZip64(size > 0 ? static_cast<uint64_t>(size) : 0);

  if (zipOpenNewFileInZip64(archive->zip, path, &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, kDeflateLevel, zip64) != ZIP_OK) {
    return 0;
  }
  const bool copied = file && CopyIntoEntry(archive->zip, file.get(), buffer);
  file.reset();
  if (zipCloseFileInZip(archive->zip) != ZIP_OK) return 0;
  return copied ? 1 : 0;
}

namespace {

// Stores the open regular file fd as entryName; the entry's date is the file's.
int AddOpenFile(ZipArchive* archive, int fd, const char* entryName) {
  std::vector<char> buffer;
  try {
    buffer.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  zip_fileinfo info = {};
  info.dosDate = DosDateTimeOfTime(st.st_mtime);
  const int zip64 = ZipEntryNeedsZip64(static_cast<uint64_t>(st.st_size));
  if (zipOpenNewFileInZip64(archive->zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, kDeflateLevel, zip64) != ZIP_OK) {
    return 0;
  }
  const bool copied = CopyIntoEntry(archive->zip, fd, buffer);
  if (zipCloseFileInZip(archive->zip) != ZIP_OK) return 0;
  return copied ? 1 : 0;
}

}  // namespace

int ZipArchiveAddFileAs(ZipArchive* archive, const char* path, const char* entryName) {
  if (!archive || !path || !entryName) return 0;
  // O_NONBLOCK: a FIFO in the file's place must not stall the open; it is refused below.
  platform::UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return 0;
  return AddOpenFile(archive, file.get(), entryName);
}

int ZipArchiveAddMemory(ZipArchive* archive, const char* entryName, const void* data, size_t size) {
  if (!archive || !entryName || (!data && size > 0)) return 0;
  zip_fileinfo info = {};
  info.dosDate = DosDateTimeOfTime(::time(nullptr));
  if (zipOpenNewFileInZip64(archive->zip, entryName, &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, kDeflateLevel, ZipEntryNeedsZip64(size)) != ZIP_OK) {
    return 0;
  }
  bool written = true;
  const char* p = static_cast<const char*>(data);
  while (written && size > 0) {
    const unsigned n = static_cast<unsigned>(size < kChunkSize ? size : kChunkSize);
    written = zipWriteInFileInZip(archive->zip, p, n) == ZIP_OK;
    p += n;
    size -= n;
  }
  if (zipCloseFileInZip(archive->zip) != ZIP_OK) return 0;
  return written ? 1 : 0;
}

int ZipArchiveClose(ZipArchive* archive) {
  if (!archive) return 0;
  std::unique_ptr<ZipArchive> owned(archive);
  const int rc = zipClose(owned->zip, nullptr);
  if (owned->stream.fd >= 0) ::close(owned->stream.fd);
  return rc == ZIP_OK ? 1 : 0;
}

uint32_t GetFileDosDateTime(const char* path) {
  if (!path) return 0;
  try {
    return DosDateTimeOf(NativePath(path));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
