// Reading back what a stand-in renderer copied from /proc about itself.
#include "proc_report.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "testutil.h"

namespace testutil {
namespace {

// The numbers of the line that starts with label; false when there is no such line.
bool Numbers(const std::string& report, const std::string& label, std::vector<unsigned long>* out) {
  for (const std::string& line : SplitLines(report)) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream in(line.substr(label.size()));
    out->clear();
    for (unsigned long n; in >> n;) out->push_back(n);
    return true;
  }
  return false;
}

}  // namespace

std::string CopyIdentityAndLimits(const std::string& path) {
  return "grep -E '^(Uid|Gid|Groups):' /proc/$$/status >" + Quote(path) +
         "\ngrep '^Max ' /proc/$$/limits >>" + Quote(path) + "\n";
}

::testing::AssertionResult HasIdentity(const std::string& report, uid_t uid, gid_t gid) {
  std::vector<unsigned long> uids, gids, groups;
  if (!Numbers(report, "Uid:", &uids) || !Numbers(report, "Gid:", &gids) ||
      !Numbers(report, "Groups:", &groups))
    return ::testing::AssertionFailure() << "no Uid, Gid or Groups line in:\n" << report;
  const std::vector<unsigned long> allUid(4, uid), allGid(4, gid);
  bool otherGroup = false;
  for (unsigned long g : groups) otherGroup = otherGroup || g != gid;
  if (uids != allUid || gids != allGid || otherGroup)
    return ::testing::AssertionFailure() << "not uid " << uid << ", gid " << gid
                                         << " alone:\n" << report;
  return ::testing::AssertionSuccess();
}

std::string LimitsLine(const std::string& name, const std::string& soft, const std::string& hard,
                       const std::string& unit) {
  char line[160];
  std::snprintf(line, sizeof line, "%-25s %-20s %-20s %s", name.c_str(), soft.c_str(),
                hard.c_str(), unit.c_str());
  return line;
}

}  // namespace testutil
