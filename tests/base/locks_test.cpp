// Checked locks, their bookkeeping and the helpers beside them. What writes warnings to the text
// log runs in the log driver (a child process with a log of its own), the rest in this process.
#include "base/locks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/time.h"
#include "log_env.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"
#include "testutil.h"

namespace {

using logtest::LogEnv;
using logtest::Messages;

// True when another thread cannot take the section now.
bool HeldElsewhere(CriticalSection* section) {
  // The probe runs on a new thread because a recursive section would let the calling thread enter
  // again; join orders the write of taken before it is read, and a successful TryLock is undone at
  // once so the probe leaves the section as it found it.
  bool taken = false;
  std::thread other([&] {
    taken = section->TryLock();
    if (taken) section->Unlock();
  });
  other.join();
  return !taken;
}

TEST(LocksTest, FreeSectionIsEnteredAndBooked) {
  static CriticalSection section;
  // before and after bracket the entry, so the record's time, taken during the call and cut to 32
  // bits like them, must lie between the two readings.
  const uint32_t before = static_cast<uint32_t>(GetUnixTime());
  ASSERT_EQ(EnterLockChecked(&section, 30000, "free.cpp", 42), 1);
  const uint32_t after = static_cast<uint32_t>(GetUnixTime());
  LockOwnerRecord record{};
  ASSERT_EQ(LockGetOwnerRecord(&section, &record), 1);
  EXPECT_EQ(record.section, &section);
  EXPECT_STREQ(record.file, "free.cpp");
  EXPECT_EQ(record.line, 42);
  EXPECT_GE(record.time, before);
  EXPECT_LE(record.time, after);
  EXPECT_TRUE(HeldElsewhere(&section));

  // Leaving zeroes only the record's time; file and line stay, which lets a later timeout warning
  // still name the last holder after it has gone.
  EXPECT_EQ(LeaveLockChecked(&section, "free.cpp", 43), 1);
  ASSERT_EQ(LockGetOwnerRecord(&section, &record), 1);  // the record stays, only its time goes
  EXPECT_EQ(record.time, 0u);
  EXPECT_STREQ(record.file, "free.cpp");
  EXPECT_FALSE(HeldElsewhere(&section));
}

TEST(LocksTest, LongFileNameIsBookedAsItsFirst259Characters) {
  static CriticalSection section;
  // A 300-character name is cut on booking: the record keeps exactly its first 259 characters, as
  // the comparison with name.substr(0, 259) checks.
  const std::string name(300, 'f');
  // A timeout of 0 still enters at once, because the section is free.
  ASSERT_EQ(EnterLockChecked(&section, 0, name.c_str(), 1), 1);
  LockOwnerRecord record{};
  ASSERT_EQ(LockGetOwnerRecord(&section, &record), 1);
  EXPECT_EQ(std::string(record.file), name.substr(0, 259));
  // The leave need not name the file that entered; the record here is simply left behind.
  LeaveLockChecked(&section, "x", 2);
}

TEST(LocksTest, ReentryOverwritesTheRecordAndInnerLeaveKeepsTheOuterHold) {
  static CriticalSection section;
  ASSERT_EQ(EnterLockChecked(&section, 1000, "outer.cpp", 10), 1);
  // The same thread enters again without waiting, and the inner booking replaces the outer one
  // rather than stacking on it.
  ASSERT_EQ(EnterLockChecked(&section, 1000, "inner.cpp", 20), 1);
  LockOwnerRecord record{};
  LockGetOwnerRecord(&section, &record);
  EXPECT_STREQ(record.file, "inner.cpp");
  EXPECT_EQ(record.line, 20);

  // The inner leave clears the single record's time even though the outer entry still holds the
  // section, so the record does not count nesting.
  EXPECT_EQ(LeaveLockChecked(&section, "inner.cpp", 21), 1);
  LockGetOwnerRecord(&section, &record);
  EXPECT_EQ(record.time, 0u);
  EXPECT_TRUE(HeldElsewhere(&section));  // the outer entry still holds it
  EXPECT_EQ(LeaveLockChecked(&section, "outer.cpp", 11), 1);
  EXPECT_FALSE(HeldElsewhere(&section));
}

TEST(LocksTest, WaiterEntersOnceTheHolderLeavesAndIsBooked) {
  static CriticalSection section;
  // The waiter spins on this flag so that it only tries to enter once the holder is inside;
  // otherwise the waiter could enter first and the test would not wait at all.
  std::atomic<bool> held{false};
  std::thread holder([&] {
    EnterLockChecked(&section, 1000, "holder.cpp", 5);
    held = true;
    platform::SleepMs(50);
    LeaveLockChecked(&section, "holder.cpp", 6);
  });
  while (!held) platform::SleepMs(1);
  // 30000 ms is far above the holder's 50 ms hold, so this call waits and then succeeds instead of
  // timing out.
  EXPECT_EQ(EnterLockChecked(&section, 30000, "waiter.cpp", 9), 1);
  LockOwnerRecord record{};
  LockGetOwnerRecord(&section, &record);
  EXPECT_STREQ(record.file, "waiter.cpp");
  // A nonzero time shows the waiter booked its entry after the holder's leave had zeroed it.
  EXPECT_NE(record.time, 0u);
  LeaveLockChecked(&section, "waiter.cpp", 10);
  holder.join();
}

TEST(LocksTest, DifferentLocksFirstEnteredAtOnceAllGetRecords) {
  constexpr int kThreads = 8;
  // Eight sections, each entered for the first time from its own thread at the same moment and
  // then 200 times more; line = t marks which thread's booking ended in which record.
  static CriticalSection sections[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 200; ++k) {
        EnterLockChecked(&sections[t], 1000, "many.cpp", t);
        LeaveLockChecked(&sections[t], "many.cpp", t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    LockOwnerRecord record{};
    // Each section must have its own record with its own line, so concurrent first bookings
    // neither lose nor swap records.
    ASSERT_EQ(LockGetOwnerRecord(&sections[t], &record), 1);
    EXPECT_EQ(record.line, t);
    EXPECT_EQ(record.section, &sections[t]);
  }
}

TEST(LocksTest, UnbookedEntriesLeaveNoRecord) {
  static CriticalSection section;
  // EnterLockTimeout and EnterLockTimeoutAt both take the section without booking, so
  // LockGetOwnerRecord finds no record and returns 0, here with no output buffer.
  ASSERT_EQ(EnterLockTimeout(&section, 1), 1);
  EXPECT_EQ(LockGetOwnerRecord(&section, nullptr), 0);
  ASSERT_EQ(EnterLockTimeoutAt(&section, 1, "at.cpp", 3), 1);
  EXPECT_EQ(LockGetOwnerRecord(&section, nullptr), 0);
  // Two unlocks balance the two recursive entries above; one would leave the section held.
  section.Unlock();
  section.Unlock();
}

uint32_t StoreParameter(void* parameter) {
  static_cast<std::atomic<int>*>(parameter)->store(7);
  return 3;
}

uint32_t WaitForStop(void*) {
  while (!platform::ThreadStopRequested()) platform::SleepMs(1);
  return 99;
}

TEST(LocksTest, ThreadsStartEndAndAreWaitedFor) {
  std::atomic<int> seen{0};
  uint32_t id = 0;
  // id is filled with a nonzero thread id; the handle is what WaitThreadEnd and KillThread take.
  ThreadHandle thread = StartThread(StoreParameter, &seen, &id);
  ASSERT_TRUE(thread);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitThreadEnd(thread.get(), 10000), 1);
  EXPECT_EQ(seen.load(), 7);
  // Waiting on a thread that has already ended returns 1 even with a zero timeout; a null handle
  // gives 0 for both the wait and the kill.
  EXPECT_EQ(WaitThreadEnd(thread.get(), 0), 1);  // ended already: at once
  EXPECT_EQ(WaitThreadEnd(nullptr, 100), 0);
  EXPECT_EQ(KillThread(nullptr), 0);
}

TEST(LocksTest, KilledThreadEndsWithExitCodeZero) {
  ThreadHandle thread = StartThread(WaitForStop, nullptr, nullptr);
  ASSERT_TRUE(thread);
  // WaitForStop loops until a stop is requested, so a 20 ms wait times out with 0.
  EXPECT_EQ(WaitThreadEnd(thread.get(), 20), 0);  // still running
  EXPECT_EQ(KillThread(thread.get()), 1);
  EXPECT_EQ(WaitThreadEnd(thread.get(), 10000), 1);
  // code starts at 1 so a GetExitCode that wrote nothing would fail; 0, not WaitForStop's 99,
  // shows the kill ended the thread before it could return.
  uint32_t code = 1;
  ASSERT_TRUE(thread->GetExitCode(&code));
  EXPECT_EQ(code, 0u);
}

TEST(LocksTest, PrivilegesPassThroughToTheCapabilityTable) {
  // Every account holds the first; none can hold the second.
  EXPECT_EQ(SetPrivilege("SeChangeNotifyPrivilege", 1), 1);
  // The second privilege cannot be granted: the call returns 0 and leaves kErrorNotAllAssigned as
  // the last error. An unknown name also gives 0.
  EXPECT_EQ(SetPrivilege("SeTcbPrivilege", 1), 0);
  EXPECT_EQ(platform::LastError(), platform::kErrorNotAllAssigned);
  EXPECT_EQ(SetPrivilege("NoSuchPrivilege", 1), 0);
}

TEST(LocksTest, PrivilegeTheAccountLacksFails) {
  // Without any capability (as an unprivileged account), shutting down is not allowed.
  const testutil::RunResult r = testutil::Shell(
      "command -v setpriv >/dev/null || exit 77; setpriv --inh-caps=-all --bounding-set=-all " +
      testutil::Quote(testutil::Program("log_driver")) + " privilege SeShutdownPrivilege");
  // Exit code 77 comes only from the shell's own check that setpriv exists.
  if (r.exitCode == 77) GTEST_SKIP() << "setpriv missing";
  EXPECT_EQ(r.out, "privilege 0 1300\n") << r.err;
}

TEST(LocksTest, NullDaclAttributesAreBuiltOnceAndKeepTheFirstInherit) {
  LogEnv env;
  // In a fresh process: the first call decides, later ones change nothing.
  testutil::RunResult r = env.Drive({"attrs", "0", "attrs", "1"});
  EXPECT_EQ(r.out, "attrs 0\nattrs 0\n");
  r = env.Drive({"attrs", "1", "attrs", "0"});
  EXPECT_EQ(r.out, "attrs 1\nattrs 1\n");

  platform::SecurityAttributes* a = GetNullDaclSecurityAttributes(0);
  ASSERT_NE(a, nullptr);
  // A later call with another inherit value returns the same object.
  EXPECT_EQ(GetNullDaclSecurityAttributes(1), a);
  EXPECT_EQ(a->length, sizeof(platform::SecurityAttributes));
  ASSERT_NE(a->descriptor, nullptr);
  EXPECT_EQ(a->descriptor->revision, 1u);
  EXPECT_TRUE(a->descriptor->daclPresent && a->descriptor->daclIsNull);
}

// --- What the text log hears: in the driver, with a frozen clock where numbers are compared ---

struct TimeoutCase {
  // "none", "booked" or "left", as the driver's TimeoutScenario takes them.
  const char* holder;      // how the other thread holds the lock
  const char* timeoutMs;
  // Added to kNow and written to the clock file after the holder has booked, just before the
  // waiter starts waiting.
  int64_t waiterClockDelta;  // the waiter's clock minus the holder's
  // Expected log messages, stamps stripped, in order.
  std::vector<std::string> warnings;
};

TEST(LocksTest, TimeoutWarningsNameTheWaiterAndTheLastHolder) {
  constexpr int64_t kNow = 1709647629;  // 5 March 2024, 14:07:09 CET
  const std::string now = std::to_string(kNow);
  // Seconds are whole: 1500 ms reports 1, 100 ms reports 0. With delta 25 the age is kNow+25 minus
  // kNow = 25 seconds ago; with -60 the booking lies ahead, so 60 seconds later. For "left" the
  // leave zeroed the time, so the age is kNow - 0 = now.
  const std::vector<TimeoutCase> cases = {
      {"none", "0", 0,
       {"warning: forced to wait more than 0 seconds in module waiter.cpp, l.12",
        "warning: no known information about mutex"}},
      {"booked", "1500", 0,
       {"warning: forced to wait more than 1 seconds in module waiter.cpp, l.12",
        "warning: mutex was acquired in module holder.cpp, l.77, 0 seconds ago"}},
      {"booked", "100", 25,
       {"warning: forced to wait more than 0 seconds in module waiter.cpp, l.12",
        "warning: mutex was acquired in module holder.cpp, l.77, 25 seconds ago"}},
      // The clock was set back after the holder entered.
      {"booked", "100", -60,
       {"warning: forced to wait more than 0 seconds in module waiter.cpp, l.12",
        "warning: mutex was last acquired in module holder.cpp, l.77, 60 seconds later"}},
      // The booked holder has left; the present one took the lock without booking.
      {"left", "100", 0,
       {"warning: forced to wait more than 0 seconds in module waiter.cpp, l.12",
        "warning: mutex was acquired in module holder.cpp, l.77, " + now + " seconds ago"}},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(std::string(c.holder) + " " + c.timeoutMs);
    // A new scratch tree per case, so the log read below holds only this case's lines.
    LogEnv env;
    const std::string clock = env / "clock";
    env.ClockFromFile(clock, kNow);
    const testutil::RunResult r = env.Drive(
        {"timeout", c.holder, c.timeoutMs, clock, std::to_string(kNow + c.waiterClockDelta)});
    // A wait that times out returns 0; the warnings come on top of it.
    EXPECT_EQ(r.out, "timeout 0\n") << r.err;
    EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())), c.warnings);
  }
}

TEST(LocksTest, LeavingALockThatWasNeverBookedWarnsAndKeepsItHeld) {
  LogEnv env;
  const testutil::RunResult r = env.Drive({"leaveunused"});
  // The warning is logged, the leave returns 0, and the section stays held by the unbooked entry.
  EXPECT_EQ(r.out, "leave 1 0 1\n") << r.err;  // entered, not left, still held
  EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())),
            std::vector<std::string>{"warning: trying to leave unused mutex in module leaver.cpp, l.31"});
}

TEST(LocksTest, PollingEntriesTimeOutWithTheirOwnTexts) {
  LogEnv env;
  // Both calls run in one driver with a 1-second timeout; the plain form logs a system error, the
  // At form the file and line it was given.
  const testutil::RunResult r = env.Drive({"polltimeout", "plain", "1", "polltimeout", "at", "1"});
  EXPECT_EQ(r.out, "poll 0\npoll 0\n") << r.err;
  EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())),
            (std::vector<std::string>{
                "system error: can't acquire semaphore after 1 seconds",
                "warning: forced to wait more than 1 seconds in module poller.cpp, l.44"}));
}

TEST(LocksTest, FileAccessCheck) {
  LogEnv env;
  const std::string file = env / "readable";
  testutil::WriteFile(file, "x");
  ::chmod(file.c_str(), 0644);
  const std::string secret = env / "secret";
  testutil::WriteFile(secret, "x");
  ::chmod(secret.c_str(), 0600);

  testutil::RunResult r = env.Drive({"checkaccess", file, "0x80000000", "checkaccess",
                                     env / "missing", "0x80000000"});
  // The missing file's error survives the log line written about it.
  EXPECT_EQ(r.out, "access 1 0\naccess 0 2\n") << r.err;
  EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())),
            std::vector<std::string>{"GetFileSecurity(1) error"});

  // Another account may read the first file, but not the second; nothing is logged for that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The driver copy runs directly as uid and gid 65534, its data, temp and runtime folders pointed
  // into the scratch tree.
  r = testutil::Shell("setpriv --reuid=65534 --regid=65534 --clear-groups env PROGRAMDATA=" +
                      testutil::Quote(env / "nobody") + " XDG_RUNTIME_DIR=" +
                      testutil::Quote(env / "nobody") + " TMPDIR=" + testutil::Quote(env / "nobody") +
                      " " + testutil::Quote(env.program()) + " checkaccess " + testutil::Quote(file) +
                      " 0x80000000 checkaccess " + testutil::Quote(secret) + " 0x80000000");
  // As that account the 0644 file is granted and the 0600 file refused, each with the last error
  // shown.
  EXPECT_EQ(r.out, "access 1 0\naccess 0 5\n") << r.err;
}

}  // namespace
