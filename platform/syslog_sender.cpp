// The event-log stand-in: entries as local syslog datagrams, built like the system's `logger`
// builds them, sent on a non-blocking datagram socket.
#include "platform/syslog_sender.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

// The priority is facility times 8 plus severity, so an error entry (severity 3) starts "<11>" and
// an information entry "<14>".
constexpr int kFacilityUser = 1;

struct SeverityOf {
  uint16_t eventType;
  int severity;
};

// Searched front to back by SyslogSeverity. A type not listed here falls back to kDefaultSeverity.
constexpr SeverityOf kSeverities[] = {
    {kEventError, 3},        {kEventWarning, 4},      {kEventAuditFailure, 4},
    {kEventSuccess, 5},      {kEventAuditSuccess, 5}, {kEventInformation, 6},
};
constexpr int kDefaultSeverity = 5;

// Fixed English names: the syslog time stamp does not follow the locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Compares the whole type value, so a combined value such as 0x0003 matches no row and gets 5.
int SyslogSeverity(uint16_t eventType) {
  for (const SeverityOf& s : kSeverities)
    if (s.eventType == eventType) return s.severity;
  return kDefaultSeverity;
}

std::string SyslogDatagram(uint16_t eventType, const char* text, time_t when, pid_t pid) {
  struct tm local {};
  localtime_r(&when, &local);
  char header[96];
  // "%2d" pads the day with a space, as syslog expects: the 5th gives "Jan  5 09:03:07". The month
  // index is taken modulo 12 so it stays inside kMonths.
  std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d %s[%d]: ",
                kFacilityUser * 8 + SyslogSeverity(eventType), kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, kSyslogTag,
                static_cast<int>(pid));
  std::string datagram(header);
  // A NULL text yields the header alone.
  if (text) datagram += text;
  return datagram;
}

SyslogSender::~SyslogSender() {
  if (fd_ >= 0) ::close(fd_);
}

// Calling Open again while connected keeps the existing socket and reports success.
bool SyslogSender::Open() {
  if (fd_ >= 0) return true;
  const char* path = std::getenv(kSyslogSocketVariable);
  if (!path || !*path) path = kSyslogDefaultSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused.
  if (std::strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved across close so the caller sees why connect failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  return true;
}

bool SyslogSender::Send(uint16_t eventType, const char* text) {
  if (fd_ < 0) {
    errno = ENOTCONN;
    return false;
  }
  if (!text) {
    errno = EINVAL;
    return false;
  }
  const std::string datagram = SyslogDatagram(eventType, text, std::time(nullptr), ::getpid());
  for (;;) {
    // MSG_NOSIGNAL keeps a vanished receiver from raising SIGPIPE. Only EINTR is retried: a full
    // queue (EAGAIN) returns false at once, without waiting.
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return true;  // a datagram goes whole or not at all
    if (errno != EINTR) return false;
  }
}

}  // namespace platform
