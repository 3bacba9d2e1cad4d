// The modes of what the programs create (product, log and registry folders, the text and binary
// logs, the profile, the registry stores), made by the periphery driver under the umask 000: never
// writable for others, writable for the group only inside a setgid group folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "periphery_env.h"
#include "testutil.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CreateModes, UnderUmask000NothingIsWritableForOthers) {
  const struct {
    bool groupFolders;  // the application data and temporary folders are setgid group folders
    mode_t folder;
    mode_t file;
  } cases[] = {{false, 0755, 0644}, {true, 02775, 0664}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groupFolders ? "setgid group folders" : "plain folders");
    periphery::Env env;
    // The common data folder's missing levels are made too; the registry store takes its place
    // in the product folders.
    env.Set("PROGRAMDATA", env / "common/data/deep");
    env.Unset("KALDERO_REGISTRY_DIR");
    if (c.groupFolders) {
      ASSERT_EQ(::chmod((env / "common").c_str(), 02775), 0);
      ASSERT_EQ(::chmod((env / "tmp").c_str(), 02755), 0);  // the profile's fixed-name folder
    }
    env.Results({"umask", "0", "log", "a line", "binvalue", "1", "binflush", "profileget", "main",
                 "probe", "regdefaults"});
    const std::string product = env / "common/data/deep/KALDERO";
    std::vector<std::string> folders = {env / "common/data", env / "common/data/deep", product,
                                        product + "/log"};
    std::vector<std::string> files = {product + "/log/periphery_driver.log",
                                      product + "/log/periphery_driver.binlog", env / "tmp/zarn.kdp"};
    // Only root changes the machine store.
    if (::geteuid() == 0) {
      folders.push_back(product + "/registry");
      files.push_back(product + "/registry/machine.reg");
    }
    for (const std::string& folder : folders) EXPECT_EQ(ModeOf(folder), c.folder) << folder;
    for (const std::string& file : files) EXPECT_EQ(ModeOf(file), c.file) << file;
    // The account's own store stays private.
    EXPECT_EQ(ModeOf(env / "user/KALDERO/registry/user.reg"), 0600u);
    EXPECT_EQ(ModeOf(env / "user/KALDERO/registry") & 0077, 0u);
  }
}

}  // namespace
