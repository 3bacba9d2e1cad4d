// The fax device stand-in: renders one document into a TIFF fax file through the renderer its
// type names, in a private folder and under a time limit, and publishes the file whole.
#include "platform/fax_job.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/lasterror.h"
#include "platform/renderer_runner.h"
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

// The renderers of one job, run one after the other in the job's folder under one time limit.
class Job {
 public:
  Job(const RendererFolder& folder, uint32_t timeLimitSeconds,
      const std::function<void(const std::string&)>& log)
      : folder_(folder), start_(TickCountMs()), limitMs_(timeLimitSeconds * 1000u), log_(log) {}

  // Runs one renderer to its end. True when it exited with 0 within the job's time limit.
  bool Run(const std::vector<std::string>& args) {
    const std::string output = folder_.Under("renderer.log");
    const uint32_t elapsed = TickCountMs() - start_;
    const RendererResult r = RunRenderer(args, folder_.Environment(), output, folder_.path(),
                                         elapsed >= limitMs_ ? 0 : limitMs_ - elapsed);
    if (r.outcome == RendererOutcome::kNotStarted) {
      log_("fax job: can't start " + args[0] + ": " + std::strerror(r.error));
      return false;
    }
    if (r.outcome == RendererOutcome::kTimedOut) {
      log_("fax job: " + args[0] + " did not finish within " + std::to_string(limitMs_ / 1000) +
           " s and was stopped");
      return false;
    }
    if (!r.Succeeded()) {
      const int status = r.status;
      std::string why = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit code " + std::to_string(WEXITSTATUS(status));
      const std::string line = FirstOutputLine(output);
      log_("fax job: " + args[0] + " failed (" + why + ")" + (line.empty() ? "" : ": " + line));
      return false;
    }
    return true;
  }

 private:
  const RendererFolder& folder_;
  uint32_t start_;
  uint32_t limitMs_;
  const std::function<void(const std::string&)>& log_;
};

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

// A rendered file is accepted only when it is a TIFF: a renderer that exits with 0 but leaves
// nothing usable must not publish a file the request would then fail to read.
bool LooksLikeTiff(const std::string& path) {
  UniqueFd fd = OpenRegularForRead(path.c_str());
  if (!fd) return false;
  unsigned char head[8];
  if (ReadAt(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  return (std::memcmp(head, "II*\0", 4) == 0) || (std::memcmp(head, "MM\0*", 4) == 0);
}

// Publishes the rendered file at dest and keeps a descriptor of exactly that file for the request,
// which may find another file at dest by the time it looks (a later job for the same dest).
bool Publish(const std::string& rendered, const char* dest, FaxJobResult* result) {
  UniqueFd in = OpenRegularForRead(rendered.c_str());
  if (!in) return false;
  // A link at dest is replaced; a folder, device, FIFO or socket is never written over. The new
  // file is held under an exclusive flock until it is published, as every fax file writer does.
  AtomicFile out;
  if (!out.Open(dest, AtomicFile::kOutput)) return false;
  const int fd = out.Descriptor();
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
  UniqueFd published(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!published || ::fstat(published.get(), &st) != 0) return false;
  if (!out.WriteFrom(in.get()) || !out.Commit()) return false;
  result->file = std::move(published);
  result->device = st.st_dev;
  result->inode = st.st_ino;
  return true;
}

}  // namespace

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
                      const std::function<void(const std::string&)>& log, FaxJobResult* result) {
  RendererFolder folder("faxjob");
  if (folder.path().empty()) {
    log("fax job: can't create the job's temporary folder");
    return false;
  }
  // The renderers run in the job folder and get our own relative names only, so that nothing of
  // the folder's path (a '%', brackets, a leading '-') can read as syntax to them.
  const std::string input = "input." + SafeExtension(file);
  const std::string tiff = "fax.tif";
  if (!CopyFile(file, folder.Under(input))) {
    result->code = kErrorFileNotFound;
    log(std::string("fax job: can't read the document '") + file + "'");
    return false;
  }
  Job job(folder, timeLimitSeconds, log);
  bool rendered = false;
  switch (renderer) {
    case FaxRenderer::kGhostscript:
      rendered = job.Run(GhostscriptArgs(config, input, tiff));
      break;
    case FaxRenderer::kLibreOffice: {
      ::mkdir(folder.Under("pdf").c_str(), 0700);
      if (!PrepareLibreOfficeProfile(folder.Under("profile"))) {
        log("fax job: can't prepare the profile of " + config.libreoffice);
        break;
      }
      // A text file that is not UTF-8 is in the Windows code page its writer used.
      const bool windowsText = input == "input.txt" && !HoldsUtf8(folder.Under(input));
      rendered = job.Run(LibreOfficeArgs(config, input, "pdf", folder.Under("profile"),
                                         windowsText ? kLibreOfficeWindows1252Text : ""));
      const std::string pdf = "pdf/input.pdf";
      if (rendered && !OpenRegularForRead(folder.Under(pdf).c_str())) {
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
  if (!LooksLikeTiff(folder.Under(tiff))) {
    log("fax job: the renderer wrote no TIFF");
    return false;
  }
  if (!Publish(folder.Under(tiff), dest, result)) {
    result->code = ErrorFromErrno(errno);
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
