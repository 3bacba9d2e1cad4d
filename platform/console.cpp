// The request body drain and the answer writer, over the raw file descriptors 0 and 1.
#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/immortal.h"
#include "platform/write_all.h"

namespace platform {
namespace {

std::string& AnswerBuffer() {
  static Immortal<std::string> buffer;  // may be flushed at exit
  return *buffer;
}

}  // namespace

void InitRequestProcess() { std::signal(SIGPIPE, SIG_IGN); }

size_t DrainStandardInput() {
  char block[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

void WriteAnswer(const char* text) {
  if (!text) return;
  // Like a text-mode stream, the answer leaves the process also when it ends without a flush.
  static const bool flushAtExit = std::atexit([] { FlushAnswer(); }) == 0;
  (void)flushAtExit;
  std::string& out = AnswerBuffer();
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') out.push_back('\r');
    out.push_back(*p);
  }
  if (out.size() >= 65536) FlushAnswer();
}

bool FlushAnswer() {
  std::string& out = AnswerBuffer();
  const bool ok = WriteAll(STDOUT_FILENO, out.data(), out.size());
  out.clear();
  return ok;
}

}  // namespace platform
