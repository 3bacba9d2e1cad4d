// The fax module's start-up (the PDF rasteriser binding) and the job table in which faxes that
// arrive in pieces are collected until they are converted or printed.

#include "fax/jobs.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/locks.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/library.h"

namespace {

// The source name that the table's lock books for its holders.
constexpr char kLockSource[] = "fax.cpp";
constexpr unsigned kLockTimeoutMs = 30000;
constexpr char kSffMagic[] = "Sfff";
constexpr int kMagicLength = 4;

struct JobTable {
  CriticalSection lock;
  FaxJob slots[kFaxJobSlots] = {};
};

// Immortal: a thread may still hold a slot while the process exits.
JobTable& Table() {
  static JobTable* const table = std::make_unique<JobTable>().release();
  return *table;
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kFaxJobSlots; }

// inUse is written under the lock only, but FaxFreeJob looks at it before taking the lock, so two
// threads that free one slot read it while the other clears it: it is read and written
// atomically.
int InUse(const FaxJob& job) { return __atomic_load_n(&job.inUse, __ATOMIC_ACQUIRE); }
void SetInUse(FaxJob& job, int value) { __atomic_store_n(&job.inUse, value, __ATOMIC_RELEASE); }

void ClearSlot(FaxJob& job) {
  std::free(job.data);
  job.data = nullptr;
  job.used = 0;
  job.capacity = 0;
  job.pendingCount = 0;
  std::memset(job.pending, 0, sizeof job.pending);
  SetInUse(job, 0);
}

// The length of the longest end of the n bytes at p that is a proper beginning of "Sfff".
int MagicPrefixAtEnd(const uint8_t* p, int n) {
  for (int len = std::min(n, kMagicLength - 1); len > 0; --len) {
    if (std::memcmp(p + n - len, kSffMagic, static_cast<size_t>(len)) == 0) return len;
  }
  return 0;
}

// Grows the buffer in whole steps until it holds need bytes; false (buffer unchanged) when that
// passes an int or memory runs out.
bool Reserve(FaxJob& job, int64_t need) {
  if (need <= job.capacity) return true;
  int64_t capacity = job.capacity;
  while (capacity < need) capacity += kFaxJobGrowth;
  if (capacity > INT_MAX) return false;
  void* grown = std::realloc(job.data, static_cast<size_t>(capacity));
  if (!grown) return false;
  job.data = static_cast<uint8_t*>(grown);
  job.capacity = static_cast<int>(capacity);
  return true;
}

// The binding: the first plug-in that loads sets the entry (NULL when it lacks it); when none
// loads, the entry keeps its value. true when this binding found the entry.
bool BindPdfPlugin() {
  char folder[260];
  if (!GetModuleFolder(nullptr, folder, sizeof folder)) return false;
  for (const char* name : {kFaxPluginPath, kFaxPluginFallback}) {
    const std::string path = std::string(folder) + name;
    if (void* handle = platform::LoadTrustedLibrary(path.c_str())) {
      g_faxPdfRasteriser =
          reinterpret_cast<FaxPdfRasteriser>(platform::LibrarySymbol(handle, kFaxPluginEntry));
      return g_faxPdfRasteriser != nullptr;
    }
  }
  return false;
}

}  // namespace

int FaxInit() {
  JobTable& table = Table();
  if (EnterLockChecked(&table.lock, kLockTimeoutMs, kLockSource, __LINE__)) {
    for (FaxJob& job : table.slots) {
      if (!InUse(job)) ClearSlot(job);
    }
    LeaveLockChecked(&table.lock, kLockSource, __LINE__);
  }
  // Logged only for an entry this binding found: one bound earlier, whose plug-in no longer
  // loads, is no news of this start-up.
  if (BindPdfPlugin()) LogWrite("PDF support enabled");
  return 1;
}

void FaxExit() {}

// Tells whether this binding found the entry. When no plug-in loads now, an entry bound earlier
// stays in use (its library stays loaded), but this call did not bind it and answers 0.
int FaxLoadPdfPlugin() { return BindPdfPlugin() ? 1 : 0; }

FaxPdfRasteriser FaxGetPdfRasteriser() { return g_faxPdfRasteriser; }

int FaxAllocJob() {
  JobTable& table = Table();
  if (!EnterLockChecked(&table.lock, kLockTimeoutMs, kLockSource, __LINE__)) return -1;
  int found = -1;
  for (int i = 0; i < kFaxJobSlots && found < 0; ++i) {
    if (!InUse(table.slots[i])) found = i;
  }
  if (found >= 0) {
    ClearSlot(table.slots[found]);
    SetInUse(table.slots[found], 1);
  }
  LeaveLockChecked(&table.lock, kLockSource, __LINE__);
  if (found < 0) LogWrite("fax error: no resources available");
  return found;
}

void FaxFreeJob(int slot) {
  if (!ValidSlot(slot)) return;
  JobTable& table = Table();
  if (!InUse(table.slots[slot])) return;
  if (!EnterLockChecked(&table.lock, kLockTimeoutMs, kLockSource, __LINE__)) return;
  if (InUse(table.slots[slot])) ClearSlot(table.slots[slot]);
  LeaveLockChecked(&table.lock, kLockSource, __LINE__);
}

int FaxAddJobData(int slot, const uint8_t* bytes, int count) {
  if (!ValidSlot(slot) || count < 0 || (!bytes && count > 0)) return 0;
  FaxJob& job = Table().slots[slot];
  if (!job.inUse) return 0;
  if (!Reserve(job, static_cast<int64_t>(job.used) + count)) return 0;
  if (count == 0) return 1;
  if (job.used > 0) {
    std::memcpy(job.data + job.used, bytes, static_cast<size_t>(count));
    job.used += count;
    return 1;
  }
  // No header yet: look for it in the bytes kept from the chunk before and this chunk together.
  std::string seen(reinterpret_cast<const char*>(job.pending),
                   static_cast<size_t>(job.pendingCount));
  seen.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  const char* at = MemFindStr(seen.data(), kSffMagic, static_cast<unsigned>(seen.size()));
  if (!at) {
    int keep = MagicPrefixAtEnd(reinterpret_cast<const uint8_t*>(seen.data()),
                                static_cast<int>(seen.size()));
    std::memcpy(job.pending, seen.data() + seen.size() - keep, static_cast<size_t>(keep));
    job.pendingCount = keep;
    return 1;
  }
  int64_t keepFrom = at - seen.data();
  int64_t stored = static_cast<int64_t>(seen.size()) - keepFrom;
  if (!Reserve(job, stored)) return 0;
  std::memcpy(job.data, at, static_cast<size_t>(stored));
  job.used = static_cast<int>(stored);
  job.pendingCount = 0;
  return 1;
}

int FaxConvertJob(int slot, const char* destPath, int flags, int* pagesOut) {
  if (!ValidSlot(slot)) return 0;
  const FaxJob& job = Table().slots[slot];
  if (!job.inUse || !job.data || job.used <= 0) return 0;
  return FaxConvert(job.data, job.used, destPath, flags, pagesOut);
}

const FaxJob* FaxGetJob(int slot) { return ValidSlot(slot) ? &Table().slots[slot] : nullptr; }
