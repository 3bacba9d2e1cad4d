// The request body drain and the answer writer, over the raw file descriptors 0 and 1.
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

// The body's length a web server announces: CONTENT_LENGTH of decimal digits only, as CGI writes
// it; nothing for an absent, empty or malformed value, or one past 64 bits.
std::optional<uint64_t> ContentLength() {
  const char* value = std::getenv("CONTENT_LENGTH");
  if (!value || !*value) return std::nullopt;
  uint64_t length = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

}  // namespace

void InitRequestProcess() { std::signal(SIGPIPE, SIG_IGN); }

size_t DrainStandardInput() {
  // A web server sends CONTENT_LENGTH bytes and need not close the input after them, and a
  // request without a valid length has no body to wait for: reading on would wait until the
  // server gives up on the request. Only a program started by hand reads to the end.
  uint64_t left = UINT64_MAX;
  if (const std::optional<uint64_t> length = ContentLength())
    left = *length;
  else if (std::getenv("REQUEST_METHOD"))
    left = 0;
  char block[4096];
  size_t total = 0;
  while (left > 0) {
    const ssize_t n = ::read(STDIN_FILENO, block, std::min<uint64_t>(left, sizeof block));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    left -= static_cast<uint64_t>(n);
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
