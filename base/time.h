// Time as the programs count it, a signed 32-bit number of seconds since 1970 (UTC): the clock,
// local-time conversions, and the German (plus one English) texts shown to people.
//
// In every getter and formatter the time value 0 stands for the present moment (the clock is read
// in its place); FormatRelativeTime alone shows a zero time to describe as "nie". Local fields come
// from the process's time zone rules (TZ). Only time values from 0 to 2147471999 (18 January 2038,
// 23:59:59 UTC) are taken apart; for any other value every field reads -1 (so HourOf gives -1,
// MonthOf 0, YearOf 1899) and every name reads as the empty text.
#pragma once

#include <cstdint>

// A calendar date and clock time as separate fields (the role of a Windows SYSTEMTIME): month 1-12,
// day of the month 1-31, day of the week 0-6 with 0 = Sunday.
struct SystemTime {
  uint16_t year;
  uint16_t month;
  uint16_t dayOfWeek;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// --- Clock and conversions ---

// The present time; -1 when the clock cannot be read or no longer fits into 32 bits.
int32_t GetUnixTime();

// Local time minus UTC at the present moment, in seconds (3600 for Central European Time, 7200 in
// its summer), from a single reading of the clock.
int GetLocalTimeOffset();

// t plus / minus the present local offset (GetLocalTimeOffset); 0 is not taken for "now" here.
int32_t UtcToLocal(int32_t t);
int32_t LocalToUtc(int32_t t);

// Midnight of the date taken as local standard time (daylight saving not in effect, so a summer
// date gives the instant that the clock shows as 01:00 in Central Europe). Day is held to 1-31,
// month to 1-12, a year below 1900 becomes 1900; a day beyond its month runs on into the next
// (31.2.2021 gives 3 March 2021). -1 when 32-bit time cannot hold the result.
int32_t MakeDate(int day, int month, int year);

// Year, month, day, hour, minute and second of st (local time), taken as local standard time as in
// MakeDate; weekday and milliseconds are ignored. -1 for NULL or a date that 32-bit time cannot
// hold.
int32_t SystemTimeToUnix(const SystemTime* st);

// --- Getters: t is taken apart into local fields (0 = now) ---

int SecondsOfDay(int32_t t);          // second + 60 * minute + 3600 * hour
int WeekdayOf(int32_t t);             // 0 = Sunday
const char* WeekdayNameOf(int32_t t); // "Sonntag" ... "Samstag" (a constant text)
int HourOf(int32_t t);                // 0-23
int MinuteOf(int32_t t);
int SecondOf(int32_t t);
int DayOf(int32_t t);                 // day of the month 1-31
int MonthOf(int32_t t);               // 1-12
const char* MonthNameOf(int32_t t);   // "Januar" ... "Dezember" (a constant text, Windows-1252)
int YearOf(int32_t t);                // four digits
int TimeReserved(int32_t t);          // 0 for every t

// --- Formatters (local fields, 0 = now) ---
// Texts are cut to their buffer and always terminated. Those that take a buffer use their own
// static buffer of 128 characters when buffer is NULL or size is 0 or less; the static buffer is
// overwritten by the next call of the same function and is not safe across threads. Each returns
// the buffer that holds its text.

// "%02d:%02d Uhr" when t falls on the same day of the year as the present moment (years are not
// compared), else "%d.%d., %02d:%02d Uhr" (day, month, hour, minute). Static buffer.
char* FormatClockOrDate(int32_t t);

// "%d. %s %d" (day, German month name, year). Static buffer.
char* FormatDateLong(int32_t t);

// "%d. %s %d, %02d:%02d:%02d Uhr" (day, German month name, year, hour, minute, second).
char* FormatDateTimeLong(int32_t t, char* buffer, int size);

// "%02d.%02d.%04d %02d:%02d:%02d" (day, month, year, hour, minute, second): the text log's stamp.
char* FormatDateTimeShort(int32_t t, char* buffer, int size);

// "%s, %02d. %s %d %02d:%02d:%02d GMT" (English weekday and month abbreviations), from UTC fields.
char* FormatWebDate(int32_t t, char* buffer, int size);

// strftime of the local fields with format (C locale unless the program sets another). The empty
// text when the result does not fit, when strftime fails, or for a NULL format. A conversion that
// strftime does not know is written as the C library writes it.
char* FormatTimeCustom(int32_t t, char* buffer, int size, const char* format);

// German text telling when relative to now (now 0 = the present moment): "nie" for when 0;
// "vor"/"in" with seconds, minutes or hours within a day; beyond that "gestern, %02d:%02d Uhr",
// "morgen, %02d:%02d Uhr", "%02d.%02d., %02d:%02d Uhr" in the same year, else
// "%02d.%02d.%04d, %02d:%02d Uhr". dst must be a buffer of size characters; a NULL dst or a size
// below 1 writes nothing. Returns dst.
char* FormatRelativeTime(char* dst, int size, int32_t when, int32_t now);
