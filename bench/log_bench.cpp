// Benchmark driver for the text log: COUNT lines through LogWrite, or the same lines appended
// plainly. Prints the milliseconds the lines took (start-up left out).
// Usage: log_bench log COUNT             LogWrite into the log of $PROGRAMDATA
//        log_bench append COUNT FILE     open, append, close per line (as processes that share a
//                                        file must)
//        log_bench append-once COUNT FILE  one open, COUNT appends
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/time.h"

namespace {

constexpr char kMessage[] = "soundupload: converted %d samples to 0x108 in %d ms";

// The line LogWrite makes for message k, with the same stamp and bytes.
std::string Line(int k) {
  char stamp[32], message[224], line[260];
  FormatDateTimeShort(0, stamp, sizeof stamp);
  std::snprintf(message, sizeof message, kMessage, 8000 + k, k % 97);
  std::snprintf(line, sizeof line, "[%s] %s\r\n", stamp, message);
  return line;
}

bool Append(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s log|append|append-once COUNT [FILE]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int count = std::atoi(argv[2]);
  const char* file = argc > 3 ? argv[3] : nullptr;
  if (mode != "log" && !file) return 2;
  // The first line's set-up (folder, roll-over, writer thread) is not timed.
  if (mode == "log") LogWrite("bench start");

  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  if (mode == "log") {
    for (int k = 0; k < count; ++k) LogWrite(kMessage, 8000 + k, k % 97);
  } else if (mode == "append") {
    for (int k = 0; k < count && ok; ++k) {
      const std::string line = Line(k);
      const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      ok = fd >= 0 && Append(fd, line);
      if (fd >= 0) ::close(fd);
    }
  } else if (mode == "append-once") {
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ok = fd >= 0;
    for (int k = 0; k < count && ok; ++k) ok = Append(fd, Line(k));
    if (fd >= 0) ::close(fd);
  } else {
    return 2;
  }
  const auto end = std::chrono::steady_clock::now();
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(end - start).count());
  return ok ? 0 : 1;
}
