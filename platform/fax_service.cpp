// The fax service's client side: finds the job program, reads the service's defaults and starts
// one detached job per sent document, which reports its acceptance through a pipe.
#include "platform/fax_service.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/fax_renderers.h"
#include "platform/fd.h"
#include "platform/lasterror.h"
#include "platform/module_path.h"
#include "platform/ticks.h"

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

// Reads the job's report: a decimal code, ended by a line end or by the job closing the pipe.
// -1 when nothing came within the wait, -2 when the pipe closed without a code.
long ReadReport(int fd) {
  std::string text;
  const uint32_t start = TickCountMs();
  for (;;) {
    const uint32_t spent = TickCountMs() - start;
    if (spent >= kAcceptanceWaitMs) return -1;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kAcceptanceWaitMs - spent));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') == std::string::npos && text.size() < 16) continue;
    }
    // The pipe closed, a line ended, or the text is longer than any code.
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
      return -2;
    return std::strtol(text.c_str(), nullptr, 10);
  }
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
  p->timeLimitSeconds = config.timeLimitSeconds;
  auto c = std::make_unique<FaxCoverPageInfo>();
  *params = p.release();
  *cover = c.release();
  return 1;
}

int FaxSendDocument(FaxServer* server, const char* filePath, const FaxJobParams* params,
                    const FaxCoverPageInfo* /*cover*/, uint32_t* jobId) {
  if (!server || !filePath || !*filePath || !params || !params->recipientNumber ||
      !*params->recipientNumber || params->scheduleAction != kFaxScheduleNow) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);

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

  const long code = ReadReport(reader.get());
  if (code == 0) {  // accepted: the job goes on alone
    if (jobId) *jobId = static_cast<uint32_t>(pid);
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

}  // namespace platform
