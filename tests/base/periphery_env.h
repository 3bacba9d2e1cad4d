// A private installation for the periphery driver (tests/base/periphery_driver.cpp): its own copy
// of the program, profile beside it, application data, temporary, session and registry folders,
// and a current folder of its own.
//   <root>/inst/bin/periphery_driver   the program (its profile: <root>/inst/bin/zarn.kdp)
//   <root>/common, <root>/user          the application data folders (KALDERO/ below them)
//   <root>/tmp, <root>/run, <root>/cwd  temporary, session and current folder
//   <root>/reg                          the registry store's folder
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace periphery {

class Env {
 public:
  Env() {
    root_ = dir_.path();
    ::chmod(root_.c_str(), 0755);  // so a child with dropped privileges can reach its folders
    for (const char* sub : {"/inst/bin", "/common", "/user", "/tmp", "/run", "/cwd", "/reg"})
      std::filesystem::create_directories(root_ + sub);
    bin_ = std::filesystem::canonical(root_ + "/inst/bin").string();
    program_ = bin_ + "/periphery_driver";
    std::filesystem::copy_file(testutil::Program("periphery_driver"), program_);
    ::chmod(program_.c_str(), 0755);
    env_["PROGRAMDATA"] = root_ + "/common";
    env_["APPDATA"] = root_ + "/user";
    env_["TMPDIR"] = root_ + "/tmp";
    env_["XDG_RUNTIME_DIR"] = root_ + "/run";
    env_["KALDERO_REGISTRY_DIR"] = root_ + "/reg";
    env_["KALDERO_SYSLOG_SOCKET"] = root_ + "/syslog.sock";
    env_["TZ"] = "Europe/Berlin";
  }

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }
  const std::string& program() const { return program_; }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }
  std::string Profile() const { return bin_ + "/zarn.kdp"; }
  std::string Product() const { return root_ + "/common/KALDERO"; }
  std::string LogFolder() const { return Product() + "/log"; }

  void Set(const std::string& name, const std::string& value) { env_[name] = value; }
  void Unset(const std::string& name) { env_.erase(name); }

  testutil::RunOptions Options() const {
    testutil::RunOptions options;
    for (const auto& [k, v] : env_) options.env[k] = v;
    options.cwd = cwd_.empty() ? root_ + "/cwd" : cwd_;
    return options;
  }
  void SetCwd(const std::string& cwd) { cwd_ = cwd; }

  // Runs the driver with commands; prefix goes in front of the program (setpriv, ...).
  testutil::RunResult Drive(const std::vector<std::string>& commands,
                            const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.push_back(program_);
    argv.insert(argv.end(), commands.begin(), commands.end());
    return testutil::Run(argv, Options());
  }

  // The result lines of a run that must succeed.
  std::vector<std::string> Results(const std::vector<std::string>& commands,
                                   const std::vector<std::string>& prefix = {}) const {
    const testutil::RunResult r = Drive(commands, prefix);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return testutil::SplitLines(r.out);
  }

  // The driver in a forked child of the test, so that several run at once.
  pid_t DriveInBackground(const std::vector<std::string>& commands) const {
    return testutil::ForkChild([this, commands] { return Drive(commands).exitCode; }, 120);
  }

 private:
  testutil::TempDir dir_;
  std::string root_;
  std::string bin_;
  std::string program_;
  std::string cwd_;
  std::map<std::string, std::string> env_;
};

// Arguments for setpriv that run a child as nobody.
inline std::vector<std::string> AsNobody() {
  if (::geteuid() != 0) return {};  // already an account without root's rights
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
          "--bounding-set=-all"};
}

}  // namespace periphery
