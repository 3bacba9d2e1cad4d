// faxjob: the fax device of the fax service. Started by the service for one sent document, it
// reports on descriptor 3 whether it takes the job, then renders the document into a TIFF fax
// file at the destination path and logs what fails into its own text log.
//
//   faxjob <destination path> <document path> <time limit in seconds>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "platform/fax_job.h"
#include "platform/fax_renderers.h"
#include "platform/version_note.h"
#include "platform/write_all.h"

KALDERO_PRODUCT_VERSION_NOTE();

namespace {

constexpr int kReportFd = 3;

void Report(int code) {
  const std::string text = std::to_string(code) + "\n";
  platform::WriteAll(kReportFd, text.data(), text.size());
  ::close(kReportFd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: faxjob <destination> <document> <time limit in seconds>\n");
    Report(87);
    return 2;
  }
  const char* dest = argv[1];
  const char* file = argv[2];
  char* end = nullptr;
  const unsigned long limit = std::strtoul(argv[3], &end, 10);
  platform::FaxServiceConfig config;
  if (*end != '\0' || limit == 0 || limit > platform::kFaxMaxTimeLimit ||
      !platform::LoadFaxServiceConfig(platform::FaxServiceConfigPath(), &config)) {
    Report(87);
    return 2;
  }
  platform::FaxRenderer renderer;
  const int check = platform::FaxJobCheck(config, file, &renderer);
  Report(check);
  if (check != platform::kFaxJobAccepted) return 1;
  const bool ok = platform::FaxJobRender(config, renderer, file, dest,
                                         static_cast<uint32_t>(limit),
                                         [](const std::string& line) {
                                           LogWrite("%s", line.c_str());
                                         });
  LogFlush();
  return ok ? 0 : 1;
}
