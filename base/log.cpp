// The text log. This first version formats each line and echoes it to standard error only; the
// log file, roll-over and queue follow.
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "base/strings.h"
#include "base/time.h"

namespace {
int gMode = LOG_COMMON_APPDATA;
int gOptions = 0;
}  // namespace

void LogWrite(const char* format, ...) {
  if (gMode == LOG_OFF || !format) return;
  char stamp[32];
  FormatDateTimeShort(0, stamp, sizeof stamp);
  char message[224];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0 || n >= static_cast<int>(sizeof message)) {
    message[219] = ' ';
    message[220] = message[221] = message[222] = '.';
    message[223] = 0;
  }
  for (char* p = message; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 32) *p = ' ';
  }
  char line[260];
  const int len = std::snprintf(line, sizeof line, "[%s] %s\r\n", stamp, message);
  if (len > 0) (void)!::write(2, line, static_cast<size_t>(len));
}

void LogSetMode(int mode) { gMode = mode; }
int LogGetMode() { return gMode; }
void LogSetModule(void*) {}
void LogSetOptions(int options) { gOptions = options; }
void LogGetFolder(char* out, int size) {
  if (out && size > 0) StrCopyBounded(out, "/tmp/", size);
}
void LogGetFilePath(char* out, int size, const char*) { LogGetFolder(out, size); }
int LogRollOver(const char*) { return 0; }
void LogFlush() {}
void LogFlushAll() { LogFlush(); }
void LogReportWriteError(unsigned) {}
uint32_t LogWriterThread(void*) {
  for (;;) ::pause();
}
