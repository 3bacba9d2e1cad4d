// Event-log reports as syslog datagrams, received on a socket of the test and compared field by
// field with what util-linux logger sends for the same entry. The once-per-process failure
// message is checked in the log driver.
#include "base/eventlog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log_env.h"
#include "platform/lasterror.h"
#include "testutil.h"

namespace {

using logtest::LogEnv;
using logtest::Messages;
using testutil::Quote;
using testutil::RunResult;

// The five header fields and the message text of one datagram, as split out by Parse.
struct Datagram {
  std::string priority, stamp, tag, pid, text;
};

// "<pri>Mmm dd hh:mm:ss TAG[pid]: text"
Datagram Parse(const std::string& d) {
  Datagram out;
  const size_t close = d.find('>');
  const size_t open = d.find('[', close);
  const size_t end = d.find("]: ", open);
  const bool ok = !d.empty() && d[0] == '<' && close != std::string::npos && close > 1 &&
                  open != std::string::npos && end != std::string::npos && open > close + 17;
  EXPECT_TRUE(ok) << d;
  if (!ok) return out;
  out.priority = d.substr(1, close - 1);
  out.stamp = d.substr(close + 1, 15);
  out.tag = d.substr(close + 17, open - close - 17);
  out.pid = d.substr(open + 1, end - open - 1);
  out.text = d.substr(end + 3);
  EXPECT_EQ(out.priority.find_first_not_of("0123456789"), std::string::npos) << d;
  EXPECT_EQ(out.pid.find_first_not_of("0123456789"), std::string::npos) << d;
  EXPECT_EQ(d[close + 16], ' ') << d;
  // "Mmm dd hh:mm:ss" with the day padded by a blank
  std::string shape = out.stamp;
  // Position 4 is the blank before a one-digit day. Making it '0' lets "Jan  5" pass the same
  // check as "Jan 15".
  if (shape.size() == 15 && shape[4] == ' ') shape[4] = '0';
  EXPECT_TRUE(logtest::HasShape(shape.substr(3), " ## ##:##:##") && std::isupper(shape[0]) &&
              std::islower(shape[1]) && std::islower(shape[2]))
      << d;
  return out;
}

// What logger sends for the same entry: the tag, the pid and the priority given.
std::string LoggerDatagram(const LogEnv& env, const std::string& priority, const std::string& pid,
                           const std::string& text) {
  // A separate socket path keeps logger's datagram apart from the driver's receiver. Passing our
  // pid through --id makes the pids comparable.
  logtest::SyslogReceiver receiver(env.SocketPath() + ".logger");
  const RunResult r = testutil::Shell("logger --socket-errors=on -u " +
                                      Quote(env.SocketPath() + ".logger") + " -t KALDERO --id=" +
                                      pid + " -p " + priority + " -- " + Quote(text));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> got = receiver.Drain();
  EXPECT_EQ(got.size(), 1u);
  std::filesystem::remove(env.SocketPath() + ".logger");
  return got.empty() ? "" : got[0];
}

TEST(EventLogTest, EntriesMatchWhatLoggerSends) {
  struct Case {
    const char* type;
    const char* priority;
    const char* text;
  };
  // Event types map to syslog priorities: 1 to err, 2 and 16 to warning, 4 to info, and 0 and 8 to
  // notice. Line breaks and a non-ASCII byte must pass through unchanged.
  const Case cases[] = {
      {"1", "user.err", "\n'/var/lib/KALDERO/log/docupload.log'\n(5) Access is denied.\n"},
      {"2", "user.warning", "warning text"},
      {"4", "user.info", "information text \xE4"},
      {"0", "user.notice", "success"},
      {"8", "user.notice", "audit success"},
      {"16", "user.warning", "audit failure"},
  };
  LogEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    logtest::SyslogReceiver receiver(env.SocketPath());
    const RunResult r = env.Drive({"event", c.type, c.text});
    EXPECT_EQ(r.out, "event 1\n") << r.err;
    const std::vector<std::string> got = receiver.Drain();
    ASSERT_EQ(got.size(), 1u);
    const Datagram ours = Parse(got[0]);
    const Datagram theirs = Parse(LoggerDatagram(env, c.priority, ours.pid, c.text));
    EXPECT_EQ(ours.priority, theirs.priority);
    EXPECT_EQ(ours.tag, theirs.tag);
    EXPECT_EQ(ours.tag, "KALDERO");
    EXPECT_EQ(ours.pid, theirs.pid);
    EXPECT_EQ(ours.text, theirs.text);
    EXPECT_EQ(ours.text, c.text);
    // The two stamps are taken at different moments, so only their length and month name are
    // compared.
    EXPECT_EQ(ours.stamp.size(), theirs.stamp.size());
    EXPECT_EQ(ours.stamp.substr(0, 3), theirs.stamp.substr(0, 3));  // same month name
    // Each case binds a new receiver on the same socket path, so the file is removed after each
    // one.
    std::filesystem::remove(env.SocketPath());
  }
}

TEST(EventLogTest, NullTextIsReportedAsQuestionMark) {
  LogEnv env;
  logtest::SyslogReceiver receiver(env.SocketPath());
  EXPECT_EQ(env.Drive({"event", "1", "-null"}).out, "event 1\n");
  const std::vector<std::string> got = receiver.Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Parse(got[0]).text, "?");
}

TEST(EventLogTest, ErrorReportCarriesTheCodeAndItsText) {
  LogEnv env;
  logtest::SyslogReceiver receiver(env.SocketPath());
  // Type 2 is user.warning: facility 1 times 8 plus severity 4 gives priority 12.
  EXPECT_EQ(env.Drive({"eventerror", "1", "5", "eventerror", "2", "987654"}).out,
            "event 1\nevent 1\n");
  const std::vector<std::string> got = receiver.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Parse(got[0]).text, "5 Access is denied.");
  EXPECT_EQ(Parse(got[1]).text, "987654 ");  // no text for the code
  EXPECT_EQ(Parse(got[1]).priority, "12");
}

TEST(EventLogTest, FirstFailureOfTheProcessIsLoggedOnce) {
  LogEnv env;  // no receiver: the socket does not exist
  // Both events fail, and the two reporterror commands add nothing: the log holds one message with
  // error 2.
  const RunResult r = env.Drive({"event", "1", "a", "event", "4", "b", "reporterror", "5",
                                 "reporterror", "6"});
  EXPECT_EQ(r.out, "event 0\nevent 0\n");
  EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())),
            std::vector<std::string>{"eventrelay.dll: cannot register the event source (error 2)"});
}

TEST(EventLogTest, RefusedEntryIsLoggedOnceAndLaterFailuresOfEitherKindAreNot) {
  LogEnv env;
  auto receiver = std::make_unique<logtest::SyslogReceiver>(env.SocketPath());
  // Nobody reads: the receiver's queue fills and the next entry is refused without waiting.
  const pid_t child = env.DriveInBackground(
      {"events", "600", "4", "queued", "touch", env / "full", "waitfile", env / "closed", "event",
       "1", "after close"});
  // Waits up to 6000 × 10 ms = 60 s for the driver to signal that its 600 queued entries hit a
  // full queue.
  for (int i = 0; i < 6000 && !testutil::Exists(env / "full"); ++i) ::usleep(10000);
  receiver->Close();  // the socket file stays; connecting to it is now refused
  testutil::WriteFile(env / "closed", "");
  ASSERT_EQ(testutil::WaitChild(child), 0);
  // Only the EAGAIN refusal of the full queue is logged. The refused connection of the final
  // "after close" event adds no second message.
  const std::string refused = std::to_string(platform::ErrorFromErrno(EAGAIN));
  EXPECT_EQ(Messages(testutil::ReadFile(env.LogPath())),
            std::vector<std::string>{"eventrelay.dll: error reporting event (error " + refused + ")"});
}

TEST(EventLogTest, ProcessUserSidNamesTheEffectiveUser) {
  LogEnv env;
  const RunResult r = env.Drive({"sid"});
  // The driver's SID ends with the numeric user id. The line feed in the output of `id -u` matches
  // the driver's own line end.
  EXPECT_EQ(r.out, "S-1-22-1-" + testutil::Shell("id -u").out);
}

}  // namespace
