// What a stand-in renderer copies from /proc about itself (its ids, groups and resource limits),
// and the checks that read it back.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

namespace testutil {

// The shell lines that copy the running shell's Uid, Gid and Groups lines of /proc/<pid>/status
// and its "Max ..." lines of /proc/<pid>/limits into the file path.
std::string CopyIdentityAndLimits(const std::string& path);

// Whether report (from CopyIdentityAndLimits) shows exactly uid and gid in every slot (real,
// effective, saved, file system) and no supplementary group but gid.
::testing::AssertionResult HasIdentity(const std::string& report, uid_t uid, gid_t gid);

// The limits line of the resource name ("Max file size") as the kernel prints it, up to its unit.
std::string LimitsLine(const std::string& name, const std::string& soft, const std::string& hard,
                       const std::string& unit);

}  // namespace testutil
