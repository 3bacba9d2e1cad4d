// Child process of the spool, snapshot, binary log, registry, product, system and process tests:
// the profile, the log and the binary log are found once per process. Runs the commands given as
// arguments in order, each printing one result line on standard output. A value "-" stands for
// NULL; "\n" inside a text argument stands for a line feed.
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/binlog.h"
#include "base/log.h"
#include "base/process.h"
#include "base/product.h"
#include "base/profile.h"
#include "base/registry.h"
#include "base/snapshot.h"
#include "base/sysinfo.h"
#include "platform/lasterror.h"
#include "platform/ticks.h"
#include "base/spool.h"

namespace {

const char* Null(const char* s) { return std::strcmp(s, "-") == 0 ? nullptr : s; }

std::string Unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (s[0] == '\\' && s[1] == 'n') {
      out += '\n';
      ++s;
    } else {
      out += *s;
    }
  }
  return out;
}

using Args = std::vector<const char*>;

// The binary log's lock file as "binlock" holds it, and an inotify watch on its opens and closes,
// set before any record is queued, so that every drain that waits for the lock is seen.
struct HeldBinLogLock {
  int lock = -1;
  int watch = -1;
};

HeldBinLogLock& BinLogLockHeld() {
  static HeldBinLogLock held;
  return held;
}

void ReleaseBinLogLock() {
  HeldBinLogLock& held = BinLogLockHeld();
  if (held.watch >= 0) ::close(held.watch);
  if (held.lock >= 0) ::close(held.lock);
  held = HeldBinLogLock();
}

// Reads the watch's events until one of mask comes (true) or timeoutMs pass without one (false).
bool AwaitLockFileEvent(int watch, uint32_t mask, int timeoutMs) {
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & mask) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

struct Command {
  int arguments;
  std::function<void(const Args&)> run;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"spoolmap",
       {2,
        [](const Args& a) {
          std::string out(static_cast<size_t>(std::atoi(a[0])) + 1, '\0');
          const char* r = MapSpoolUrlToPath(out.data(), std::atoi(a[0]), Null(a[1]));
          std::printf("%s\n", r ? r : "NULL");
        }}},
      {"spoolreplace",
       {2,
        [](const Args& a) {
          const int size = std::atoi(a[0]);
          std::string buf(static_cast<size_t>(size) + 16, '#');
          const std::string text = Unescape(a[1]);
          std::memcpy(buf.data(), text.c_str(), text.size() + 1);
          const int rc = ReplaceSpoolUrls(buf.data(), size);
          // Bytes behind the buffer must stay untouched.
          const bool guard = buf.find_first_not_of('#', static_cast<size_t>(size)) == std::string::npos;
          std::printf("%d|%s|%s\n", rc, buf.c_str(), guard ? "guard" : "OVERRUN");
        }}},
      {"snapshot",
       {2,
        [](const Args& a) {
          const int size = std::atoi(a[0]);
          std::string out(static_cast<size_t>(size) + 1, '\0');
          const std::string comment = Unescape(a[1]);
          const int rc = CreateLogSnapshot(size ? out.data() : nullptr, size,
                                           Null(a[1]) ? comment.c_str() : nullptr);
          std::printf("%d|%s\n", rc, out.c_str());
        }}},
      {"umask", {1, [](const Args& a) { ::umask(static_cast<mode_t>(std::strtoul(a[0], nullptr, 8))); }}},
      {"log", {1, [](const Args& a) { LogWrite("%s", a[0]); }}},
      // Reading a missing key adds it, which creates the profile when there is none.
      {"profileget",
       {2,
        [](const Args& a) {
          char value[260];
          std::printf("%s\n", ProfileGetString(a[0], a[1], value, sizeof value));
        }}},
      {"regdefaults", {0, [](const Args&) { SetProductRegDefaults(); }}},
      {"logmode", {1, [](const Args& a) { LogSetMode(std::atoi(a[0])); }}},
      {"cwd",
       {0,
        [](const Args&) {
          char cwd[4096];
          std::printf("%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
        }}},
      {"binvalue", {1, [](const Args& a) { BinLogWriteValue(std::strtoul(a[0], nullptr, 0)); }}},
      {"binevent",
       {8,
        [](const Args& a) {
          const char* strings[5] = {Null(a[3]), Null(a[4]), Null(a[5]), Null(a[6]), Null(a[7])};
          BinLogWriteEvent(std::strtoul(a[0], nullptr, 0), std::strtoul(a[1], nullptr, 0),
                           std::strtoul(a[2], nullptr, 0), strings);
        }}},
      // A raw record of the given length whose payload bytes count 0, 1, 2, ...
      {"binrecord",
       {1,
        [](const Args& a) {
          const int length = std::atoi(a[0]);
          std::vector<uint8_t> record(static_cast<size_t>(length < 8 ? 8 : length));
          for (size_t i = 8; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i - 8);
          BinLogSetLength(reinterpret_cast<BinLogRecord*>(record.data()),
                          static_cast<uint16_t>(length));
          BinLogWrite(reinterpret_cast<BinLogRecord*>(record.data()));
        }}},
      // count records of lengths 8 + (i * 37) % 600 from the given number on, then a flush.
      {"binmany",
       {2,
        [](const Args& a) {
          const int count = std::atoi(a[0]);
          const int base = std::atoi(a[1]);
          for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> record(8 + static_cast<size_t>((base + i) * 37 % 600), 0xAB);
            BinLogSetLength(reinterpret_cast<BinLogRecord*>(record.data()),
                            static_cast<uint16_t>(record.size()));
            BinLogWrite(reinterpret_cast<BinLogRecord*>(record.data()));
            if (i % 10 == 0) BinLogFlush();
          }
          BinLogFlush();
        }}},
      // count value records from the given value on, without a flush.
      {"binvalues",
       {2,
        [](const Args& a) {
          for (int i = 0; i < std::atoi(a[1]); ++i)
            BinLogWriteValue(static_cast<uint32_t>(std::atoi(a[0]) + i));
        }}},
      // count event records whose first value counts 0, 1, 2, ..., without a flush.
      {"binevents",
       {1,
        [](const Args& a) {
          for (int i = 0; i < std::atoi(a[0]); ++i)
            BinLogWriteEvent(static_cast<uint32_t>(i), 0, 0, nullptr);
        }}},
      {"binflush", {0, [](const Args&) { BinLogFlush(); }}},
      // Holds the binary log's lock file exclusively on a descriptor of its own, as a writer that
      // has stopped would, until "binunlock" (made 0600 when missing).
      {"binlock",
       {0,
        [](const Args&) {
          char path[260];
          BinLogGetFilePath(path, sizeof path, nullptr);
          const std::string lock = std::string(path) + ".lock";
          HeldBinLogLock& held = BinLogLockHeld();
          held.lock = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
          if (held.lock < 0 || ::flock(held.lock, LOCK_EX) != 0) std::printf("binlock failed\n");
          held.watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
          if (held.watch < 0 || ::inotify_add_watch(held.watch, lock.c_str(), IN_OPEN | IN_CLOSE) < 0)
            std::printf("binlock cannot watch\n");
        }}},
      {"binunlock", {0, [](const Args&) { ReleaseBinLogLock(); }}},
      // With "binlock" held: count times a value record (0, 1, ...) is queued and another thread
      // flushes, each started once the one before has taken its records and opened the lock file
      // (or after a fifth of a second, when it waits behind that one); then the lock goes.
      {"binflushers",
       {1,
        [](const Args& a) {
          std::vector<std::thread> flushers;
          for (int i = 0; i < std::atoi(a[0]); ++i) {
            BinLogWriteValue(static_cast<uint32_t>(i));
            flushers.emplace_back([] { BinLogFlush(); });
            AwaitLockFileEvent(BinLogLockHeld().watch, IN_OPEN, 200);
          }
          ReleaseBinLogLock();
          for (std::thread& flusher : flushers) flusher.join();
        }}},
      // With "binlock" held: another thread flushes, and once a drain waits for the lock (it has
      // opened the lock file), count value records from the given value on are queued. Prints
      // whether that wait still went on when they were all queued (no drain had closed the lock
      // file), then lets the lock go and waits for the flush.
      {"binqueuewhilewaiting",
       {2,
        [](const Args& a) {
          std::thread flusher([] { BinLogFlush(); });
          const int watch = BinLogLockHeld().watch;
          bool waiting = AwaitLockFileEvent(watch, IN_OPEN, 60000);
          for (int i = 0; i < std::atoi(a[0]); ++i)
            BinLogWriteValue(static_cast<uint32_t>(std::atoi(a[1]) + i));
          if (waiting && AwaitLockFileEvent(watch, IN_CLOSE, 0)) waiting = false;
          std::printf("queued while waiting %d\n", waiting ? 1 : 0);
          ReleaseBinLogLock();
          flusher.join();
        }}},
      {"logflushall", {0, [](const Args&) { LogFlushAll(); }}},
      {"binpath",
       {0,
        [](const Args&) {
          char path[260];
          BinLogGetFilePath(path, sizeof path, nullptr);
          std::printf("%s\n", path);
        }}},
      {"sleep", {1, [](const Args& a) { platform::SleepMs(static_cast<uint32_t>(std::atoi(a[0]))); }}},
      {"removeall",
       {1,
        [](const Args& a) {
          std::error_code ec;
          std::filesystem::remove_all(a[0], ec);
        }}},
      {"mkdir",
       {1,
        [](const Args& a) {
          std::error_code ec;
          std::filesystem::create_directories(a[0], ec);
        }}},
      {"register",
       {0,
        [](const Args&) {
          const uint32_t rc = RegisterProduct();
          std::printf("%x %u\n", rc, platform::LastError());
        }}},
      {"userdefault", {0, [](const Args&) { SetProductRegUserDefault(); }}},
      // describe cpu|os|user out|log SIZE: the line to standard output or the log, then the copy.
      {"describe",
       {3,
        [](const Args& a) {
          using Describer = void (*)(std::FILE*, char*, int);
          const std::string which = a[0];
          const Describer describe = which == "cpu" ? DescribeCpu : which == "os" ? DescribeOs : DescribeUser;
          const int size = std::atoi(a[2]);
          std::string buffer(static_cast<size_t>(size) + 1, '\0');
          describe(std::strcmp(a[1], "out") == 0 ? stdout : nullptr, size ? buffer.data() : nullptr, size);
          std::printf("copy:%s\n", buffer.c_str());
        }}},
      {"run",
       {3,
        [](const Args& a) {
          const int rc = RunProgram(Null(a[0]), std::atoi(a[1]), std::atoi(a[2]));
          std::printf("%d %u\n", rc, platform::LastError());
        }}},
      {"batch", {2, [](const Args& a) { std::printf("%d\n", RunStartupBatch(Null(a[0]), std::atoi(a[1]))); }}},
      {"restartself",
       {2, [](const Args& a) { std::printf("%d\n", RestartSelf(std::atoi(a[0]), Null(a[1]))); }}},
      {"respawn",
       {1,
        [](const Args& a) {
          const int rc = RespawnProcess(Null(a[0]));
          std::printf("%d %u\n", rc, platform::LastError());
        }}},
      {"restart",
       {1,
        [](const Args& a) {
          const int rc = RestartProcess(Null(a[0]));
          std::printf("%d %u\n", rc, platform::LastError());
        }}},
      {"restartelevated",
       {1,
        [](const Args& a) {
          const int rc = RestartProcessElevated(Null(a[0]));
          std::printf("%d %u\n", rc, platform::LastError());
        }}},
      {"elevated", {0, [](const Args&) { std::printf("%d\n", IsProcessElevated()); }}},
      {"bias", {0, [](const Args&) { std::printf("%d\n", GetTimeZoneBias()); }}},
      {"cpuload", {0, [](const Args&) { std::printf("%d\n", GetProcessCpuLoad()); }}},
      {"busy",
       {2,
        [](const Args& a) {
          const uint32_t ms = static_cast<uint32_t>(std::atoi(a[0]));
          std::vector<std::thread> threads;
          for (int i = 0; i < std::atoi(a[1]); ++i) {
            threads.emplace_back([ms] {
              const uint32_t start = platform::TickCountMs();
              volatile uint64_t spin = 0;
              while (platform::TickCountMs() - start < ms) spin = spin + 1;
            });
          }
          for (auto& t : threads) t.join();
        }}},
      {"reboot", {0, [](const Args&) { std::printf("%d\n", RebootSystem()); }}},
      // Opens descriptor 37 (not close-on-exec), which a started program must not inherit.
      {"leakfd",
       {0, [](const Args&) { std::printf("%d\n", ::dup2(::open("/dev/null", O_RDONLY), 37)); }}},
      // Waits until a child of this process has ended, and leaves it unreaped.
      {"childended",
       {0,
        [](const Args&) {
          siginfo_t info{};
          while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
          }
        }}},
      // The children of this process that have ended and not been reaped.
      {"zombies",
       {0,
        [](const Args&) {
          int zombies = 0;
          if (DIR* proc = ::opendir("/proc")) {
            while (const dirent* e = ::readdir(proc)) {
              std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
              std::string line;
              if (!std::getline(stat, line)) continue;
              const size_t close = line.rfind(')');
              if (close == std::string::npos) continue;
              char state = 0;
              int ppid = 0;
              if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                  ppid == ::getpid() && state == 'Z')
                ++zombies;
            }
            ::closedir(proc);
          }
          std::printf("%d\n", zombies);
        }}},
      // Files of this process may grow to the given size only; writes beyond fail with EFBIG.
      {"fsizelimit",
       {1,
        [](const Args& a) {
          std::signal(SIGXFSZ, SIG_IGN);
          const rlim_t limit = static_cast<rlim_t>(std::strtoull(a[0], nullptr, 10));
          struct rlimit r = {limit, limit};
          std::printf("%d\n", ::setrlimit(RLIMIT_FSIZE, &r) == 0);
        }}},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again by a restart: record the folder and the arguments in $PERIPHERY_MARKER.
  if (argc > 1 && (std::strcmp(argv[1], "+r") == 0 || std::strcmp(argv[1], "-r") == 0 ||
                   std::strcmp(argv[1], "marker") == 0)) {
    const char* marker = std::getenv("PERIPHERY_MARKER");
    if (!marker) return 3;
    const std::string temp = std::string(marker) + ".part";
    std::ofstream out(temp);
    char cwd[4096];
    out << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    std::rename(temp.c_str(), marker);
    // With $PERIPHERY_HOLD, stays until that file exists (20 s at most), then leaves "<hold>.ended".
    if (const char* hold = std::getenv("PERIPHERY_HOLD")) {
      for (int i = 0; i < 12000 && ::access(hold, F_OK) != 0; ++i) platform::SleepMs(10);
      std::ofstream(std::string(hold) + ".ended").close();
    }
    return 0;
  }
  for (int i = 1; i < argc;) {
    const auto found = Commands().find(argv[i]);
    if (found == Commands().end() || i + found->second.arguments > argc - 1) {
      std::fprintf(stderr, "unknown command or missing arguments: %s\n", argv[i]);
      return 2;
    }
    Args args(argv + i + 1, argv + i + 1 + found->second.arguments);
    found->second.run(args);
    std::fflush(stdout);
    i += 1 + found->second.arguments;
  }
  return 0;
}
