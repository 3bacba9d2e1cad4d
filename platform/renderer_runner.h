// Running an outside renderer (Ghostscript, LibreOffice, ImageMagick) as a child process that can
// neither take its caller with it nor leave anything behind: the fax device and the PDF
// rasteriser plug-in run theirs through this.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// The account a renderer runs as when it is not the caller's own (a root caller hands its
// renderers to an unprivileged account).
struct RendererAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account named name (its uid and primary gid from the user database); false when there is
// none.
bool LookUpRendererAccount(const std::string& name, RendererAccount* out);

// A private folder for one set of renderer runs. It is <base><prefix>-XXXXXX, a holder folder of
// the caller's that the renderers never see, with the renderers' own folder job/ in it (path(),
// with the subfolders home/ and tmp/ for their HOME and TMPDIR) and the renderers' output log
// beside job/ (LogPath()). base is the temporary folder; when the renderers run as another
// account that cannot reach the temporary folder, /tmp/ instead.
//
// While the object lives the caller holds an exclusive flock on the holder folder. A holder whose
// flock can be taken belongs to a run that is gone (a killed process): the constructor removes
// every such <prefix>-XXXXXX holder of the caller's in base before it makes its own. Everything is
// removed without following links (the renderers' account may have left any file there) when the
// object goes. path() is "" when the folder could not be made.
class RendererFolder {
 public:
  // account: the renderers' account when it is not the caller's (NULL: the caller's own); the job
  // folder is then theirs (HandOver).
  explicit RendererFolder(const char* prefix, const RendererAccount* account = nullptr);
  ~RendererFolder();
  RendererFolder(const RendererFolder&) = delete;
  RendererFolder& operator=(const RendererFolder&) = delete;

  const std::string& path() const { return path_; }
  // <folder>/<name>
  std::string Under(const std::string& name) const { return path_ + "/" + name; }
  // Where the renderers' standard output and error go: beside the job folder, out of their reach.
  std::string LogPath() const { return holder_ + "/renderer.log"; }
  // The fixed environment a renderer gets instead of the caller's: PATH=/usr/bin:/bin, HOME and
  // TMPDIR in the folder as the renderer sees it (view: path() outside a sandbox, the place the
  // sandbox shows it at inside one; "" for path()), LANG=C.UTF-8.
  std::vector<std::string> Environment(const std::string& view = std::string()) const;
  // Gives the job folder and everything the caller has put into it to the renderers' account
  // (a no-op without one). Call it before the first renderer runs. False when that fails.
  bool HandOver() const;
  // Moves the file name (one name in the job folder) into the holder, where the renderers cannot
  // replace it, and returns its new path; "" when it is not a regular file there (a link is moved
  // and refused, never followed).
  std::string Take(const std::string& name) const;

 private:
  std::string holder_;
  std::string path_;
  int lock_ = -1;
  bool hasAccount_ = false;
  RendererAccount account_;
};

// How a renderer run ended.
enum class RendererOutcome {
  kExited,      // it ended by itself; status holds its wait status
  kNotStarted,  // it could not be started; error holds the errno of the start
  kTimedOut,    // the time limit ran out and its process group was killed
  kLost,        // it could not be waited for (status -1)
  kFolderFull,  // its folder grew past options.folderBytes and its process group was killed
};

struct RendererResult {
  RendererOutcome outcome = RendererOutcome::kLost;
  int error = 0;    // kNotStarted: the errno of the start
  int status = -1;  // kExited: the wait status
  // Exited normally with code 0.
  bool Succeeded() const;
};

// What a renderer run is allowed beside its time limit; 0 leaves a limit as the caller has it.
struct RendererOptions {
  uint64_t memoryBytes = 0;  // RLIMIT_DATA: its heap and private mappings (not its address space)
  uint32_t cpuSeconds = 0;   // RLIMIT_CPU: a backstop for the wall clock
  uint64_t fileBytes = 0;    // RLIMIT_FSIZE: the largest file it may write
  const RendererAccount* account = nullptr;  // run as this account (the caller must be root)
  // RLIMIT_NPROC, which counts every task of the account on the host: the account's tasks when
  // the renderer starts plus this many, so that other processes of the account and concurrent
  // runs leave each run the same room. 0 sets no cap; a renderer that runs as root gets none
  // (the kernel does not hold root to it).
  uint32_t taskAllowance = 0;
  // The most the renderer's current folder (workDir) may hold, every entry below it counted by
  // its size or by the space it takes, whichever is larger; watched while it runs and once more
  // when it has ended. A folder that cannot be measured counts as past it. 0: no bound.
  uint64_t folderBytes = 0;
  // The one descriptor from 3 up that the renderer inherits (the sandbox's system call filter,
  // named on bubblewrap's command line); -1 for none.
  int keepFd = -1;
};

// Runs args (args[0] the program's absolute path, never looked up in PATH) through execve with
// that argument vector and exactly env as its environment; no shell is involved. The child gets a
// process group of its own, default signal dispositions and an empty signal mask, standard input
// on /dev/null, standard output and error into the file logPath (created 0600, truncated, never
// through a link at its last component), no other descriptor of the caller than options.keepFd,
// workDir as its current folder ("" keeps the caller's), the limits and account of options, and
// SIGKILL when the calling thread ends (so a killed caller takes its renderer along). Waits at
// most limitMs from the call; on the limit, or when its folder passes options.folderBytes, the
// whole process group is killed with SIGKILL. When the renderer has ended, whatever it left
// running in its group (helpers that outlive it) is killed too, before the renderer is reaped, so that the group id cannot have passed to anyone else. Blocks the
// calling thread; uses no signal handler (it polls). Nothing of the child reaches the caller's
// standard output or error.
RendererResult RunRenderer(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& logPath,
                           const std::string& workDir, uint32_t limitMs,
                           const RendererOptions& options = RendererOptions());

}  // namespace platform
