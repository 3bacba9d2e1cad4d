// The binary log: a queue of stamped records that a writer thread, or BinLogFlush, appends to the
// program's ".binlog" file in batches.
#include "base/binlog.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/security.h"
#include "platform/thread.h"
#include "platform/ticks.h"

namespace {

constexpr int kPathSize = 260;
constexpr uint32_t kWriterPeriodMs = 100;
constexpr char kSubfolder[] = "log/";
constexpr char kExtension[] = ".binlog";
constexpr int kStrings = 5;
// While the file cannot be written the queue keeps at most this much, each record counted with
// the bookkeeping that comes with it; the oldest records go first.
constexpr size_t kQueueLimitBytes = 4u << 20;
constexpr size_t kRecordOverhead = 64;

// The queue and its mutex are never destroyed: the writer thread goes on using them while the
// process runs its exit handlers.
struct BinLogState {
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> queue;  // touched only under mutex
  size_t queuedBytes = 0;                  // the queue's records, counted as kQueueLimitBytes is
  uint64_t dropped = 0;                    // records the bound took, not yet reported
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

size_t QueuedSize(const std::vector<uint8_t>& record) { return record.size() + kRecordOverhead; }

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

// Writes every queued record; the caller holds the mutex.
DrainReport Drain(BinLogState& state) {
  DrainReport report;
  if (state.queue.empty() || state.path[0] == '\0') return report;
  platform::UniqueFd fd(::open(state.path,
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                   O_NOCTTY,
                               platform::FileCreateMode(state.path)));
  if (!fd) return report;  // the records stay queued for the next pass
  // Only a regular file takes records (the open did not wait for a FIFO's reader); the descriptor
  // then blocks again, as a regular file's writes do anyway.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return report;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return report;
  std::string batch;
  try {
    for (const auto& record : state.queue)
      batch.append(reinterpret_cast<const char*>(record.data()), record.size());
  } catch (const std::bad_alloc&) {
    return report;
  }
  report.dropped = state.dropped;
  state.dropped = 0;
  // One write under an exclusive flock, so batches of several processes never interleave; a write
  // that fails part way is cut back to the end of its last whole record.
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  const bool sized = ::fstat(fd.get(), &st) == 0;
  const size_t written = AppendBatch(fd.get(), batch.data(), batch.size());
  if (written < batch.size()) {
    report.error = errno;
    size_t whole = 0;
    uint64_t kept = 0;
    for (const auto& record : state.queue) {
      if (whole + record.size() > written) break;
      whole += record.size();
      ++kept;
    }
    report.lost = state.queue.size() - kept;
    if (sized && ::ftruncate(fd.get(), st.st_size + static_cast<off_t>(whole)) != 0) {
      // The file then ends inside a record; the log line below still tells of the loss.
    }
  }
  state.queue.clear();
  state.queuedBytes = 0;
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
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  try {
    std::vector<uint8_t> copy(bytes, bytes + length);
    std::lock_guard<std::mutex> hold(state.mutex);
    state.queuedBytes += QueuedSize(copy);
    state.queue.push_back(std::move(copy));
    while (state.queuedBytes > kQueueLimitBytes && state.queue.size() > 1) {
      state.queuedBytes -= QueuedSize(state.queue.front());
      state.queue.pop_front();
      ++state.dropped;
    }
  } catch (const std::bad_alloc&) {
    // Not queued: the writer never meets an empty entry.
  }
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
    std::lock_guard<std::mutex> hold(state.mutex);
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
