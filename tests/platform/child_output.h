// Running a piece of a test in a forked child (to change its user ids or capabilities without
// touching the test process) and bringing its findings back as text for the parent to check.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace platformtest {

// Runs fn in a child process and returns the text fn returned; "child failed: <status>" when the
// child did not end normally (it is ended by SIGALRM after 60 seconds).
inline std::string ChildOutput(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    const std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: " + std::to_string(status);
  }
  return out;
}

// A user id for a test's child that no account uses, distinct between test processes that run
// at the same time.
inline uid_t SpareUid() { return static_cast<uid_t>(61000 + ::getpid() % 3000); }

}  // namespace platformtest
