// One installation of the fax service for the job program: its product folder (configuration,
// job log) and temporary folder, and the job run as the service runs it (report on descriptor 3),
// as the test's own account or, for a root test, as an unprivileged one.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <tiffio.h>
#include <vector>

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
  // the sandbox, which the confinement tests cover; job holds more [job] lines.
  void ConfigureStandIn(const std::string& programs, const std::string& job = std::string());
  // A stand-in Ghostscript at <folder>/gs: body runs with $out the TIFF it is asked to write.
  std::string StandInGhostscript(const std::string& body);

  // From here on the jobs run as account (a root test only): the test's folder becomes its.
  void UseAccount(const std::string& account);

  struct JobResult {
    int exitCode;
    std::string report;  // the acceptance line
    std::string final;   // what follows it: the final report
    std::string errors;  // its standard error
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

// One page of a TIFF that WriteTiff makes: its directory, and what its strip holds.
struct TiffPage {
  uint32_t width = 1728;
  uint32_t height = 2292;
  uint16_t samples = 1;
  uint16_t bits = 1;
  uint16_t compression = COMPRESSION_CCITTFAX4;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint32_t rowsPerStrip = 0;  // 0: the whole page in one strip
  uint32_t picture = 1;       // which drawing of stripes and blocks (0: all white)
  enum Data {
    kEncoded,    // the picture, encoded by libtiff
    kJunk,       // a strip of pseudo-random bytes instead (one strip only)
    kTruncated,  // the picture's encoded strip cut to half its length (one strip only)
  } data = kEncoded;
};

// Writes pages to path with libtiff (fine resolution, 204 x 196 dpi); false when it could not.
bool WriteTiff(const std::string& path, const std::vector<TiffPage>& pages);

// Why the renderers' sandbox cannot start here, as the job would start it (tried once per test
// process with /bin/true); "" when it starts. Confinement tests skip with this as the reason.
const std::string& SandboxError();

// The name of the account the test runs as.
std::string OwnAccount();

}  // namespace testutil
