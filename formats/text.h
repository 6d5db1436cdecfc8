// The small text work the readers share.
//
//   Trim, Lower, Split     blanks off both ends; ASCII lower case; split at a character
//   ParseDouble, ParseInteger   the whole text as a decimal number (blanks around
//                          allowed; no hexadecimal, no "inf" or "nan"), or none
//   FormatNumber           a number in the shortest form that reads back the same
//   Shown                  text of a file as a message quotes it: cut to kMostShown
//                          bytes, control characters as '?'

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace formats {

std::string Trim(const std::string& s);
std::string Lower(std::string s);
std::vector<std::string> Split(const std::string& s, char separator);
std::optional<double> ParseDouble(const std::string& s);
std::optional<long long> ParseInteger(const std::string& s);
std::string FormatNumber(double value);

inline constexpr size_t kMostShown = 64;
std::string Shown(const std::string& text);

}  // namespace formats
