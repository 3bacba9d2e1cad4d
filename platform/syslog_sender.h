// Event reports as syslog datagrams: one datagram per entry to the local syslog socket, in the
// local form that the system's `logger` sends ("<PRI>Mmm dd hh:mm:ss KALDERO[pid]: text", the
// facility user, the local time), with the event type mapped to a severity. Sent without blocking
// and without syslog(3), so that a missing or refusing receiver is reported as failure.
//
// The socket is $KALDERO_SYSLOG_SOCKET when set to a non-empty path, else /dev/log.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace platform {

// The system's event types.
inline constexpr uint16_t kEventSuccess = 0x0000;
inline constexpr uint16_t kEventError = 0x0001;
inline constexpr uint16_t kEventWarning = 0x0002;
inline constexpr uint16_t kEventInformation = 0x0004;
inline constexpr uint16_t kEventAuditSuccess = 0x0008;
inline constexpr uint16_t kEventAuditFailure = 0x0010;

inline constexpr char kSyslogTag[] = "KALDERO";
inline constexpr char kSyslogSocketVariable[] = "KALDERO_SYSLOG_SOCKET";
inline constexpr char kSyslogDefaultSocket[] = "/dev/log";

// The syslog severity (0 emergency .. 7 debug) of an event type: error 3, warning and audit
// failure 4, success, audit success and unknown types 5 (notice), information 6.
int SyslogSeverity(uint16_t eventType);

// The datagram for one entry, as sent: priority (facility user), time stamp of `when` in local
// time with English month names, tag, "[pid]", ": " and the text unchanged.
std::string SyslogDatagram(uint16_t eventType, const char* text, time_t when, pid_t pid);

// One connection to the syslog socket, closed at scope end.
class SyslogSender {
 public:
  SyslogSender() = default;
  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // Connects to the socket. False with errno (ENOENT: no socket; ECONNREFUSED: nobody receives;
  // ENAMETOOLONG: the path does not fit a socket address) on failure.
  bool Open();

  // Sends one entry stamped now with this process's id. False with errno when not open, when the
  // text is NULL (EINVAL), or when the receiver refuses or its queue is full (EAGAIN).
  bool Send(uint16_t eventType, const char* text);

 private:
  int fd_ = -1;
};

}  // namespace platform
