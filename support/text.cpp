// Text and number helpers, and the date-time stamp.
//
// Texts are 8-bit strings; only the blank (32) and the letters "a".."z" are treated
// specially, so characters above 127 pass through every helper unchanged, whatever the
// host's locale says.
#include "support/text.h"

#include <locale.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/rounding.h"

namespace support {

const char* const MonthNames[13] = {"???", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const DayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

namespace {

constexpr int kMaxTextLength = 255;
// The most decimals FixedText writes; with the widest fixed-point integer part (36 digits)
// and the sign the text still fits in a text of 255 characters.
constexpr int kMaxDecimals = 200;
// From this decimal exponent on, FixedText writes exponent notation.
constexpr int kFirstExponentForm = 36;
constexpr int kSignificantDigits = 18;
constexpr long kMaxExponent = 4998;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters `first`..`first + count - 1` (1-based) of `s`: fewer or none when `s` is
// shorter, never anything outside it.
std::string Copy(const std::string& s, int first, int count) {
  if (first < 1 || count <= 0 || static_cast<size_t>(first) > s.size()) return "";
  return s.substr(static_cast<size_t>(first - 1), static_cast<size_t>(count));
}

// `n` right-aligned in `width` characters with blanks, kept inside 0..10^width - 1 so that
// a stamp field never grows past its place.
std::string RightAligned(long n, int width) {
  long highest = 1;
  for (int i = 0; i < width; ++i) highest *= 10;
  n = std::clamp(n, 0L, highest - 1);
  std::string digits = std::to_string(n);
  return std::string(static_cast<size_t>(width) - digits.size(), ' ') + digits;
}

// The locale-independent "C" conversion: the grammar is checked before the text gets
// here, so the host's strtold sees only "digits.digitsEexponent".
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

std::string PadLeft(const std::string& body, int width) {
  width = std::clamp(width, 0, kMaxTextLength);
  if (body.size() >= static_cast<size_t>(width)) return body;
  return std::string(static_cast<size_t>(width) - body.size(), ' ') + body;
}

}  // namespace

void RemoveBlanks(std::string& s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
}

void TrimLeft(std::string& s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) {
    s.clear();
  } else {
    s.erase(0, first);
  }
}

void UpperCase(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

void CompactUpper(std::string& s) {
  RemoveBlanks(s);
  UpperCase(s);
}

long double TextToReal(const std::string& s) {
  std::string t = s;
  RemoveBlanks(t);
  const size_t n = t.size();
  size_t i = 0;

  bool negative = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  size_t start = i;
  while (i < n && IsDigit(t[i])) ++i;
  std::string whole = t.substr(start, i - start);
  bool point = false;
  std::string fraction;
  if (i < n && t[i] == '.') {
    point = true;
    start = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    fraction = t.substr(start, i - start);
  }
  if (whole.empty() && !point) return 0.0L;

  long exponent = 0;
  if (i < n && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) {
      negativeExponent = t[i] == '-';
      ++i;
    }
    if (i >= n || !IsDigit(t[i])) return 0.0L;
    while (i < n && IsDigit(t[i])) {
      // Anything past the limit is out of range already; stop growing before overflow.
      if (exponent <= kMaxExponent) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != n) return 0.0L;
  if (exponent < -kMaxExponent || exponent > kMaxExponent) return 0.0L;

  std::string canonical = (whole.empty() ? "0" : whole) + "." +
                          (fraction.empty() ? "0" : fraction) + "e" + std::to_string(exponent);
  char* end = nullptr;
  long double value = strtold_l(canonical.c_str(), &end, CLocale());
  if (end != canonical.c_str() + canonical.size() || std::isinf(value)) return 0.0L;
  return negative ? -value : value;
}

std::string FixedText(long double x, int width, int decimals) {
  decimals = std::clamp(decimals, 0, kMaxDecimals);
  if (std::isnan(x)) return PadLeft("NAN", width);
  if (std::isinf(x)) return PadLeft(x < 0 ? "-INF" : "INF", width);
  const bool negative = x < 0;
  const std::string sign = negative ? "-" : "";

  // The value on 18 significant decimal digits: d.ddddddddddddddddde[+-]x.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*Le", kSignificantDigits - 1, std::fabs(x));
  std::string text = buffer;
  size_t e = text.find('e');
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  int exponent = std::atoi(text.c_str() + e + 1);

  if (x != 0 && exponent >= kFirstExponentForm) {
    std::string power = std::to_string(exponent);
    power = std::string(power.size() < 4 ? 4 - power.size() : 0, '0') + power;
    return PadLeft(sign + digits.substr(0, 1) + "." + digits.substr(1) + "E+" + power, width);
  }

  // Round on the decimal digits, a half going away from zero: keep the digits up to the
  // last decimal and look at the first one dropped.
  int wholeDigits = exponent + 1;  // digits before the point; 0 or less below 1
  int keep = wholeDigits + decimals;
  bool up = false;
  if (keep < kSignificantDigits) {
    if (keep >= 0) up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(std::max(keep, 0)));
  } else {
    digits.append(static_cast<size_t>(keep - kSignificantDigits), '0');
  }
  if (up) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[static_cast<size_t>(k)] == '9') digits[static_cast<size_t>(k--)] = '0';
    if (k >= 0) {
      ++digits[static_cast<size_t>(k)];
    } else {
      digits.insert(digits.begin(), '1');
      ++wholeDigits;
    }
  }

  // All digits from the first whole one to the last decimal.
  std::string all;
  if (wholeDigits >= 0) {
    all = digits;
  } else if (keep >= 0 || up) {
    all = std::string(static_cast<size_t>(-wholeDigits), '0') + digits;
  } else {
    all = std::string(static_cast<size_t>(decimals), '0');
  }
  int lead = std::max(wholeDigits, 0);
  all.resize(static_cast<size_t>(lead + decimals), '0');
  std::string body = sign + (lead > 0 ? all.substr(0, static_cast<size_t>(lead)) : "0");
  if (decimals > 0) body += "." + all.substr(static_cast<size_t>(lead));
  return PadLeft(body, width);
}

std::string RealToText(long double x) {
  std::string text = FixedText(x, 5, 0);
  TrimLeft(text);
  return " " + text;
}

std::string MakeStamp(const std::tm& t, int hundredths) {
  std::string stamp = RightAligned(t.tm_year + 1900L, 4) + "/" + RightAligned(t.tm_mon + 1L, 2) +
                      "/" + RightAligned(t.tm_mday, 2) + "/" + RightAligned(t.tm_wday, 1) + "|" +
                      RightAligned(t.tm_hour, 2) + ":" + RightAligned(t.tm_min, 2) + ":" +
                      RightAligned(t.tm_sec, 2) + ":" + RightAligned(hundredths, 2);
  std::replace(stamp.begin(), stamp.end(), ' ', '0');
  return stamp;
}

std::string CurrentStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return MakeStamp(local, static_cast<int>(now.tv_nsec / 10000000L));
}

std::string FormatStamp(const std::string& stamp, int style) {
  auto monthName = [&]() -> std::string {
    int32_t month = Round(TextToReal(Copy(stamp, 6, 2)));
    return month >= 1 && month <= 12 ? MonthNames[month] : "???";
  };
  auto dayName = [&]() -> std::string {
    // A stamp too short to hold the weekday has none; the text "" would read as 0, Sunday.
    std::string digit = Copy(stamp, 12, 1);
    if (digit.empty()) return "???";
    int32_t day = Round(TextToReal(digit));
    return day >= 0 && day <= 6 ? DayNames[day] : "???";
  };
  auto style1 = [&]() { return Copy(stamp, 9, 2) + "/" + monthName() + "/" + Copy(stamp, 1, 4); };
  switch (style) {
    case 1:
      return style1();
    case 2:
      return dayName() + " " + style1();
    case 3:
      return Copy(stamp, 14, 5);
    default:
      return "";
  }
}

}  // namespace support
