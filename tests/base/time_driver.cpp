// Child process for the time tests that depend on the present moment (the suite pins the clock):
// every argument is one call "name arg...", answered by one line on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/time.h"

namespace {

// Splits on single spaces and drops empty words, so doubled, leading or trailing spaces add
// nothing: "custom  0" gives the two words "custom" and "0".
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == 0) {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == 0) break;
    } else {
      word += *p;
    }
  }
  return words;
}

// A missing argument reads 0, and so does text that strtol cannot read as a decimal number; the
// long it returns is narrowed to int32_t.
int32_t Arg(const std::vector<std::string>& w, size_t i) {
  return i < w.size() ? static_cast<int32_t>(std::strtol(w[i].c_str(), nullptr, 10)) : 0;
}

// Prints exactly one line for every call, so the parent can pair output lines with its arguments
// by position; an unknown or empty name answers "?".
void Answer(const char* call) {
  const std::vector<std::string> w = Words(call);
  const std::string name = w.empty() ? "" : w[0];
  const int32_t a = Arg(w, 1), b = Arg(w, 2);
  char buf[128];
  if (name == "now") {
    std::printf("%d\n", GetUnixTime());
  } else if (name == "offset") {
    std::printf("%d\n", GetLocalTimeOffset());
  } else if (name == "utctolocal") {
    std::printf("%d\n", UtcToLocal(a));
  } else if (name == "localtoutc") {
    std::printf("%d\n", LocalToUtc(a));
  } else if (name == "getters") {
    std::printf("%d %d %s %d %d %d %d %d %s %d %d\n", SecondsOfDay(a), WeekdayOf(a),
                WeekdayNameOf(a), HourOf(a), MinuteOf(a), SecondOf(a), DayOf(a), MonthOf(a),
                MonthNameOf(a), YearOf(a), TimeReserved(a));
  } else if (name == "clock") {
    std::printf("%s\n", FormatClockOrDate(a));
  } else if (name == "datelong") {
    std::printf("%s\n", FormatDateLong(a));
  } else if (name == "long") {
    std::printf("%s\n", FormatDateTimeLong(a, buf, sizeof buf));
  } else if (name == "short") {
    std::printf("%s\n", FormatDateTimeShort(a, buf, sizeof buf));
  } else if (name == "web") {
    std::printf("%s\n", FormatWebDate(a, buf, sizeof buf));
  } else if (name == "custom") {
    // The format is the rest of the call behind the time.
    const char* format = std::strchr(call, ' ');
    // The format is cut from the raw call rather than rebuilt from the words, so its own spaces
    // survive: in "custom 0 %d.%m.%Y %H:%M %Z" it starts after the second space, and with no
    // second space it is empty.
    format = format ? std::strchr(format + 1, ' ') : nullptr;
    std::printf("%s\n", FormatTimeCustom(a, buf, sizeof buf, format ? format + 1 : ""));
  } else if (name == "relative") {
    // The time comes before the reference moment, so "relative 0 12345" asks for time 0 against
    // 12345.
    std::printf("%s\n", FormatRelativeTime(buf, sizeof buf, a, b));
  } else {
    std::printf("?\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) Answer(argv[i]);
  return 0;
}
