// The client calls of the fax service: connect, default job parameters, send a document, free,
// close. A sent document is rendered by the job program (the fax device), which runs detached
// from the caller and writes a TIFF fax file at the job's recipient number, a path, once it is
// complete. The caller only watches that file.
//
// The job program is "faxjob" in the calling program's folder (never looked for through PATH), or
// the program that $KALDERO_FAX_JOB names by an absolute path. It is started with
//   <job program> <recipient number (destination path)> <document path> <time limit in seconds>
// in a session of its own, with standard input, output and error on /dev/null and no other
// descriptor of the caller except descriptor 3: a pipe on which it reports, before rendering, "0"
// for an accepted job or the error code that refuses it (13: no renderer for the document's type),
// then closes it.
#pragma once

#include <cstdint>

namespace platform {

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
// come from its configuration file (fax_renderers.h). 1 when both were filled; 0 with the last
// error set, nothing allocated, when the configuration file exists but cannot be read or is not
// valid (13).
int FaxCompleteJobParams(FaxJobParams** params, FaxCoverPageInfo** cover);

// Queues filePath for sending at once to params->recipientNumber: starts the job program and
// waits for its acceptance report (at most 15 s). 1 when the job was accepted (*jobId set when
// jobId is given); 0 with the last error the job reported (13: no renderer for the type), 1460
// when it reported nothing in time, 87 for missing arguments or a schedule other than now, or the
// error of the start.
int FaxSendDocument(FaxServer* server, const char* filePath, const FaxJobParams* params,
                    const FaxCoverPageInfo* cover, uint32_t* jobId);

// Releases what FaxCompleteJobParams allocated (NULL is ignored).
void FaxFreeBuffer(FaxJobParams* params);
void FaxFreeBuffer(FaxCoverPageInfo* cover);

// Closes a connection (NULL is ignored). 1.
int FaxClose(FaxServer* server);

}  // namespace platform
