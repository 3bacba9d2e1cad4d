// Child process for the log, lock and event-log tests that depend on what happens once per process
// (the first line, the roll-over, "MutexNoLog", the first event report). Every argument group is
// one call; calls that answer print one line on standard output.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/eventlog.h"
#include "base/locks.h"
#include "base/log.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"

namespace {

int Number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 0)); }

void WaitForFile(const char* path) {
  for (int i = 0; i < 6000 && access(path, F_OK) != 0; ++i) platform::SleepMs(10);
}

void Touch(const char* path) {
  if (FILE* f = std::fopen(path, "w")) std::fclose(f);
}

void SetClock(const char* file, const char* value) {
  if (FILE* f = std::fopen(file, "w")) {
    std::fputs(value, f);
    std::fclose(f);
  }
}

// A lock held by another thread for the whole of a timed-out wait. How the holder got it decides
// what the warnings can tell: "none" took it without booking, "booked" through EnterLockChecked,
// "left" booked it, left it and took it again without booking.
int TimeoutScenario(const char* how, unsigned timeoutMs, const char* clockFile,
                    const char* waiterClock) {
  static CriticalSection section;
  volatile int held = 0, release = 0;
  std::thread holder([&] {
    if (std::strcmp(how, "none") != 0) {
      EnterLockChecked(&section, 1000, "holder.cpp", 77);
      if (std::strcmp(how, "left") == 0) {
        LeaveLockChecked(&section, "holder.cpp", 78);
        section.TryLock();
      }
    } else {
      section.TryLock();
    }
    held = 1;
    while (!release) platform::SleepMs(1);
    section.Unlock();
  });
  while (!held) platform::SleepMs(1);
  if (clockFile) SetClock(clockFile, waiterClock);
  const int result = EnterLockChecked(&section, timeoutMs, "waiter.cpp", 12);
  release = 1;
  holder.join();
  return result;
}

// A thread that enters a lock, holds it for ms and leaves; the main thread enters it through
// EnterLockChecked meanwhile. Prints the result and who is booked afterwards.
void WaitForHolder(unsigned ms) {
  static CriticalSection section;
  volatile int held = 0;
  std::thread holder([&] {
    EnterLockChecked(&section, 1000, "holder.cpp", 5);
    held = 1;
    platform::SleepMs(ms);
    LeaveLockChecked(&section, "holder.cpp", 6);
  });
  while (!held) platform::SleepMs(1);
  const int result = EnterLockChecked(&section, 30000, "waiter.cpp", 9);
  LockOwnerRecord record{};
  LockGetOwnerRecord(&section, &record);
  std::printf("entered %d %s %d\n", result, record.file, record.line);
  LeaveLockChecked(&section, "waiter.cpp", 10);
  holder.join();
}

// Threads of the process and how many of them run at idle priority.
void PrintThreads() {
  int count = 0, idle = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++count;
      if (sched_getscheduler(static_cast<pid_t>(std::atoi(e->d_name))) == SCHED_IDLE) ++idle;
    }
    closedir(d);
  }
  std::printf("threads %d idle %d\n", count, idle);
}

// How many open descriptors of this process name a file whose name ends with name.
int DescriptorsOn(const char* name) {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64], target[4096];
      std::snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      if (t.size() >= std::strlen(name) && t.compare(t.size() - std::strlen(name), std::string::npos, name) == 0)
        ++count;
    }
    closedir(d);
  }
  return count;
}

// Waits up to 10 s for text to appear in the log file; prints whether it did.
void WaitForLogText(const char* text) {
  char path[260];
  LogGetFilePath(path, sizeof path, nullptr);
  bool found = false;
  for (int i = 0; i < 1000 && !found; ++i) {
    if (FILE* f = std::fopen(path, "rb")) {
      std::string content;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      std::fclose(f);
      found = content.find(text) != std::string::npos;
    }
    if (!found) platform::SleepMs(10);
  }
  std::printf("found %d\n", found ? 1 : 0);
}

// Waits until count threads of this process wait for the log's lock besides the holder's own
// descriptor on its lock file (a waiter keeps the lock file open while it waits), for two minutes
// at the most at a clock ten times as fast. False when they did not come.
bool WaitForStalledOpens(int count) {
  for (int i = 0; i < 120000; ++i) {
    if (DescriptorsOn("log_driver.log.lock") >= 1 + count) return true;
    platform::SleepMs(10);
  }
  return false;
}

// One thread writes a line and stays inside the log's lock: its open of the log waits for the
// log's lock file, which this call holds exclusively, as a writer that has stopped would. The main
// thread writes another line meanwhile and waits out the lock's timeout; its first warning then
// waits for the lock file as well, and only then is the lock file let go. The log must have been
// written before (its first line done, the lock file there). False when the scenario did not come
// about.
bool StuckLog() {
  char path[260];
  LogGetFilePath(path, sizeof path, nullptr);
  const std::string lock = std::string(path) + ".lock";
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    std::fprintf(stderr, "log_driver: cannot lock %s: %s\n", lock.c_str(), std::strerror(errno));
    return false;
  }
  std::thread holder([] { LogWrite("held"); });
  // The holder has the log's lock (it took it before it opened the file) when its open waits.
  // Nothing else of this process opens the lock file: the log's writer thread has no queue.
  bool stalled = WaitForStalledOpens(1);
  std::thread releaser([&stalled, fd] {
    if (!WaitForStalledOpens(2)) stalled = false;
    close(fd);
  });
  LogWrite("waiter");
  holder.join();
  releaser.join();
  std::printf("stuck done\n");
  return stalled;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string call = argv[i];
    const char* a = i + 1 < argc ? argv[i + 1] : "";
    const char* b = i + 2 < argc ? argv[i + 2] : "";
    const char* c = i + 3 < argc ? argv[i + 3] : "";
    if (call == "write") {  // write TEXT
      LogWrite("%s", a);
      ++i;
    } else if (call == "repeat") {  // repeat COUNT CHAR: a message of COUNT copies of CHAR
      LogWrite("%s", std::string(static_cast<size_t>(Number(a)), b[0]).c_str());
      i += 2;
    } else if (call == "lines") {  // lines COUNT PREFIX: COUNT lines "PREFIX <n>"
      const int n = Number(a);
      for (int k = 0; k < n; ++k) LogWrite("%s %d", b, k);
      i += 2;
    } else if (call == "mode") {
      LogSetMode(Number(a));
      ++i;
    } else if (call == "getmode") {
      std::printf("mode %d\n", LogGetMode());
    } else if (call == "options") {
      LogSetOptions(Number(a));
      ++i;
    } else if (call == "flush") {
      LogFlush();
    } else if (call == "folder") {
      char out[260];
      LogGetFolder(out, sizeof out);
      std::printf("%s\n", out);
    } else if (call == "path") {  // path NAME|-
      char out[260];
      LogGetFilePath(out, sizeof out, std::strcmp(a, "-") == 0 ? nullptr : a);
      std::printf("%s\n", out);
      ++i;
    } else if (call == "rollover") {
      std::printf("rollover %d\n", LogRollOver(a));
      ++i;
    } else if (call == "reporterror") {
      LogReportWriteError(static_cast<unsigned>(Number(a)));
      ++i;
    } else if (call == "event") {  // event TYPE TEXT|-null
      const char* text = std::strcmp(b, "-null") == 0 ? nullptr : b;
      std::printf("event %d\n", EventReport(static_cast<uint16_t>(Number(a)), 4, 0xC00203F5, text));
      i += 2;
    } else if (call == "events") {  // events COUNT TYPE TEXT: prints how many were reported
      int reported = 0;
      for (int k = 0; k < Number(a); ++k) reported += EventReport(static_cast<uint16_t>(Number(b)), 4, 0xC00203F5, c);
      std::printf("events %d\n", reported);
      i += 3;
    } else if (call == "eventerror") {  // eventerror TYPE CODE
      std::printf("event %d\n", EventReportError(static_cast<uint16_t>(Number(a)), 4, 0xC00203F5,
                                                 static_cast<unsigned>(Number(b))));
      i += 2;
    } else if (call == "sid") {
      char* sid = GetProcessUserSid();
      std::printf("%s\n", sid ? sid : "(null)");
      std::free(sid);
    } else if (call == "timeout") {  // timeout none|booked|left MS CLOCKFILE|- WAITERCLOCK|-
      const bool clock = std::strcmp(c, "-") != 0;
      const char* waiterClock = i + 4 < argc ? argv[i + 4] : "";
      const int r = TimeoutScenario(a, static_cast<unsigned>(Number(b)), clock ? c : nullptr,
                                    waiterClock);
      std::printf("timeout %d\n", r);
      i += 4;
    } else if (call == "clock") {  // clock FILE VALUE
      SetClock(a, b);
      i += 2;
    } else if (call == "waitholder") {
      WaitForHolder(static_cast<unsigned>(Number(a)));
      ++i;
    } else if (call == "leaveunused") {  // a lock entered only through EnterLockTimeout
      static CriticalSection section;
      const int entered = EnterLockTimeout(&section, 1);
      const int left = LeaveLockChecked(&section, "leaver.cpp", 31);
      volatile int stillHeld = 0;
      std::thread other([&] { stillHeld = !section.TryLock(); });
      other.join();
      std::printf("leave %d %d %d\n", entered, left, static_cast<int>(stillHeld));
    } else if (call == "polltimeout") {  // polltimeout plain|at SECONDS
      static CriticalSection section;
      volatile int held = 0, release = 0;
      std::thread holder([&] {
        section.TryLock();
        held = 1;
        while (!release) platform::SleepMs(1);
        section.Unlock();
      });
      while (!held) platform::SleepMs(1);
      const unsigned seconds = static_cast<unsigned>(Number(b));
      const int r = std::strcmp(a, "at") == 0 ? EnterLockTimeoutAt(&section, seconds, "poller.cpp", 44)
                                               : EnterLockTimeout(&section, seconds);
      release = 1;
      holder.join();
      std::printf("poll %d\n", r);
      i += 2;
    } else if (call == "checkaccess") {  // checkaccess PATH ACCESS
      const int r = CheckFileAccess(a, static_cast<uint32_t>(std::strtoul(b, nullptr, 0)));
      std::printf("access %d %u\n", r, platform::LastError());
      i += 2;
    } else if (call == "privilege") {  // privilege NAME: enables it
      const int r = SetPrivilege(a, 1);
      std::printf("privilege %d %u\n", r, platform::LastError());
      ++i;
    } else if (call == "attrs") {  // attrs INHERIT: the process-wide attributes after this call
      const platform::SecurityAttributes* sa = GetNullDaclSecurityAttributes(Number(a));
      std::printf("attrs %d\n", sa->inheritHandle);
      ++i;
    } else if (call == "threads") {
      PrintThreads();
    } else if (call == "waitlog") {
      WaitForLogText(a);
      ++i;
    } else if (call == "stuck") {
      if (!StuckLog()) return 3;
    } else if (call == "sleep") {
      platform::SleepMs(static_cast<uint32_t>(Number(a)));
      ++i;
    } else if (call == "touch") {
      Touch(a);
      ++i;
    } else if (call == "waitfifo") {  // waitfifo PATH: returns when the FIFO's writer closes it
      if (FILE* f = std::fopen(a, "rb")) {
        while (std::fgetc(f) != EOF) {
        }
        std::fclose(f);
      }
      ++i;
    } else if (call == "waitfile") {
      WaitForFile(a);
      ++i;
    } else if (call == "offthreads") {  // offthreads N: N threads switch logging off at once
      std::vector<std::thread> threads;
      volatile int go = 0;
      for (int k = 0; k < Number(a); ++k) {
        threads.emplace_back([&go] {
          while (!go) sched_yield();
          LogSetMode(LOG_OFF);
        });
      }
      go = 1;
      for (std::thread& t : threads) t.join();
      ++i;
    } else if (call == "mutexfds") {  // how many descriptors of the process hold "MutexNoLog"
      std::printf("mutexfds %d\n", DescriptorsOn("MutexNoLog.lock"));
    } else if (call == "cwd") {  // the current folder, as the system names it
      char cwd[4096];
      std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : std::strerror(errno));
    } else {
      std::fprintf(stderr, "log_driver: unknown call %s\n", call.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
