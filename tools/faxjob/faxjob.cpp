// faxjob: the fax device of the fax service. Started by the service for one sent document, it
// reports on descriptor 3 whether it takes the job, then renders the document into a TIFF fax
// file at the destination path, logs what fails into its own text log and reports on descriptor 3
// how the job ended (see platform/fax_service.h).
//
//   faxjob <destination path> <document path> <time limit in seconds>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "platform/fax_job.h"
#include "platform/fax_renderers.h"
#include "platform/fax_service.h"
#include "platform/folders.h"
#include "platform/version_note.h"

KALDERO_PRODUCT_VERSION_NOTE();

namespace {

constexpr int kReportFd = 3;

// A refusal: the code, and nothing follows.
void Refuse(int code) {
  platform::FaxJobReportCode(kReportFd, static_cast<uint32_t>(code), false);
  ::close(kReportFd);
}

void Log(const std::string& line) { LogWrite("%s", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: faxjob <destination> <document> <time limit in seconds>\n");
    Refuse(87);
    return 2;
  }
  const char* dest = argv[1];
  const char* file = argv[2];
  char* end = nullptr;
  const unsigned long limit = std::strtoul(argv[3], &end, 10);
  platform::FaxServiceConfig config;
  if (*end != '\0' || limit == 0 || limit > platform::kFaxMaxTimeLimit ||
      !platform::LoadFaxServiceConfig(platform::FaxServiceConfigPath(), &config)) {
    Refuse(87);
    return 2;
  }
  platform::FaxRenderer renderer;
  const int check = platform::FaxJobCheck(config, file, &renderer);
  if (check != platform::kFaxJobAccepted) {
    Refuse(check);
    return 1;
  }
  platform::FaxJobReportCode(kReportFd, 0, true);

  const uint32_t seconds = static_cast<uint32_t>(limit);
  if (config.timeLimitSeconds > seconds)
    Log("fax job: the configured time limit of " + std::to_string(config.timeLimitSeconds) +
        " s is cut to the " + std::to_string(seconds) + " s a request waits for its job");
  platform::FaxJobResult result =
      platform::FaxJobRender(config, renderer, file, dest, seconds, Log);
  const std::string notice = platform::TakeTemporaryFolderNotice();
  if (!notice.empty()) {
    Log("fax job: " + notice);
    if (!result.published) result.reason += " (" + notice + ")";
  }
  // The log is complete before the request hears the outcome and answers.
  LogFlush();
  if (result.published) platform::FaxJobReportPublished(kReportFd, result.file.get());
  else platform::FaxJobReportFailed(kReportFd, result.code, result.reason);
  ::close(kReportFd);
  return result.published ? 0 : 1;
}
