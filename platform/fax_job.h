// The fax device: one job renders one document into a TIFF fax file at the job's destination.
// The job program runs it detached from the request that queued it (see fax_service.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/fax_renderers.h"
#include "platform/fd.h"

namespace platform {

// Outcomes of the job's acceptance check, reported to the service before the rendering starts.
inline constexpr int kFaxJobAccepted = 0;

// What the job reports for the document before rendering: kFaxJobAccepted, or 13 (invalid data)
// for a type with no renderer or whose renderer is not installed, 2 for a document that cannot be
// read. Fills *renderer when accepted.
int FaxJobCheck(const FaxServiceConfig& config, const char* file, FaxRenderer* renderer);

// Renders file with renderer and publishes the TIFF at dest: the renderers run by absolute path
// through execve, each in its own process group with an environment of their own (PATH, HOME and
// TMPDIR in the job's folder, LANG), standard input on /dev/null and their output into a log
// beside the job folder; the whole job has timeLimitSeconds, after which the running renderer's
// process group is killed. Each renderer runs in the sandbox of SandboxArgs, under the system
// call filter of BuildRendererFilter (unless config.sandbox is off, which is logged), as the
// account config.user when the job runs as root, with config.memoryLimitMb of memory
// (RLIMIT_DATA), CPU seconds of twice the time limit, files of kFaxRendererFileLimit and
// kFaxRendererTaskAllowance tasks beyond those of its account at most, and dies with the job; one
// whose job folder passes config.folderLimitMb is stopped like one at the time limit. A sandbox
// or filter that cannot start refuses the document with the error why. The job folder is locked
// while the job lives and removed by the next job when the job was killed. No byte the renderer
// wrote is published: its TIFF is read page by page, each page checked by its directory (a
// bilevel fax page of kFaxPageWidth x kFaxPageHeight) before its data is read, decoded and
// written anew by the job (CopyFaxPages); a page that fails, or one past config.maxPages, refuses
// the document (13) and nothing is published. The pages are written fresh under a hidden name in
// dest's folder, held under the writer's lock (HoldWriterLock, file_ops.h) while written, and
// renamed onto dest when complete, so dest only ever holds a whole file. The job's temporary folder is removed
// afterwards. log gets
// one English line per failure.
struct FaxJobResult {
  bool published = false;
  UniqueFd file;           // published: the file published at dest, open for reading
  uint32_t code = 0;       // failed: 2 the document cannot be read, 13 it could not be rendered,
                           // else the error of writing dest
  std::string reason;      // failed: the last line given to log
};
FaxJobResult FaxJobRender(const FaxServiceConfig& config, FaxRenderer renderer, const char* file,
                          const char* dest, uint32_t timeLimitSeconds,
                          const std::function<void(const std::string&)>& log);

// Whether the renderers' sandbox of config starts for this process as a job would start it (as the
// renderers' account when root), tried with /bin/true in it. False with bubblewrap's own error,
// or why it could not be tried, in *error.
bool FaxSandboxStarts(const FaxServiceConfig& config, std::string* error);

}  // namespace platform
