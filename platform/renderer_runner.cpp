// The renderer runner: fork and execve with a fixed environment into a process group of its own,
// under resource limits and optionally another account, output into a log file, and a polled
// time limit that kills the whole group; and the locked job folders the renderers work in.
#include "platform/renderer_runner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/folders.h"
#include "platform/ticks.h"

namespace platform {
namespace {

constexpr uint32_t kPollMs = 20;
// Where the renderers' folders go when their account cannot reach the caller's temporary folder.
constexpr char kSharedTemporaryFolder[] = "/tmp/";

std::vector<std::string> FolderNames(int dirFd) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  // The copy shares its position with dirFd, which an earlier listing left at the end.
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Removes everything in the folder open at dirFd, by names relative to open folders only, so that
// a link (or a folder swapped for one while this runs) is removed, never followed.
void RemoveContents(int dirFd) {
  for (const std::string& name : FolderNames(dirFd)) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    struct stat st;
    if (::fstat(sub.get(), &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(sub.get(), 0700);
    RemoveContents(sub.get());
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder at baseFd/name is still the one open at fd.
bool StillNamed(int baseFd, const std::string& name, int fd) {
  struct stat named, open;
  return ::fstatat(baseFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && SameFile(named, open);
}

// The random part of a folder name that mkdtemp makes.
constexpr size_t kUniqueLength = 6;

// Removes the <prefix>XXXXXX folders of ours in base whose flock can be taken: their runs are
// gone.
void SweepStale(int baseFd, const std::string& prefix) {
  for (const std::string& name : FolderNames(baseFd)) {
    if (name.size() != prefix.size() + kUniqueLength ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    struct stat st;
    if (::fstatat(baseFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    UniqueFd fd(::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !StillNamed(baseFd, name, fd.get()))
      continue;
    RemoveContents(fd.get());
    ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
  }  // each lock goes with its descriptor, after the folder is gone
}

// Whether account may pass through every folder of path (an absolute folder path).
bool Reachable(const std::string& path, const RendererAccount& account) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    struct stat st;
    if (::stat(path.substr(0, end).c_str(), &st) != 0) return false;
    const mode_t bit = st.st_uid == account.uid   ? S_IXUSR
                       : st.st_gid == account.gid ? S_IXGRP
                                                  : S_IXOTH;
    if ((st.st_mode & bit) == 0) return false;
  }
  return true;
}

// Gives everything in the folder open at dirFd to the account, links included (never followed).
bool ChownContents(int dirFd, const RendererAccount& account) {
  for (const std::string& name : FolderNames(dirFd)) {
    if (::fchownat(dirFd, name.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && !ChownContents(sub.get(), account)) return false;
  }
  return true;
}

}  // namespace

bool LookUpRendererAccount(const std::string& name, RendererAccount* out) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      !found)
    return false;
  out->uid = found->pw_uid;
  out->gid = found->pw_gid;
  return true;
}

RendererFolder::RendererFolder(const char* prefix, const RendererAccount* account) {
  if (account && account->uid != ::geteuid()) {
    hasAccount_ = true;
    account_ = *account;
  }
  char temp[PATH_MAX];
  const uint32_t n = TemporaryFolder(temp, sizeof temp);
  if (n == 0 || n >= sizeof temp) return;
  std::string base(temp, n);
  if (hasAccount_ && !Reachable(base, account_)) base = kSharedTemporaryFolder;
  UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd) return;
  const std::string stem = std::string(prefix) + "-";
  SweepStale(baseFd.get(), stem);

  // A sweep of another run may take a fresh folder before its maker holds the lock: the maker
  // then finds its folder locked or gone and makes another.
  for (int attempt = 0; attempt < 8 && holder_.empty(); ++attempt) {
    std::string pattern = base + stem + std::string(kUniqueLength, 'X');
    if (!::mkdtemp(pattern.data())) return;
    const std::string name = pattern.substr(base.size());
    UniqueFd fd(::openat(baseFd.get(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        !StillNamed(baseFd.get(), name, fd.get()))
      continue;
    // The renderers' account passes through the holder to its own folder, and sees nothing else.
    if (hasAccount_ && ::fchmod(fd.get(), 0711) != 0) {
      RemoveContents(fd.get());
      ::unlinkat(baseFd.get(), name.c_str(), AT_REMOVEDIR);
      return;
    }
    holder_ = pattern;
    lock_ = fd.release();
  }
  if (holder_.empty()) return;
  const std::string job = holder_ + "/job";
  if (::mkdir(job.c_str(), 0700) != 0) return;
  path_ = job;
  ::mkdir(Under("home").c_str(), 0700);
  ::mkdir(Under("tmp").c_str(), 0700);
}

RendererFolder::~RendererFolder() {
  if (lock_ < 0) return;
  RemoveContents(lock_);
  ::rmdir(holder_.c_str());
  ::close(lock_);
}

std::vector<std::string> RendererFolder::Environment(const std::string& view) const {
  const std::string folder = view.empty() ? path_ : view;
  return {"PATH=/usr/bin:/bin", "HOME=" + folder + "/home", "TMPDIR=" + folder + "/tmp",
          "LANG=C.UTF-8"};
}

bool RendererFolder::HandOver() const {
  if (!hasAccount_) return true;
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The folder itself last: until then the account cannot enter it.
  return fd && ChownContents(fd.get(), account_) &&
         ::fchown(fd.get(), account_.uid, account_.gid) == 0;
}

std::string RendererFolder::Take(const std::string& name) const {
  if (path_.empty() || name.empty() || name.find('/') != std::string::npos) return std::string();
  const std::string taken = holder_ + "/" + name;
  if (::rename(Under(name).c_str(), taken.c_str()) != 0) return std::string();
  UniqueFd fd(::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return taken;
}

bool RendererResult::Succeeded() const {
  return outcome == RendererOutcome::kExited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The tasks (threads included) whose real user id is uid, as RLIMIT_NPROC counts them: every
// process on the host, whatever namespace it runs in.
uint64_t TasksOf(uid_t uid) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return 0;
  uint64_t tasks = 0;
  // Whole: a long Groups line (up to 65536 groups) must not cut the Threads line off.
  std::vector<char> whole(1 << 20);
  for (const std::string& name : FolderNames(proc.get())) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd status(::openat(proc.get(), (name + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    char* buf = whole.data();
    const ssize_t n = status ? ReadAt(status.get(), buf, whole.size() - 1, 0) : -1;
    if (n <= 0) continue;  // gone meanwhile
    buf[n] = '\0';
    const char* uidLine = std::strstr(buf, "\nUid:");
    const char* threads = std::strstr(buf, "\nThreads:");
    if (!uidLine || !threads) continue;
    if (std::strtoul(uidLine + 5, nullptr, 10) == uid)
      tasks += std::strtoul(threads + 9, nullptr, 10);
  }
  return tasks;
}

// Adds up what the folder open at dirFd holds, without following links, until it passes bound.
// False when part of it cannot be looked at (an entry that vanishes meanwhile is no such part).
constexpr uint64_t kMinEntryBytes = 4096;

bool AddFolder(int dirFd, uint64_t bound, uint64_t* total) {
  for (const std::string& name : FolderNames(dirFd)) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    // Every name takes at least a block (and an inode): empty files count too, so their number
    // is bounded along with their bytes.
    const uint64_t used = static_cast<uint64_t>(st.st_blocks) * 512u;
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    *total += std::max({used, size, kMinEntryBytes});
    if (*total > bound) return true;
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // replaced meanwhile
      return false;
    }
    if (!AddFolder(sub.get(), bound, total)) return false;
    if (*total > bound) return true;
  }
  return true;
}

// Whether the folder open at dirFd holds more than bound (or cannot be measured).
bool FolderPasses(int dirFd, uint64_t bound) {
  uint64_t total = 0;
  return !AddFolder(dirFd, bound, &total) || total > bound;
}

// The child's side of a start, between fork and execve: system calls only, no allocation. On
// any failure its errno goes to errorFd and the child ends.
[[noreturn]] void StartChild(char* const* argv, char* const* envp, const char* logPath,
                             const char* workDir, const RendererOptions& options,
                             uint64_t taskCap, pid_t parent, int errorFd) {
  // By reference: the pipe moves above the standard descriptors below, and a failure after that
  // must reach its new number.
  const auto fail = [&errorFd]() {
    const int e = errno;
    ssize_t ignored = ::write(errorFd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The error pipe above the standard descriptors before they are replaced.
  errorFd = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
  if (errorFd < 0) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) fail();
  const int out = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) fail();
  // Every descriptor from 3 up closes at the execve, but the one the renderer is given.
  const int keep = options.keepFd;
  const auto closeOnExec = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (unsigned fd = first; fd <= last && fd < 65536u; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  };
  if (keep >= 3) {
    closeOnExec(3u, static_cast<unsigned>(keep) - 1u);
    closeOnExec(static_cast<unsigned>(keep) + 1u, ~0u);
    if (::fcntl(keep, F_SETFD, 0) != 0) fail();
  } else {
    closeOnExec(3u, ~0u);
  }
  if (*workDir && ::chdir(workDir) != 0) fail();
  const auto limit = [&fail](int resource, uint64_t soft, uint64_t hard) {
    const rlimit r{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    if (::setrlimit(resource, &r) != 0) fail();
  };
  if (options.memoryBytes) limit(RLIMIT_DATA, options.memoryBytes, options.memoryBytes);
  // SIGXCPU at the soft limit, SIGKILL a second later for one that catches it.
  if (options.cpuSeconds) limit(RLIMIT_CPU, options.cpuSeconds, options.cpuSeconds + 1u);
  if (options.fileBytes) limit(RLIMIT_FSIZE, options.fileBytes, options.fileBytes);
  if (taskCap) limit(RLIMIT_NPROC, taskCap, taskCap);
  if (options.account) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(options.account->gid) != 0 ||
        ::setuid(options.account->uid) != 0)
      fail();
    if (::setuid(0) == 0) {  // privileges that could come back were not dropped
      errno = EPERM;
      fail();
    }
  }
  // After the change of account, which clears it: the renderer dies with the calling thread.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  ::execve(argv[0], argv, envp);
  fail();
  ::_exit(127);
}

}  // namespace

RendererResult RunRenderer(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& logPath,
                           const std::string& workDir, uint32_t limitMs,
                           const RendererOptions& options) {
  RendererResult result;
  if (args.empty() || args[0].empty() || args[0][0] != '/') {
    result.outcome = RendererOutcome::kNotStarted;
    result.error = ENOENT;
    return result;
  }
  if (options.keepFd >= 0 && options.keepFd < 3) {
    result.outcome = RendererOutcome::kNotStarted;
    result.error = EBADF;
    return result;
  }
  const uint32_t start = TickCountMs();
  // Watched through a descriptor, so that the folder measured stays the one the renderer got.
  UniqueFd watched;
  if (options.folderBytes) {
    watched.reset(::open(workDir.empty() ? "." : workDir.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!watched) {
      result.outcome = RendererOutcome::kNotStarted;
      result.error = errno;
      return result;
    }
  }
  const uid_t runsAs = options.account ? options.account->uid : ::getuid();
  const uint64_t taskCap =
      options.taskAllowance && runsAs != 0 ? TasksOf(runsAs) + options.taskAllowance : 0;
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    result.outcome = RendererOutcome::kNotStarted;
    result.error = errno;
    return result;
  }
  UniqueFd errorRead(errorPipe[0]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    StartChild(argv.data(), envp.data(), logPath.c_str(), workDir.c_str(), options, taskCap,
               parent, errorPipe[1]);
  ::close(errorPipe[1]);
  if (pid < 0) {
    result.outcome = RendererOutcome::kNotStarted;
    result.error = errno;
    return result;
  }
  // The pipe closes at the execve; an errno on it is a start that failed.
  int startError = 0;
  ssize_t got;
  while ((got = ::read(errorRead.get(), &startError, sizeof startError)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof startError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.outcome = RendererOutcome::kNotStarted;
    result.error = startError;
    return result;
  }

  // Waited for without reaping (WNOWAIT): while the renderer is an unreaped child its pid, and so
  // its process group id, stays ours, and the kill below cannot reach a stranger's group.
  RendererOutcome outcome = RendererOutcome::kExited;
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // A renderer that has ended is measured once more: it may have filled its folder between
    // two looks.
    const bool ended = r == 0 && info.si_pid == pid;
    if (watched && FolderPasses(watched.get(), options.folderBytes)) {
      outcome = RendererOutcome::kFolderFull;
      break;
    }
    if (ended) break;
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
  // renderer (LibreOffice's worker). A renderer that could not be waited for may have been reaped
  // already (SIGCHLD ignored by the host), and its group id with it: that group is left alone.
  if (outcome != RendererOutcome::kLost) ::kill(-pid, SIGKILL);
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
