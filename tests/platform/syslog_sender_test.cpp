#include "platform/syslog_sender.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testutil.h"

namespace {

using testutil::TempDir;

// A datagram socket bound in a scratch folder, standing in for the system's syslog receiver, and
// named to the sender through its setting for the life of the receiver.
class Receiver {
 public:
  explicit Receiver(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{30, 0};  // a missing datagram fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv(platform::kSyslogSocketVariable, path.c_str(), 1);
  }
  ~Receiver() {
    Close();
    unsetenv(platform::kSyslogSocketVariable);
  }
  bool bound() const { return bound_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::optional<std::string> Receive() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The fields of a local syslog datagram.
struct Fields {
  std::string priority, stamp, tag, pid, message;
};

// Splits "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE"; nullopt when the datagram has another form.
std::optional<Fields> Split(const std::string& d) {
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const size_t close = d.find('>');
  if (d.empty() || d[0] != '<' || close == std::string::npos) return std::nullopt;
  Fields f;
  f.priority = d.substr(1, close - 1);
  f.stamp = d.substr(close + 1, 15);
  // "Mmm dd hh:mm:ss": the day is blank-padded, the time zero-padded.
  const std::string shape = f.stamp.size() == 15 ? f.stamp : std::string();
  if (!digits(f.priority) || shape.empty() || !in(shape[0], 'A', 'Z') || !in(shape[1], 'a', 'z') ||
      !in(shape[2], 'a', 'z') || shape[3] != ' ' || (shape[4] != ' ' && !in(shape[4], '1', '3')) ||
      !in(shape[5], '0', '9') || shape[6] != ' ' || shape[9] != ':' || shape[12] != ':' ||
      !digits(shape.substr(7, 2) + shape.substr(10, 2) + shape.substr(13, 2)))
    return std::nullopt;
  const size_t tagStart = close + 1 + 15 + 1;
  const size_t open = d.find('[', tagStart);
  const size_t end = d.find("]: ", tagStart);
  if (d.size() < tagStart || d[tagStart - 1] != ' ' || open == std::string::npos ||
      end == std::string::npos || end < open)
    return std::nullopt;
  f.tag = d.substr(tagStart, open - tagStart);
  f.pid = d.substr(open + 1, end - open - 1);
  f.message = d.substr(end + 3);
  if (f.tag.empty() || !digits(f.pid)) return std::nullopt;
  return f;
}

TEST(SyslogSeverity, EventTypesMapToSeverities) {
  const struct {
    uint16_t type;
    int severity;
  } cases[] = {{platform::kEventError, 3},        {platform::kEventWarning, 4},
               {platform::kEventAuditFailure, 4}, {platform::kEventSuccess, 5},
               {platform::kEventAuditSuccess, 5}, {platform::kEventInformation, 6},
               {0x0003, 5},                       {0xFFFF, 5}};
  for (const auto& c : cases) EXPECT_EQ(platform::SyslogSeverity(c.type), c.severity) << c.type;
}

// The time stamp is GNU date's "%b %e %H:%M:%S" in the C locale, for the same local time.
TEST(SyslogDatagram, StampAsGnuDateWritesIt) {
  for (time_t t : {time_t{0}, time_t{1700000000}, time_t{1709251199}, time_t{2000000000}}) {
    testutil::RunOptions cLocale;
    cLocale.env["LC_ALL"] = "C";
    const testutil::RunResult date =
        testutil::Run({"date", "-d", "@" + std::to_string(t), "+%b %e %H:%M:%S"}, cLocale);
    ASSERT_EQ(date.exitCode, 0);
    EXPECT_EQ(platform::SyslogDatagram(platform::kEventError, "x", t, 1234),
              "<11>" + date.out.substr(0, date.out.size() - 1) + " KALDERO[1234]: x");
  }
}

// Each entry, sent by us and by util-linux logger for the same type and text, gives the same
// datagram field by field.
TEST(SyslogSender, SendsWhatLoggerSends) {
  const struct {
    uint16_t type;
    const char* loggerPriority;
    const char* text;
  } cases[] = {
      {platform::kEventError, "user.err", "\n'/var/lib/KALDERO/log/docupload.log'\n(5) Access is denied.\n"},
      {platform::kEventWarning, "user.warning", "disk almost full"},
      {platform::kEventInformation, "user.info", "caf\xE9 \xE4 100%s %n"},
      {platform::kEventSuccess, "user.notice", "?"},
      {platform::kEventAuditFailure, "user.warning", "audit"},
      {platform::kEventAuditSuccess, "user.notice", "audit"},
  };
  TempDir dir;
  const std::string socketPath = dir / "log";
  Receiver receiver(socketPath);
  ASSERT_TRUE(receiver.bound());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    platform::SyslogSender sender;
    ASSERT_TRUE(sender.Open());
    ASSERT_TRUE(sender.Send(c.type, c.text));
    const std::optional<std::string> ours = receiver.Receive();
    ASSERT_TRUE(ours);
    const testutil::RunResult logger = testutil::Run(
        {"logger", "--socket", socketPath, "--socket-errors=on", "-t", "KALDERO",
         "--id=" + std::to_string(getpid()), "-p", c.loggerPriority, "--", c.text});
    ASSERT_EQ(logger.exitCode, 0) << logger.err;
    const std::optional<std::string> theirs = receiver.Receive();
    ASSERT_TRUE(theirs);
    const std::optional<Fields> a = Split(*ours), b = Split(*theirs);
    ASSERT_TRUE(a) << *ours;
    ASSERT_TRUE(b) << *theirs;
    EXPECT_EQ(a->priority, b->priority);
    EXPECT_EQ(a->tag, b->tag);
    EXPECT_EQ(a->pid, b->pid);
    EXPECT_EQ(a->message, b->message);
    EXPECT_EQ(a->message, c.text);
  }
}

TEST(SyslogSender, FailsLikeLoggerWithoutAReceiver) {
  TempDir dir;
  const std::string missing = dir / "missing";
  const std::string closed = dir / "closed";
  {
    Receiver gone(closed);  // bound, then closed: the socket file stays, nobody receives
    ASSERT_TRUE(gone.bound());
  }
  const struct {
    std::string path;
    int error;
  } cases[] = {{missing, ENOENT}, {closed, ECONNREFUSED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setenv(platform::kSyslogSocketVariable, c.path.c_str(), 1);
    platform::SyslogSender sender;
    errno = 0;
    EXPECT_FALSE(sender.Open());
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(sender.Send(platform::kEventError, "x"));
    const testutil::RunResult logger =
        testutil::Run({"logger", "--socket", c.path, "--socket-errors=on", "-t", "KALDERO", "x"});
    EXPECT_NE(logger.exitCode, 0);
  }
  setenv(platform::kSyslogSocketVariable, (std::string("/") + std::string(200, 'a')).c_str(), 1);
  platform::SyslogSender sender;
  EXPECT_FALSE(sender.Open());
  EXPECT_EQ(errno, ENAMETOOLONG);
  unsetenv(platform::kSyslogSocketVariable);
}

TEST(SyslogSender, ReceiverThatGoesAwayIsAFailure) {
  TempDir dir;
  Receiver receiver(dir / "log");
  ASSERT_TRUE(receiver.bound());
  platform::SyslogSender sender;
  ASSERT_TRUE(sender.Open());
  errno = 0;
  EXPECT_FALSE(sender.Send(platform::kEventError, nullptr));
  EXPECT_EQ(errno, EINVAL);
  receiver.Close();
  EXPECT_FALSE(sender.Send(platform::kEventError, "x"));
  EXPECT_EQ(errno, ECONNREFUSED);
}

// A receiver that reads nothing fills up; the sender then fails at once instead of waiting. Run
// in a child that the alarm ends should the send ever block.
TEST(SyslogSender, FullReceiverFailsWithoutBlocking) {
  TempDir dir;
  Receiver receiver(dir / "log");
  ASSERT_TRUE(receiver.bound());
  const pid_t child = testutil::ForkChild(
      [] {
        platform::SyslogSender sender;
        if (!sender.Open()) return 1;
        for (int i = 0; i < 1000000; ++i) {
          if (!sender.Send(platform::kEventInformation, "filling the queue"))
            return errno == EAGAIN ? 0 : 2;
        }
        return 3;
      },
      60);
  EXPECT_EQ(testutil::WaitChild(child), 0);
  EXPECT_TRUE(receiver.Receive());  // what was queued before is intact
}

TEST(SyslogSender, SendWithoutOpenFails) {
  platform::SyslogSender sender;
  EXPECT_FALSE(sender.Send(platform::kEventError, "x"));
  EXPECT_EQ(errno, ENOTCONN);
}

}  // namespace
