// Event-log entries under the source "KALDERO" as syslog datagrams, opened and closed for every
// entry; the event log's own failure is written to the text log once per process.
#include "base/eventlog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/lasterror.h"
#include "platform/syslog_sender.h"
#include "platform/user_sid.h"

namespace {

constexpr int kErrorReportSize = 4096;

// Shared by both failure messages. It is set before the message is written: the message goes
// through the text log, whose own write failure would report here again.
std::atomic<int> gFailureLogged{0};

bool FirstFailure() { return gFailureLogged.exchange(1) == 0; }

}  // namespace

int EventReport(uint16_t type, uint16_t /*category*/, uint32_t /*eventId*/, const char* text) {
  platform::SyslogSender sender;
  if (!sender.Open()) {
    const unsigned code = platform::ErrorFromErrno(errno);
    if (FirstFailure()) LogWrite("eventrelay.dll: cannot register the event source (error %u)", code);
    return 0;
  }
  if (!sender.Send(type, text ? text : "?")) {
    const unsigned code = platform::ErrorFromErrno(errno);
    if (FirstFailure()) LogWrite("eventrelay.dll: error reporting event (error %u)", code);
    return 0;
  }
  return 1;
}

int EventReportError(uint16_t type, uint16_t category, uint32_t eventId, unsigned code) {
  char text[kErrorReportSize];
  const int n = std::snprintf(text, sizeof text, "%u ", code);
  GetSystemErrorText(code, text + n, kErrorReportSize - n);
  return EventReport(type, category, eventId, text);
}

char* GetProcessUserSid() {
  const std::string sid = platform::ProcessUserSid();
  return strdup(sid.c_str());
}
