// Text and number helpers shared by all programs, and the 24-character date-time stamp.
//
//   RemoveBlanks, TrimLeft, UpperCase, CompactUpper   in-place text edits
//   TextToReal     the number written in a text, 0 when it is none
//   RealToText     a number rounded half away from zero, with one leading blank
//   FixedText      fixed-point text of `width` and `decimals`, as the report prints numbers
//   CurrentStamp   "YYYY/MM/DD/W|hh:mm:ss:cc" of the local time now
//   MakeStamp      the same for a given broken-down time
//   FormatStamp    style 1 "21/DEC/2026", 2 "MON 21/DEC/2026", 3 "09:05"
//   MonthNames, DayNames
#pragma once

#include <ctime>
#include <string>

namespace support {

void RemoveBlanks(std::string& s);
void TrimLeft(std::string& s);
void UpperCase(std::string& s);
void CompactUpper(std::string& s);

long double TextToReal(const std::string& s);

// x rounded to `decimals` digits after the point on its decimal digits (18 significant),
// a half going away from zero, right-aligned in `width` characters; a negative value keeps
// its "-" when it rounds to zero. Wider numbers take the room they need.
std::string FixedText(long double x, int width, int decimals);

std::string RealToText(long double x);

extern const char* const MonthNames[13];  // 1..12; entry 0 unused
extern const char* const DayNames[7];     // 0 = Sunday

// hundredths: 0..99. Always 24 characters: a field outside its place is held at the
// nearest value that fits (a year past 9999 is written 9999, a negative field 0).
std::string MakeStamp(const std::tm& t, int hundredths);
std::string CurrentStamp();
// Reads only the stamp's own characters: a month or weekday that is not in the tables, or
// whose characters the stamp does not reach, is written "???". Another style gives "".
std::string FormatStamp(const std::string& stamp, int style);

}  // namespace support
