// The renderers' system call filter, loaded as bubblewrap loads it into a child that then runs the
// probe (tests/platform/sandbox_probe.cpp): every call it names is refused. Run as root, the
// probe's calls would otherwise answer with the kernel's own errors, which are not EPERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/seccomp_filter.h"
#include "testutil.h"

namespace {

// Runs the probe's calls, under the filter when filter is given; what it wrote.
std::string ProbeCalls(const std::vector<char>* filter) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const std::string probe = testutil::Program("sandbox_probe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 2);
    if (filter) {
      sock_fprog program{};
      program.len = static_cast<unsigned short>(filter->size() / sizeof(sock_filter));
      program.filter = reinterpret_cast<sock_filter*>(const_cast<char*>(filter->data()));
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        ::_exit(3);
    }
    ::execl(probe.c_str(), probe.c_str(), "calls", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
    text += "probe ended with status " + std::to_string(status);
  return text;
}

TEST(SeccompFilterTest, EveryCallItNamesIsRefusedAndTheRestPass) {
  std::string error;
  platform::UniqueFd fd = platform::BuildRendererFilter(&error);
  ASSERT_TRUE(fd) << error;
  EXPECT_GE(fd.get(), 3);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::vector<char> filter;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) filter.insert(filter.end(), buf, buf + n);
  ASSERT_FALSE(filter.empty());
  ASSERT_EQ(filter.size() % sizeof(sock_filter), 0u);

  const std::string filtered = ProbeCalls(&filter);
  EXPECT_EQ(filtered.rfind("calls: all ", 0), 0u) << filtered;
  EXPECT_NE(filtered.find("answered as filtered\n"), std::string::npos) << filtered;
  // Without the filter the probe tells it: its calls do not all answer as filtered.
  const std::string open = ProbeCalls(nullptr);
  EXPECT_EQ(open.rfind("calls: not as filtered:", 0), 0u) << open;
}

}  // namespace
