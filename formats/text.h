// The small text work the readers share.
//
//   Trim, Lower, Split     blanks off both ends; ASCII lower case; split at a character
//   ParseDouble, ParseInteger   the whole text as a number (blanks around allowed)
//   FormatNumber           a number in the shortest form that reads back the same
#pragma once

#include <string>
#include <vector>

namespace formats {

std::string Trim(const std::string& s);
std::string Lower(std::string s);
std::vector<std::string> Split(const std::string& s, char separator);
bool ParseDouble(const std::string& s, double& out);
bool ParseInteger(const std::string& s, long long& out);
std::string FormatNumber(double value);

}  // namespace formats
