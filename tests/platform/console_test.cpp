// The request body drain and the answer writer, each in a forked child whose standard streams are
// pipes: what the web server would read from the answer, and what the drain takes from the body.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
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

// The body as a web server hands it over: CONTENT_LENGTH bytes on an input it may leave open.
// The child writes the body into its own standard input pipe, keeps the writer open unless the
// case closes it, drains, and tells how many bytes the drain took and how many it left; a drain
// that waits for an end that never comes runs into the child's time limit.
TEST(DrainStandardInput, ReadsTheAnnouncedBodyOnlyAndNothingWithoutOne) {
  struct Case {
    std::string name;
    std::optional<std::string> length, method;  // CONTENT_LENGTH, REQUEST_METHOD
    size_t body;
    bool closed;  // the writer closes the input after the body
    std::string taken;  // "<drained>/<left in the input>"
  };
  const Case cases[] = {
      {"the length announced, input left open", "5000", "POST", 6000, false, "5000/1000"},
      {"a length of whole blocks and one byte", "12289", "POST", 12289, false, "12289/0"},
      {"a length without a method", "3", std::nullopt, 10, false, "3/7"},
      {"input ending before the length", "100", "POST", 10, true, "10/0"},
      {"a length of 0", "0", "POST", 10, false, "0/10"},
      {"a GET without a length", std::nullopt, "GET", 10, false, "0/10"},
      {"an empty length", "", "POST", 10, false, "0/10"},
      {"a length that is no number", "12x", "POST", 10, false, "0/10"},
      {"a signed length", "+5", "POST", 10, false, "0/10"},
      {"a length past 64 bits", "18446744073709551616", "POST", 10, false, "0/10"},
      {"the largest length, input closed", "18446744073709551615", "POST", 10, true, "10/0"},
      {"started by hand", std::nullopt, std::nullopt, 10, true, "10/0"},
      {"started by hand with a malformed length", "x", std::nullopt, 10, true, "10/0"},
  };
  for (const Case& c : cases) {
    const auto r = RunWithStdoutPipe([&] {
      for (const auto& [name, value] :
           {std::pair{"CONTENT_LENGTH", c.length}, std::pair{"REQUEST_METHOD", c.method}}) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
      }
      int body[2];
      if (::pipe(body) != 0) return 2;
      const std::string bytes(c.body, 'b');
      if (::write(body[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return 3;
      if (c.closed) ::close(body[1]);
      ::dup2(body[0], STDIN_FILENO);
      ::close(body[0]);
      const size_t drained = platform::DrainStandardInput();
      ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
      size_t left = 0;
      char block[4096];
      for (ssize_t n; (n = ::read(STDIN_FILENO, block, sizeof block)) > 0;)
        left += static_cast<size_t>(n);
      const std::string text = std::to_string(drained) + "/" + std::to_string(left);
      return ::write(STDOUT_FILENO, text.data(), text.size()) > 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.taken) << c.name;
  }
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
