// Checked locks (a caller's recursive lock entered with a timeout, each entry booked with the
// caller's source file, line and time so that a waiter who gives up can say who held it), plus the
// thread, privilege and security-attribute helpers of the base services.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mutex.h"
#include "platform/security.h"
#include "platform/thread.h"

// The caller's lock: re-entrant for the thread that holds it, left once per entry. It belongs to
// its caller and must live as long as the process uses it (the owner map is keyed by its address).
using CriticalSection = platform::RecursiveMutex;

// The bookkeeping of one checked lock, kept in the process-wide owner map.
struct LockOwnerRecord {
  CriticalSection* section;  // the lock the record describes (its key in the map)
  char file[260];            // source file of the last EnterLockChecked, cut to 259 characters
  int line;                  // source line of the last EnterLockChecked
  uint32_t time;             // seconds since 1970 of that entry; 0 once the holder has left
};

// Tries at once, then sleeps 10, 20, ... 100, 100 ... ms between tries until the lock is entered
// or timeoutMs have passed. Entered: the caller is booked in the owner map, 1. Timed out: writes
// the timeout warnings (the waiter, then what is known of the last holder) to the text log and
// returns 0 without the lock; a caller that got 0 must not call LeaveLockChecked.
int EnterLockChecked(CriticalSection* section, unsigned timeoutMs, const char* file, int line);

// Leaves a lock entered through EnterLockChecked: clears the record's time, leaves once, 1.
// A lock without a record gets the warning "trying to leave unused mutex" and is not left: 0.
int LeaveLockChecked(CriticalSection* section, const char* file, int line);

// Books file, line and the present time for section, making its record when it has none.
void LockRecordOwner(CriticalSection* section, const char* file, int line);

// Copies the record of section into out: 1, or 0 when the lock has never been entered through
// EnterLockChecked (out untouched). Reads under the owner map's own lock.
int LockGetOwnerRecord(const CriticalSection* section, LockOwnerRecord* out);

// Tries every 100 ms for at most seconds; no bookkeeping. Timed out: writes "system error: can't
// acquire semaphore after %d seconds" and returns 0.
int EnterLockTimeout(CriticalSection* section, unsigned seconds);

// As EnterLockTimeout, with the caller's file and line in the timeout warning.
int EnterLockTimeoutAt(CriticalSection* section, unsigned seconds, const char* file, int line);

// A started thread; the caller owns it. Dropping it leaves the thread running (detached).
using ThreadHandle = std::unique_ptr<platform::Thread>;
using ThreadStartRoutine = platform::ThreadRoutine;

// Starts routine(parameter) at once with the default stack size and priority. Stores the thread's
// id in *threadId when given. The handle, or NULL when the thread cannot be made.
ThreadHandle StartThread(ThreadStartRoutine routine, void* parameter, uint32_t* threadId);

// Ends the thread with exit code 0, as far as the system allows: a thread of a running process
// cannot be killed safely, so the thread is asked to stop (platform::ThreadStopRequested) and its
// exit code is fixed at 0. 1 when there is a thread, 0 for NULL.
int KillThread(platform::Thread* thread);

// 1 when the thread has ended (at once when it had) or ends within ms; 0 otherwise and for NULL.
int WaitThreadEnd(platform::Thread* thread, unsigned ms);

// Enables (enable non-zero) or disables a privilege ("SeShutdownPrivilege", ...) for the calling
// thread. 1 on success, 0 when the account does not hold it or the name is unknown.
int SetPrivilege(const char* name, int enable);

// The process-wide attributes under which "every account has full access" to a new object (here:
// the plain creation modes, left to the umask). Built on the first call with that call's inherit;
// later calls return the same attributes unchanged.
platform::SecurityAttributes* GetNullDaclSecurityAttributes(int inherit);

// 1 when the calling user may access the file at path as desiredAccess (platform access rights)
// asks; 0 otherwise with the last error set (5 denied, 2 or 3 missing). A file whose attributes
// cannot be read logs "GetFileSecurity(1) error".
int CheckFileAccess(const char* path, uint32_t desiredAccess);
