/*
 * Turns typed date and time text into a checked stamp. ParseStampInput takes the word NOW, a full
 * 24-character stamp or a date with an optional time. Both written forms go through Digits, which
 * marks a bad place with -1, and then CheckDateTime. The full form must also carry the right
 * weekday digit and comes back unchanged; the other gets its weekday from WeekdayOf.
 */
#include "support/calendar.h"

#include <ctime>

#include "support/text.h"

namespace support {

namespace {

// Digits s[at .. at+n-1] as a number, or -1.
int Digits(const std::string& s, size_t at, size_t n) {
  // Text that is too short gives -1 here, so callers may ask for places past its end.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Hundredths have two digits and so are always 0..99.
Result<> CheckDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1) return Refused{"year 0000 does not exist"};
  if (month < 1 || month > 12)
    return Refused{"month " + std::to_string(month) + " is outside 1..12"};
  // The month test has to come first, because DaysInMonth indexes its table with month - 1.
  if (day < 1 || day > DaysInMonth(year, month))
    return Refused{"day " + std::to_string(day) + " is outside 1.." +
                   std::to_string(DaysInMonth(year, month)) + " for that month"};
  if (hour > 23) return Refused{"hour " + std::to_string(hour) + " is outside 0..23"};
  if (minute > 59) return Refused{"minute " + std::to_string(minute) + " is outside 0..59"};
  if (second > 59) return Refused{"second " + std::to_string(second) + " is outside 0..59"};
  return {};
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

int WeekdayOf(int year, int month, int day) {
  static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day ends its year. 2024-03-01 gives
  // 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a Friday with Sunday as 0.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
}

Result<std::string> ParseStampInput(const std::string& input) {
  const std::string& s = input;
  std::string upper = s;
  UpperCase(upper);
  if (upper == "NOW") return CurrentStamp();
  int year, month, day, hour = 0, minute = 0, second = 0, cc = 0;
  // The full form, such as 2024/03/01/5|14:30:05:00, is recognised by its length and separators
  // alone; the digits are judged afterwards.
  if (s.size() == 24 && s[4] == '/' && s[7] == '/' && s[10] == '/' && s[12] == '|' &&
      s[15] == ':' && s[18] == ':' && s[21] == ':') {
    year = Digits(s, 0, 4);
    month = Digits(s, 5, 2);
    day = Digits(s, 8, 2);
    int weekday = Digits(s, 11, 1);
    hour = Digits(s, 13, 2);
    minute = Digits(s, 16, 2);
    second = Digits(s, 19, 2);
    cc = Digits(s, 22, 2);
    if (year < 0 || month < 0 || day < 0 || weekday < 0 || hour < 0 || minute < 0 || second < 0 ||
        cc < 0)
      return Refused{Quoted(s) + ": a stamp has digits in every number place"};
    if (auto checked = CheckDateTime(year, month, day, hour, minute, second); !checked)
      return Refused{Quoted(s) + ": " + checked.Why()};
    int expected = WeekdayOf(year, month, day);
    if (weekday != expected) {
      static const char* const kDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
      return Refused{Quoted(s) + ": that date is a " + kDays[expected] + ", weekday digit " +
                     std::to_string(expected)};
    }
    return s;
  }
  // YYYY-MM-DD, then optionally [ T]hh:mm, :ss and .cc
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (ok) {
    year = Digits(s, 0, 4);
    month = Digits(s, 5, 2);
    day = Digits(s, 8, 2);
    ok = year >= 0 && month >= 0 && day >= 0;
  }
  // From here on, at is the end of the part read so far, and a further part is looked for only
  // while text remains. A date alone keeps the time at midnight.
  size_t at = 10;
  if (ok && s.size() > at) {
    ok = (s[at] == ' ' || s[at] == 'T' || s[at] == 't') && s.size() >= at + 6 && s[at + 3] == ':';
    if (ok) {
      hour = Digits(s, at + 1, 2);
      minute = Digits(s, at + 4, 2);
      ok = hour >= 0 && minute >= 0;
      at += 6;
    }
    if (ok && s.size() > at) {
      ok = s[at] == ':' && (second = Digits(s, at + 1, 2)) >= 0;
      at += 3;
      if (ok && s.size() > at) {
        // Hundredths need exactly two digits and must end the text, so "14:30:05.5" is refused.
        ok = (s[at] == '.' || s[at] == ',') && s.size() == at + 3 &&
             (cc = Digits(s, at + 1, 2)) >= 0;
        at += 3;
      }
    }
    ok = ok && at == s.size();
  }
  if (!ok) return Refused{Quoted(s) + " is not a date and time (" + kDateTimeForms + ")"};
  if (auto checked = CheckDateTime(year, month, day, hour, minute, second); !checked)
    return Refused{Quoted(s) + ": " + checked.Why()};
  // std::tm counts years from 1900 and months from 0. Its weekday is not derived by filling the
  // other fields, so it is set here, also with Sunday as 0.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = WeekdayOf(year, month, day);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return MakeStamp(t, cc);
}

}  // namespace support
