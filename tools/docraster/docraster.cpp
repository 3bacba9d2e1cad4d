// The PDF rasteriser plug-in shipped with the system: renders every page of a PDF into a bilevel
// TIFF through Ghostscript, run as a child process in a private folder under a time limit, and
// publishes the TIFF whole at the caller's path.

#include "tools/docraster/docraster.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/ticks.h"

namespace {

constexpr char kDefaultGhostscript[] = "/usr/bin/gs";
constexpr unsigned kDefaultTimeoutSeconds = 120;
constexpr unsigned kMaxTimeoutSeconds = 3600;
constexpr int kMaxResolution = 1200;
constexpr uint32_t kPollMs = 20;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// The private folder of one call, removed with everything in it when the call ends.
class WorkFolder {
 public:
  WorkFolder() {
    char temp[PATH_MAX];
    uint32_t n = platform::TemporaryFolder(temp, sizeof temp);
    if (n == 0 || n >= sizeof temp) return;
    std::string pattern = std::string(temp, n) + "docraster-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~WorkFolder() {
    if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Runs args (argv[0] an absolute path) with standard input on /dev/null and its output into log,
// in a process group of its own with a small fixed environment, and waits for it at most
// timeoutMs; on the limit the whole group is killed. DOCRASTER_OK when it exited with 0.
int RunRenderer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& log, uint32_t timeoutMs) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return DOCRASTER_NO_RENDERER;

  const uint32_t start = platform::TickCountMs();
  int status = 0;
  bool timedOut = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (platform::TickCountMs() - start >= timeoutMs) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    platform::SleepMs(kPollMs);
  }
  ::kill(-pid, SIGKILL);  // nothing the renderer started may outlive it
  if (timedOut) return DOCRASTER_TIMED_OUT;
  if (status == -1) return DOCRASTER_FAILED;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return DOCRASTER_NO_RENDERER;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? DOCRASTER_OK : DOCRASTER_FAILED;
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
  std::vector<char> block(1 << 16);
  for (int64_t offset = 0;;) {
    ssize_t n = platform::ReadAt(in.get(), block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(block.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
  return out.Commit();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int docraster(const char* tiffPath,
                                                               const char* pdfPath,
                                                               int resolution) {
  if (!tiffPath || !pdfPath || !*tiffPath || resolution < 1 || resolution > kMaxResolution) {
    return DOCRASTER_BAD_ARGUMENT;
  }
  if (!platform::OpenRegularForRead(pdfPath)) return DOCRASTER_NO_DOCUMENT;
  WorkFolder folder;
  if (folder.path().empty()) return DOCRASTER_NO_FOLDER;
  const std::string home = folder.path() + "/home";
  const std::string tmp = folder.path() + "/tmp";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(tmp.c_str(), 0700);
  const std::string output = folder.path() + "/pages.tif";
  // A document name that begins with '-' must not be read as an option.
  const std::string input = pdfPath[0] == '/' ? pdfPath : "./" + std::string(pdfPath);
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
                                         "-sOutputFile=" + output,
                                         "-f",
                                         input};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + tmp,
                                        "LANG=C.UTF-8"};
  int rc = RunRenderer(args, env, folder.path() + "/renderer.log", TimeoutSeconds() * 1000u);
  if (rc != DOCRASTER_OK) return rc;
  if (!HoldsTiff(output)) return DOCRASTER_NO_PAGES;
  return Publish(output, tiffPath) ? DOCRASTER_OK : DOCRASTER_WRITE_FAILED;
}
