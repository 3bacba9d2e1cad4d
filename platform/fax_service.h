// The client calls of the fax service: connect, default job parameters, send a document, free,
// close. A sent document is rendered by the job program (the fax device), which runs detached
// from the caller and writes a TIFF fax file at the job's recipient number, a path, once it is
// complete, and then tells the caller how the job ended (the published file, or a failure with
// its reason).
//
// The job program is "faxjob" in the calling program's folder (never looked for through PATH), or
// the program that $KALDERO_FAX_JOB names by an absolute path. It is started with
//   <job program> <recipient number (destination path)> <document path> <time limit in seconds>
// in a session of its own, with standard input, output and error on /dev/null and no other
// descriptor of the caller except descriptor 3: a Unix stream socket on which it reports, one line
// each:
//   before rendering, "<code>": the error code that refuses the job (13: no renderer for the
//     document's type), or "0" for an accepted job that reports nothing more; then it closes;
//   or "0 report": accepted, and one final report follows before it closes:
//     "published <device> <inode>" with a read-only descriptor of the published file attached
//     (SCM_RIGHTS), or "failed <code> <reason>".
// A job that announced a final report and closes without one has failed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace platform {

// How long a request waits for its job's result, in seconds; a job's time limit is cut to it.
inline constexpr uint32_t kFaxResultWaitSeconds = 60;

struct FaxServer;  // a connection to the fax service

inline constexpr int kFaxScheduleNow = 0;  // send at once

// The job parameters: the service's defaults, and the two fields a sender sets.
struct FaxJobParams {
  uint32_t sizeOfStruct = sizeof(FaxJobParams);
  const char* recipientNumber = nullptr;  // for this service: the path of the TIFF to write
  int scheduleAction = kFaxScheduleNow;
  uint32_t timeLimitSeconds = 0;  // the service's default from its configuration
};

// Cover page information: this service sends no cover pages, the record is only filled.
struct FaxCoverPageInfo {
  uint32_t sizeOfStruct = sizeof(FaxCoverPageInfo);
  const char* coverPageName = nullptr;
  const char* note = nullptr;
};

// Connects to the local fax service (machineName NULL; any other name is refused with 87).
// 1 and *server set when the job program exists and can be run; 0 with the last error set
// (2 when it is missing, 5 when it is no executable file).
int FaxConnectServer(const char* machineName, FaxServer** server);

// Allocates job parameters and cover page information filled with the service's defaults, which
// come from its configuration file (fax_renderers.h); the time limit no longer than
// kFaxResultWaitSeconds. 1 when both were filled; 0 with the last
// error set, nothing allocated, when the configuration file exists but cannot be read or is not
// valid (13).
int FaxCompleteJobParams(FaxJobParams** params, FaxCoverPageInfo** cover);

// How a job ended, from its final report.
struct FaxJobOutcome {
  enum State { kRunning, kPublished, kFailed };
  State state = kRunning;  // kRunning: no final report yet
  UniqueFd file;           // kPublished: the published file, open for reading
  uint32_t code = 0;       // kFailed: the error code (1 when the job ended without a report)
  std::string reason;      // kFailed: why, one line
};

// The final report of one accepted job, when the job announced one.
class FaxJobReport {
 public:
  // True when the job announced a final report; false for a job that reports nothing, whose
  // caller can only watch the destination.
  bool announced() const { return static_cast<bool>(fd_); }
  // Waits at most waitMs (0: only looks) for the final report. kRunning when it has not come in
  // that time (or none was announced); kPublished with the file whose identity it names, checked
  // on the descriptor the job sent; kFailed with the job's reason, also for a job that closed
  // without a report or sent one that cannot be read. After kPublished or kFailed the report is
  // used up: announced() is false.
  FaxJobOutcome Wait(uint32_t waitMs);

 private:
  friend int FaxSendDocument(FaxServer*, const char*, const FaxJobParams*,
                             const FaxCoverPageInfo*, uint32_t*, FaxJobReport*);
  UniqueFd fd_;
  std::string text_;  // received bytes not yet taken as lines
  UniqueFd file_;     // a descriptor that came with the received bytes
};

// Queues filePath for sending at once to params->recipientNumber: starts the job program and
// waits for its acceptance report (at most 15 s). 1 when the job was accepted (*jobId set when
// jobId is given; *report, when given, takes the job's final report if it announced one); 0 with
// the last error the job reported (13: no renderer for the type), 1460 when it reported nothing
// in time, 87 for missing arguments or a schedule other than now, or the error of the start.
int FaxSendDocument(FaxServer* server, const char* filePath, const FaxJobParams* params,
                    const FaxCoverPageInfo* cover, uint32_t* jobId,
                    FaxJobReport* report = nullptr);

// The job program's side of the report on descriptor fd (see the top of this file); false when
// it could not be sent (the caller is gone). FaxJobReportPublished sends fileFd, a read-only
// descriptor of the published file, and its identity.
bool FaxJobReportCode(int fd, uint32_t code, bool reportFollows);
bool FaxJobReportPublished(int fd, int fileFd);
bool FaxJobReportFailed(int fd, uint32_t code, const std::string& reason);

// Releases what FaxCompleteJobParams allocated (NULL is ignored).
void FaxFreeBuffer(FaxJobParams* params);
void FaxFreeBuffer(FaxCoverPageInfo* cover);

// Closes a connection (NULL is ignored). 1.
int FaxClose(FaxServer* server);

}  // namespace platform
