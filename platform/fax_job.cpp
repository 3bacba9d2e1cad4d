// The fax device stand-in: renders one document into a TIFF fax file through the renderer its
// type names, in a private folder and under a time limit, and publishes the file whole.
#include "platform/fax_job.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/ticks.h"
#include "platform/write_all.h"

namespace platform {
namespace {

constexpr uint32_t kPollMs = 20;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The job's private folder below the temporary folder, removed with everything in it at the end.
class JobFolder {
 public:
  JobFolder() {
    char temp[PATH_MAX];
    const uint32_t n = TemporaryFolder(temp, sizeof temp);
    if (n == 0 || n >= sizeof temp) return;
    std::string pattern = std::string(temp, n) + "faxjob-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~JobFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The extension of a file name, lower-case, reduced to letters and digits, so that the job's own
// copy of the document has a name no renderer mistakes for an option or a special syntax.
std::string SafeExtension(const char* file) {
  const char* slash = std::strrchr(file, '/');
  const char* name = slash ? slash + 1 : file;
  const char* dot = std::strrchr(name, '.');
  std::string ext;
  if (dot) {
    for (const char* p = dot + 1; *p; ++p) {
      char c = *p;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext += c;
    }
  }
  return ext.empty() ? "dat" : ext;
}

bool CopyFile(const char* from, const std::string& to) {
  UniqueFd in = OpenRegularForRead(from);
  if (!in) return false;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  std::vector<char> block(1 << 16);
  for (int64_t offset = 0;;) {
    const ssize_t n = ReadAt(in.get(), block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(out.get(), block.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
  return ::close(out.release()) == 0;
}

// The first line of a renderer's output, without control characters and cut to a log line's room.
std::string FirstOutputLine(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string();
  char buf[160];
  const ssize_t n = ReadAt(fd.get(), buf, sizeof buf, 0);
  std::string line;
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i)
    line += static_cast<unsigned char>(buf[i]) < 0x20 ? ' ' : buf[i];
  return line;
}

class Job {
 public:
  Job(const std::string& folder, uint32_t timeLimitSeconds,
      const std::function<void(const std::string&)>& log)
      : folder_(folder), start_(TickCountMs()), limitMs_(timeLimitSeconds * 1000u), log_(log) {
    home_ = folder_ + "/home";
    tmp_ = folder_ + "/tmp";
    ::mkdir(home_.c_str(), 0700);
    ::mkdir(tmp_.c_str(), 0700);
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home_, "TMPDIR=" + tmp_, "LANG=C.UTF-8"};
  }

  // Runs one renderer to its end. True when it exited with 0 within the job's time limit.
  bool Run(const std::vector<std::string>& args) {
    const std::string output = folder_ + "/renderer.log";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
      log_("fax job: can't start " + args[0] + ": " + std::strerror(err));
      return false;
    }

    int status = 0;
    bool timedOut = false;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (TickCountMs() - start_ >= limitMs_) {
        timedOut = true;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      SleepMs(kPollMs);
    }
    // Helpers the renderer started (LibreOffice's worker) may outlive it; none may stay.
    ::kill(-pid, SIGKILL);

    if (timedOut) {
      log_("fax job: " + args[0] + " did not finish within " + std::to_string(limitMs_ / 1000) +
           " s and was stopped");
      return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string why = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit code " + std::to_string(WEXITSTATUS(status));
      const std::string line = FirstOutputLine(output);
      log_("fax job: " + args[0] + " failed (" + why + ")" + (line.empty() ? "" : ": " + line));
      return false;
    }
    return true;
  }

 private:
  std::string folder_, home_, tmp_;
  uint32_t start_;
  uint32_t limitMs_;
  const std::function<void(const std::string&)>& log_;
  std::vector<std::string> env_;
};

// A rendered file is accepted only when it is a TIFF: a renderer that exits with 0 but leaves
// nothing usable must not publish a file the request would then fail to read.
bool LooksLikeTiff(const std::string& path) {
  UniqueFd fd = OpenRegularForRead(path.c_str());
  if (!fd) return false;
  unsigned char head[8];
  if (ReadAt(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  return (std::memcmp(head, "II*\0", 4) == 0) || (std::memcmp(head, "MM\0*", 4) == 0);
}

bool Publish(const std::string& rendered, const char* dest) {
  UniqueFd in = OpenRegularForRead(rendered.c_str());
  if (!in) return false;
  // A link at dest is replaced; a folder, device, FIFO or socket is never written over. The new
  // file is held under an exclusive flock until it is published, as every fax file writer does.
  AtomicFile out;
  if (!out.Open(dest, AtomicFile::kOutput)) return false;
  const int fd = out.Descriptor();
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
  std::vector<char> block(1 << 16);
  for (int64_t offset = 0;;) {
    const ssize_t n = ReadAt(in.get(), block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(block.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
  return out.Commit();
}

}  // namespace

int FaxJobCheck(const FaxServiceConfig& config, const char* file, FaxRenderer* renderer) {
  const FaxRenderer r = FaxRendererForPath(config, file);
  if (r == FaxRenderer::kNone || !FaxRendererInstalled(config, r)) return 13;
  if (!OpenRegularForRead(file)) return 2;
  *renderer = r;
  return kFaxJobAccepted;
}

bool FaxJobRender(const FaxServiceConfig& config, FaxRenderer renderer, const char* file,
                  const char* dest, uint32_t timeLimitSeconds,
                  const std::function<void(const std::string&)>& log) {
  JobFolder folder;
  if (folder.path().empty()) {
    log("fax job: can't create the job's temporary folder");
    return false;
  }
  // The renderers run in the job folder and get our own relative names only, so that nothing of
  // the folder's path (a '%', brackets, a leading '-') can read as syntax to them.
  const std::string input = "input." + SafeExtension(file);
  const std::string tiff = "fax.tif";
  const auto inFolder = [&](const std::string& name) { return folder.path() + "/" + name; };
  if (!CopyFile(file, inFolder(input))) {
    log(std::string("fax job: can't read the document '") + file + "'");
    return false;
  }
  Job job(folder.path(), timeLimitSeconds, log);
  bool rendered = false;
  switch (renderer) {
    case FaxRenderer::kGhostscript:
      rendered = job.Run(GhostscriptArgs(config, input, tiff));
      break;
    case FaxRenderer::kLibreOffice: {
      ::mkdir(inFolder("pdf").c_str(), 0700);
      rendered = job.Run(LibreOfficeArgs(config, input, "pdf", inFolder("profile")));
      const std::string pdf = "pdf/input.pdf";
      if (rendered && !OpenRegularForRead(inFolder(pdf).c_str())) {
        log("fax job: " + config.libreoffice + " wrote no PDF");
        rendered = false;
      }
      rendered = rendered && job.Run(GhostscriptArgs(config, pdf, tiff));
      break;
    }
    case FaxRenderer::kImageMagick:
      rendered = job.Run(ImageMagickArgs(config, input, tiff));
      break;
    case FaxRenderer::kNone: break;
  }
  if (!rendered) return false;
  if (!LooksLikeTiff(inFolder(tiff))) {
    log("fax job: the renderer wrote no TIFF");
    return false;
  }
  if (!Publish(inFolder(tiff), dest)) {
    log(std::string("fax job: can't write '") + dest + "': " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace platform
