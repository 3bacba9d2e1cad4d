// The fax device stand-in: renders one document into a TIFF fax file through the renderer its
// type names, in a private folder and under a time limit, and publishes the file whole.
#include "platform/fax_job.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fax_pages.h"
#include "platform/fd.h"
#include "platform/file_ops.h"
#include "platform/lasterror.h"
#include "platform/renderer_runner.h"
#include "platform/seccomp_filter.h"
#include "platform/ticks.h"
#include "platform/write_all.h"

namespace platform {
namespace {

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

// What the renderers write when an allocation fails: Ghostscript, LibreOffice (C++), ImageMagick,
// the C library.
constexpr const char* kMemorySigns[] = {"VMerror", "out of memory", "bad_alloc",
                                        "memory allocation failed", "Cannot allocate memory"};

// Whether the renderer's output tells of a failed allocation (its memory limit).
bool TellsOfMemory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text(1 << 16, '\0');
  const ssize_t n = ReadAt(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (const char* sign : kMemorySigns)
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// The renderers of one job, run one after the other in the job's folder under one time limit,
// each in the sandbox (unless configured off), as the renderers' account and under the limits of
// the configuration.
class Job {
 public:
  Job(const FaxServiceConfig& config, const RendererFolder& folder,
      const RendererAccount* account, uint32_t timeLimitSeconds,
      const std::function<void(const std::string&)>& log)
      : config_(config),
        folder_(folder),
        account_(account),
        start_(TickCountMs()),
        limitMs_(timeLimitSeconds * 1000u),
        log_(log) {}

  // The job folder as the renderers see it.
  std::string View() const { return config_.sandbox ? kFaxSandboxJobFolder : folder_.path(); }

  // Whether the sandbox starts, tried with /bin/true in it; else false with bubblewrap's own
  // error in *error.
  bool SandboxStarts(std::string* error) {
    const RendererResult r = Start({"/bin/true"});
    if (r.Succeeded()) return true;
    if (r.outcome == RendererOutcome::kNotStarted) {
      *error = NotStarted(r, config_.bubblewrap);
    } else {
      const std::string line = FirstOutputLine(folder_.LogPath());
      *error = line.empty() ? config_.bubblewrap + " " + Why(r) : line;
    }
    return false;
  }

  // Runs one renderer to its end. True when it exited with 0 within the job's time limit.
  bool Run(const std::vector<std::string>& args) {
    const RendererResult r = Start(args);
    if (r.outcome == RendererOutcome::kNotStarted) {
      log_("fax job: " + NotStarted(r, config_.sandbox ? config_.bubblewrap : args[0]));
      return false;
    }
    if (r.outcome == RendererOutcome::kFolderFull) {
      log_("fax job: " + args[0] + " wrote more than " + std::to_string(config_.folderLimitMb) +
           " MiB into the job's folder ([job] folderlimit) and was stopped");
      return false;
    }
    if (r.outcome == RendererOutcome::kTimedOut) {
      log_("fax job: " + args[0] + " did not finish within " + std::to_string(limitMs_ / 1000) +
           " s and was stopped");
      return false;
    }
    if (!r.Succeeded()) {
      const std::string output = folder_.LogPath();
      if (TellsOfMemory(output)) {
        log_("fax job: " + args[0] + " ran out of memory (memorylimit = " +
             std::to_string(config_.memoryLimitMb) + " MiB)");
        return false;
      }
      const std::string line = FirstOutputLine(output);
      log_("fax job: " + args[0] + " failed (" + Why(r) + ")" + (line.empty() ? "" : ": " + line));
      return false;
    }
    return true;
  }

 private:
  RendererResult Start(const std::vector<std::string>& renderer) {
    std::vector<std::string> args;
    UniqueFd filter;
    if (config_.sandbox) {
      // Read by bubblewrap from its start: one per run.
      filter = BuildRendererFilter(&filterError_);
      if (!filter) {
        RendererResult none;
        none.outcome = RendererOutcome::kNotStarted;
        return none;
      }
      args = SandboxArgs(config_, folder_.path(), filter.get());
    }
    args.insert(args.end(), renderer.begin(), renderer.end());
    RendererOptions options;
    options.memoryBytes = uint64_t{config_.memoryLimitMb} << 20;
    // CPU seconds as a backstop for the wall clock, with room for a renderer's threads.
    options.cpuSeconds = 2 * (limitMs_ / 1000u);
    options.fileBytes = kFaxRendererFileLimit;
    options.account = account_;
    options.taskAllowance = kFaxRendererTaskAllowance;
    options.folderBytes = uint64_t{config_.folderLimitMb} << 20;
    options.keepFd = filter.get();
    const uint32_t elapsed = TickCountMs() - start_;
    return RunRenderer(args, folder_.Environment(View()), folder_.LogPath(), folder_.path(),
                       elapsed >= limitMs_ ? 0 : limitMs_ - elapsed, options);
  }

  // Why a run did not start: the system call filter, or the program (bubblewrap or the renderer).
  std::string NotStarted(const RendererResult& r, const std::string& program) const {
    if (!filterError_.empty())
      return "can't build the renderers' system call filter: " + filterError_;
    return "can't start " + program + ": " + std::strerror(r.error);
  }

  // How a renderer that did not succeed ended, by its wait status.
  static std::string Why(const RendererResult& r) {
    if (r.outcome == RendererOutcome::kLost) return "it could not be waited for";
    const int status = r.status;
    if (!WIFSIGNALED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    switch (WTERMSIG(status)) {
      case SIGXCPU: return "its CPU time ran out";
      case SIGXFSZ:
        return "it wrote a file larger than " + std::to_string(kFaxRendererFileLimit >> 20) +
               " MiB";
      default: return "signal " + std::to_string(WTERMSIG(status));
    }
  }

  const FaxServiceConfig& config_;
  const RendererFolder& folder_;
  const RendererAccount* account_;
  uint32_t start_;
  uint32_t limitMs_;
  const std::function<void(const std::string&)>& log_;
  std::string filterError_;
};

// Whether <folder>/<sub>/<name> is a regular file, with no link followed on the way (the job
// folder may belong to the renderers' account).
bool RegularInFolder(const RendererFolder& folder, const std::string& sub,
                     const std::string& name) {
  UniqueFd dir(::open(folder.Under(sub).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  return dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// Whether the file's bytes are UTF-8 (plain ASCII is): lead bytes followed by as many continuation
// bytes as they announce. Read in blocks, so a document of any size costs no more memory.
bool HoldsUtf8(const std::string& path) {
  UniqueFd fd = OpenRegularForRead(path.c_str());
  if (!fd) return false;
  std::vector<unsigned char> block(1 << 16);
  int pending = 0;  // continuation bytes still due
  for (int64_t offset = 0;;) {
    const ssize_t n = ReadAt(fd.get(), block.data(), block.size(), offset);
    if (n < 0) return false;
    if (n == 0) return pending == 0;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char c = block[static_cast<size_t>(i)];
      if (pending > 0) {
        if ((c & 0xC0) != 0x80) return false;
        --pending;
      } else if (c >= 0x80) {
        if (c >= 0xC2 && c <= 0xDF) pending = 1;
        else if (c >= 0xE0 && c <= 0xEF) pending = 2;
        else if (c >= 0xF0 && c <= 0xF4) pending = 3;
        else return false;
      }
    }
    offset += n;
  }
}

// LibreOffice's profile with the settings it must start with; false when it cannot be written,
// since LibreOffice would then follow the document's links with its defaults.
bool PrepareLibreOfficeProfile(const std::string& profile) {
  const std::string user = profile + "/user";
  if (::mkdir(profile.c_str(), 0700) != 0 || ::mkdir(user.c_str(), 0700) != 0) return false;
  UniqueFd out(::open((user + "/registrymodifications.xcu").c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string settings = LibreOfficeProfileSettings();
  return out && WriteAll(out.get(), settings.data(), settings.size()) &&
         ::close(out.release()) == 0;
}

// Publishes the pages of the rendered file at dest, written by the job itself (see fax_pages.h),
// and keeps a descriptor of exactly that file for the request, which may find another file at dest
// by the time it looks (a later job for the same dest). False with *refusal set when the rendered
// file is refused, else with errno set when dest could not be written.
bool Publish(const std::string& rendered, uint32_t maxPages, const char* dest,
             FaxJobResult* result, std::string* refusal) {
  UniqueFd in = OpenRegularForRead(rendered.c_str());
  if (!in) return false;
  // A link at dest is replaced; a folder, device, FIFO or socket is never written over. The new
  // file is held under the writer's lock until it is published, as every fax file writer does.
  AtomicFile out;
  if (!out.Open(dest, AtomicFile::kOutput)) return false;
  const int fd = out.Descriptor();
  if (fd < 0 || !HoldWriterLock(fd)) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd published(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!published) return false;
  // A refused file is discarded with out: nothing of it is left at dest or beside it.
  const FaxPagesResult pages = CopyFaxPages(in.get(), fd, maxPages);
  if (!pages.refusal.empty()) {
    *refusal = pages.refusal;
    return false;
  }
  if (pages.pages == 0) {
    errno = pages.writeError;
    return false;
  }
  if (!out.Commit()) return false;
  result->file = std::move(published);
  return true;
}

// A root job hands its renderers to an account of their own (*renderers then points at account):
// root inside a sandbox still reads root's files. False with the reason when there is no such
// account.
bool RenderersAccount(const FaxServiceConfig& config, RendererAccount* account,
                      const RendererAccount** renderers, std::string* error) {
  *renderers = nullptr;
  if (::geteuid() != 0) return true;
  if (!LookUpRendererAccount(config.user, account)) {
    *error = "no account '" + config.user + "' to run the renderers as ([job] user)";
    return false;
  }
  if (account->uid != 0) *renderers = account;
  return true;
}

}  // namespace

bool FaxSandboxStarts(const FaxServiceConfig& config, std::string* error) {
  RendererAccount account;
  const RendererAccount* renderers = nullptr;
  if (!RenderersAccount(config, &account, &renderers, error)) return false;
  RendererFolder folder("faxjob", renderers);
  if (folder.path().empty() || !folder.HandOver()) {
    *error = "can't create the job's temporary folder";
    return false;
  }
  const std::function<void(const std::string&)> quiet = [](const std::string&) {};
  FaxServiceConfig sandboxed = config;
  sandboxed.sandbox = true;
  Job job(sandboxed, folder, renderers, kFaxDefaultTimeLimit, quiet);
  return job.SandboxStarts(error);
}

int FaxJobCheck(const FaxServiceConfig& config, const char* file, FaxRenderer* renderer) {
  const FaxRenderer r = FaxRendererForPath(config, file);
  if (r == FaxRenderer::kNone || !FaxRendererInstalled(config, r)) return 13;
  if (!OpenRegularForRead(file)) return 2;
  *renderer = r;
  return kFaxJobAccepted;
}

namespace {

// The job's steps from the copy of the document to the published file; false after a line to log.
bool RenderAndPublish(const FaxServiceConfig& config, FaxRenderer renderer, const char* file,
                      const char* dest, uint32_t timeLimitSeconds,
                      const std::function<void(const std::string&)>& log, FaxJobResult* outcome) {
  RendererAccount account;
  const RendererAccount* renderers = nullptr;
  std::string error;
  if (!RenderersAccount(config, &account, &renderers, &error)) {
    log("fax job: " + error);
    return false;
  }
  if (!config.sandbox)
    log("fax job: the renderers run without a sandbox ([job] sandbox = off): they see every file "
        "and the network their account may reach");
  RendererFolder folder("faxjob", renderers);
  if (folder.path().empty()) {
    log("fax job: can't create the job's temporary folder");
    return false;
  }
  // The renderers run in the job folder and get our own relative names only, so that nothing of
  // the folder's path (a '%', brackets, a leading '-') can read as syntax to them.
  const std::string input = "input." + SafeExtension(file);
  const std::string tiff = "fax.tif";
  if (!CopyFile(file, folder.Under(input))) {
    outcome->code = kErrorFileNotFound;
    log(std::string("fax job: can't read the document '") + file + "'");
    return false;
  }
  Job job(config, folder, renderers, timeLimitSeconds, log);
  // A text file that is not UTF-8 is in the Windows code page its writer used.
  const bool windowsText = renderer == FaxRenderer::kLibreOffice && input == "input.txt" &&
                           !HoldsUtf8(folder.Under(input));
  if (renderer == FaxRenderer::kLibreOffice &&
      (::mkdir(folder.Under("pdf").c_str(), 0700) != 0 ||
       !PrepareLibreOfficeProfile(folder.Under("profile")))) {
    log("fax job: can't prepare the profile of " + config.libreoffice);
    return false;
  }
  if (!folder.HandOver()) {
    log("fax job: can't give the job's folder to the account '" + config.user + "'");
    return false;
  }
  if (config.sandbox && !job.SandboxStarts(&error)) {
    log("fax job: the renderers' sandbox cannot start, the document is refused: " + error);
    return false;
  }
  bool rendered = false;
  switch (renderer) {
    case FaxRenderer::kGhostscript:
      rendered = job.Run(GhostscriptArgs(config, input, tiff));
      break;
    case FaxRenderer::kLibreOffice: {
      rendered = job.Run(LibreOfficeArgs(config, input, "pdf", job.View() + "/profile",
                                         windowsText ? kLibreOfficeWindows1252Text : ""));
      if (rendered && !RegularInFolder(folder, "pdf", "input.pdf")) {
        log("fax job: " + config.libreoffice + " wrote no PDF");
        rendered = false;
      }
      rendered = rendered && job.Run(GhostscriptArgs(config, "pdf/input.pdf", tiff));
      break;
    }
    case FaxRenderer::kImageMagick:
      rendered = job.Run(ImageMagickArgs(config, input, tiff));
      break;
    case FaxRenderer::kNone: break;
  }
  if (!rendered) return false;
  // Out of the renderers' reach before it is read: the job folder may be their account's.
  const std::string result = folder.Take(tiff);
  if (result.empty()) {
    log("fax job: the renderer wrote no TIFF");
    return false;
  }
  std::string refusal;
  if (!Publish(result, config.maxPages, dest, outcome, &refusal)) {
    if (!refusal.empty()) {
      log("fax job: " + refusal);
      return false;
    }
    outcome->code = ErrorFromErrno(errno);
    log(std::string("fax job: can't write '") + dest + "': " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

FaxJobResult FaxJobRender(const FaxServiceConfig& config, FaxRenderer renderer, const char* file,
                          const char* dest, uint32_t timeLimitSeconds,
                          const std::function<void(const std::string&)>& log) {
  FaxJobResult result;
  result.code = kErrorInvalidData;
  const std::function<void(const std::string&)> keepLast = [&](const std::string& line) {
    result.reason = line;
    log(line);
  };
  result.published =
      RenderAndPublish(config, renderer, file, dest, timeLimitSeconds, keepLast, &result);
  if (result.published) {
    result.code = 0;
    result.reason.clear();
  } else {
    result.file.reset();
  }
  return result;
}

}  // namespace platform
