// Running an outside renderer (Ghostscript, LibreOffice, ImageMagick) as a child process that can
// neither take its caller with it nor leave anything behind: the fax device and the PDF
// rasteriser plug-in run theirs through this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A private folder for one set of renderer runs: <temporary folder><prefix>-XXXXXX, mode 0700,
// with the subfolders home/ and tmp/ for the renderers' HOME and TMPDIR. Removed with everything
// in it (links are removed, never followed) when the object goes. path() is "" when the folder
// could not be made.
class RendererFolder {
 public:
  explicit RendererFolder(const char* prefix);
  ~RendererFolder();
  RendererFolder(const RendererFolder&) = delete;
  RendererFolder& operator=(const RendererFolder&) = delete;

  const std::string& path() const { return path_; }
  // <folder>/<name>
  std::string Under(const std::string& name) const { return path_ + "/" + name; }
  // The fixed environment a renderer gets instead of the caller's: PATH=/usr/bin:/bin, HOME and
  // TMPDIR in this folder, LANG=C.UTF-8.
  std::vector<std::string> Environment() const;

 private:
  std::string path_;
};

// How a renderer run ended.
enum class RendererOutcome {
  kExited,      // it ended by itself; status holds its wait status
  kNotStarted,  // it could not be started; error holds the errno of the start
  kTimedOut,    // the time limit ran out and its process group was killed
  kLost,        // it could not be waited for (status -1)
};

struct RendererResult {
  RendererOutcome outcome = RendererOutcome::kLost;
  int error = 0;    // kNotStarted: the errno of the start
  int status = -1;  // kExited: the wait status
  // Exited normally with code 0.
  bool Succeeded() const;
};

// Runs args (args[0] the program's absolute path, never looked up in PATH) through execve with
// that argument vector and exactly env as its environment; no shell is involved. The child gets a
// process group of its own, default signal dispositions and an empty signal mask, standard input
// on /dev/null, standard output and error into the file logPath (created 0600, truncated, never
// through a link at its last component), no other descriptor of the caller, and workDir as its
// current folder ("" keeps the caller's). Waits at most limitMs from the call; on the limit the
// whole process group is killed with SIGKILL. When the renderer has ended, whatever it left
// running in its group (helpers that outlive it) is killed too, before the renderer is reaped, so
// that the group id cannot have passed to anyone else. Blocks the calling thread; uses no signal
// handler (it polls). Nothing of the child reaches the caller's standard output or error.
RendererResult RunRenderer(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& logPath,
                           const std::string& workDir, uint32_t limitMs);

}  // namespace platform
