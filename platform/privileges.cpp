// Privilege names mapped to capabilities and switched in the thread's effective set (libcap).
#include "platform/privileges.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <sys/capability.h>

#include "platform/ascii_fold.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

// How AdjustPrivilege treats an entry: kCapability switches the entry's cap, kAlwaysHeld returns 1
// without touching the thread, kNeverHeld fails with the not-all-assigned error.
enum class Kind {
  kCapability,  // switches cap
  kAlwaysHeld,  // Linux asks for nothing: success, no effect
  kNeverHeld,   // no counterpart: as a privilege the account lacks
};

struct Privilege {
  const char* name;
  Kind kind;
  cap_value_t cap;
};

// Searched in order by FindPrivilege, so the first entry whose name matches wins. Two names share
// CAP_SYS_BOOT. The cap field is 0 and never read for the kAlwaysHeld and kNeverHeld entries.
constexpr Privilege kPrivileges[] = {
    {"SeShutdownPrivilege", Kind::kCapability, CAP_SYS_BOOT},
    {"SeRemoteShutdownPrivilege", Kind::kCapability, CAP_SYS_BOOT},
    {"SeBackupPrivilege", Kind::kCapability, CAP_DAC_READ_SEARCH},
    {"SeRestorePrivilege", Kind::kCapability, CAP_DAC_OVERRIDE},
    {"SeTakeOwnershipPrivilege", Kind::kCapability, CAP_CHOWN},
    {"SeDebugPrivilege", Kind::kCapability, CAP_SYS_PTRACE},
    {"SeSystemtimePrivilege", Kind::kCapability, CAP_SYS_TIME},
    {"SeIncreaseBasePriorityPrivilege", Kind::kCapability, CAP_SYS_NICE},
    {"SeIncreaseQuotaPrivilege", Kind::kCapability, CAP_SYS_RESOURCE},
    {"SeLockMemoryPrivilege", Kind::kCapability, CAP_IPC_LOCK},
    {"SeLoadDriverPrivilege", Kind::kCapability, CAP_SYS_MODULE},
    {"SeAuditPrivilege", Kind::kCapability, CAP_AUDIT_WRITE},
    {"SeSecurityPrivilege", Kind::kCapability, CAP_AUDIT_CONTROL},
    {"SeChangeNotifyPrivilege", Kind::kAlwaysHeld, 0},
    {"SeCreateSymbolicLinkPrivilege", Kind::kAlwaysHeld, 0},
    {"SeTimeZonePrivilege", Kind::kAlwaysHeld, 0},
    {"SeIncreaseWorkingSetPrivilege", Kind::kAlwaysHeld, 0},
    {"SeTcbPrivilege", Kind::kNeverHeld, 0},
    {"SeCreateTokenPrivilege", Kind::kNeverHeld, 0},
    {"SeAssignPrimaryTokenPrivilege", Kind::kNeverHeld, 0},
    {"SeImpersonatePrivilege", Kind::kNeverHeld, 0},
    {"SeCreateGlobalPrivilege", Kind::kNeverHeld, 0},
};

// A linear scan comparing with A-Z folded, so "seshutdownprivilege" finds the first entry. nullptr
// when nothing matches, which AdjustPrivilege reports as no such privilege.
const Privilege* FindPrivilege(const char* name) {
  for (const Privilege& p : kPrivileges) {
    if (EqualFoldAZ(p.name, name)) return &p;
  }
  return nullptr;
}

// Frees the set from cap_get_proc when the CapSet goes out of scope, on every return path of
// SwitchCapability.
struct CapFree {
  void operator()(_cap_struct* caps) const { cap_free(caps); }
};
using CapSet = std::unique_ptr<_cap_struct, CapFree>;

// Reads the calling thread's whole capability state, flips only the effective bit of cap and
// writes the state back. The permitted bit is checked first for both directions, so a capability
// outside the permitted set gives 1300 rather than the error of cap_set_proc, even when disabling.
int SwitchCapability(cap_value_t cap, bool enable) {
  CapSet caps(cap_get_proc());
  if (!caps) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  cap_flag_value_t permitted = CAP_CLEAR;
  if (cap_get_flag(caps.get(), cap, CAP_PERMITTED, &permitted) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  if (permitted != CAP_SET) {
    SetLastError(kErrorNotAllAssigned);
    return 0;
  }
  const cap_value_t list[1] = {cap};
  if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, list, enable ? CAP_SET : CAP_CLEAR) != 0 ||
      cap_set_proc(caps.get()) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  return 1;
}

}  // namespace

int AdjustPrivilege(const char* name, int enable) {
  if (!name) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const Privilege* p = FindPrivilege(name);
  if (!p) {
    SetLastError(kErrorNoSuchPrivilege);
    return 0;
  }
  // kNeverHeld falls out of the switch to the shared failure below.
  switch (p->kind) {
    case Kind::kCapability:
      return SwitchCapability(p->cap, enable != 0);
    case Kind::kAlwaysHeld:
      return 1;
    case Kind::kNeverHeld:
      break;
  }
  SetLastError(kErrorNotAllAssigned);
  return 0;
}

}  // namespace platform
