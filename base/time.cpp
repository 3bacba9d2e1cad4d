// The programs' one form of time, 32-bit seconds since 1970: reading the clock, moving between UTC
// and local time under the process's TZ rules, and the German texts that people see.
#include "base/time.h"

#include <cstdio>
#include <ctime>

#include "base/strings.h"

namespace {

// The last instant that 32-bit time conversions take apart: 18 January 2038, 23:59:59 UTC.
constexpr int32_t kLastConvertible = 2147471999;
constexpr int kStaticSize = 128;

constexpr const char* kMonthNames[12] = {"Januar",    "Februar", "M\xE4rz",    "April",
                                         "Mai",       "Juni",    "Juli",       "August",
                                         "September", "Oktober", "November",   "Dezember"};
constexpr const char* kWeekdayNames[7] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                          "Donnerstag", "Freitag", "Samstag"};
constexpr const char* kWeekdayAbbrevs[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthAbbrevs[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A refused time has all fields -1; its names are the empty text rather than a read before the
// table.
template <int N>
const char* NameAt(const char* const (&table)[N], int index) {
  return index >= 0 && index < N ? table[index] : "";
}

// localtime_r need not consult TZ by itself; read the rules once for the process.
void LoadTimeZoneRules() {
  static const bool loaded = (tzset(), true);
  (void)loaded;
}

int32_t PresentIfZero(int32_t t) { return t == 0 ? GetUnixTime() : t; }

struct tm RefusedFields() {
  struct tm fields{};
  fields.tm_sec = fields.tm_min = fields.tm_hour = -1;
  fields.tm_mday = fields.tm_mon = fields.tm_year = -1;
  fields.tm_wday = fields.tm_yday = fields.tm_isdst = -1;
  fields.tm_zone = "";
  return fields;
}

// Local (or UTC) fields of t, limited to the range that 32-bit conversion accepts.
struct tm FieldsOf(int32_t t, bool utc = false) {
  if (t >= 0 && t <= kLastConvertible) {
    const time_t value = t;
    struct tm fields{};
    if (utc) {
      if (gmtime_r(&value, &fields)) return fields;
    } else {
      LoadTimeZoneRules();
      if (localtime_r(&value, &fields)) return fields;
    }
  }
  return RefusedFields();
}

struct tm LocalFields(int32_t t) { return FieldsOf(PresentIfZero(t)); }

// Fields as local standard time (daylight saving not in effect) through mktime, which normalises
// days beyond their month; -1 outside what 32-bit time holds.
int32_t LocalStandardToUnix(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = 0;
  const time_t result = mktime(&fields);
  if (result < 0 || result > kLastConvertible) return -1;
  return static_cast<int32_t>(result);
}

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// The caller's buffer, or the function's own when none is given.
char* Target(char* buffer, int& size, char* own) {
  if (buffer && size > 0) return buffer;
  size = kStaticSize;
  return own;
}

}  // namespace

int32_t GetUnixTime() {
  const time_t now = time(nullptr);
  if (now < 0 || now > INT32_MAX) return -1;
  return static_cast<int32_t>(now);
}

int GetLocalTimeOffset() {
  // One reading serves both sides of the difference, so it cannot straddle a second or a change
  // of daylight saving.
  LoadTimeZoneRules();
  const time_t now = time(nullptr);
  struct tm local{};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

// Wrapping as 32-bit arithmetic does rather than overflowing.
int32_t UtcToLocal(int32_t t) {
  const uint32_t offset = static_cast<uint32_t>(GetLocalTimeOffset());
  return static_cast<int32_t>(static_cast<uint32_t>(t) + offset);
}

int32_t LocalToUtc(int32_t t) {
  const uint32_t offset = static_cast<uint32_t>(GetLocalTimeOffset());
  return static_cast<int32_t>(static_cast<uint32_t>(t) - offset);
}

int32_t MakeDate(int day, int month, int year) {
  return LocalStandardToUnix(year < 1900 ? 1900 : year, Clamp(month, 1, 12), Clamp(day, 1, 31), 0,
                             0, 0);
}

int32_t SystemTimeToUnix(const SystemTime* st) {
  if (!st) return -1;
  return LocalStandardToUnix(st->year, st->month, st->day, st->hour, st->minute, st->second);
}

int SecondsOfDay(int32_t t) {
  const struct tm f = LocalFields(t);
  return f.tm_sec + 60 * f.tm_min + 3600 * f.tm_hour;
}

int WeekdayOf(int32_t t) { return LocalFields(t).tm_wday; }
const char* WeekdayNameOf(int32_t t) { return NameAt(kWeekdayNames, LocalFields(t).tm_wday); }
int HourOf(int32_t t) { return LocalFields(t).tm_hour; }
int MinuteOf(int32_t t) { return LocalFields(t).tm_min; }
int SecondOf(int32_t t) { return LocalFields(t).tm_sec; }
int DayOf(int32_t t) { return LocalFields(t).tm_mday; }
int MonthOf(int32_t t) { return LocalFields(t).tm_mon + 1; }
const char* MonthNameOf(int32_t t) { return NameAt(kMonthNames, LocalFields(t).tm_mon); }
int YearOf(int32_t t) { return LocalFields(t).tm_year + 1900; }
int TimeReserved(int32_t) { return 0; }

char* FormatClockOrDate(int32_t t) {
  static char own[kStaticSize];
  // One reading of the clock serves both t 0 and the present day it is compared with.
  const int32_t present = GetUnixTime();
  const struct tm f = FieldsOf(t == 0 ? present : t);
  const struct tm today = FieldsOf(present);
  if (f.tm_yday == today.tm_yday)
    snprintf(own, sizeof own, "%02d:%02d Uhr", f.tm_hour, f.tm_min);
  else
    snprintf(own, sizeof own, "%d.%d., %02d:%02d Uhr", f.tm_mday, f.tm_mon + 1, f.tm_hour,
             f.tm_min);
  return own;
}

char* FormatDateLong(int32_t t) {
  static char own[kStaticSize];
  const struct tm f = LocalFields(t);
  snprintf(own, sizeof own, "%d. %s %d", f.tm_mday, NameAt(kMonthNames, f.tm_mon),
           f.tm_year + 1900);
  return own;
}

char* FormatDateTimeLong(int32_t t, char* buffer, int size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  const struct tm f = LocalFields(t);
  snprintf(out, size, "%d. %s %d, %02d:%02d:%02d Uhr", f.tm_mday, NameAt(kMonthNames, f.tm_mon),
           f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
  return out;
}

char* FormatDateTimeShort(int32_t t, char* buffer, int size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  const struct tm f = LocalFields(t);
  snprintf(out, size, "%02d.%02d.%04d %02d:%02d:%02d", f.tm_mday, f.tm_mon + 1, f.tm_year + 1900,
           f.tm_hour, f.tm_min, f.tm_sec);
  return out;
}

char* FormatWebDate(int32_t t, char* buffer, int size) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  const struct tm f = FieldsOf(PresentIfZero(t), true);
  snprintf(out, size, "%s, %02d. %s %d %02d:%02d:%02d GMT", NameAt(kWeekdayAbbrevs, f.tm_wday),
           f.tm_mday, NameAt(kMonthAbbrevs, f.tm_mon), f.tm_year + 1900, f.tm_hour, f.tm_min,
           f.tm_sec);
  return out;
}

char* FormatTimeCustom(int32_t t, char* buffer, int size, const char* format) {
  static char own[kStaticSize];
  char* out = Target(buffer, size, own);
  out[0] = 0;
  if (!format) return out;
  const struct tm f = LocalFields(t);
  // strftime leaves the buffer undefined when the text does not fit; the contract is an empty one.
  if (strftime(out, static_cast<size_t>(size), format, &f) == 0) out[0] = 0;
  return out;
}

char* FormatRelativeTime(char* dst, int size, int32_t when, int32_t now) {
  if (!dst || size < 1) return dst;
  now = PresentIfZero(now);
  if (when == 0) {
    StrCopyBounded(dst, "nie", size);
    return dst;
  }

  // Unsigned, as the times are compared: a negative value counts as far in the future.
  const uint32_t w = static_cast<uint32_t>(when), n = static_cast<uint32_t>(now);
  const char* const word = w <= n ? "vor" : "in";
  const uint32_t d = w <= n ? n - w : w - n;

  struct Unit {
    uint32_t below;
    uint32_t seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {60, 1, "Sekunde"}, {3600, 60, "Minute"}, {86400, 3600, "Stunde"}};
  for (const Unit& unit : kUnits) {
    if (d < unit.below) {
      const uint32_t count = d / unit.seconds;
      snprintf(dst, size, "%s %u %s%s", word, count, unit.name, count == 1 ? "" : "n");
      return dst;
    }
  }

  const struct tm f = FieldsOf(when);
  const struct tm present = FieldsOf(now);
  if (f.tm_yday + 1 == present.tm_yday)
    snprintf(dst, size, "gestern, %02d:%02d Uhr", f.tm_hour, f.tm_min);
  else if (present.tm_yday + 1 == f.tm_yday)
    snprintf(dst, size, "morgen, %02d:%02d Uhr", f.tm_hour, f.tm_min);
  else if (f.tm_year == present.tm_year)
    snprintf(dst, size, "%02d.%02d., %02d:%02d Uhr", f.tm_mday, f.tm_mon + 1, f.tm_hour, f.tm_min);
  else
    snprintf(dst, size, "%02d.%02d.%04d, %02d:%02d Uhr", f.tm_mday, f.tm_mon + 1,
             f.tm_year + 1900, f.tm_hour, f.tm_min);
  return dst;
}
