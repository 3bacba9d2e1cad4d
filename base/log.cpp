// The text log: formats one line per call, appends it to the program's log file (shared by all of
// its processes) under the log's checked lock, echoes it to standard error, and at a process's
// first line rolls an over-long log into a zip archive.
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>

#include "base/binlog.h"
#include "base/eventlog.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/profile.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/zip.h"
#include "platform/folders.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/log_file.h"
#include "platform/named_mutex.h"
#include "platform/ticks.h"

namespace {

constexpr int kPathSize = 260;
constexpr int kStampSize = 32;
constexpr int kMessageSize = 224;
constexpr int kCutAt = 219;  // an over-long message keeps this many bytes, then " ..."
constexpr int kLineSize = 260;
constexpr unsigned kLockTimeoutMs = 30000;
constexpr char kLockModule[] = ".\\log";
constexpr char kNoLogMutex[] = "MutexNoLog";
constexpr char kLogExtension[] = ".log";
constexpr char kLogSubfolder[] = "log/";
constexpr int kDefaultRollOverSize = 2097152;
constexpr uint32_t kWriterPeriodMs = 100;
constexpr int kReportSize = 320;
constexpr int kErrorTextSize = 256;

// Everything the writer thread touches lives here and is never destroyed, so that the thread can
// go on using it while the process runs its exit handlers.
struct LogState {
  std::atomic<int> mode{LOG_COMMON_APPDATA};
  std::atomic<int> options{0};
  std::atomic<void*> module{nullptr};
  char path[kPathSize] = {};  // set once by the first-line step, read only afterwards
  std::atomic<bool> echo{false};
  std::atomic<bool> silenced{false};  // another process's "MutexNoLog" was found
  CriticalSection lock;               // the log's checked lock
  std::deque<std::string> queue;      // touched only under lock
  std::atomic<size_t> queued{0};      // the queue's length, for tests without the lock
  std::atomic<uint32_t> lastReported{0};
  std::atomic<int> noLogMutex{-1};    // held until the process ends

  platform::RecursiveMutex firstLineGuard;
  std::atomic<bool> firstLineDone{false};
  bool firstLineRunning = false;  // under firstLineGuard
};

LogState& State() {
  static platform::Immortal<LogState> state;
  return *state;
}

// Set while this thread waits for the log's lock: a line written meanwhile is one of the
// timed-out wait's own warnings, which must not wait for the same lock again.
thread_local bool tWaitingForLogLock = false;

// Enters the log's lock (1), or gives up after its timeout (0) having written the warnings.
int EnterLogLock(LogState& state, int line) {
  tWaitingForLogLock = true;
  const int entered = EnterLockChecked(&state.lock, kLockTimeoutMs, kLockModule, line);
  tWaitingForLogLock = false;
  return entered;
}

// Appends one line to the file; a failure to open or write goes to the event log.
void AppendToFile(const LogState& state, const char* line, size_t len) {
  platform::SharedAppendFile file;
  if (!file.Open(state.path, GetNullDaclSecurityAttributes(0)) || !file.Append(line, len)) {
    LogReportWriteError(platform::LastError());
  }
}

void WriteAndEcho(const LogState& state, const char* line, size_t len) {
  AppendToFile(state, line, len);
  if (state.echo.load()) platform::WriteStandardError(line, len);
}

// The time stamp of the present second. Each thread keeps the last one it made, since taking the
// local time apart costs more than the rest of a line.
const char* PresentStamp() {
  thread_local int32_t second = -1;
  thread_local char stamp[kStampSize] = "";
  const int32_t now = GetUnixTime();
  if (now != second || now <= 0) {
    FormatDateTimeShort(now, stamp, sizeof stamp);
    second = now;
  }
  return stamp;
}

// The message and the line around it, in fixed buffers as the format allows.
size_t FormatLine(char (&line)[kLineSize], const char* format, va_list args) {
  char message[kMessageSize] = {};
  const int full = std::vsnprintf(message, sizeof message, format, args);
  if (full < 0 || full >= kMessageSize) {
    // Over-long: the first 219 bytes and " ...". A formatter error leaves what it wrote before
    // it, marked the same way.
    const size_t cut = full < 0 ? strnlen(message, kCutAt) : kCutAt;
    std::memcpy(message + cut, " ...", 5);
  }
  size_t length = 0;
  for (char* p = message; *p; ++p, ++length) {
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  }
  // "[stamp] message\r\n" with a stamp of at most 31 and a message of at most 223 bytes fills
  // the 260 bytes at the most.
  const char* stamp = PresentStamp();
  const size_t stampLength = std::strlen(stamp);
  char* out = line;
  *out++ = '[';
  std::memcpy(out, stamp, stampLength);
  out += stampLength;
  *out++ = ']';
  *out++ = ' ';
  std::memcpy(out, message, length);
  out += length;
  *out++ = '\r';
  *out++ = '\n';
  *out = 0;
  return static_cast<size_t>(out - line);
}

// Keeps the first descriptor that holds the mutex; of threads that switch logging off at the same
// time, or one that does while the first line finds the mutex, only one keeps its descriptor.
bool HoldNoLogMutex(LogState& state, platform::UniqueFd fd) {
  if (!fd) return false;
  int none = -1;
  if (state.noLogMutex.compare_exchange_strong(none, fd.get())) fd.release();
  return true;
}

// The first line of the process: either another process's "MutexNoLog" switches logging off for
// good, or the path, the one roll-over, the writer thread and the echo are set up.
void FirstLineStep(LogState& state) {
  platform::UniqueFd found = platform::NamedMutexOpen(kNoLogMutex);
  if (found) {
    // Keeping the handle keeps the mutex alive as long as this process runs.
    HoldNoLogMutex(state, std::move(found));
    state.mode.store(LOG_OFF);
    state.silenced.store(true);
    return;
  }
  char path[kPathSize];
  LogGetFilePath(path, sizeof path, nullptr);
  StrCopyBounded(state.path, path, sizeof state.path);
  LogRollOver(state.path);
  if (!(state.options.load() & LOG_QUEUE_LINES)) {
    ThreadHandle writer = StartThread(LogWriterThread, nullptr, nullptr);
    if (writer) writer->SetPriority(platform::ThreadPriority::kIdle);
  }
  state.echo.store(platform::HasStandardOutput());
}

// Runs the first-line step once; other threads wait for it, while a line that the step itself
// writes on its own thread (a profile complaint during the roll-over) goes on at once.
void EnsureFirstLine(LogState& state) {
  if (state.firstLineDone.load(std::memory_order_acquire)) return;
  state.firstLineGuard.Lock();
  if (!state.firstLineDone.load() && !state.firstLineRunning) {
    state.firstLineRunning = true;
    FirstLineStep(state);
    state.firstLineDone.store(true, std::memory_order_release);
  }
  state.firstLineGuard.Unlock();
}

bool QueueLine(LogState& state, const char* line, size_t len) {
  try {
    state.queue.emplace_back(line, len);
  } catch (const std::bad_alloc&) {
    return false;  // the line is dropped; nothing empty enters the queue
  }
  state.queued.store(state.queue.size());
  return true;
}

// Takes the front line under the lock. False when the queue is empty or the lock timed out.
bool TakeLine(LogState& state, std::string* line) {
  if (!EnterLogLock(state, __LINE__)) return false;
  const bool any = !state.queue.empty();
  if (any) {
    *line = std::move(state.queue.front());
    state.queue.pop_front();
    state.queued.store(state.queue.size());
  }
  LeaveLockChecked(&state.lock, kLockModule, __LINE__);
  return any;
}

// Writes the queued lines through one open of the file; lines stay queued when it cannot open.
void WriteQueued(LogState& state) {
  if (state.queued.load() == 0) return;
  platform::SharedAppendFile file;
  if (!file.Open(state.path, GetNullDaclSecurityAttributes(0))) {
    LogReportWriteError(platform::LastError());
    return;
  }
  std::string line;
  while (TakeLine(state, &line)) {
    if (!file.Append(line.data(), line.size())) LogReportWriteError(platform::LastError());
    if (state.echo.load()) platform::WriteStandardError(line.data(), line.size());
  }
}

// Adds a '/' unless the folder ends with one, then "log/"; the folder is made when missing.
bool UseLogSubfolder(char* folder, int size) {
  if (StrLastChar(folder) != '/') StrAppend(folder, size, "/");
  if (StrCatBounded(folder, kLogSubfolder, size) >= size) return false;
  if (FileExists(folder)) return true;
  return platform::MakeFolder(folder) || platform::LastError() == platform::kErrorAlreadyExists;
}

}  // namespace

void LogWrite(const char* format, ...) {
  LogState& state = State();
  if (state.mode.load() == LOG_OFF || state.silenced.load() || !format) return;
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  const size_t len = FormatLine(line, format, args);
  va_end(args);
  EnsureFirstLine(state);
  if (state.silenced.load()) return;

  if (tWaitingForLogLock) {
    // A warning about the log's own lock: written straight to the file, never to the queue.
    WriteAndEcho(state, line, len);
    return;
  }
  const int entered = EnterLogLock(state, __LINE__);
  const bool queue = state.options.load() & LOG_QUEUE_LINES;
  if (entered && queue) {
    QueueLine(state, line, len);
  } else {
    // Also without the lock (it stayed taken for the whole timeout): the line is written, and in
    // queue mode it goes to the file at once rather than touch the queue unguarded.
    WriteAndEcho(state, line, len);
  }
  if (entered) LeaveLockChecked(&state.lock, kLockModule, __LINE__);
}

void LogSetMode(int mode) {
  LogState& state = State();
  if (mode == LOG_OFF && state.noLogMutex.load() < 0) {
    HoldNoLogMutex(state, platform::NamedMutexCreate(kNoLogMutex));
  }
  state.mode.store(mode);
}

int LogGetMode() { return State().mode.load(); }

void LogSetModule(void* module) { State().module.store(module); }

void LogSetOptions(int options) { State().options.store(options); }

void LogGetFolder(char* out, int size) {
  LogState& state = State();
  void* const module = state.module.load();
  const int mode = state.mode.load();
  char folder[kPathSize] = "";
  bool found = false;
  if (mode == LOG_EXE_FOLDER) {
    found = GetModuleFolder(module, folder, sizeof folder);
    if (found && StrLastChar(folder) != '/') StrAppend(folder, sizeof folder, "/");
  } else {
    found = GetAppDataFolder(folder, sizeof folder, mode) && UseLogSubfolder(folder, sizeof folder);
    if (!found) {
      folder[0] = 0;
      found = GetModuleFolder(module, folder, sizeof folder) &&
              UseLogSubfolder(folder, sizeof folder);
    }
  }
  // The last resort of the system's root folder is the temporary folder here, one that nobody
  // else may write: the log has a fixed name.
  if (!found) {
    const uint32_t n = platform::FixedNameTemporaryFolder(folder, sizeof folder);
    if (n == 0 || n >= sizeof folder) folder[0] = 0;
  }
  if (out && size > 0) StrCopyBounded(out, folder, size);
}

void LogGetFilePath(char* out, int size, const char* name) {
  char path[kPathSize];
  LogGetFolder(path, sizeof path);
  if (name) {
    StrAppend(path, sizeof path, name);
  } else {
    const int used = static_cast<int>(std::strlen(path));
    if (!GetModuleName(State().module.load(), path + used, kPathSize - used)) path[used] = 0;
    PathSetExtension(path, sizeof path, kLogExtension);
  }
  if (out && size > 0) StrCopyBounded(out, path, size);
}

namespace {

// Step 1 of a roll-over: whether the log at path has outgrown [main] maxlogfilesize.
bool RollOverDue(const char* path) {
  const int64_t size = FileSizeOf(path);
  int limit = ProfileGetInt("main", "maxlogfilesize");
  if (limit < 0) return false;
  if (limit == 0) limit = kDefaultRollOverSize;
  return static_cast<uint64_t>(size) > static_cast<uint64_t>(limit);
}

// Step 2: the archive's name for this minute, claimed before anything moves, so of two processes
// rolling over in the same minute one packs and the other leaves the log alone.
bool ClaimArchiveName(const std::string& log, char (&archive)[kPathSize]) {
  const int32_t now = GetUnixTime();
  const int n = std::snprintf(archive, sizeof archive, "%s.%04d_%02d_%02d_%02d_%02d.zip",
                              log.c_str(), YearOf(now), MonthOf(now), DayOf(now), HourOf(now),
                              MinuteOf(now));
  return n >= 0 && n < kPathSize && platform::ClaimNewFile(archive);
}

// Step 3 (the log moved aside already): packs the moved file into the archive. The entry is
// named with the log's file name alone, read from the private folder that holds it.
bool PackMovedLog(const platform::MovedAside& moved, const std::string& log, const char* archive) {
  platform::SavedCurrentFolder saved;
  if (!saved.saved() || !platform::ChangeCurrentFolder(moved.folder.c_str())) return false;
  ZipArchive* zip = ZipArchiveOpen(archive, 0);
  if (!zip) return false;
  const int added = ZipArchiveAddFile(zip, PathGetFileName(log.c_str()));
  return ZipArchiveClose(zip) && added;
}

}  // namespace

int LogRollOver(const char* path) {
  if (!path || !*path || !RollOverDue(path)) return 0;
  const std::string full = platform::AbsolutePath(path);
  char archive[kPathSize];
  if (!ClaimArchiveName(full, archive)) return 0;
  platform::MovedAside moved;
  if (!platform::MoveAsideForArchive(full.c_str(), &moved)) {
    std::remove(archive);
    return 0;
  }
  // Step 4: the packed log is dropped; a log that could not be packed goes back in place.
  if (PackMovedLog(moved, full, archive)) {
    DiscardMovedAside(moved);
    return 1;
  }
  std::remove(archive);
  platform::RestoreMovedAside(moved, full.c_str());
  return 0;
}

void LogFlush() { WriteQueued(State()); }

void LogFlushAll() {
  LogFlush();
  BinLogFlush();
}

void LogReportWriteError(unsigned code) {
  LogState& state = State();
  if (state.lastReported.exchange(code) == code) return;
  char text[kErrorTextSize];
  GetSystemErrorText(code, text, sizeof text);
  char message[kReportSize];
  // Bounded on purpose: a long path or text is cut, the report still goes out.
  if (std::snprintf(message, sizeof message, "\n'%s'\n(%u) %s\n", state.path, code, text) < 0) {
    message[0] = 0;
  }
  EventReport(EVENT_TYPE_ERROR, EVENT_CATEGORY_LOG, EVENT_ID_LOG_WRITE_ERROR, message);
}

uint32_t LogWriterThread(void*) {
  LogState& state = State();
  for (;;) {
    platform::SleepMs(kWriterPeriodMs);
    WriteQueued(state);
  }
}
