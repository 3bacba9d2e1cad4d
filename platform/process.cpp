// Programs started with posix_spawn from an argument vector, watched through pidfds.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/fd.h"
#include "platform/immortal.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"

// Passed to posix_spawn, so the child gets the calling process's environment as it is at spawn
// time.
extern char** environ;

namespace platform {
namespace {

// The children started here and not yet waited for.
struct Children {
  // Guards both sets. A pid in held stays in pids too, until TryReap forgets it.
  std::mutex mutex;
  std::set<pid_t> pids;
  std::set<pid_t> held;  // children a WaitProgram waits for (or is about to): not reaped for others
};

Children& State() {
  static Immortal<Children> children;
  return *children;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Worked values: exit(3) gives 3, death by signal 9 gives 137, and any other status gives -1.
int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void Forget(pid_t pid) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().pids.erase(pid);
}

void Hold(pid_t pid) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().held.insert(pid);
}

void Release(pid_t pid) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().held.erase(pid);
}

}  // namespace

// The program name is taken up to the first blank, with one optional quoted part and no escapes.
// Arguments follow backslash rules. Before a quote, 2n backslashes give n and the quote toggles
// quoting, while 2n+1 give n and a literal quote. Backslashes elsewhere stay as written. Example:
// `"a b\x" -f "c\"d" e\\f` gives `a b\x`, `-f`, `c"d`, `e\\f`.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> argv;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i >= n) return argv;
  // The program name: no escapes.
  std::string program;
  // An unterminated quote takes the rest of the line as the name.
  if (line[i] == '"') {
    const size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? n : end + 1;
  }
  while (i < n && !IsBlank(line[i])) program += line[i++];
  argv.push_back(program);
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // Inside quotes, `""` yields one literal quote and quoting goes on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    argv.push_back(arg);
  }
  return argv;
}

// The inverse of SplitCommandLine's rules. The program is always wrapped in quotes unescaped. An
// argument is quoted when empty or when it holds a blank or quote. Backslashes are doubled only
// before a quote or the closing quote. Examples: `a b\` becomes `"a b\\"`, and `x"y` becomes
// `"x\"y"`.
std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t k = 0; k < argv.size(); ++k) {
    const std::string& arg = argv[k];
    if (k) line += ' ';
    if (k == 0) {
      line += '"' + arg + '"';
      continue;
    }
    const bool quote = arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
    if (quote) line += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') line.append(slashes * 2 + 1, '\\');
      else line.append(slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(quote ? slashes * 2 : slashes, '\\');
    if (quote) line += '"';
  }
  return line;
}

// A name with '/' is returned unchanged. Otherwise the PATH entries are tried in order, with a
// fixed default list when PATH is unset, and the first regular file executable by the caller wins.
// "" when none is found, and also when PATH is set but empty.
std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` so that the entry after the last colon is visited too.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would mean the current folder: never searched.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Reaps finished children first, then starts argv[0], or options.program when given. Returns the
// pid, or -1 with the last error set.
pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  ReapPrograms();
  if (argv.empty() || argv[0].empty()) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  const std::string program = options.program.empty() ? FindProgram(argv[0]) : options.program;
  if (program.empty()) {
    SetLastError(kErrorFileNotFound);
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard descriptors: a terminal stays, anything else (a CGI answer pipe) becomes /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == 0 && options.stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0);
    } else if (!::isatty(fd)) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Queued after the dup2, so only descriptors 0 to 2 reach the child, and a stdinFd of 3 or above
  // is closed there once copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with the default signal actions and no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence rc is the value passed
  // on.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return -1;
  }
  // When willWait is set, the pid enters held under the same lock as pids, so no ReapPrograms in
  // another thread can reap it before WaitProgram holds it.
  std::lock_guard<std::mutex> hold(State().mutex);
  State().pids.insert(pid);
  if (options.willWait) State().held.insert(pid);
  return pid;
}

namespace {

// One look whether the child has ended: 1 ended (reaped), 0 still running, -1 failure.
int TryReap(pid_t pid, int* exitCode) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == 0) return 0;
  // Forgotten both when reaped and on failure (such as ECHILD, a child reaped elsewhere), so pids
  // never keeps a pid waitpid can no longer report.
  Forget(pid);
  if (done < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  if (exitCode) *exitCode = StatusToCode(status);
  return 1;
}

// The first look lets a timeout of 0 still reap an ended child. The pidfd turns readable when the
// child ends. Each poll lasts at most 1000 ms, and its result is not read, so TryReap decides
// every time. The unsigned difference survives a wrap of the tick counter: a start of 0xFFFFFF00
// and a now of 0x100 give 512 ms.
int WaitHeld(pid_t pid, uint32_t timeoutMs, int* exitCode) {
  int state = TryReap(pid, exitCode);
  if (state != 0) return state;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const uint32_t start = TickCountMs();
  for (;;) {
    const uint32_t passed = TickCountMs() - start;
    if (passed >= timeoutMs) break;
    const uint32_t left = timeoutMs - passed;
    if (pidfd) {
      struct pollfd p = {pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left)) < 0 && errno != EINTR) {
        SetLastErrorFromErrno(errno);
        return -1;
      }
    } else {
      // Without a pidfd the child is looked at every 10 ms, or sooner when less time is left.
      SleepMs(left > 10 ? 10 : left);  // a kernel without pidfds: poll the child
    }
    state = TryReap(pid, exitCode);
    if (state != 0) return state;
  }
  SetLastError(kErrorTimeout);
  return 0;
}

}  // namespace

int WaitProgram(pid_t pid, uint32_t timeoutMs, int* exitCode) {
  // Held while this call waits, so that other threads' calls leave the child to it.
  Hold(pid);
  const int state = WaitHeld(pid, timeoutMs, exitCode);
  Release(pid);
  return state;
}

// Skips held children, and drops pids that ended or are no longer this process's children. Exit
// codes are discarded. The mutex is held for the whole sweep, so Hold, Release and Forget in other
// threads wait for it.
void ReapPrograms() {
  std::lock_guard<std::mutex> hold(State().mutex);
  for (auto it = State().pids.begin(); it != State().pids.end();) {
    int status;
    if (State().held.count(*it)) {
      ++it;
      continue;
    }
    const pid_t done = ::waitpid(*it, &status, WNOHANG);
    if (done == *it || (done < 0 && errno == ECHILD))
      it = State().pids.erase(it);
    else
      ++it;
  }
}

}  // namespace platform
