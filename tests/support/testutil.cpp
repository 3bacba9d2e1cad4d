// Scratch folders, child processes and file helpers for the test suites.
#include "testutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Read by Run to copy the parent's environment, and reassigned in the child so that execvp sees
// the child's own environment.
extern char** environ;

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/ktest.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// Permissions are restored first so that folders a test made unreadable or unwritable can still be
// removed; chmod errors are silenced, and both steps run in a forked /bin/sh.
TempDir::~TempDir() { Shell("chmod -R u+rwx " + Quote(path_) + " 2>/dev/null; rm -rf " + Quote(path_)); }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // Entries without '=' are skipped; the map keeps the last value of a repeated name.
      if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
  } else if (const char* path = std::getenv("PATH")) {
    env["PATH"] = path;
  }
  // Applied after the base environment so these win; a nullopt value also removes PATH under
  // clearEnv.
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // exec wants non-const char*, so the strings are copied; envStrings and argvCopy must outlive
  // the exec.
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
  // Without input or holdInputOpen, no input pipe is made and the child's descriptor 0 is closed.
  const bool piped = options.input || options.holdInputOpen;
  if (piped && pipe(inPipe)) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (piped) {
      dup2(inPipe[0], 0);
      close(inPipe[0]);
      close(inPipe[1]);
    } else {
      close(0);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // 126 means the folder change failed and 127 that exec failed, both before the program ran.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // An ignored SIGPIPE survives exec, so the child gets the default back and dies on a broken
    // pipe like any program.
    signal(SIGPIPE, SIG_DFL);
    if (argv[0].find('/') == std::string::npos) {
      // execvp takes its environment from environ, so the child points environ at its own list
      // first; this changes only the child.
      environ = envp.data();
      execvp(args[0], args.data());
    } else {
      execve(args[0], args.data(), envp.data());
    }
    _exit(127);
  }
  // The parent drops the write ends so that each read sees end of file once the child closes its
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (piped) close(inPipe[0]);

  RunResult result;
  const std::string& input = options.input ? *options.input : std::string();
  size_t written = 0;
  int inFd = piped ? inPipe[1] : -1;
  int heldFd = -1;  // the input's write end once its bytes are out, with holdInputOpen
  // Closes the input after its bytes, or holds it open as asked.
  auto inputDone = [&] {
    if (options.holdInputOpen) heldFd = inFd;
    else close(inFd);
    inFd = -1;
  };
  // Non-blocking writes never stall the loop while the child is not reading; written tracks
  // partial writes.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Empty input is closed (or held) at once, so the child sees end of input straight away.
  if (inFd >= 0 && input.empty()) inputDone();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // -1 makes poll wait without limit; 0 means the deadline has passed. With timeoutSeconds 2 and
  // 1500 ms spent it returns 500.
  auto msLeft = [&]() -> int {
    if (options.timeoutSeconds == 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    const long long left = options.timeoutSeconds * 1000LL - spent;
    return left > 0 ? static_cast<int>(left) : 0;
  };
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // While the parent writes, a child that exits unread gives EPIPE from write instead of killing
  // the test process; the old handler returns after the loop.
  void (*oldPipe)(int) = signal(SIGPIPE, SIG_IGN);
  while (open > 0 || inFd >= 0) {
    pollfd p[3];
    int np = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[np++] = {fds[i], POLLIN, 0};
    if (inFd >= 0) p[np++] = {inFd, POLLOUT, 0};
    const int wait = msLeft();
    if (wait == 0) {
      // After the kill the loop ends; the pipes are closed below and waitpid reaps the child,
      // whose code becomes 137.
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (poll(p, np, wait) < 0) {
      // Interrupted polls retry; any other poll error ends the collection with what was read so
      // far.
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < np; ++k) {
      if (!p[k].revents) continue;
      if (p[k].fd == inFd) {
        const ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A write error other than EAGAIN, such as EPIPE, counts the rest as written, so the input
        // is given up.
        if (n < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) inputDone();
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[k].fd != fds[i]) continue;
        char buf[65536];
        const ssize_t n = read(fds[i], buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
          --open;
        }
      }
    }
  }
  signal(SIGPIPE, oldPipe);
  // A held input is closed only here, after both output streams ended or the time ran out.
  for (int fd : {fds[0], fds[1], inFd, heldFd})
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 + its number, e.g. 137 for SIGKILL.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<std::pair<std::string, RunOptions>> OpenInputRequests(const RunOptions& base) {
  // Both entries start as copies of base, so the settings below override base's.
  std::vector<std::pair<std::string, RunOptions>> requests(2, {"", base});
  requests[0].first = "a POST with its CONTENT_LENGTH, input left open";
  requests[0].second.env["REQUEST_METHOD"] = "POST";
  requests[0].second.env["CONTENT_LENGTH"] = "70000";  // more than a pipe holds at once
  requests[0].second.input = std::string(70000, 'b');
  requests[1].first = "a GET, input left open";
  requests[1].second.env["REQUEST_METHOD"] = "GET";
  // nullopt removes CONTENT_LENGTH even when base or the parent's environment sets it.
  requests[1].second.env["CONTENT_LENGTH"] = std::nullopt;
  requests[1].second.input = std::nullopt;
  for (auto& [name, options] : requests) {
    // Set on both after the loop's copies, overriding whatever base held.
    options.holdInputOpen = true;
    options.timeoutSeconds = 120;
  }
  return requests;
}

std::vector<LibraryLayout> LibraryLayouts(const std::string& root, const std::string& library) {
  namespace fs = std::filesystem;
  auto plant = [&](const std::string& folder) {
    fs::create_directories(root + "/" + folder);
    // copy_file with default options fails when the target exists, so root must not hold these
    // folders yet.
    fs::copy_file(library, root + "/" + folder + "/lib.so");
    ::chmod((root + "/" + folder + "/lib.so").c_str(), 0644);
    return root + "/" + folder + "/lib.so";
  };
  // linked/safe keeps the mode create_directories gives it; only the link's target folder becomes
  // world-writable.
  const std::string target = plant("linked/open");
  fs::create_directories(root + "/linked/safe");
  fs::create_symlink(target, root + "/linked/safe/lib.so");
  const std::string inOpen = plant("parent/open/lib");
  const std::string inSticky = plant("parent/sticky/lib");
  // Modes are set after planting, so the copies are made while the folders still have their
  // default modes; 01777 adds the sticky bit.
  for (const auto& [folder, mode] : {std::pair{"linked/open", 0777}, std::pair{"parent/open", 0777},
                                     std::pair{"parent/sticky", 01777}}) {
    if (::chmod((root + "/" + folder).c_str(), static_cast<mode_t>(mode)) != 0)
      throw std::runtime_error("chmod failed");
  }
  return {{"a link in a safe folder to a file in a world-writable folder",
           root + "/linked/safe/lib.so", false},
          {"a safe folder inside a world-writable folder that is not sticky", inOpen, false},
          {"our own folder inside a sticky world-writable folder", inSticky, true}};
}

// Default options: input closed, no timeout.
RunResult Shell(const std::string& command) { return Run({"/bin/sh", "-c", command}); }

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream state checked here also covers a file that could not be opened.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Have(const std::string& tool) {
  return Shell("command -v " + Quote(tool) + " >/dev/null").exitCode == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// KALDERO_BIN_DIR comes from the build as a string literal.
std::string Program(const std::string& name) { return std::string(KALDERO_BIN_DIR) + "/" + name; }

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list; names come in readdir order, unsorted.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

pid_t ForkChild(const std::function<int()>& fn, unsigned timeoutSeconds) {
  const pid_t pid = fork();
  // The parent returns at once, also with -1 when fork failed; only the child runs fn.
  if (pid != 0) return pid;
  // SIGALRM's default action ends the child; a timeoutSeconds of 0 sets no alarm.
  alarm(timeoutSeconds);
  // 125 stays the exit code when fn throws.
  int code = 125;
  try {
    code = fn();
  } catch (...) {
  }
  // _exit skips destructors and atexit handlers copied from the parent, so the child never runs
  // the parent's cleanup.
  _exit(code);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // Any error but EINTR, such as ECHILD for a pid that is no child, gives -1.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(pos, lf - pos));
    // Skipping past the '\n' means "a\n" yields only "a", while "a\n\nb" yields "a", "" and "b";
    // empty text yields no lines.
    pos = lf + 1;
  }
  return out;
}

std::string FakeTimeLibrary() {
  glob_t found{};
  std::string path;
  // glob sorts its matches, so the first path in name order is taken when several multiarch
  // folders have one.
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  globfree(&found);
  return path;
}


}  // namespace testutil
