// One installation of the fax service for the job program: its product folder (configuration,
// job log) and temporary folder, and the job run as the service runs it (report on descriptor 3),
// as the test's own account or, for a root test, as an unprivileged one.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "testutil.h"

namespace testutil {

class FaxJobFixture : public ::testing::Test {
 public:
  // The jobs' time limit: generous, since the real renderers may run on a loaded machine.
  static constexpr int kTestLimit = 300;

 protected:
  void SetUp() override;

  // The configuration file; where the sandbox cannot start here (SandboxError), an ini that does
  // not set sandbox gets "sandbox = off" in front, so that end-to-end tests still render.
  void Configure(const std::string& ini);
  // Stand-in renderers (scripts in the test's folder, writing into it) run as ourselves without
  // the sandbox, which the confinement tests cover.
  void ConfigureStandIn(const std::string& programs);

  // From here on the jobs run as account (a root test only): the test's folder becomes its.
  void UseAccount(const std::string& account);

  struct JobResult {
    int exitCode;
    std::string report;
  };
  JobResult RunJob(const std::string& dest, const std::string& file, int limit = kTestLimit);
  // The command line of a job, for a test that runs it its own way.
  std::string JobCommand(const std::string& dest, const std::string& file, int limit = kTestLimit);

  bool HasJobFolder();
  std::string JobLog();
  // A stand-in renderer script at <folder>/name, made executable.
  std::string Script(const std::string& name, const std::string& body);

  TempDir dir_;
  std::string account_;  // "" for the test's own
};

// Why the renderers' sandbox cannot start here, as the job would start it (tried once per test
// process with /bin/true); "" when it starts. Confinement tests skip with this as the reason.
const std::string& SandboxError();

// The name of the account the test runs as.
std::string OwnAccount();

}  // namespace testutil
