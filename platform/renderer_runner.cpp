// The renderer runner: posix_spawn with a fixed environment into a process group of its own,
// output into a log file, and a polled time limit that kills the whole group.
#include "platform/renderer_runner.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/ticks.h"

namespace platform {
namespace {

constexpr uint32_t kPollMs = 20;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Owns the spawn attributes for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

RendererFolder::RendererFolder(const char* prefix) {
  char temp[PATH_MAX];
  const uint32_t n = TemporaryFolder(temp, sizeof temp);
  if (n == 0 || n >= sizeof temp) return;
  std::string pattern = std::string(temp, n) + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return;
  path_ = pattern;
  ::mkdir(Under("home").c_str(), 0700);
  ::mkdir(Under("tmp").c_str(), 0700);
}

RendererFolder::~RendererFolder() {
  if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> RendererFolder::Environment() const {
  return {"PATH=/usr/bin:/bin", "HOME=" + Under("home"), "TMPDIR=" + Under("tmp"),
          "LANG=C.UTF-8"};
}

bool RendererResult::Succeeded() const {
  return outcome == RendererOutcome::kExited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RendererResult RunRenderer(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& logPath,
                           const std::string& workDir, uint32_t limitMs) {
  RendererResult result;
  if (args.empty() || args[0].empty() || args[0][0] != '/') {
    result.outcome = RendererOutcome::kNotStarted;
    result.error = ENOENT;
    return result;
  }
  const uint32_t start = TickCountMs();
  pid_t pid = -1;
  {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 1, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, workDir.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                          POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int err = posix_spawn(&pid, args[0].c_str(), &s.actions, &s.attr, argv.data(),
                                envp.data());
    if (err != 0) {
      result.outcome = RendererOutcome::kNotStarted;
      result.error = err;
      return result;
    }
  }

  // Waited for without reaping (WNOWAIT): while the renderer is an unreaped child its pid, and so
  // its process group id, stays ours, and the kill below cannot reach a stranger's group.
  RendererOutcome outcome = RendererOutcome::kExited;
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) break;
    if (r < 0 && errno != EINTR) {
      outcome = RendererOutcome::kLost;
      break;
    }
    if (TickCountMs() - start >= limitMs) {
      outcome = RendererOutcome::kTimedOut;
      break;
    }
    SleepMs(kPollMs);
  }
  // On the limit the whole group goes; after a normal end, so do helpers that outlived the
  // renderer (LibreOffice's worker).
  ::kill(-pid, SIGKILL);
  int status = -1;
  if (outcome != RendererOutcome::kLost) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        if (outcome == RendererOutcome::kExited) outcome = RendererOutcome::kLost;
        break;
      }
    }
  }
  result.outcome = outcome;
  result.status = outcome == RendererOutcome::kLost ? -1 : status;
  return result;
}

}  // namespace platform
