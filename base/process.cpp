// Process control over the platform's program starter (argument vectors, PATH lookup, no shell).
#include "base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/locks.h"
#include "base/log.h"
#include "base/profile.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/lasterror.h"
#include "platform/fd.h"
#include "platform/immortal.h"
#include "platform/module_path.h"
#include "platform/process.h"
#include "platform/write_all.h"

namespace {

constexpr int kPathSize = 260;
constexpr size_t kBatchLineMax = 511;  // characters of a batch line before its LF or CR LF
constexpr uint32_t kRebootWaitMs = 30000;
constexpr uint32_t kClipboardWaitMs = 10000;
constexpr uint32_t kElevationPollMs = 20;  // how often pkexec is looked at while it asks
constexpr size_t kCommandNameLength = 15;
constexpr char kRebootVariable[] = "KALDERO_REBOOT_COMMAND";
constexpr char kDefaultReboot[] = "systemctl reboot";

constexpr uint32_t kNoWait = 0xFFFFFFFFu;

// Starts argv and, unless waitMs is kNoWait, waits that long for its end: 1 started (and ended in
// time), 0 not.
int Start(const std::vector<std::string>& argv, uint32_t waitMs, int* exitCode,
          platform::SpawnOptions options = {}) {
  options.willWait = waitMs != kNoWait;
  const pid_t pid = platform::SpawnProgram(argv, options);
  if (pid < 0) return 0;
  if (waitMs == kNoWait) return 1;
  return platform::WaitProgram(pid, waitMs, exitCode) == 1 ? 1 : 0;
}

std::string ExecutablePath() {
  char path[4096];
  const uint32_t n = platform::ExecutablePath(path, sizeof path);
  return n > 0 && n < sizeof path ? std::string(path) : std::string();
}

// The program's path and its parameters as one argument vector.
std::vector<std::string> RestartArguments(const std::string& program, const char* parameters) {
  std::vector<std::string> argv = {program};
  if (parameters && *parameters) {
    // The parameters are the arguments of a command line: a program name goes in front for the
    // split and is dropped again.
    std::vector<std::string> split = platform::SplitCommandLine(std::string("x ") + parameters);
    argv.insert(argv.end(), split.begin() + 1, split.end());
  }
  return argv;
}

int RestartFailed(const char* name, uint32_t code) {
  if (code == 0) code = platform::kErrorNotEnoughMemory;
  LogSystemError(name, code);
  platform::SetLastError(code);
  return 0;
}

// The command name of a running child (its last exec gave it); empty when it cannot be read.
std::string CommandName(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
  if (!file) return "";
  char name[64] = {};
  const bool read = std::fgets(name, sizeof name, file) != nullptr;
  std::fclose(file);
  if (!read) return "";
  name[std::strcspn(name, "\n")] = '\0';
  return name;
}

// Starts argv (pkexec and the program) and waits for pkexec's answer: with consent it becomes the
// program, which its command name shows; a refusal ends it with 126 or 127. 0 once the program
// runs (or has run), else the code of the failure.
uint32_t StartElevated(const std::vector<std::string>& argv, platform::SpawnOptions options) {
  options.willWait = true;
  const pid_t pid = platform::SpawnProgram(argv, options);
  if (pid < 0) return platform::LastError();
  // While it asks, the child's command name is pkexec's file name (the kernel keeps 15
  // characters of it).
  const std::string asking = argv[0].substr(argv[0].rfind('/') + 1).substr(0, kCommandNameLength);
  for (;;) {
    int code = -1;
    const int ended = platform::WaitProgram(pid, kElevationPollMs, &code);
    if (ended < 0) return platform::LastError();
    if (ended == 1) return code == 126 || code == 127 ? platform::kErrorAccessDenied : 0;
    const std::string now = CommandName(pid);
    if (!now.empty() && now != asking) return 0;
  }
}

// Starts the program anew in its own folder; elevated through pkexec when asked.
int Restart(const char* name, const char* parameters, bool elevated, bool end) {
  const std::string program = ExecutablePath();
  if (program.empty()) return RestartFailed(name, platform::LastError());
  platform::SpawnOptions options;
  options.cwd = program.substr(0, program.rfind('/') + 1);
  std::vector<std::string> argv = RestartArguments(program, parameters);
  if (elevated && ::geteuid() != 0) {
    const std::string pkexec = platform::FindProgram("pkexec");
    if (pkexec.empty()) return RestartFailed(name, platform::kErrorAccessDenied);
    argv.insert(argv.begin(), pkexec);
    const uint32_t code = StartElevated(argv, options);
    if (code) return RestartFailed(name, code);
  } else {
    // The running program's own file, even when its name has been replaced meanwhile.
    options.program = "/proc/self/exe";
    if (!Start(argv, kNoWait, nullptr, options)) return RestartFailed(name, platform::LastError());
  }
  if (end) std::exit(0);
  return 1;
}

struct CpuState {
  std::mutex mutex;
  bool measured = false;
  uint64_t elapsed = 0;  // 100 ns units
  uint64_t used = 0;
  int result = 0;
};

uint64_t Clock100ns(clockid_t clock) {
  struct timespec t;
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec) / 100u;
}

// Runs a reboot request; 1 when the command ended with exit code 0.
int RebootRequest(const std::vector<std::string>& argv) {
  int code = -1;
  return Start(argv, kRebootWaitMs, &code) && code == 0 ? 1 : 0;
}

// Writes text into the pipe of a child that may end before it reads all: a tool that has gone
// gives a failed write, never a SIGPIPE that would end this process. The signal is blocked on
// this thread for the write and a SIGPIPE it raised is taken back before the mask is restored.
bool WriteToChild(int fd, const std::string& text) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  if (::pthread_sigmask(SIG_BLOCK, &pipeSet, &old) != 0) return false;
  const bool written = platform::WriteAll(fd, text.data(), text.size());
  const int err = errno;
  if (!written && err == EPIPE && !pendingBefore) {
    const struct timespec none = {0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return written;
}

enum class BatchLine { kLine, kTooLong, kEnd };

// The next line of a batch file into line, without its LF or CR LF; a last line without a line
// end counts too. kTooLong (the rest of the line read and dropped) for more than kBatchLineMax
// characters: such a line is never run, neither whole nor in pieces (the tail of
// "... rm -rf /tmp/x" would be a command too, and the head is a cut one).
BatchLine ReadBatchLine(std::FILE* file, char (&line)[kBatchLineMax + 2]) {
  size_t n = 0;
  bool tooLong = false;
  bool any = false;
  int c;
  while ((c = std::getc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < kBatchLineMax + 1)  // one more than a line may hold: the CR of a CR LF
      line[n++] = static_cast<char>(c);
    else
      tooLong = true;
  }
  if (!any) return BatchLine::kEnd;
  if (c == '\n' && n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  return tooLong || n > kBatchLineMax ? BatchLine::kTooLong : BatchLine::kLine;
}

}  // namespace

int RunProgram(const char* commandLine, int wait, int seconds) {
  if (!commandLine) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return 0;
  }
  const std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  if (argv.empty()) {
    platform::SetLastError(platform::kErrorFileNotFound);
    return 0;
  }
  if (!wait) return Start(argv, kNoWait, nullptr);
  const uint64_t ms = static_cast<uint64_t>(seconds < 0 ? 0 : seconds) * 1000u;
  return Start(argv, static_cast<uint32_t>(ms >= kNoWait ? kNoWait - 1 : ms), nullptr);
}

int RunStartupBatch(const char* path, int deleteAfter) {
  if (!path) return 0;
  std::FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  LogWrite("process startup batch <%s>", path);
  char line[kBatchLineMax + 2];
  for (BatchLine read; (read = ReadBatchLine(file, line)) != BatchLine::kEnd;) {
    if (read == BatchLine::kTooLong) {
      LogWrite("process startup batch <%s>: a line longer than %zu characters is not run", path,
               kBatchLineMax);
      continue;
    }
    StrTrim(line);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') continue;
    const size_t token = std::strcspn(line, " \t");
    if (line[token] == '\0') continue;
    const int seconds = std::atoi(line);
    char* command = line + token + 1;
    while (*command == ' ' || *command == '\t') ++command;
    if (*command == '\0') continue;
    if (RunProgram(command, seconds, seconds))
      LogWrite("process <%s> OK", command);
    else
      LogWrite("process <%s> FAILED: %u", command, platform::LastError());
  }
  std::fclose(file);
  if (deleteAfter && ::unlink(path) == 0) LogWrite("process startup batch <%s> deleted", path);
  return 1;
}

int RestartSelf(int flag, const char* profilePath) {
  const std::string program = ExecutablePath();
  if (program.empty()) return 0;
  const char* profile = profilePath ? profilePath : ProfileGetPath();
  const std::vector<std::string> argv = {program, flag ? "+r" : "-r", profile};
  char line[kPathSize];
  const int length = std::snprintf(line, sizeof line, "\"%s\" %s \"%s\"", program.c_str(),
                                    argv[1].c_str(), profile);
  // A cut line would start the program with a cut profile path.
  if (length < 0 || length >= kPathSize) {
    platform::SetLastError(platform::kErrorFilenameTooLong);
    return 0;
  }
  LogWrite("==> restarting %s", line);
  platform::SpawnOptions options;
  options.program = "/proc/self/exe";
  return Start(argv, kNoWait, nullptr, options);
}

int RestartProcessElevated(const char* parameters) {
  return Restart("RestartProcessElevated", parameters, true, true);
}

int RestartProcess(const char* parameters) { return Restart("RestartProcess", parameters, false, true); }

int RespawnProcess(const char* parameters) { return Restart("RespawnProcess", parameters, false, false); }

int GetProcessCpuLoad() {
  static platform::Immortal<CpuState> state;
  std::lock_guard<std::mutex> hold(state->mutex);
  const uint64_t elapsed = Clock100ns(CLOCK_MONOTONIC);
  const uint64_t used = Clock100ns(CLOCK_PROCESS_CPUTIME_ID);
  int result = 0;
  if (state->measured) {
    if (elapsed == state->elapsed) {
      result = state->result;
    } else {
      uint64_t load = (used - state->used) * 100u / (elapsed - state->elapsed);
      if (load > 99) load = 99;  // clamped before it is narrowed
      result = static_cast<int>(load);
    }
  }
  state->measured = true;
  state->elapsed = elapsed;
  state->used = used;
  state->result = result;
  return result;
}

size_t GetProcessWorkingSet() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  size_t bytes = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      bytes = static_cast<size_t>(std::strtoull(line + 6, nullptr, 10)) * 1024u;
      break;
    }
  }
  std::fclose(status);
  return bytes;
}

int GetTimeZoneBias() { return -GetLocalTimeOffset() / 60; }

int IsProcessElevated() { return ::geteuid() == 0 ? 1 : 0; }

int RebootSystem() {
  const char* setting = std::getenv(kRebootVariable);
  const std::vector<std::string> argv =
      platform::SplitCommandLine(setting && *setting ? setting : kDefaultReboot);
  RebootRequest(argv);
  SetPrivilege("SeShutdownPrivilege", 1);
  return RebootRequest(argv);
}

int CopyTextToClipboard(const char* text) {
  if (!text) return 0;
  // The text is ready before the clipboard is touched.
  std::string utf8(std::strlen(text) * 3 + 1, '\0');
  const int length =
      ConvertCodePage(kCodePageUtf8, utf8.data(), static_cast<int>(utf8.size()), kCodePageWindows1252, text);
  if (length <= 0) return 0;
  utf8.resize(static_cast<size_t>(length - 1));

  std::vector<std::string> argv;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* display = std::getenv("DISPLAY");
  if (wayland && *wayland && !platform::FindProgram("wl-copy").empty())
    argv = {"wl-copy", "--type", "text/plain;charset=utf-8"};
  else if (display && *display && !platform::FindProgram("xclip").empty())
    argv = {"xclip", "-selection", "clipboard", "-in"};
  else
    return 0;  // no clipboard to open

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
  platform::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  platform::SpawnOptions options;
  options.stdinFd = readEnd.get();
  options.willWait = true;
  const pid_t pid = platform::SpawnProgram(argv, options);
  readEnd.reset();
  if (pid < 0) return 0;
  const bool written = WriteToChild(writeEnd.get(), utf8);
  writeEnd.reset();
  int code = -1;
  // The tool takes the text, hands the clipboard to a helper that serves it, and ends.
  return platform::WaitProgram(pid, kClipboardWaitMs, &code) == 1 && code == 0 && written ? 1 : 0;
}

int AllowWindowMessage(WindowHandle, unsigned int, unsigned int) { return 0; }
