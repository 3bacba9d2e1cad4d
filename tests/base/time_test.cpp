// Clock, local-time conversions and the German texts, checked against Python's time module and GNU
// date under several time zones; the present moment is pinned in a child process (libfaketime).
#include "base/time.h"

#include <gtest/gtest.h>


#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace {

// The tests treat 0 .. kLast as the accepted range: the getters refuse kLast + 1, and the Python
// script for MakeDate clamps with the same number.
constexpr int32_t kLast = 2147471999;  // 18 January 2038, 23:59:59 UTC

// Sets TZ for this process (and the children it starts) and puts the old value back.
class ZoneScope {
 public:
  // The old value is kept only if TZ was set; tzset makes the C library read TZ again, so
  // local-time calls in this process follow the new zone at once.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Scopes may nest, as in the LocalTimeOffset test: the inner one is destroyed first and puts
  // back the outer zone, then the outer one restores the value from before the test.
  ~ZoneScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  // Empty when TZ was unset, so the destructor unsets it rather than setting an empty zone.
  std::optional<std::string> old_;
};

// timegm reads the fields as UTC whatever TZ says and normalises fields out of range, so a month
// one past the last rolls into the next year.
int32_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm f{};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  return static_cast<int32_t>(timegm(&f));
}

// The last Sunday of a month at 01:00 UTC: when Central Europe changes to and from summer time.
int32_t LastSundayAt0100(int year, int month) {
  // The day before the 1st of the next month is the month's last day; going back tm_wday days
  // reaches its Sunday. For March 2021, 31 March is a Wednesday (3), so the result is 28 March
  // 01:00 UTC, 1616893200.
  int32_t t = Utc(year, month + 1, 1, 1, 0, 0) - 86400;
  const time_t v = t;
  struct tm f{};
  gmtime_r(&v, &f);
  return t - f.tm_wday * 86400;
}

// getline gives no empty piece after a final separator, so "a\nb\n" splits into two lines and the
// counts can be compared with the inputs; an empty string gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Runs a Python script with the lines on its standard input; its output split into lines.
std::vector<std::string> Python(const std::string& script, const std::string& input,
                                const char* zone) {
  // The child gets the same TZ as this process so Python's localtime converts in the zone under
  // test; EXPECT rather than ASSERT lets the output be returned even after a failure.
  testutil::RunOptions options;
  options.env["TZ"] = zone;
  options.input = input;
  const testutil::RunResult r = testutil::Run({"python3", "-c", script}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Split(r.out, '\n');
}

// Instants for the comparisons: a few chosen ones, a sweep over the whole range, and the changes
// to and from summer time in every year (a second and an hour either side).
std::vector<int32_t> Instants() {
  std::vector<int32_t> ts = {1,          59,         86399,      86400,      951782400,
                             951868799,  1609459199, 1609459200, 1616893199, 1616893200,
                             1635641999, 1635642000, 1709164800, kLast - 1,  kLast};
  // The step is 64-bit because the last increment passes INT32_MAX; from 1 below kLast it yields
  // 272 instants.
  for (int64_t t = 1; t < kLast; t += 7919993) ts.push_back(static_cast<int32_t>(t));
  // 57 years, two changes each and seven offsets give 798 instants; with the 15 chosen and the 272
  // of the sweep that makes 1085, above the 900 that the test requires.
  for (int year = 1981; year <= 2037; ++year) {
    for (int month : {3, 10}) {
      const int32_t change = LastSundayAt0100(year, month);
      for (int d : {-3601, -3600, -1, 0, 1, 3599, 3600}) ts.push_back(change + d);
    }
  }
  return ts;
}

// Prints ten tab-separated columns per instant. Python counts weekdays from Monday, so +1 mod 7
// makes Sunday 0, and tm_yday is shifted to start at 0; the web column uses gmtime. The cp1252
// encoding writes the month name with the single byte that the C strings spell "\xE4".
constexpr const char* kReferenceScript = R"PY(
import sys, time
MONTHS = ["Januar", "Februar", "M\u00e4rz", "April", "Mai", "Juni", "Juli", "August",
          "September", "Oktober", "November", "Dezember"]
DAYS = ["Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"]
out = []
for line in sys.stdin:
    t = int(line)
    l = time.localtime(t)
    u = time.gmtime(t)
    wday = (l.tm_wday + 1) % 7
    fields = "%d %d %d %d %d %d %d %d" % (l.tm_sec, l.tm_min, l.tm_hour, l.tm_mday, l.tm_mon,
                                          l.tm_year, wday, l.tm_yday - 1)
    out.append("\t".join([
        str(t), fields, DAYS[wday], MONTHS[l.tm_mon - 1],
        time.strftime("%d.%m.%Y %H:%M:%S", l),
        "%d. %s %d, %s Uhr" % (l.tm_mday, MONTHS[l.tm_mon - 1], l.tm_year,
                               time.strftime("%H:%M:%S", l)),
        "%d. %s %d" % (l.tm_mday, MONTHS[l.tm_mon - 1], l.tm_year),
        time.strftime("%a, %d. %b %Y %H:%M:%S GMT", u),
        time.strftime("%d.%m.%Y %H:%M", l),
        time.strftime("%a %A %b %B %j %U %w %y %e %Z %z", l)]))
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("cp1252"))
)PY";

// A zone name as a test name ("Europe/Berlin" becomes "Europe_Berlin").
std::string TestName(std::string name) {
  // gtest accepts only letters, digits and underscores in parameter names.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

class TimeZones : public ::testing::TestWithParam<const char*> {};

// Every getter and formatter over many instants against Python's own conversion of the same value.
TEST_P(TimeZones, FieldsAndTextsMatchPython) {
  // The zone is set here too, so the functions under test convert in the same zone as the Python
  // child.
  ZoneScope zone(GetParam());
  std::string input;
  for (int32_t t : Instants()) input += std::to_string(t) + "\n";
  const std::vector<std::string> lines = Python(kReferenceScript, input, GetParam());
  // Far fewer lines would mean the child failed; 1085 are expected.
  ASSERT_GT(lines.size(), 900u);
  for (const std::string& line : lines) {
    const std::vector<std::string> col = Split(line, '\t');
    ASSERT_EQ(col.size(), 10u) << line;
    const int32_t t = std::stoi(col[0]);
    int sec, min, hour, mday, mon, year, wday, yday;
    ASSERT_EQ(std::sscanf(col[1].c_str(), "%d %d %d %d %d %d %d %d", &sec, &min, &hour, &mday, &mon,
                          &year, &wday, &yday),
              8);
    SCOPED_TRACE("t = " + col[0]);
    EXPECT_EQ(SecondOf(t), sec);
    EXPECT_EQ(MinuteOf(t), min);
    EXPECT_EQ(HourOf(t), hour);
    // Seconds since local midnight: 12:30:45 gives 45 + 1800 + 43200 = 45045.
    EXPECT_EQ(SecondsOfDay(t), sec + 60 * min + 3600 * hour);
    EXPECT_EQ(DayOf(t), mday);
    EXPECT_EQ(MonthOf(t), mon);
    EXPECT_EQ(YearOf(t), year);
    EXPECT_EQ(WeekdayOf(t), wday);
    EXPECT_EQ(TimeReserved(t), 0);
    EXPECT_STREQ(WeekdayNameOf(t), col[2].c_str());
    EXPECT_STREQ(MonthNameOf(t), col[3].c_str());
    char buf[128];
    EXPECT_STREQ(FormatDateTimeShort(t, buf, sizeof buf), col[4].c_str());
    EXPECT_STREQ(FormatDateTimeLong(t, buf, sizeof buf), col[5].c_str());
    EXPECT_STREQ(FormatDateLong(t), col[6].c_str());
    EXPECT_STREQ(FormatWebDate(t, buf, sizeof buf), col[7].c_str());
    // The same patterns are passed to Python's strftime, so %Z and %z must match its zone name and
    // offset.
    EXPECT_STREQ(FormatTimeCustom(t, buf, sizeof buf, "%d.%m.%Y %H:%M"), col[8].c_str());
    EXPECT_STREQ(FormatTimeCustom(t, buf, sizeof buf, "%a %A %b %B %j %U %w %y %e %Z %z"),
                 col[9].c_str());
  }
}

// The same for the chosen instants against GNU date, an implementation of its own.
TEST_P(TimeZones, ShortAndWebDatesMatchGnuDate) {
  ZoneScope zone(GetParam());
  // date reads one "@seconds" line per instant from standard input.
  const std::vector<int32_t> ts = {1,          86399,      951782400,  1616893199, 1616893200,
                                   1635641999, 1635642000, 1709164800, kLast};
  std::string input;
  for (int32_t t : ts) input += "@" + std::to_string(t) + "\n";
  testutil::RunOptions options;
  options.env["TZ"] = GetParam();
  // The C locale gives English day and month abbreviations, as FormatWebDate writes them.
  options.env["LC_ALL"] = "C";
  options.input = input;
  const testutil::RunResult local =
      testutil::Run({"date", "-f", "-", "+%d.%m.%Y %H:%M:%S"}, options);
  // The web date is always in UTC; the same options are reused, with LC_ALL and the input left as
  // they were.
  options.env["TZ"] = "UTC";
  const testutil::RunResult web =
      testutil::Run({"date", "-f", "-", "+%a, %d. %b %Y %H:%M:%S GMT"}, options);
  ASSERT_EQ(local.exitCode, 0) << local.err;
  ASSERT_EQ(web.exitCode, 0) << web.err;
  const std::vector<std::string> expectLocal = Split(local.out, '\n');
  const std::vector<std::string> expectWeb = Split(web.out, '\n');
  ASSERT_EQ(expectLocal.size(), ts.size());
  ASSERT_EQ(expectWeb.size(), ts.size());
  for (size_t i = 0; i < ts.size(); ++i) {
    char buf[128];
    // EXPECT_EQ compares the returned text with the std::string by content, not by pointer.
    EXPECT_EQ(FormatDateTimeShort(ts[i], buf, sizeof buf), expectLocal[i]) << ts[i];
    EXPECT_EQ(FormatWebDate(ts[i], buf, sizeof buf), expectWeb[i]) << ts[i];
  }
}

// MakeDate and SystemTimeToUnix take the date as local standard time: midnight UTC of the date
// less the zone's standard offset (Python's time.timezone), in summer as in winter.
TEST_P(TimeZones, MakeDateIsMidnightStandardTime) {
  ZoneScope zone(GetParam());
  struct Date {
    int day, month, year, hour, minute, second;
  };
  std::vector<Date> dates;
  // 1969 and 2038 lie partly outside the range and must read -1; days 29 to 31 in shorter months
  // run on into the next month.
  for (int year : {1969, 1970, 1971, 1980, 1999, 2000, 2020, 2021, 2024, 2037, 2038}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 15, 28, 29, 30, 31}) dates.push_back({day, month, year, 0, 0, 0});
    }
  }
  // Around the changes of 2021, including the hour that summer time skips and the one it repeats.
  for (Date d : std::vector<Date>{{28, 3, 2021, 1, 59, 59},
                                  {28, 3, 2021, 2, 30, 0},
                                  {28, 3, 2021, 3, 0, 0},
                                  {31, 10, 2021, 2, 30, 0},
                                  {31, 10, 2021, 3, 0, 1},
                                  {18, 1, 2038, 23, 59, 59},
                                  {19, 1, 2038, 4, 0, 0},
                                  {1, 1, 1970, 5, 0, 0}})
    dates.push_back(d);
  std::string input;
  for (const Date& d : dates) {
    input += std::to_string(d.day) + " " + std::to_string(d.month) + " " +
             std::to_string(d.year) + " " + std::to_string(d.hour) + " " +
             std::to_string(d.minute) + " " + std::to_string(d.second) + "\n";
  }
  // time.timezone is the zone's standard offset in seconds west of UTC (-3600 in Berlin), whether
  // or not summer time applies; held gives -1 outside the accepted range.
  const std::vector<std::string> lines = Python(R"PY(
import sys, time, calendar
def held(t):
    return t if 0 <= t <= 2147471999 else -1
for line in sys.stdin:
    d, m, y, h, mi, s = map(int, line.split())
    midnight = calendar.timegm((y, m, d, 0, 0, 0)) + time.timezone
    print(held(midnight), held(midnight + 3600 * h + 60 * mi + s))
)PY",
                                                input, GetParam());
  ASSERT_EQ(lines.size(), dates.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    const Date& d = dates[i];
    long long midnight = 0, exact = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lld %lld", &midnight, &exact), 2);
    SCOPED_TRACE(std::to_string(d.day) + "." + std::to_string(d.month) + "." +
                 std::to_string(d.year));
    // MakeDate ignores the hour fields; in Berlin 2.1.1970 gives 86400 - 3600 = 82800.
    EXPECT_EQ(MakeDate(d.day, d.month, d.year), midnight);
    // The third and last fields carry 3 and 999, which the expected value from Python ignores, so
    // SystemTimeToUnix must not let them move the result.
    const SystemTime st = {static_cast<uint16_t>(d.year),   static_cast<uint16_t>(d.month), 3,
                           static_cast<uint16_t>(d.day),    static_cast<uint16_t>(d.hour),
                           static_cast<uint16_t>(d.minute), static_cast<uint16_t>(d.second), 999};
    EXPECT_EQ(SystemTimeToUnix(&st), exact);
  }
}

// One zone with summer time east of UTC, UTC itself, and one west of it, where standard offsets
// have opposite signs.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZones,
                         ::testing::Values("Europe/Berlin", "UTC", "America/New_York"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return TestName(info.param);
                         });

TEST(MakeDate, ClampsItsFieldsAndRunsDaysOn) {
  ZoneScope zone("Europe/Berlin");
  EXPECT_EQ(MakeDate(0, 0, 1800), -1);  // 1 January 1900
  // 31 February 2021 runs on to 3 March, whose midnight in Berlin is 23:00 UTC on 2 March.
  EXPECT_EQ(MakeDate(31, 2, 2021), Utc(2021, 3, 2, 23, 0, 0));
  // A month above 12 is clamped to December rather than run on.
  EXPECT_EQ(MakeDate(15, 13, 2020), Utc(2020, 12, 14, 23, 0, 0));
  EXPECT_EQ(MakeDate(-5, -5, 2021), MakeDate(1, 1, 2021));
  // Days above 31 are clamped to 31, unlike 31 February, which runs on.
  EXPECT_EQ(MakeDate(99, 99, 2021), MakeDate(31, 12, 2021));
  EXPECT_EQ(MakeDate(1, 1, INT_MAX), -1);
  EXPECT_EQ(MakeDate(1, 1, 1970), -1);  // 31.12.1969 23:00 UTC
  EXPECT_EQ(MakeDate(2, 1, 1970), 82800);
  // A summer date: midnight standard time, which the clock shows as 01:00.
  const int32_t summer = MakeDate(15, 7, 2021);
  EXPECT_EQ(summer, Utc(2021, 7, 14, 23, 0, 0));
  // The value is midnight standard time, but the clock is in summer time, so it reads 01:00.
  EXPECT_EQ(HourOf(summer), 1);
  EXPECT_EQ(DayOf(summer), 15);
  EXPECT_EQ(SystemTimeToUnix(nullptr), -1);
}

// Outside 0 .. 2147471999 every field reads -1 and every name is empty.
TEST(TimeRange, RefusedTimesReadMinusOne) {
  ZoneScope zone("Europe/Berlin");
  for (int32_t t : {-1, -86400, INT32_MIN, kLast + 1, INT32_MAX}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(SecondOf(t), -1);
    EXPECT_EQ(MinuteOf(t), -1);
    EXPECT_EQ(HourOf(t), -1);
    // Each of the three fields reads -1: -1 - 60 - 3600 = -3661.
    EXPECT_EQ(SecondsOfDay(t), -3661);
    EXPECT_EQ(DayOf(t), -1);
    // Month 0 and year 1899 are -1 after adding 1 to the month and 1900 to the year, as struct tm
    // counts them.
    EXPECT_EQ(MonthOf(t), 0);
    EXPECT_EQ(YearOf(t), 1899);
    EXPECT_EQ(WeekdayOf(t), -1);
    EXPECT_STREQ(WeekdayNameOf(t), "");
    EXPECT_STREQ(MonthNameOf(t), "");
    char buf[128];
    // The month is zero-padded, so -1 + 1 = 0 prints as "00".
    EXPECT_STREQ(FormatDateTimeShort(t, buf, sizeof buf), "-1.00.1899 -1:-1:-1");
    EXPECT_STREQ(FormatDateTimeLong(t, buf, sizeof buf), "-1.  1899, -1:-1:-1 Uhr");
    EXPECT_STREQ(FormatDateLong(t), "-1.  1899");
    // The empty weekday and month names leave ", " at the start and two spaces before the year.
    EXPECT_STREQ(FormatWebDate(t, buf, sizeof buf), ", -1.  1899 -1:-1:-1 GMT");
  }
  // The last instant still converts (local: 19 January 2038, 00:59:59).
  char buf[128];
  // Berlin is one hour ahead in January, so 23:59:59 UTC is already the next day there; the
  // weekday name follows the local date, Tuesday, while the web date stays on Monday in UTC.
  EXPECT_STREQ(FormatDateTimeShort(kLast, buf, sizeof buf), "19.01.2038 00:59:59");
  EXPECT_STREQ(FormatWebDate(kLast, buf, sizeof buf), "Mon, 18. Jan 2038 23:59:59 GMT");
  EXPECT_STREQ(WeekdayNameOf(kLast), "Dienstag");
}

TEST(TimeNames, GermanTablesByteForByte) {
  ZoneScope zone("UTC");
  // The test compares bytes, so the umlaut is the single byte "\xE4", not a multibyte sequence.
  const char* const months[] = {"Januar",    "Februar", "M\xE4rz",  "April",
                                "Mai",       "Juni",    "Juli",     "August",
                                "September", "Oktober", "November", "Dezember"};
  // Noon on the 10th stays well within the month whatever the zone.
  for (int m = 1; m <= 12; ++m)
    EXPECT_STREQ(MonthNameOf(Utc(2021, m, 10, 12, 0, 0)), months[m - 1]);
  const char* const days[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                              "Donnerstag", "Freitag", "Samstag"};
  // 3 January 2021 is a Sunday, so d matches the weekday index, with 0 for Sonntag.
  for (int d = 0; d < 7; ++d) EXPECT_STREQ(WeekdayNameOf(Utc(2021, 1, 3 + d, 12, 0, 0)), days[d]);
  char buf[128];
  EXPECT_STREQ(FormatDateTimeLong(Utc(2021, 3, 7, 9, 5, 3), buf, sizeof buf),
               "7. M\xE4rz 2021, 09:05:03 Uhr");
  EXPECT_STREQ(FormatDateLong(Utc(2021, 3, 7, 9, 5, 3)), "7. M\xE4rz 2021");
  EXPECT_STREQ(FormatWebDate(Utc(2021, 3, 7, 9, 5, 3), buf, sizeof buf),
               "Sun, 07. Mar 2021 09:05:03 GMT");
  EXPECT_STREQ(FormatDateTimeShort(Utc(2021, 3, 7, 9, 5, 3), buf, sizeof buf),
               "07.03.2021 09:05:03");
}

// A null buffer or a size of 0 makes a formatter write into a static buffer of its own, which the
// next such call overwrites.
TEST(TimeBuffers, CallerBufferOrStaticOne) {
  ZoneScope zone("UTC");
  const int32_t a = Utc(2021, 3, 7, 9, 5, 3), b = Utc(2022, 11, 30, 23, 59, 58);
  using Formatter = char* (*)(int32_t, char*, int);
  for (Formatter format : {Formatter{FormatDateTimeLong}, Formatter{FormatDateTimeShort},
                           Formatter{FormatWebDate}}) {
    char buf[128];
    EXPECT_EQ(format(a, buf, sizeof buf), buf);
    // own is the static buffer, read back below to see it overwritten.
    char* own = format(a, nullptr, 128);
    const std::string first = own;
    EXPECT_NE(own, buf);
    EXPECT_EQ(format(b, buf, 0), own);  // a size of 0 selects the static buffer as well
    EXPECT_NE(first, own);              // ... and the second text replaced the first
    // A null buffer with a non-zero size also selects the static buffer.
    EXPECT_EQ(format(b, nullptr, 5), own);
  }
  char buf[8];
  // Both calls return the same static buffer, so the pointers are equal and it holds the text of
  // the later call.
  EXPECT_EQ(FormatTimeCustom(a, nullptr, 0, "%Y"), FormatTimeCustom(b, nullptr, 0, "%H"));
  EXPECT_STREQ(FormatTimeCustom(b, nullptr, 0, "%H"), "23");
  EXPECT_EQ(FormatTimeCustom(a, buf, sizeof buf, "%Y"), buf);
  // FormatDateLong takes no buffer and always returns the same static one; the next line formats a
  // again, so it reads a's date.
  EXPECT_EQ(FormatDateLong(a), FormatDateLong(b));
  EXPECT_STREQ(FormatDateLong(a), "7. M\xE4rz 2021");
}

// Each formatter cuts its text to size - 1 bytes plus a terminator and leaves the bytes after that
// untouched.
TEST(TimeBuffers, TextsAreCutAndTerminated) {
  ZoneScope zone("UTC");
  const int32_t t = Utc(2021, 3, 7, 9, 5, 3);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // Size 6 keeps five bytes, the umlaut counting as one; buf[5] holds the terminator, so buf[6]
  // still holds the filler.
  EXPECT_STREQ(FormatDateTimeLong(t, buf, 6), "7. M\xE4");
  EXPECT_EQ(buf[6], 'x');
  // Size 11 keeps the ten characters of the date and cuts off the time.
  EXPECT_STREQ(FormatDateTimeShort(t, buf, 11), "07.03.2021");
  // Size 1 leaves room only for the terminator.
  EXPECT_STREQ(FormatWebDate(t, buf, 1), "");
  char rel[4];
  // Four bytes hold "vor" of "vor 0 Sekunden".
  EXPECT_STREQ(FormatRelativeTime(rel, sizeof rel, t, t), "vor");
  // Time 0 means "nie"; two bytes keep only its "n".
  EXPECT_STREQ(FormatRelativeTime(rel, 2, 0, t), "n");
}

// strftime leaves its buffer undefined when the text does not fit: the result must be empty.
TEST(FormatTimeCustom, EmptyWhenItCannotFormat) {
  ZoneScope zone("Europe/Berlin");
  const int32_t t = Utc(2021, 3, 7, 9, 5, 3);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // "07.03.2021 10:05" has 16 characters, too many for 10; the result is empty rather than cut
  // like the other formatters.
  EXPECT_STREQ(FormatTimeCustom(t, buf, 10, "%d.%m.%Y %H:%M"), "");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_STREQ(FormatTimeCustom(t, buf, sizeof buf, nullptr), "");
  EXPECT_STREQ(FormatTimeCustom(t, buf, sizeof buf, "%d.%m.%Y"), "07.03.2021");
  // 11 bytes hold the ten characters and the terminator exactly.
  EXPECT_STREQ(FormatTimeCustom(t, buf, 11, "%d.%m.%Y"), "07.03.2021");
  const std::string wide(200, 'a');
  // A 200-character text does not fit the static buffer, so the result is empty.
  EXPECT_STREQ(FormatTimeCustom(t, nullptr, 0, wide.c_str()), "");
  // In March Berlin is on CET, one hour ahead: 09:05 UTC reads 10:05.
  EXPECT_STREQ(FormatTimeCustom(t, nullptr, 0, "%H:%M %Z"), "10:05 CET");
}

TEST(FormatRelativeTime, SecondsMinutesHoursAndDays) {
  ZoneScope zone("Europe/Berlin");
  const int32_t now = Utc(2021, 6, 15, 10, 0, 0);  // 12:00 summer time
  struct Case {
    int32_t when;
    const char* text;
  };
  // Under a minute counts seconds, under an hour whole minutes (119 s gives 1 Minute), under a day
  // whole hours, with singular forms for 1 and "in" for the future. Beyond a day, one day of the
  // year either way gives "gestern" or "morgen", another day of the same year "dd.mm.", another
  // year the full date; 0 reads "nie".
  const Case cases[] = {
      {now, "vor 0 Sekunden"},
      {now - 1, "vor 1 Sekunde"},
      {now - 59, "vor 59 Sekunden"},
      {now - 60, "vor 1 Minute"},
      {now - 119, "vor 1 Minute"},
      {now - 120, "vor 2 Minuten"},
      {now - 3599, "vor 59 Minuten"},
      {now - 3600, "vor 1 Stunde"},
      {now - 7 * 3600, "vor 7 Stunden"},
      {now - 23 * 3600, "vor 23 Stunden"},  // the previous day, but within a day
      {now - 86399, "vor 23 Stunden"},
      {now + 1, "in 1 Sekunde"},
      {now + 90, "in 1 Minute"},
      {now + 86399, "in 23 Stunden"},
      {now - 86400, "gestern, 12:00 Uhr"},
      {now - 30 * 3600 - 25 * 60, "gestern, 05:35 Uhr"},
      {now + 30 * 3600, "morgen, 18:00 Uhr"},
      {now - 3 * 86400, "12.06., 12:00 Uhr"},
      {now + 40 * 86400, "25.07., 12:00 Uhr"},
      {Utc(2020, 6, 1, 10, 0, 0), "01.06.2020, 12:00 Uhr"},
      {0, "nie"},
  };
  for (const Case& c : cases) {
    char buf[128];
    EXPECT_EQ(FormatRelativeTime(buf, sizeof buf, c.when, now), buf);
    EXPECT_STREQ(buf, c.text) << c.when;
  }
}

TEST(FormatRelativeTime, YearBoundaries) {
  ZoneScope zone("Europe/Berlin");
  char buf[128];
  // 11:00 UTC is noon in Berlin in winter.
  const int32_t newYearsEve = Utc(2021, 12, 31, 11, 0, 0);  // 12:00
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, newYearsEve - 2 * 86400, newYearsEve),
               "29.12., 12:00 Uhr");
  // Another year gives the full date.
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, Utc(2020, 11, 2, 11, 0, 0), newYearsEve),
               "02.11.2020, 12:00 Uhr");
  // 1 January 10:00 against 31 December 08:00: 26 hours back, but not "gestern".
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, Utc(2021, 12, 31, 7, 0, 0),
                                  Utc(2022, 1, 1, 9, 0, 0)),
               "31.12.2021, 08:00 Uhr");
  // Only the days of the year are compared for "gestern": a year and a day back still says so.
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, Utc(2020, 2, 29, 7, 0, 0),
                                  Utc(2021, 3, 2, 11, 0, 0)),
               "gestern, 08:00 Uhr");
  // The times are compared unsigned: the lowest value follows the highest.
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, INT32_MIN, INT32_MAX), "in 1 Sekunde");
  // Time 0 reads "nie" even when the reference is also 0.
  EXPECT_STREQ(FormatRelativeTime(buf, sizeof buf, 0, 0), "nie");
}

TEST(LocalTimeOffset, UtcToLocalWrapsLike32BitArithmetic) {
  ZoneScope zone("UTC");
  EXPECT_EQ(GetLocalTimeOffset(), 0);
  EXPECT_EQ(UtcToLocal(12345), 12345);
  EXPECT_EQ(LocalToUtc(0), 0);
  // The nested scope is destroyed first and restores UTC before the outer one restores the
  // original zone.
  ZoneScope east("Asia/Tokyo");  // no summer time: always 9 hours
  EXPECT_EQ(GetLocalTimeOffset(), 9 * 3600);
  // INT32_MAX + 32400 wraps to INT32_MIN + 32400 - 1; LocalToUtc wraps the other way.
  EXPECT_EQ(UtcToLocal(INT32_MAX), INT32_MIN + 9 * 3600 - 1);
  EXPECT_EQ(LocalToUtc(INT32_MIN), INT32_MAX - 9 * 3600 + 1);
}

// --- The present moment, pinned in a child process ---

// The driver's answers, one per call, with the clock frozen at now in the zone.
std::vector<std::string> AtPinnedTime(int64_t now, const char* zone,
                                      const std::vector<std::string>& calls) {
  const std::string library = testutil::FakeTimeLibrary();
  // A failed EXPECT lets the child still run, and its answers then fail the comparisons.
  EXPECT_FALSE(library.empty()) << "libfaketime is not installed";
  testutil::RunOptions options;
  options.env["TZ"] = zone;
  options.env["LD_PRELOAD"] = library;
  // With FAKETIME_FMT "%s" the value is read as absolute seconds since the epoch, which the clock
  // then reports.
  options.env["FAKETIME"] = std::to_string(now);
  options.env["FAKETIME_FMT"] = "%s";
  // Under AddressSanitizer the preloaded library comes before its runtime, which is harmless here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to any existing options; with none the text starts with a colon.
  options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  std::vector<std::string> argv = {testutil::Program("time_driver")};
  argv.insert(argv.end(), calls.begin(), calls.end());
  const testutil::RunResult r = testutil::Run(argv, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines = Split(r.out, '\n');
  // The driver answers every call with one line, so any other count means it failed.
  EXPECT_EQ(lines.size(), calls.size()) << r.out << r.err;
  // Missing answers become empty strings, so indexing by call position stays valid.
  lines.resize(calls.size());
  return lines;
}

std::string Call(const char* name, int64_t a) {
  return std::string(name) + " " + std::to_string(a);
}

struct Pinned {
  const char* zone;
  int64_t now;
  int offset;
  // Written with time 0, so it checks that the pinned clock is read in the local zone.
  const char* shortText;  // the present moment as FormatDateTimeShort writes it
};

// Lets gtest print the parameter as zone and time instead of raw bytes.
void PrintTo(const Pinned& p, std::ostream* os) { *os << p.zone << " at " << p.now; }

class PinnedClock : public ::testing::TestWithParam<Pinned> {};

// Time 0 reads the clock in every getter and formatter; the offset follows the zone's rules at
// that moment, also one second either side of a change to or from summer time.
TEST_P(PinnedClock, ZeroIsNow) {
  const Pinned p = GetParam();
  // From index 4 the calls come in pairs, time 0 and then the pinned time written out, which the
  // loop below compares pair by pair.
  const std::vector<std::string> calls = {
      "now",          "offset",        Call("utctolocal", 1000000), Call("localtoutc", 1000000),
      "getters 0",    Call("getters", p.now), "short 0", Call("short", p.now),
      "long 0",       Call("long", p.now),    "datelong 0", Call("datelong", p.now),
      "web 0",        Call("web", p.now),     "custom 0 %d.%m.%Y %H:%M %Z",
      Call("custom", p.now) + " %d.%m.%Y %H:%M %Z"};
  const std::vector<std::string> out = AtPinnedTime(p.now, p.zone, calls);
  EXPECT_EQ(out[0], std::to_string(p.now));
  EXPECT_EQ(out[1], std::to_string(p.offset));
  // utctolocal adds the offset at the pinned moment and localtoutc subtracts it.
  EXPECT_EQ(out[2], std::to_string(1000000 + p.offset));
  EXPECT_EQ(out[3], std::to_string(1000000 - p.offset));
  for (size_t i = 4; i < calls.size(); i += 2) EXPECT_EQ(out[i], out[i + 1]) << calls[i];
  // out[6] is "short 0".
  EXPECT_EQ(out[6], p.shortText);

  // The same instant in this process, where the functions are checked against Python.
  ZoneScope zone(p.zone);
  char buf[128];
  // out[9] is "long" at the pinned time and out[13] "web" at the pinned time.
  EXPECT_EQ(out[9], FormatDateTimeLong(static_cast<int32_t>(p.now), buf, sizeof buf));
  EXPECT_EQ(out[13], FormatWebDate(static_cast<int32_t>(p.now), buf, sizeof buf));
}

// The Berlin cases lie one second either side of each change: 02:59:59 summer time is followed by
// 02:00:00 winter time, so that hour is repeated.
INSTANTIATE_TEST_SUITE_P(
    Clock, PinnedClock,
    ::testing::Values(Pinned{"Europe/Berlin", 1610710245, 3600, "15.01.2021 12:30:45"},
                      Pinned{"Europe/Berlin", 1626348645, 7200, "15.07.2021 13:30:45"},
                      Pinned{"Europe/Berlin", 1616893199, 3600, "28.03.2021 01:59:59"},
                      Pinned{"Europe/Berlin", 1616893200, 7200, "28.03.2021 03:00:00"},
                      Pinned{"Europe/Berlin", 1635641999, 7200, "31.10.2021 02:59:59"},
                      Pinned{"Europe/Berlin", 1635642000, 3600, "31.10.2021 02:00:00"},
                      Pinned{"UTC", 1610710245, 0, "15.01.2021 11:30:45"},
                      Pinned{"America/New_York", 1610710245, -18000, "15.01.2021 06:30:45"}),
    [](const ::testing::TestParamInfo<Pinned>& info) {
      // For example "Europe_Berlin_1610710245".
      return TestName(std::string(info.param.zone) + "_" + std::to_string(info.param.now));
    });

TEST(PresentMoment, WholeTextsAtAWinterNoon) {
  const int64_t now = 1610710245;  // Friday 15 January 2021, 12:30:45 in Berlin
  const std::vector<std::string> out = AtPinnedTime(
      now, "Europe/Berlin",
      {"getters 0", "long 0", "datelong 0", "web 0", "custom 0 %d.%m.%Y %H:%M"});
  // The getters in the driver's order: seconds of the day 45045, weekday 5 and its name, hour,
  // minute, second, day, month and its name, year and TimeReserved.
  EXPECT_EQ(out[0], "45045 5 Freitag 12 30 45 15 1 Januar 2021 0");
  EXPECT_EQ(out[1], "15. Januar 2021, 12:30:45 Uhr");
  EXPECT_EQ(out[2], "15. Januar 2021");
  // The web date is written in UTC, one hour behind Berlin in winter.
  EXPECT_EQ(out[3], "Fri, 15. Jan 2021 11:30:45 GMT");
  EXPECT_EQ(out[4], "15.01.2021 12:30");
}

TEST(PresentMoment, ClockOrDate) {
  const int64_t now = 1610710245;  // Friday 15 January 2021, 12:30:45 in Berlin
  const std::vector<std::string> out =
      AtPinnedTime(now, "Europe/Berlin",
                   {"clock 0", Call("clock", now - 12 * 3600), Call("clock", now + 11 * 3600),
                    Call("clock", now - 3 * 86400), Call("clock", now + 86400),
                    Call("clock", now - 366 * 86400), Call("clock", -1)});
  // Times on the same day of the year show only the clock; others show the unpadded day and month
  // as well.
  EXPECT_EQ(out[0], "12:30 Uhr");
  EXPECT_EQ(out[1], "00:30 Uhr");
  EXPECT_EQ(out[2], "23:30 Uhr");
  EXPECT_EQ(out[3], "12.1., 12:30 Uhr");
  EXPECT_EQ(out[4], "16.1., 12:30 Uhr");
  // Only the day of the year is compared, so a date a year earlier on the 15th of January still
  // shows just the clock.
  EXPECT_EQ(out[5], "12:30 Uhr");  // 15 January 2020: the same day of the year
  // -1 is refused: every field reads -1 and the month reads 0.
  EXPECT_EQ(out[6], "-1.0., -1:-1 Uhr");
}

TEST(PresentMoment, RelativeToNow) {
  const int64_t now = 1626348645;  // Thursday 15 July 2021, 13:30:45 in Berlin
  const std::vector<std::string> out = AtPinnedTime(
      now, "Europe/Berlin",
      {"relative 0 0", "relative 0 12345", Call("relative", now) + " 0",
       Call("relative", now - 7 * 3600) + " 0", Call("relative", now + 90) + " 0",
       Call("relative", now - 30 * 3600) + " 0", Call("relative", now + 30 * 3600) + " 0",
       Call("relative", now - 10 * 86400) + " 0"});
  // Time 0 reads "nie" both against the pinned clock and against 12345.
  EXPECT_EQ(out[0], "nie");
  EXPECT_EQ(out[1], "nie");
  // A reference of 0 means the present moment, read from the pinned clock.
  EXPECT_EQ(out[2], "vor 0 Sekunden");
  EXPECT_EQ(out[3], "vor 7 Stunden");
  EXPECT_EQ(out[4], "in 1 Minute");
  // 30 hours before 13:30 on 15 July is 07:30 on 14 July.
  EXPECT_EQ(out[5], "gestern, 07:30 Uhr");
  EXPECT_EQ(out[6], "morgen, 19:30 Uhr");
  EXPECT_EQ(out[7], "05.07., 13:30 Uhr");
}

// A clock beyond what 32 bits hold reads -1, and "now" then has no fields.
TEST(PresentMoment, ClockBeyond2038) {
  const std::vector<std::string> out =
      AtPinnedTime(2147483648LL, "UTC", {"now", "getters 0", "short 0"});
  EXPECT_EQ(out[0], "-1");
  // The clock reads -1, so the fields are refused; the empty names leave two spaces and
  // TimeReserved still reads 0.
  EXPECT_EQ(out[1], "-3661 -1  -1 -1 -1 -1 0  1899 0");
  EXPECT_EQ(out[2], "-1.00.1899 -1:-1:-1");
}

}  // namespace
