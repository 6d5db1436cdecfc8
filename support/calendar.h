// Dates on the Gregorian calendar, and a visit's date and time as the user gives it.
//
//   DaysInMonth, WeekdayOf   calendar arithmetic (weekday 0 = Sunday)
//   kDateTimeForms           the forms ParseStampInput reads, as the refusals name them
//   ParseStampInput          "now", "2026-12-21 09:05" or a stamp, to a stamp
#pragma once

#include <string>

#include "support/result.h"

namespace support {

int DaysInMonth(int year, int month);
int WeekdayOf(int year, int month, int day);

inline constexpr const char* kDateTimeForms =
    "a date and time: YYYY-MM-DD [hh:mm[:ss[.cc]]], a stamp YYYY/MM/DD/W|hh:mm:ss:cc, or now";

// A visit stamp "YYYY/MM/DD/W|hh:mm:ss:cc" from "now", from "YYYY-MM-DD", "YYYY-MM-DD
// hh:mm", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD hh:mm:ss.cc" ("T" may stand for the
// blank), or from a stamp itself, whose weekday digit must then match its date.
Result<std::string> ParseStampInput(const std::string& input);

}  // namespace support
