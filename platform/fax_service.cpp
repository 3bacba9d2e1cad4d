// The fax service's client side: finds the job program, reads the service's defaults and starts
// one detached job per sent document, which reports its acceptance and how it ended through a
// socket; and the job's side of that report.
#include "platform/fax_service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/fax_renderers.h"
#include "platform/fd.h"
#include "platform/lasterror.h"
#include "platform/module_path.h"
#include "platform/ticks.h"
#include "platform/write_all.h"

extern char** environ;

namespace platform {

struct FaxServer {
  std::string jobProgram;
};

namespace {

constexpr uint32_t kAcceptanceWaitMs = 15000;
constexpr char kJobProgramName[] = "faxjob";
constexpr char kJobProgramVariable[] = "KALDERO_FAX_JOB";

std::string JobProgramPath() {
  const char* named = std::getenv(kJobProgramVariable);
  if (named && *named) return named[0] == '/' ? std::string(named) : std::string();
  char exe[PATH_MAX];
  const uint32_t n = ExecutablePath(exe, sizeof exe);
  if (n == 0 || n >= sizeof exe) return std::string();
  std::string path(exe, n);
  return path.substr(0, path.find_last_of('/') + 1) + kJobProgramName;
}

constexpr char kReportFollows[] = " report";
constexpr char kPublished[] = "published ";
constexpr char kFailed[] = "failed ";
constexpr size_t kMaxReportLine = 1024;

// Receives what is there on the report socket into *text, keeping a descriptor that comes with
// it in *file (one is expected at most; any other is closed). 1 when bytes came, 0 when the job
// closed its end, -1 on an error.
int Receive(int fd, std::string* text, UniqueFd* file) {
  char buf[256];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? 1 : -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      if (*file) ::close(received);
      else file->reset(received);
    }
  }
  if (n == 0) return 0;
  text->append(buf, static_cast<size_t>(n));
  return 1;
}

// Waits at most waitMs for a whole line on the socket and takes it out of *text (without its line
// end). 1 with a line; 0 when none came in time; -1 when the job closed its end (or on an error)
// first, *text then holding what came without a line end.
int ReceiveLine(int fd, std::string* text, UniqueFd* file, uint32_t waitMs, std::string* line) {
  const uint32_t start = TickCountMs();
  for (;;) {
    const size_t end = text->find('\n');
    if (end != std::string::npos) {
      *line = text->substr(0, end);
      text->erase(0, end + 1);
      return 1;
    }
    if (text->size() > kMaxReportLine) return -1;
    const uint32_t spent = TickCountMs() - start;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, spent >= waitMs ? 0 : static_cast<int>(waitMs - spent));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (Receive(fd, text, file) <= 0) return -1;
  }
}

bool IsCode(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads the job's acceptance report: a decimal code, ended by a line end or by the job closing
// the socket, with " report" behind a 0 when a final report follows (*reportFollows). -1 when
// nothing came within the wait, -2 when the socket closed without a code or held something else.
long ReadAcceptance(int fd, std::string* text, UniqueFd* file, bool* reportFollows) {
  *reportFollows = false;
  std::string line;
  const int got = ReceiveLine(fd, text, file, kAcceptanceWaitMs, &line);
  if (got == 0) return -1;
  if (got < 0) {  // closed: what came before is the whole report
    line = *text;
    text->clear();
  }
  const size_t follows = std::strlen(kReportFollows);
  if (got > 0 && line.size() > follows &&
      line.compare(line.size() - follows, std::string::npos, kReportFollows) == 0) {
    line.resize(line.size() - follows);
    if (line != "0") return -2;
    *reportFollows = true;
  }
  if (!IsCode(line)) return -2;
  return std::strtol(line.c_str(), nullptr, 10);
}

FaxJobOutcome Failed(uint32_t code, std::string reason) {
  FaxJobOutcome outcome;
  outcome.state = FaxJobOutcome::kFailed;
  outcome.code = code;
  outcome.reason = std::move(reason);
  return outcome;
}

// The final report line, with the descriptor that came with it.
FaxJobOutcome ParseFinalReport(const std::string& line, UniqueFd file) {
  if (line.rfind(kPublished, 0) == 0) {
    unsigned long long device = 0, inode = 0;
    char tail = 0;
    struct stat st;
    if (std::sscanf(line.c_str() + std::strlen(kPublished), "%llu %llu%c", &device, &inode,
                    &tail) != 2)
      return Failed(kErrorInvalidFunction, "fax job: unreadable report '" + line + "'");
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != static_cast<dev_t>(device) || st.st_ino != static_cast<ino_t>(inode))
      return Failed(kErrorInvalidFunction,
                    "fax job: the published file did not come with its report");
    FaxJobOutcome outcome;
    outcome.state = FaxJobOutcome::kPublished;
    outcome.file = std::move(file);
    return outcome;
  }
  if (line.rfind(kFailed, 0) == 0) {
    const std::string rest = line.substr(std::strlen(kFailed));
    const size_t blank = rest.find(' ');
    const std::string code = rest.substr(0, blank);
    if (IsCode(code))
      return Failed(static_cast<uint32_t>(std::strtoul(code.c_str(), nullptr, 10)),
                    blank == std::string::npos ? std::string() : rest.substr(blank + 1));
  }
  return Failed(kErrorInvalidFunction, "fax job: unreadable report '" + line + "'");
}

// Sends one line, with a descriptor attached when fileFd is not -1.
bool SendLine(int fd, const std::string& line, int fileFd) {
  const std::string text = line + "\n";
  iovec iov{const_cast<char*>(text.data()), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fileFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fileFd, sizeof fileFd);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Descriptor 3 on a file or pipe (a job run by hand): the line alone.
  if (n < 0 && errno == ENOTSOCK) return WriteAll(fd, text.data(), text.size());
  if (n < 0) return false;
  // A socket takes a line this short whole; only a line past its buffer could be cut.
  return static_cast<size_t>(n) == text.size();
}

// A reason fit for one report line: control characters become blanks.
std::string OneLine(const std::string& text) {
  std::string line = text.substr(0, kMaxReportLine / 2);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return line;
}

}  // namespace

int FaxConnectServer(const char* machineName, FaxServer** server) {
  if (!server || (machineName && *machineName)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  const std::string job = JobProgramPath();
  struct stat st;
  if (job.empty() || ::stat(job.c_str(), &st) != 0) {
    SetLastError(kErrorFileNotFound);
    return 0;
  }
  if (!S_ISREG(st.st_mode) || ::access(job.c_str(), X_OK) != 0) {
    SetLastError(kErrorAccessDenied);
    return 0;
  }
  auto connection = std::make_unique<FaxServer>();
  connection->jobProgram = job;
  *server = connection.release();
  return 1;
}

int FaxCompleteJobParams(FaxJobParams** params, FaxCoverPageInfo** cover) {
  if (!params || !cover) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  FaxServiceConfig config;
  if (!LoadFaxServiceConfig(FaxServiceConfigPath(), &config)) {
    SetLastError(errno == EACCES ? kErrorAccessDenied : kErrorInvalidData);
    return 0;
  }
  auto p = std::make_unique<FaxJobParams>();
  // A job that outlived the request's wait would publish a file nobody takes any more.
  p->timeLimitSeconds = std::min(config.timeLimitSeconds, kFaxResultWaitSeconds);
  auto c = std::make_unique<FaxCoverPageInfo>();
  *params = p.release();
  *cover = c.release();
  return 1;
}

FaxJobOutcome FaxJobReport::Wait(uint32_t waitMs) {
  if (!fd_) return FaxJobOutcome();
  std::string line;
  const int got = ReceiveLine(fd_.get(), &text_, &file_, waitMs, &line);
  if (got == 0) return FaxJobOutcome();
  FaxJobOutcome outcome = got > 0 ? ParseFinalReport(line, std::move(file_))
                                  : Failed(kErrorInvalidFunction,
                                           "fax job: ended without a report");
  fd_.reset();
  file_.reset();
  text_.clear();
  return outcome;
}

int FaxSendDocument(FaxServer* server, const char* filePath, const FaxJobParams* params,
                    const FaxCoverPageInfo* /*cover*/, uint32_t* jobId, FaxJobReport* report) {
  if (!server || !filePath || !*filePath || !params || !params->recipientNumber ||
      !*params->recipientNumber || params->scheduleAction != kFaxScheduleNow) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  UniqueFd reader(channel[0]);
  UniqueFd writer(channel[1]);
  // The job only writes, the caller only reads.
  ::shutdown(reader.get(), SHUT_WR);

  // Nothing of the job may reach the caller's standard streams (a web server's answer pipe would
  // stay open and collect the job's text) nor any other descriptor of the caller.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  const std::string limit = std::to_string(params->timeLimitSeconds ? params->timeLimitSeconds
                                                                    : kFaxDefaultTimeLimit);
  std::vector<char*> argv = {const_cast<char*>(server->jobProgram.c_str()),
                             const_cast<char*>(params->recipientNumber),
                             const_cast<char*>(filePath), const_cast<char*>(limit.c_str()),
                             nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, server->jobProgram.c_str(), &actions, &attr, argv.data(),
                              environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writer.reset();
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return 0;
  }

  std::string text;
  UniqueFd file;
  bool follows = false;
  const long code = ReadAcceptance(reader.get(), &text, &file, &follows);
  if (code == 0) {  // accepted: the job goes on alone
    if (jobId) *jobId = static_cast<uint32_t>(pid);
    if (report && follows) {
      report->fd_ = std::move(reader);
      report->text_ = std::move(text);
      report->file_ = std::move(file);
    }
    return 1;
  }
  // A refused job has nothing left to do; its own session holds it and whatever it started.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  SetLastError(code == -1   ? kErrorTimeout
               : code == -2 ? kErrorInvalidFunction
                            : static_cast<uint32_t>(code));
  return 0;
}

void FaxFreeBuffer(FaxJobParams* params) { std::unique_ptr<FaxJobParams> owner(params); }

void FaxFreeBuffer(FaxCoverPageInfo* cover) { std::unique_ptr<FaxCoverPageInfo> owner(cover); }

int FaxClose(FaxServer* server) {
  std::unique_ptr<FaxServer> owner(server);
  return 1;
}

bool FaxJobReportCode(int fd, uint32_t code, bool reportFollows) {
  const char* follows = reportFollows && code == 0 ? kReportFollows : "";
  return SendLine(fd, std::to_string(code) + follows, -1);
}

bool FaxJobReportPublished(int fd, int fileFd) {
  struct stat st;
  if (::fstat(fileFd, &st) != 0) return false;
  return SendLine(fd, kPublished + std::to_string(static_cast<unsigned long long>(st.st_dev)) +
                          " " + std::to_string(static_cast<unsigned long long>(st.st_ino)),
                  fileFd);
}

bool FaxJobReportFailed(int fd, uint32_t code, const std::string& reason) {
  return SendLine(fd, kFailed + std::to_string(code) + " " + OneLine(reason), -1);
}

}  // namespace platform
