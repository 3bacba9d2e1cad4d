/*
 * Tests AdjustPrivilege, which switches the Linux capability tied to a privilege name in the
 * calling thread, by reading the thread's capability sets back from /proc. Each change runs inside
 * ChildOutput, and the string it returns is compared with the expected one, so the test process
 * keeps its capabilities for later cases. The fixture's tests need a process that holds its full
 * bounding set; the name-only tests and the null check run for any user.
 */
#include "platform/privileges.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sstream>
#include <string>
#include <sys/capability.h>

#include "child_output.h"
#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using namespace platform;
using platformtest::ChildOutput;

// The kernel's own account of a capability set of the calling thread ("CapEff", "CapPrm").
uint64_t KernelCapSet(const char* field) {
  std::istringstream status(testutil::ReadFile("/proc/thread-self/status"));
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    // The set is a hexadecimal mask after the field name, with one bit per capability number.
    if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  // A missing field reads as all bits set.
  return ~0ull;
}

bool Effective(int cap) { return (KernelCapSet("CapEff") >> cap) & 1; }

// Removes cap from the calling thread's permitted (and so effective) set.
bool DropPermitted(int cap) {
  cap_t caps = cap_get_proc();
  const cap_value_t list[1] = {cap};
  // The effective bit is cleared too, because the kernel refuses an effective capability that is
  // not also permitted.
  const bool ok = caps && cap_set_flag(caps, CAP_PERMITTED, 1, list, CAP_CLEAR) == 0 &&
                  cap_set_flag(caps, CAP_EFFECTIVE, 1, list, CAP_CLEAR) == 0 &&
                  cap_set_proc(caps) == 0;
  cap_free(caps);
  return ok;
}

class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Equal permitted and bounding sets mean that every capability this process could hold is
    // held.
    if (KernelCapSet("CapPrm") != KernelCapSet("CapBnd")) {
      GTEST_SKIP() << "needs a process that holds every capability (root)";
    }
  }
};

TEST_F(Privileges, EachPrivilegeSwitchesItsCapability) {
  const struct {
    const char* name;
    int cap;
  } cases[] = {
      {"SeShutdownPrivilege", CAP_SYS_BOOT},
      {"seshutdownprivilege", CAP_SYS_BOOT},
      {"SeRemoteShutdownPrivilege", CAP_SYS_BOOT},
      {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
      {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
      {"SeTakeOwnershipPrivilege", CAP_CHOWN},
      {"SeDebugPrivilege", CAP_SYS_PTRACE},
      {"SeSystemtimePrivilege", CAP_SYS_TIME},
      {"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
      {"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
      {"SeLockMemoryPrivilege", CAP_IPC_LOCK},
      {"SeLoadDriverPrivilege", CAP_SYS_MODULE},
      {"SeAuditPrivilege", CAP_AUDIT_WRITE},
      {"SeSecurityPrivilege", CAP_AUDIT_CONTROL},
  };
  for (const auto& c : cases) {
    const std::string got = ChildOutput([&] {
      // A capability outside the bounding set (a container may withhold some) is not held.
      const bool held = (KernelCapSet("CapPrm") >> c.cap) & 1;
      const uint64_t others = KernelCapSet("CapEff") & ~(1ull << c.cap);
      std::string out;
      // Disable, enable, disable: a held capability gives "1 off 1 on 1 off ", so the first
      // disable succeeds whether or not the capability was on.
      for (int enable : {0, 1, 0}) {
        // Cleared first so that an error left by an earlier call is not read as this call's error.
        SetLastError(0);
        const int r = AdjustPrivilege(c.name, enable);
        const uint32_t error = LastError();
        out += std::to_string(r) + (r ? "" : "/" + std::to_string(error)) +
               (Effective(c.cap) ? " on " : " off ");
      }
      // Only that one capability moved, and it is still permitted when it was.
      if ((KernelCapSet("CapEff") & ~(1ull << c.cap)) != others) out += "others changed";
      if (held != static_cast<bool>((KernelCapSet("CapPrm") >> c.cap) & 1)) out += "permitted changed";
      return (held ? "held: " : "not held: ") + out;
    });
    // Worked out in this process to pick which expected string applies.
    const bool held = (KernelCapSet("CapPrm") >> c.cap) & 1;
    EXPECT_EQ(got, held ? "held: 1 off 1 on 1 off " : "not held: 0/1300 off 0/1300 off 0/1300 off ")
        << c.name;
  }
}

TEST_F(Privileges, APrivilegeNotHeldCannotBeSwitched) {
  const std::string got = ChildOutput([] {
    // Without the permitted bit, enabling must fail and leave the capability off, and disabling
    // fails with the same error.
    if (!DropPermitted(CAP_SYS_BOOT)) return std::string("drop failed");
    const int enabled = AdjustPrivilege("SeShutdownPrivilege", 1);
    std::string out = std::to_string(enabled) + " " + std::to_string(LastError());
    out += Effective(CAP_SYS_BOOT) ? " on " : " off ";
    const int disabled = AdjustPrivilege("SeShutdownPrivilege", 0);
    out += std::to_string(disabled) + " " + std::to_string(LastError());
    // Another privilege is not affected.
    const int debug = AdjustPrivilege("SeDebugPrivilege", 1);
    return out + " " + std::to_string(debug);
  });
  EXPECT_EQ(got, "0 1300 off 0 1300 1");
}

TEST(PrivilegesWithoutCapability, NamesTheTableMapsToNoCapability) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"SeChangeNotifyPrivilege", "1"},
      {"SeCreateSymbolicLinkPrivilege", "1"},
      {"SeTimeZonePrivilege", "1"},
      {"SeIncreaseWorkingSetPrivilege", "1"},
      {"SeTcbPrivilege", "0 1300"},
      {"SeCreateTokenPrivilege", "0 1300"},
      {"SeImpersonatePrivilege", "0 1300"},
      {"SeNoSuchPrivilege", "0 1313"},
      {"SeShutdownPrivilegeX", "0 1313"},
      {"", "0 1313"},
  };
  for (const auto& c : cases) {
    for (int enable : {1, 0}) {
      const std::string got = ChildOutput([&] {
        const uint64_t before = KernelCapSet("CapEff");
        SetLastError(0);
        const int r = AdjustPrivilege(c.name, enable);
        // Success prints only "1"; a failure adds the error the call left.
        std::string out = r ? "1" : "0 " + std::to_string(LastError());
        // Even a successful call for one of these names must leave the effective set as it was.
        if (KernelCapSet("CapEff") != before) out += " capabilities changed";
        return out;
      });
      EXPECT_EQ(got, c.expected) << c.name << " enable " << enable;
    }
  }
  // A null name is refused with kErrorInvalidParameter; this check runs in this process, not in a
  // child.
  EXPECT_EQ(AdjustPrivilege(nullptr, 1), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

}  // namespace
