// The binary log: a queue of stamped records that a writer thread, or BinLogFlush, appends to the
// program's ".binlog" file in batches.
#include "base/binlog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/log_file.h"
#include "platform/security.h"
#include "platform/thread.h"
#include "platform/ticks.h"

namespace {

constexpr int kPathSize = 260;
constexpr uint32_t kWriterPeriodMs = 100;
constexpr char kSubfolder[] = "log/";
constexpr char kExtension[] = ".binlog";
constexpr int kStrings = 5;
// While the file cannot be written the queue keeps at most this many bytes of records (their own
// bytes: they lie end to end in one buffer, with nothing kept beside each); the oldest go first.
constexpr size_t kQueueLimitBytes = 4u << 20;

// The queue and its mutexes are never destroyed: the writer thread goes on using them while the
// process runs its exit handlers.
struct BinLogState {
  std::mutex mutex;          // guards queue, head and dropped, never held while the file waits
  std::string queue;         // the queued records end to end, from head on
  size_t head = 0;           // the bytes before head were taken by the bound
  uint64_t dropped = 0;      // records the bound took, not yet reported
  std::mutex drain;          // one drain at a time, so batches reach the file in queue order
  std::once_flag first;
  char path[kPathSize] = {};  // set once by the first record, read only afterwards
};

BinLogState& State() {
  static platform::Immortal<BinLogState> state;
  return *state;
}

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Milliseconds since 1970 as the local clock shows them (the local offset added, as if the local
// time were UTC).
uint64_t LocalMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  const time_t seconds = now.tv_sec;
  const long offset = ::localtime_r(&seconds, &local) ? local.tm_gmtoff : 0;
  return static_cast<uint64_t>(now.tv_sec + offset) * 1000u +
         static_cast<uint64_t>(now.tv_nsec / 1000000);
}

// A folder with its trailing '/' that exists (made when missing).
bool UsableFolder(char* folder) {
  if (StrLastChar(folder) != '/' && StrCatBounded(folder, "/", kPathSize) >= kPathSize) return false;
  if (StrCatBounded(folder, kSubfolder, kPathSize) >= kPathSize) return false;
  if (!platform::MakeFolder(folder) && platform::LastError() != platform::kErrorAlreadyExists)
    return false;
  struct stat st;
  return ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

void Folder(char* folder) {
  if (GetAppDataFolder(folder, kPathSize, LOG_COMMON_APPDATA) && UsableFolder(folder)) return;
  if (GetModuleFolder(nullptr, folder, kPathSize) && UsableFolder(folder)) return;
  // The last resort is the private temporary folder, never one that others may write.
  const uint32_t n = platform::FixedNameTemporaryFolder(folder, kPathSize);
  if (n == 0 || n >= static_cast<uint32_t>(kPathSize)) folder[0] = '\0';
}

void CopyOut(const char* text, char* out, int size) {
  if (out && size != 0) StrCopyBounded(out, text, size);
}

void FirstRecord() {
  BinLogState& state = State();
  BinLogGetFilePath(state.path, kPathSize, nullptr);
  platform::Thread thread;
  if (thread.Start(BinLogWriterThread, nullptr, platform::ThreadPriority::kIdle)) {
    // Dropping the handle detaches the thread; it runs until the process ends.
  }
}

// Appends text and its terminator within limit bytes of the area's text; a text that does not fit
// is cut so that its terminator does.
void AppendWithin(BinLogTextArea* area, const char* text, size_t limit) {
  const size_t used = GetLe16(area->length);
  if (used >= limit) return;
  size_t length = text ? std::strlen(text) : 0;
  if (length > limit - used - 1) length = limit - used - 1;
  if (length) std::memcpy(area->text + used, text, length);
  area->text[used + length] = '\0';
  PutLe16(area->length, static_cast<uint16_t>(used + length + 1));
}

size_t RecordLengthAt(const std::string& records, size_t at) {
  return GetLe16(reinterpret_cast<const uint8_t*>(records.data()) + at + 6);
}

// The queued bytes; the caller holds the mutex.
size_t Queued(const BinLogState& state) { return state.queue.size() - state.head; }

// Drops the oldest records until the rest fit the bound; the caller holds the mutex. The buffer
// moves its records to its front only once half of it is dropped, so a full queue costs each new
// record no more than its own bytes.
void KeepWithinBound(BinLogState& state) {
  while (Queued(state) > kQueueLimitBytes) {
    state.head += RecordLengthAt(state.queue, state.head);
    ++state.dropped;
  }
  if (state.head > state.queue.size() / 2) {
    state.queue.erase(0, state.head);
    state.head = 0;
  }
}

// What a drain has to report, once the mutex is released (the text log may flush this log).
struct DrainReport {
  uint64_t dropped = 0;  // taken by the queue's bound before the file could be written again
  uint64_t lost = 0;     // cut away after a write that failed part way
  int error = 0;         // the failed write's errno
};

// Writes len bytes at the end of fd; the count written before an error (errno set) or all of them.
size_t AppendBatch(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      break;
    }
  }
  return done;
}

// The records of batch (whole records) that fit in its first bytes.
uint64_t RecordsWithin(const std::string& batch, size_t bytes, size_t* whole) {
  uint64_t records = 0;
  size_t at = 0;
  while (at < batch.size() && at + RecordLengthAt(batch, at) <= bytes) {
    at += RecordLengthAt(batch, at);
    ++records;
  }
  *whole = at;
  return records;
}

uint64_t RecordsIn(const std::string& batch) {
  size_t whole = 0;
  return RecordsWithin(batch, batch.size(), &whole);
}

// Appends batch to the file at path as one write under the log's exclusive lock, so batches of
// several processes never interleave. False when the file could not be opened or locked: nothing
// was written then. A write that fails part way is cut back to the end of its last whole record
// and reported.
bool WriteBatch(const char* path, const std::string& batch, DrainReport* report) {
  platform::UniqueFd fd(::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
      platform::FileCreateMode(path)));
  if (!fd) return false;
  // Only a regular file takes records (the open did not wait for a FIFO's reader); the descriptor
  // then blocks again, as a regular file's writes do anyway.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return false;
  platform::LogLock lock;
  if (!lock.Take(path, true)) return false;
  const bool sized = ::fstat(fd.get(), &st) == 0;
  const size_t written = AppendBatch(fd.get(), batch.data(), batch.size());
  if (written < batch.size()) {
    report->error = errno;
    size_t whole = 0;
    report->lost = RecordsIn(batch) - RecordsWithin(batch, written, &whole);
    if (sized && ::ftruncate(fd.get(), st.st_size + static_cast<off_t>(whole)) != 0) {
      // The file then ends inside a record; the log line still tells of the loss.
    }
  }
  return true;
}

// Puts a batch that could not be written back in front of what was queued meanwhile, then keeps
// the bound again; its own drops are reported with the queue's.
void PutBack(BinLogState& state, std::string batch, uint64_t dropped) {
  std::lock_guard<std::mutex> hold(state.mutex);
  state.dropped += dropped;
  try {
    batch.append(state.queue, state.head, std::string::npos);
  } catch (const std::bad_alloc&) {
    state.dropped += RecordsIn(batch);  // the newer records stay
    return;
  }
  state.queue.swap(batch);
  state.head = 0;
  KeepWithinBound(state);
}

// Writes every queued record. The caller holds the drain mutex but not the queue's: the queue is
// taken whole, so producers go on queueing while the file's lock is waited for.
DrainReport Drain(BinLogState& state) {
  DrainReport report;
  std::string batch;
  size_t head = 0;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (Queued(state) == 0 || state.path[0] == '\0') return report;
    batch.swap(state.queue);
    head = std::exchange(state.head, 0);
    dropped = std::exchange(state.dropped, 0);
  }
  batch.erase(0, head);
  if (!WriteBatch(state.path, batch, &report)) {
    PutBack(state, std::move(batch), dropped);  // the records stay queued for the next pass
    return DrainReport();
  }
  report.dropped = dropped;
  return report;
}

void Report(const DrainReport& report) {
  if (report.dropped) {
    LogWrite("binary log: %llu oldest records dropped while the file could not be written",
             static_cast<unsigned long long>(report.dropped));
  }
  if (report.lost) {
    char text[256];
    GetSystemErrorText(platform::ErrorFromErrno(report.error), text, sizeof text);
    LogWrite("binary log: %llu records lost, the file could not be written: %s",
             static_cast<unsigned long long>(report.lost), text);
  }
}

}  // namespace

void BinLogSetLength(BinLogRecord* record, uint16_t length) {
  if (record) PutLe16(record->length, length);
}

uint16_t BinLogGetLength(const BinLogRecord* record) { return record ? GetLe16(record->length) : 0; }

void BinLogWrite(BinLogRecord* record) {
  if (!record) return;
  const uint64_t stamp = LocalMilliseconds();
  for (int i = 0; i < 6; ++i) record->stamp[i] = static_cast<uint8_t>(stamp >> (8 * i));
  const uint16_t length = GetLe16(record->length);
  if (length < kBinLogHeaderSize) return;
  BinLogState& state = State();
  std::call_once(state.first, FirstRecord);
  std::lock_guard<std::mutex> hold(state.mutex);
  try {
    state.queue.append(reinterpret_cast<const char*>(record), length);
  } catch (const std::bad_alloc&) {
    return;  // not queued; the queue is as it was
  }
  KeepWithinBound(state);
}

void BinLogWriteValue(uint32_t value) {
  uint8_t record[kBinLogValueRecordSize] = {};
  PutLe16(record + 6, kBinLogValueRecordSize);
  PutLe32(record + 8, value);
  BinLogWrite(reinterpret_cast<BinLogRecord*>(record));
}

void BinLogWriteEvent(uint32_t a, uint32_t b, uint32_t c, const char* const* strings) {
  uint8_t record[kBinLogEventRecordSize] = {};
  PutLe16(record + 6, kBinLogEventRecordSize);
  PutLe32(record + 8, a);
  PutLe32(record + 12, b);
  PutLe32(record + 16, c);
  BinLogTextArea area = {};
  for (int i = 0; i < kStrings; ++i) {
    // Room stays for the terminators of the strings still to come.
    AppendWithin(&area, strings ? strings[i] : nullptr,
                 static_cast<size_t>(kBinLogTextSize - (kStrings - 1 - i)));
  }
  static_assert(sizeof(BinLogTextArea) == kBinLogEventRecordSize - 20);
  std::memcpy(record + 20, &area, sizeof area);
  BinLogWrite(reinterpret_cast<BinLogRecord*>(record));
}

void BinLogAppendString(BinLogTextArea* area, const char* text) {
  if (!area) return;
  AppendWithin(area, text, kBinLogTextSize);
}

void BinLogAppendEmpty(BinLogTextArea* area) { BinLogAppendString(area, nullptr); }

void BinLogFlush() {
  BinLogState& state = State();
  DrainReport report;
  {
    std::lock_guard<std::mutex> hold(state.drain);
    report = Drain(state);
  }
  Report(report);
}

void BinLogGetFolder(char* out, int size) {
  char folder[kPathSize];
  Folder(folder);
  CopyOut(folder, out, size);
}

void BinLogGetFilePath(char* out, int size, const char* name) {
  char path[kPathSize];
  Folder(path);
  if (name) {
    StrCatBounded(path, name, kPathSize);
  } else {
    const size_t used = std::strlen(path);
    if (GetModuleName(nullptr, path + used, kPathSize - static_cast<int>(used)))
      PathSetExtension(path, kPathSize, kExtension);
  }
  CopyOut(path, out, size);
}

uint32_t BinLogWriterThread(void*) {
  for (;;) {
    platform::SleepMs(kWriterPeriodMs);
    BinLogFlush();
  }
}
