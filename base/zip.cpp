// Zip archives through minizip and zlib. minizip reads and writes the archive through file
// functions of our own over a plain descriptor; each entry is one whole file deflated at level 9.
#include "base/zip.h"

#include <algorithm>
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
#include "platform/security.h"

namespace {

constexpr size_t kChunkSize = 16384;
constexpr int kDeflateLevel = 9;
constexpr int kMemLevel = 8;  // zlib's default, as minizip's own deflating uses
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
  ZipArchive() = default;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() {
    if (deflaterReady) deflateEnd(&deflater);
    if (stream.fd >= 0) ::close(stream.fd);
  }

  zipFile zip = nullptr;
  // minizip opens exactly one stream per archive; it lives here so that no failure inside
  // minizip can leak it, and stays open after minizip's close for the zip64 end records.
  ZipStream stream;
  bool createNew = false;  // the archive's file must not exist yet (ZipArchiveCreateNew)
  // Entries are deflated here and handed to minizip raw: one deflater for the whole archive,
  // reset for each entry, so that an entry costs no allocation of the compressor's state.
  z_stream deflater = {};
  bool deflaterReady = false;
  std::vector<unsigned char> deflated;  // the deflater's output buffer
  std::vector<char> readBuffer;         // the chunks of the file being stored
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
    const std::string path = NativePath(static_cast<const char*>(filename));
    stream->fd = ::open(path.c_str(), flags | O_CLOEXEC,
                        createNew ? 0600 : platform::FileCreateMode(path.c_str()));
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

// The descriptor stays open: ZipArchiveClose may still add the zip64 end records, and closes it.
int StreamClose(voidpf, voidpf handle) {
  auto& stream = *static_cast<ZipStream*>(handle);
  return Flush(stream) ? 0 : -1;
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

// One entry being written: deflated by the archive's deflater, handed to minizip raw, finished
// with its size and CRC.
class EntryWriter {
 public:
  explicit EntryWriter(ZipArchive* archive) : a_(*archive) {}

  // Starts the entry; false when minizip refuses it or the deflater cannot be made.
  bool Begin(const char* name, uint32_t dosDate, uint64_t size) {
    if (!a_.deflaterReady) {
      try {
        a_.deflated.resize(kChunkSize);
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (deflateInit2(&a_.deflater, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
      }
      a_.deflaterReady = true;
    } else if (deflateReset(&a_.deflater) != Z_OK) {
      return false;
    }
    zip_fileinfo info = {};
    info.dosDate = dosDate;
    if (zipOpenNewFileInZip2_64(a_.zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                kDeflateLevel, 1, ZipEntryNeedsZip64(size)) != ZIP_OK) {
      return false;
    }
    open_ = true;
    return true;
  }

  // Deflates size bytes into the entry; false on a write error (later calls fail too).
  bool Write(const void* data, size_t size) {
    const Bytef* p = static_cast<const Bytef*>(data);
    crc_ = crc32_z(crc_, p, size);
    total_ += size;
    // zlib counts its input in 32 bits.
    constexpr size_t kPiece = size_t{1} << 30;
    for (; size > 0; p += std::min(size, kPiece), size -= std::min(size, kPiece)) {
      a_.deflater.next_in = const_cast<Bytef*>(p);
      a_.deflater.avail_in = static_cast<uInt>(std::min(size, kPiece));
      if (!Run(Z_NO_FLUSH)) return false;
    }
    return true;
  }

  // Finishes the deflated stream and the entry; false when either fails.
  bool End() {
    if (!open_) return false;
    open_ = false;
    a_.deflater.avail_in = 0;
    const bool finished = ok_ && Run(Z_FINISH);
    return zipCloseFileInZipRaw64(a_.zip, total_, crc_) == ZIP_OK && finished;
  }

  ~EntryWriter() {
    if (open_) End();
  }

 private:
  // Runs the deflater over its input (flush Z_FINISH: to the stream's end), writing its output.
  bool Run(int flush) {
    if (!ok_) return false;
    for (;;) {
      a_.deflater.next_out = a_.deflated.data();
      a_.deflater.avail_out = static_cast<uInt>(a_.deflated.size());
      const int rc = deflate(&a_.deflater, flush);
      const unsigned produced = static_cast<unsigned>(a_.deflated.size()) - a_.deflater.avail_out;
      if (rc == Z_STREAM_ERROR ||
          (produced > 0 && zipWriteInFileInZip(a_.zip, a_.deflated.data(), produced) != ZIP_OK)) {
        return ok_ = false;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END
                            : a_.deflater.avail_in == 0 && a_.deflater.avail_out != 0) {
        return true;
      }
    }
  }

  ZipArchive& a_;
  bool open_ = false;
  bool ok_ = true;
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t total_ = 0;
};

// Streams the open file into the open entry; false on the first read or write error.
bool CopyIntoEntry(EntryWriter& entry, int fd, std::vector<char>& buffer) {
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = platform::ReadAt(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) return false;  // a read error must not pass for the end of the file
    if (n == 0) return true;
    if (!entry.Write(buffer.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
}

uint16_t GetLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kCentralHeaderSize = 46;

// minizip writes the zip64 end records only when the central directory lies beyond 4 GiB; an
// archive of 65535 entries or more needs them for its count as well, since the plain end record
// then holds 0xFFFF. Adds them in front of the plain end record when they are missing: the count
// is taken from the central directory itself. False when the archive's end cannot be read or
// written.
bool CompleteZip64End(int fd) {
  // The plain end record is the last one whose comment reaches exactly to the file's end (an
  // archive that was added to keeps its old comment).
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < static_cast<off_t>(kEndSize)) return false;
  const size_t span = static_cast<size_t>(std::min<off_t>(end, kEndSize + 0xFFFF));
  std::vector<unsigned char> last;
  try {
    last.resize(span);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (platform::ReadAt(fd, last.data(), span, end - static_cast<off_t>(span)) !=
      static_cast<ssize_t>(span)) {
    return false;
  }
  size_t found = span;
  for (size_t at = span - kEndSize + 1; at-- > 0;) {
    if (GetLe32(&last[at]) == kEndSignature && at + kEndSize + GetLe16(&last[at + 20]) == span) {
      found = at;
      break;
    }
  }
  if (found == span) return false;
  const unsigned char* eocd = &last[found];
  if (GetLe16(eocd + 10) != 0xFFFF) return true;
  const off_t eocdAt = end - static_cast<off_t>(span - found);
  if (found >= kLocatorSize && GetLe32(eocd - kLocatorSize) == kZip64LocatorSignature) return true;
  const uint64_t cdSize = GetLe32(eocd + 12);
  const uint64_t cdOffset = GetLe32(eocd + 16);
  if (cdOffset + cdSize != static_cast<uint64_t>(eocdAt)) return false;
  std::vector<unsigned char> cd;
  try {
    cd.resize(cdSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (platform::ReadAt(fd, cd.data(), cd.size(), static_cast<int64_t>(cdOffset)) !=
      static_cast<ssize_t>(cd.size())) {
    return false;
  }
  uint64_t count = 0;
  size_t at = 0;
  while (at + kCentralHeaderSize <= cd.size() && GetLe32(&cd[at]) == kCentralSignature) {
    at += kCentralHeaderSize + GetLe16(&cd[at + 28]) + GetLe16(&cd[at + 30]) + GetLe16(&cd[at + 32]);
    ++count;
  }
  if (at != cd.size()) return false;
  std::string tail;
  PutLe(tail, kZip64EndSignature, 4);
  PutLe(tail, 44, 8);  // the record's size behind this field
  PutLe(tail, 45, 2);  // made by: zip 4.5, the version that knows zip64
  PutLe(tail, 45, 2);  // needed to extract
  PutLe(tail, 0, 4);   // this disk
  PutLe(tail, 0, 4);   // the disk of the central directory
  PutLe(tail, count, 8);
  PutLe(tail, count, 8);
  PutLe(tail, cdSize, 8);
  PutLe(tail, cdOffset, 8);
  PutLe(tail, kZip64LocatorSignature, 4);
  PutLe(tail, 0, 4);  // the disk of the zip64 end record
  PutLe(tail, static_cast<uint64_t>(eocdAt), 8);
  PutLe(tail, 1, 4);  // disks in all
  tail.append(reinterpret_cast<const char*>(eocd), span - found);
  return ::pwrite(fd, tail.data(), tail.size(), eocdAt) == static_cast<ssize_t>(tail.size());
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
  // minizip leaves the file open when an existing archive cannot be read; the handle closes it.
  if (!archive->zip) return nullptr;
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

namespace {

// Stores the regular file fd (or, fd -1, nothing: a file that cannot be opened) as one entry named
// entryName, dated dosDate. 1 when stored whole.
int AddEntryFromFile(ZipArchive* archive, int fd, uint64_t size, const char* entryName,
                     uint32_t dosDate) {
  try {
    archive->readBuffer.resize(kChunkSize);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  EntryWriter entry(archive);
  if (!entry.Begin(entryName, dosDate, size)) return 0;
  const bool copied = fd >= 0 && CopyIntoEntry(entry, fd, archive->readBuffer);
  return entry.End() && copied ? 1 : 0;
}

}  // namespace

int ZipArchiveAddFile(ZipArchive* archive, const char* path) {
  if (!archive || !path) return 0;
  std::string native;
  try {
    native = NativePath(path);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const uint32_t dosDate = DosDateTimeOf(native);
  if (dosDate == 0) return 0;
  // The file is opened before the entry starts, since its size decides the entry's form.
  // Only regular files are read: a folder or a device counts as a file that cannot be opened.
  platform::UniqueFd file = platform::OpenRegularForRead(native.c_str());
  const int64_t size = file ? platform::FileSize(file.get()) : 0;
  return AddEntryFromFile(archive, file ? file.get() : -1,
                          size > 0 ? static_cast<uint64_t>(size) : 0, path, dosDate);
}

int ZipArchiveAddFileAs(ZipArchive* archive, const char* path, const char* entryName) {
  if (!archive || !path || !entryName) return 0;
  // O_NONBLOCK: a FIFO in the file's place must not stall the open; it is refused below.
  platform::UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return AddEntryFromFile(archive, file.get(), static_cast<uint64_t>(st.st_size), entryName,
                          DosDateTimeOfTime(st.st_mtime));
}

int ZipArchiveAddMemory(ZipArchive* archive, const char* entryName, const void* data, size_t size) {
  if (!archive || !entryName || (!data && size > 0)) return 0;
  EntryWriter entry(archive);
  if (!entry.Begin(entryName, DosDateTimeOfTime(::time(nullptr)), size)) return 0;
  const bool written = size == 0 || entry.Write(data, size);
  return entry.End() && written ? 1 : 0;
}

int ZipArchiveClose(ZipArchive* archive) {
  if (!archive) return 0;
  std::unique_ptr<ZipArchive> owned(archive);
  const bool closed = zipClose(owned->zip, nullptr) == ZIP_OK;
  const bool completed = closed && CompleteZip64End(owned->stream.fd);
  // A failed close may have lost written data, so it fails the archive.
  const int rc = ::close(owned->stream.fd);
  owned->stream.fd = -1;
  return completed && rc == 0 ? 1 : 0;
}

uint32_t GetFileDosDateTime(const char* path) {
  if (!path) return 0;
  try {
    return DosDateTimeOf(NativePath(path));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
