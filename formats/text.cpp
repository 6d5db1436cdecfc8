// Text helpers of the readers.
#include "formats/text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace formats {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  // The range [a, b) is what remains; text that is all blanks ends with a == b and gives an empty
  // string.
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives one more piece than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and empty text gives one empty piece.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

namespace {

// [+-] digits [. digits] [e [+-] digits], with digits on at least one side of the point:
// the numbers the formats write. strtod alone would also take "0x10" (16), "inf" and
// "nan", which no header or table of the field means.
bool IsDecimal(const std::string& t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "+" fail.
  size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<double> ParseDouble(const std::string& s) {
  const std::string t = Trim(s);
  if (!IsDecimal(t)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // A number too large for a double, such as "1e999", passes IsDecimal and is refused here through
  // ERANGE.
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<long long> ParseInteger(const std::string& s) {
  const std::string t = Trim(s);
  // Needed because strtoll on empty text leaves end at the terminator, which the check below would
  // accept as 0.
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::string FormatNumber(double value) {
  char buf[40];
  // Whole numbers skip the loop below, where %g would turn 100000 into "1e+05".
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
  }
  // Seventeen significant digits restore any finite double, so the last pass is enough; 0.1 stops
  // at the first. A NaN equals nothing, runs through every pass and keeps the last text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

std::string Shown(const std::string& text) {
  size_t n = text.size();
  if (n > kMostShown) {
    // text[n] is the first byte dropped: a two-byte character at bytes 63 and 64 moves the cut
    // back to 63.
    n = kMostShown;
    // Not in the middle of a UTF-8 character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out = text.substr(0, n);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (n < text.size()) out += "...";
  return out;
}

}  // namespace formats
