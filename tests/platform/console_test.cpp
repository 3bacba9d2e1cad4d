// The request body drain and the answer writer, each in a forked child whose standard streams are
// pipes: what the web server would read from the answer, and what the drain takes from the body.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil.h"

namespace {

struct ChildResult {
  int exitCode = -1;
  std::string out;  // what the child wrote to its standard output
};

// Runs fn in a child with standard output on a pipe; fn ends the child itself (exit or return).
ChildResult RunWithStdoutPipe(const std::function<int()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = testutil::ForkChild([&] {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    return fn();
  });
  ::close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  r.exitCode = testutil::WaitChild(pid);
  return r;
}

TEST(Answer, EveryLineFeedLeavesAsCarriageReturnLineFeed) {
  const auto r = RunWithStdoutPipe([] {
    platform::WriteAnswer("status: 200 OK\ncontent-type: text/html\n\n");
    platform::WriteAnswer("<p>F\xFCnf</p>\nOK");
    return platform::FlushAnswer() ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "status: 200 OK\r\ncontent-type: text/html\r\n\r\n<p>F\xFCnf</p>\r\nOK");
}

TEST(Answer, LongAnswerArrivesWholeAndInOrder) {
  std::string line(99, 'x');
  line += '\n';
  std::string expected;
  const auto r = RunWithStdoutPipe([&] {
    for (int i = 0; i < 2000; ++i) platform::WriteAnswer(line.c_str());
    return platform::FlushAnswer() ? 0 : 1;
  });
  for (int i = 0; i < 2000; ++i) expected += std::string(99, 'x') + "\r\n";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes";
}

// A request that ends through exit() without flushing still delivers its answer.
TEST(Answer, FlushedWhenTheProcessExits) {
  const auto r = RunWithStdoutPipe([] {
    platform::InitRequestProcess();
    platform::WriteAnswer("Konvertierungs- oder Formatfehler\n");
    std::exit(3);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "Konvertierungs- oder Formatfehler\r\n");
}

TEST(Answer, ClosedReaderIsAFailedFlushNotADeath) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // no reader at all: the write gets EPIPE once SIGPIPE is ignored
  const pid_t pid = testutil::ForkChild([&] {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    platform::InitRequestProcess();
    platform::WriteAnswer("OK");
    return platform::FlushAnswer() ? 0 : 7;
  });
  ::close(fds[1]);
  EXPECT_EQ(testutil::WaitChild(pid), 7);
}

void Nothing(int) {}

// Standard input is a pipe whose writer waits before it sends; SIGALRM interrupts the reads every
// millisecond, and the drain must go on after each interruption.
TEST(DrainStandardInput, ReadsToTheEndThroughInterruptions) {
  const auto r = RunWithStdoutPipe([] {
    int body[2];
    if (::pipe(body) != 0) return 2;
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(body[0]);
      ::usleep(100 * 1000);
      const std::string chunk(10000, 'b');
      for (int i = 0; i < 30; ++i)
        if (::write(body[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) _exit(1);
      _exit(0);
    }
    ::close(body[1]);
    ::dup2(body[0], STDIN_FILENO);
    ::close(body[0]);
    struct sigaction sa = {};
    sa.sa_handler = Nothing;  // no SA_RESTART: a blocked read returns EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    const itimerval every = {{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    const size_t n = platform::DrainStandardInput();
    const itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::close(STDIN_FILENO);  // a drain that stopped early must not leave the writer blocked
    ::waitpid(writer, nullptr, 0);
    const std::string text = std::to_string(n);
    return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "300000");
}

TEST(DrainStandardInput, ClosedInputEndsAtOnce) {
  const auto r = RunWithStdoutPipe([] {
    ::close(STDIN_FILENO);
    const std::string text = std::to_string(platform::DrainStandardInput());
    return ::write(STDOUT_FILENO, text.data(), text.size()) > 0 ? 0 : 1;
  });
  EXPECT_EQ(r.out, "0");
}

}  // namespace
