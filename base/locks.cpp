// Checked locks with owner bookkeeping, so that a stuck wait can name the last holder; and the
// thin thread, privilege and security helpers over the platform layer.
#include "base/locks.h"

#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/privileges.h"
#include "platform/ticks.h"

namespace {

constexpr uint32_t kFirstPauseMs = 10;
constexpr uint32_t kPauseStepMs = 10;
constexpr uint32_t kLongestPauseMs = 100;
constexpr uint32_t kPollMs = 100;

// The owner map with its own lock, held only around one lookup or update and never while waiting
// for a section. Never destroyed: the log's writer thread may enter its lock while the process
// runs its exit handlers.
struct OwnerMap {
  std::mutex guard;
  std::unordered_map<const CriticalSection*, LockOwnerRecord> records;
};

OwnerMap& Owners() {
  static platform::Immortal<OwnerMap> map;
  return *map;
}

// The warning about the last holder after a timed-out wait, from the record as it was when the
// wait ended (copied under the map's lock before anything is written: writing the first warning
// may take long, and the holder may leave meanwhile).
void LogLastHolder(bool known, const LockOwnerRecord& record, uint32_t now) {
  if (!known) {
    LogWrite("warning: no known information about mutex");
    return;
  }
  if (now < record.time) {
    LogWrite("warning: mutex was last acquired in module %s, l.%u, %u seconds later", record.file,
             static_cast<unsigned>(record.line), record.time - now);
  } else {
    LogWrite("warning: mutex was acquired in module %s, l.%u, %u seconds ago", record.file,
             static_cast<unsigned>(record.line), now - record.time);
  }
}

// The fixed 100 ms poll of the two unbooked entries: true when entered within seconds.
bool PollEnter(CriticalSection* section, unsigned seconds) {
  if (section->TryLock()) return true;
  const uint32_t start = platform::TickCountMs();
  const uint64_t limit = static_cast<uint64_t>(seconds) * 1000u;
  for (;;) {
    platform::SleepMs(kPollMs);
    if (section->TryLock()) return true;
    if (static_cast<uint32_t>(platform::TickCountMs() - start) >= limit) return false;
  }
}

}  // namespace

int EnterLockChecked(CriticalSection* section, unsigned timeoutMs, const char* file, int line) {
  if (!section) return 0;
  if (!section->TryLock()) {
    const uint32_t start = platform::TickCountMs();
    uint32_t pause = kFirstPauseMs;
    for (;;) {
      platform::SleepMs(pause);
      if (section->TryLock()) break;
      if (static_cast<uint32_t>(platform::TickCountMs() - start) >= timeoutMs) {
        LockOwnerRecord record{};
        const bool known = LockGetOwnerRecord(section, &record);
        const uint32_t now = static_cast<uint32_t>(GetUnixTime());
        LogWrite("warning: forced to wait more than %d seconds in module %s, l.%u",
                 static_cast<int>(timeoutMs / 1000u), file ? file : "",
                 static_cast<unsigned>(line));
        LogLastHolder(known, record, now);
        return 0;
      }
      if (pause < kLongestPauseMs) pause += kPauseStepMs;
    }
  }
  LockRecordOwner(section, file, line);
  return 1;
}

int LeaveLockChecked(CriticalSection* section, const char* file, int line) {
  OwnerMap& owners = Owners();
  bool booked = false;
  if (section) {
    std::lock_guard<std::mutex> lock(owners.guard);
    const auto it = owners.records.find(section);
    if (it != owners.records.end()) {
      it->second.time = 0;
      booked = true;
    }
  }
  if (!booked) {
    LogWrite("warning: trying to leave unused mutex in module %s, l.%u", file ? file : "",
             static_cast<unsigned>(line));
    return 0;
  }
  return section->Unlock() ? 1 : 0;
}

void LockRecordOwner(CriticalSection* section, const char* file, int line) {
  const uint32_t now = static_cast<uint32_t>(GetUnixTime());
  OwnerMap& owners = Owners();
  std::lock_guard<std::mutex> lock(owners.guard);
  LockOwnerRecord& record = owners.records.try_emplace(section, LockOwnerRecord{}).first->second;
  record.section = section;
  StrCopyBounded(record.file, file ? file : "", sizeof record.file);
  record.line = line;
  record.time = now;
}

int LockGetOwnerRecord(const CriticalSection* section, LockOwnerRecord* out) {
  OwnerMap& owners = Owners();
  std::lock_guard<std::mutex> lock(owners.guard);
  const auto it = owners.records.find(section);
  if (it == owners.records.end()) return 0;
  if (out) *out = it->second;
  return 1;
}

int EnterLockTimeout(CriticalSection* section, unsigned seconds) {
  if (!section) return 0;
  if (PollEnter(section, seconds)) return 1;
  LogWrite("system error: can't acquire semaphore after %d seconds", static_cast<int>(seconds));
  return 0;
}

int EnterLockTimeoutAt(CriticalSection* section, unsigned seconds, const char* file, int line) {
  if (!section) return 0;
  if (PollEnter(section, seconds)) return 1;
  LogWrite("warning: forced to wait more than %d seconds in module %s, l.%u",
           static_cast<int>(seconds), file ? file : "", static_cast<unsigned>(line));
  return 0;
}

ThreadHandle StartThread(ThreadStartRoutine routine, void* parameter, uint32_t* threadId) {
  auto thread = std::make_unique<platform::Thread>();
  if (!thread->Start(routine, parameter)) return nullptr;
  if (threadId) *threadId = thread->id();
  return thread;
}

int KillThread(platform::Thread* thread) {
  return thread && thread->RequestStop(0) ? 1 : 0;
}

int WaitThreadEnd(platform::Thread* thread, unsigned ms) {
  if (!thread || !thread->started()) return 0;
  if (!thread->running()) return 1;
  return thread->Wait(ms) ? 1 : 0;
}

int SetPrivilege(const char* name, int enable) { return platform::AdjustPrivilege(name, enable); }

platform::SecurityAttributes* GetNullDaclSecurityAttributes(int inherit) {
  // Both are plain data built once (the initialisation is thread-safe) and never destroyed.
  static platform::SecurityDescriptor descriptor{1, 1, 1};
  static platform::SecurityAttributes attributes{sizeof(platform::SecurityAttributes),
                                                 &descriptor, inherit ? 1 : 0};
  return &attributes;
}

int CheckFileAccess(const char* path, uint32_t desiredAccess) {
  // The file's own attributes come first, as reading its security descriptor would; the log line
  // must not change the error the caller gets.
  struct stat st;
  if (!path || ::stat(path, &st) != 0) {
    const uint32_t code = path ? platform::SetLastErrorFromErrnoForPath(errno, path)
                               : platform::kErrorInvalidParameter;
    LogWrite("GetFileSecurity(1) error");
    platform::SetLastError(code);
    return 0;
  }
  return platform::CheckAccess(path, desiredAccess);
}
