// A stand-in renderer that looks at the room it was given and reports what it saw in one line on
// its standard error (the line the fax job logs for a renderer that fails), then fails:
//   sandbox_probe calls          every call the renderers' filter refuses, made through syscall()
//   sandbox_probe writes         creates a file in /, /dev, /usr and in the places it may write
//   sandbox_probe shm <MiB>      fills /dev/shm, at most MiB
//   sandbox_probe fork <count>   forks children that wait, at most count
//   sandbox_probe fill <MiB>     writes MiB files of 1 MiB into its current folder
//   sandbox_probe threads <n>    (not a renderer) starts n threads, says "ready" and waits
// Built without the sanitizers: their run-time makes calls the filter refuses.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// An address no call may read.
const void* const kBad = reinterpret_cast<const void*>(8);

// 0 for a call that succeeded, else its errno.
int Answer(long r) { return r < 0 ? errno : 0; }

std::string Name(int e) {
  if (e == 0) return "0";
  const char* name = strerrorname_np(e);
  return name ? name : std::to_string(e);
}

// An argument as the register it goes in: whole, whatever its type.
template <typename T>
long Register(T v) {
  if constexpr (std::is_null_pointer_v<T>) return 0;
  else if constexpr (std::is_pointer_v<T>) return reinterpret_cast<long>(v);
  else return static_cast<long>(v);
}

// The system call nr with the arguments args, made when the result is called.
template <typename... Args>
std::function<int()> Sys(long nr, Args... args) {
  return [=] { return Answer(::syscall(nr, Register(args)...)); };
}

struct Call {
  std::string name;
  int expected;  // the answer under the filter
  std::function<int()> make;
};

// Arguments are chosen so that, without the filter, the kernel fails or does nothing harmful
// (a wrong flag, a missing path, an empty length), whoever runs the probe.
std::vector<Call> Calls() {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  static char buffer[256];
  std::vector<Call> calls = {
      {"ptrace", EPERM, Sys(SYS_ptrace, 3 /*PEEKUSER*/, 0, 0, 0)},
      {"process_vm_readv", EPERM, Sys(SYS_process_vm_readv, ::getpid(), nullptr, 0, nullptr, 0, 0)},
      {"process_vm_writev", EPERM,
       Sys(SYS_process_vm_writev, ::getpid(), nullptr, 0, nullptr, 0, 0)},
      {"keyctl", EPERM, Sys(SYS_keyctl, -1L, 0, 0, 0, 0)},
      {"add_key", EPERM, Sys(SYS_add_key, kBad, kBad, kBad, 0, 0)},
      {"request_key", EPERM, Sys(SYS_request_key, kBad, kBad, kBad, 0)},
      {"bpf", EPERM, Sys(SYS_bpf, -1L, nullptr, 0)},
      {"perf_event_open", EPERM, Sys(SYS_perf_event_open, nullptr, 0, -1, -1, 0)},
      {"userfaultfd", EPERM, Sys(SYS_userfaultfd, 1 | 2)},
      {"mount", EPERM, Sys(SYS_mount, kBad, kBad, kBad, 0, kBad)},
      {"umount2", EPERM, Sys(SYS_umount2, "/no-probe", ~0L)},
      {"open_tree", EPERM, Sys(SYS_open_tree, -1, "", ~0L)},
      {"mount_setattr", EPERM, Sys(SYS_mount_setattr, -1, "", ~0L, nullptr, 0)},
      {"pivot_root", EPERM, Sys(SYS_pivot_root, "/no-probe", "/no-probe")},
      {"chroot", EPERM, Sys(SYS_chroot, kBad)},
      {"setns", EPERM, Sys(SYS_setns, -1, 0)},
      {"unshare", EPERM, Sys(SYS_unshare, 0)},
      {"kexec_load", EPERM, Sys(SYS_kexec_load, 0, 0, nullptr, ~0L)},
      {"kexec_file_load", EPERM, Sys(SYS_kexec_file_load, -1, -1, 0, nullptr, ~0L)},
      {"init_module", EPERM, Sys(SYS_init_module, nullptr, 0, "")},
      {"finit_module", EPERM, Sys(SYS_finit_module, -1, "", 0)},
      {"delete_module", EPERM, Sys(SYS_delete_module, "no_probe_module", 0)},
#ifdef SYS_iopl
      {"iopl", EPERM, Sys(SYS_iopl, 4)},
      {"ioperm", EPERM, Sys(SYS_ioperm, ~0UL, 1, 1)},
#endif
      {"swapon", EPERM, Sys(SYS_swapon, "/no-probe", ~0L)},
      {"swapoff", EPERM, Sys(SYS_swapoff, "/no-probe")},
      {"reboot", EPERM, Sys(SYS_reboot, 0, 0, 0, nullptr)},
      {"acct", EPERM, Sys(SYS_acct, "/no-probe/x")},
      {"syslog", EPERM, Sys(SYS_syslog, 10 /*SIZE_BUFFER*/, nullptr, 0)},
      {"quotactl", EPERM, Sys(SYS_quotactl, QCMD(Q_SYNC, 99), nullptr, 0, nullptr)},
      {"open_by_handle_at", EPERM, Sys(SYS_open_by_handle_at, -1, nullptr, 0)},
      {"name_to_handle_at", EPERM,
       Sys(SYS_name_to_handle_at, AT_FDCWD, "/", nullptr, nullptr, ~0L)},
      {"io_uring_setup", EPERM, Sys(SYS_io_uring_setup, 0, nullptr)},
      {"personality(ADDR_NO_RANDOMIZE)", EPERM, Sys(SYS_personality, 0x0040000L)},
      {"personality(0x80000000)", EPERM, Sys(SYS_personality, 0x80000000L)},
      {"personality(0x7fffffff)", EPERM, Sys(SYS_personality, 0x7fffffffL)},
      {"personality(query)", 0, Sys(SYS_personality, 0xffffffffL)},
      {"personality(0)", 0, Sys(SYS_personality, 0L)},
      {"ioctl(TIOCSTI)", EPERM, Sys(SYS_ioctl, null, TIOCSTI, "x")},
      {"ioctl(TIOCSTI+high bits)", EPERM, Sys(SYS_ioctl, null, TIOCSTI | (1UL << 32), "x")},
      {"ioctl(TCGETS)", ENOTTY, Sys(SYS_ioctl, null, TCGETS, buffer)},
      {"clone3", ENOSYS, Sys(SYS_clone3, nullptr, 0)},
      {"fork", 0, [] {
         const pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         if (pid > 0) ::waitpid(pid, nullptr, 0);
         return pid < 0 ? errno : 0;
       }},
  };
  // CLONE_SIGHAND without CLONE_VM is refused by the kernel before it looks at the namespaces.
  const std::pair<const char*, unsigned long> namespaces[] = {
      {"NEWNS", CLONE_NEWNS},   {"NEWCGROUP", CLONE_NEWCGROUP}, {"NEWUTS", CLONE_NEWUTS},
      {"NEWIPC", CLONE_NEWIPC}, {"NEWUSER", CLONE_NEWUSER},     {"NEWPID", CLONE_NEWPID},
      {"NEWNET", CLONE_NEWNET}};
  for (const auto& [name, flag] : namespaces) {
    calls.push_back({std::string("clone(") + name + ")", EPERM, [flag] {
                       const long r = ::syscall(SYS_clone, flag | CLONE_SIGHAND, 0, 0, 0, 0);
                       if (r == 0) ::_exit(0);
                       return Answer(r);
                     }});
  }
  return calls;
}

// calls: the summary line first, then every call and its answer.
int ProbeCalls() {
  std::string wrong, all;
  const std::vector<Call> calls = Calls();
  for (const Call& c : calls) {
    const int got = c.make();
    all += c.name + " " + Name(got) + "\n";
    if (got != c.expected) wrong += " " + c.name + "=" + Name(got);
  }
  if (wrong.empty())
    std::fprintf(stderr, "calls: all %zu answered as filtered\n", calls.size());
  else
    std::fprintf(stderr, "calls: not as filtered:%s\n", wrong.c_str());
  std::fputs(all.c_str(), stderr);
  return 1;
}

// Creates path (and removes it): "ok" or the errno's name.
std::string Create(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Name(errno);
  ::close(fd);
  ::unlink(path);
  return "ok";
}

int ProbeWrites() {
  std::string line = "writes: root=" + Create("/probe") + " dev=" + Create("/dev/probe") +
                     " usr=" + Create("/usr/probe") + " shm=" + Create("/dev/shm/probe") +
                     " job=" + Create("probe") + " tmp=" + Create("/tmp/probe");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  line += std::string(" null=") + (null >= 0 && ::write(null, "x", 1) == 1 ? "ok" : Name(errno));
  const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  char buf[16];
  line += std::string(" urandom=") +
          (random >= 0 && ::read(random, buf, sizeof buf) == sizeof buf ? "ok" : Name(errno));
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// Writes blocks of 1 MiB to path until max MiB or an error; the MiB written, *error its errno.
long WriteMiB(const char* path, long max, int* error) {
  *error = 0;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno;
    return 0;
  }
  const std::vector<char> block(1 << 20, 'x');
  long mib = 0;
  for (; mib < max; ++mib) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      *error = errno;
      break;
    }
  }
  ::close(fd);
  return mib;
}

int ProbeShm(long max) {
  int error;
  const long mib = WriteMiB("/dev/shm/fill", max, &error);
  ::unlink("/dev/shm/fill");
  if (error) std::fprintf(stderr, "shm: %s after %ld MiB\n", Name(error).c_str(), mib);
  else std::fprintf(stderr, "shm: wrote %ld MiB\n", mib);
  return 1;
}

int ProbeFork(long max) {
  std::vector<pid_t> children;
  int error = 0;
  while (static_cast<long>(children.size()) < max) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid < 0) {
      error = errno;
      break;
    }
    children.push_back(pid);
  }
  if (error) std::fprintf(stderr, "fork: %s after %zu\n", Name(error).c_str(), children.size());
  else std::fprintf(stderr, "fork: %zu without refusal\n", children.size());
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return 1;
}

int ProbeFill(long max) {
  long mib = 0;
  int error = 0;
  for (long i = 0; i < max && !error; ++i)
    mib += WriteMiB(("fill-" + std::to_string(i)).c_str(), 1, &error);
  std::fprintf(stderr, "fill: wrote %ld MiB%s%s\n", mib, error ? ", then " : "",
               error ? Name(error).c_str() : "");
  return 1;
}

int Threads(long n) {
  std::vector<std::thread> threads;
  for (long i = 0; i < n; ++i) threads.emplace_back([] { ::pause(); });
  std::printf("ready\n");
  std::fflush(stdout);
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (mode == "calls") return ProbeCalls();
  if (mode == "writes") return ProbeWrites();
  if (mode == "shm") return ProbeShm(n);
  if (mode == "fork") return ProbeFork(n);
  if (mode == "fill") return ProbeFill(n);
  if (mode == "threads") return Threads(n);
  std::fprintf(stderr, "usage: sandbox_probe calls|writes|shm|fork|fill|threads [n]\n");
  return 2;
}
