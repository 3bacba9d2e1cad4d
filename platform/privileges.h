// Windows privileges as Linux capabilities. A privilege that the process may use becomes the
// capability in the calling thread's effective set; holding it is having it in the permitted set.
#pragma once

namespace platform {

// Enables (enable non-zero) or disables the privilege name ("SeShutdownPrivilege"; the letters
// A-Z compared without regard to case) for the calling thread: the mapped capability is raised
// into or dropped from the effective set, and stays in the permitted set, so a disabled privilege
// can be enabled again. Capabilities belong to a thread, not to the whole process: the thread that
// does the privileged work adjusts its own.
// Returns 1 on success; 0 with the last error:
//   1300 (not all assigned) when the capability is not in the permitted set,
//   1313 (no such privilege) for a name the table does not know, 87 for NULL,
//   or the error of the capability call.
// Mapping:
//   SeShutdownPrivilege, SeRemoteShutdownPrivilege  CAP_SYS_BOOT
//   SeBackupPrivilege                               CAP_DAC_READ_SEARCH (read any file)
//   SeRestorePrivilege                              CAP_DAC_OVERRIDE (write any file)
//   SeTakeOwnershipPrivilege                        CAP_CHOWN
//   SeDebugPrivilege                                CAP_SYS_PTRACE
//   SeSystemtimePrivilege                           CAP_SYS_TIME
//   SeIncreaseBasePriorityPrivilege                 CAP_SYS_NICE
//   SeIncreaseQuotaPrivilege                        CAP_SYS_RESOURCE
//   SeLockMemoryPrivilege                           CAP_IPC_LOCK
//   SeLoadDriverPrivilege                           CAP_SYS_MODULE
//   SeAuditPrivilege                                CAP_AUDIT_WRITE
//   SeSecurityPrivilege                             CAP_AUDIT_CONTROL
// Privileges that Linux does not ask for (SeChangeNotifyPrivilege, SeCreateSymbolicLinkPrivilege,
// SeTimeZonePrivilege, SeIncreaseWorkingSetPrivilege): 1 without any effect, as every account
// holds them. Privileges with no counterpart (SeTcbPrivilege, SeCreateTokenPrivilege,
// SeAssignPrimaryTokenPrivilege, SeImpersonatePrivilege, SeCreateGlobalPrivilege): 0 with 1300,
// as for a privilege the account does not hold.
int AdjustPrivilege(const char* name, int enable);

}  // namespace platform
