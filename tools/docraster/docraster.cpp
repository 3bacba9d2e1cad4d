// The PDF rasteriser plug-in shipped with the system: renders every page of a PDF into a bilevel
// TIFF through Ghostscript, run as a child process in a private folder under a time limit, and
// publishes the TIFF whole at the caller's path.

#include "tools/docraster/docraster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/renderer_runner.h"

namespace {

constexpr char kDefaultGhostscript[] = "/usr/bin/gs";
constexpr unsigned kDefaultTimeoutSeconds = 120;
constexpr unsigned kMaxTimeoutSeconds = 3600;
constexpr int kMaxResolution = 1200;

std::string Ghostscript() {
  const char* gs = std::getenv("DOCRASTER_GHOSTSCRIPT");
  return gs && gs[0] == '/' ? gs : kDefaultGhostscript;
}

unsigned TimeoutSeconds() {
  const char* text = std::getenv("DOCRASTER_TIMEOUT");
  if (!text || !*text) return kDefaultTimeoutSeconds;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  return *end == '\0' && v >= 1 && v <= kMaxTimeoutSeconds ? static_cast<unsigned>(v)
                                                           : kDefaultTimeoutSeconds;
}

// Runs Ghostscript through the shared renderer runner and maps its end to the plug-in's codes.
int RunGhostscript(const std::vector<std::string>& args, const platform::RendererFolder& folder) {
  using platform::RendererOutcome;
  const platform::RendererResult r =
      platform::RunRenderer(args, folder.Environment(), folder.LogPath(),
                            folder.path(), TimeoutSeconds() * 1000u);
  switch (r.outcome) {
    case RendererOutcome::kNotStarted: return DOCRASTER_NO_RENDERER;
    case RendererOutcome::kTimedOut: return DOCRASTER_TIMED_OUT;
    case RendererOutcome::kLost:
    case RendererOutcome::kFolderFull: return DOCRASTER_FAILED;
    case RendererOutcome::kExited: break;
  }
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) return DOCRASTER_NO_RENDERER;
  return r.Succeeded() ? DOCRASTER_OK : DOCRASTER_FAILED;
}

// Ghostscript ends with 0 and no output for some broken documents: only a TIFF counts as pages.
bool HoldsTiff(const std::string& path) {
  platform::UniqueFd fd = platform::OpenRegularForRead(path.c_str());
  if (!fd) return false;
  unsigned char head[8];
  if (platform::ReadAt(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    return false;
  }
  return std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0;
}

// Copies the rendered file to a hidden name beside target and renames it into place.
bool Publish(const std::string& rendered, const char* target) {
  platform::UniqueFd in = platform::OpenRegularForRead(rendered.c_str());
  if (!in) return false;
  platform::AtomicFile out;
  if (!out.Open(target)) return false;
  return out.WriteFrom(in.get()) && out.Commit();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int docraster(const char* tiffPath,
                                                               const char* pdfPath,
                                                               int resolution) {
  if (!tiffPath || !pdfPath || !*tiffPath || resolution < 1 || resolution > kMaxResolution) {
    return DOCRASTER_BAD_ARGUMENT;
  }
  if (!platform::OpenRegularForRead(pdfPath)) return DOCRASTER_NO_DOCUMENT;
  platform::RendererFolder folder("docraster");
  if (folder.path().empty()) return DOCRASTER_NO_FOLDER;
  const std::string output = folder.Under("pages.tif");
  // Ghostscript runs in the private folder and writes there under a name of our own: it reads a
  // '%' in its output name as a page number format, and the temporary folder may hold one. The
  // document is named by an absolute path, so a name that begins with '-' is no option either.
  std::string input = pdfPath;
  if (input[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return DOCRASTER_NO_DOCUMENT;
    input = std::string(cwd) + "/" + input;
  }
  // AdjustWidth=0 keeps every page at its own size: the device would otherwise widen pages near
  // 1728 pixels to it.
  const std::vector<std::string> args = {Ghostscript(),
                                         "-dSAFER",
                                         "-dBATCH",
                                         "-dNOPAUSE",
                                         "-q",
                                         "-sDEVICE=tiffg4",
                                         "-dAdjustWidth=0",
                                         "-r" + std::to_string(resolution),
                                         "-sOutputFile=pages.tif",
                                         "-f",
                                         input};
  const int rc = RunGhostscript(args, folder);
  if (rc != DOCRASTER_OK) return rc;
  if (!HoldsTiff(output)) return DOCRASTER_NO_PAGES;
  return Publish(output, tiffPath) ? DOCRASTER_OK : DOCRASTER_WRITE_FAILED;
}
