/*
 * Pins down the exact results of the support helpers for rounding, in-place text edits, reading
 * and writing numbers, and time stamps. Most tests walk a table: a row holds an input with its
 * expected result, the loop passes the input to the helper, and a failure prints that input. No
 * state is shared between tests, so they can run in any order. In the stamp tests, `Broken`
 * supplies calendar fields, `MakeStamp` turns them into fixed-position text, and the expected
 * values for `CurrentStamp` are built through `MakeStamp` as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "support/rounding.h"
#include "support/text.h"

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// One input with the results of both functions, so that rounding and truncation are compared on
// the same value.
struct RoundCase {
  long double x;
  int32_t round;
  int32_t trunc;
};

// Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. The rows near the limits check that
// the result, not just the input, is held in range: 2147483647.5 would round to 2147483648, which
// does not fit, so `kMax` is expected. -2147483647.9 rounds to `kMin` yet truncates to
// -2147483647, one above it.
TEST(Rounding, HalvesGoToEvenAndTruncDropsTheFraction) {
  const RoundCase cases[] = {
      {0.5L, 0, 0},
      {1.5L, 2, 1},
      {2.5L, 2, 2},
      {3.5L, 4, 3},
      {-0.5L, 0, 0},
      {-1.5L, -2, -1},
      {-2.5L, -2, -2},
      {2.4999L, 2, 2},
      {2.5001L, 3, 2},
      {-2.9L, -3, -2},
      {7.8125L, 8, 7},
      {0.0L, 0, 0},
      {1e12L, kMax, kMax},
      {-1e12L, kMin, kMin},
      {2147483647.4L, kMax, kMax},
      {2147483647.5L, kMax, kMax},
      {-2147483648.5L, kMin, kMin},
      {2147483646.5L, 2147483646, 2147483646},
      {-2147483647.9L, kMin, -2147483647},
  };
  for (const auto& c : cases) {
    // The cast affects only the failure message; the comparison uses the long double.
    EXPECT_EQ(support::Round(c.x), c.round) << static_cast<double>(c.x);
    EXPECT_EQ(support::Trunc(c.x), c.trunc) << static_cast<double>(c.x);
  }
}

TEST(Rounding, NonFiniteValuesSaturateOrGiveZero) {
  const long double inf = std::numeric_limits<long double>::infinity();
  EXPECT_EQ(support::Round(inf), kMax);
  EXPECT_EQ(support::Round(-inf), kMin);
  EXPECT_EQ(support::Trunc(inf), kMax);
  EXPECT_EQ(support::Trunc(-inf), kMin);
  // NaN lies on neither side of the range, so there is no limit to hold it at and both functions
  // must give 0.
  EXPECT_EQ(support::Round(std::nanl("")), 0);
  EXPECT_EQ(support::Trunc(std::nanl("")), 0);
}

struct EditCase {
  std::string in;
  std::string out;
};

// Only the space character counts as a blank: the tab in "a\tb c" survives while the space after
// it goes.
TEST(TextEdits, RemoveBlanks) {
  const EditCase cases[] = {
      {"  a b  c ", "abc"}, {"    ", ""}, {"", ""}, {"a\tb c", "a\tbc"}, {"x", "x"}};
  for (const auto& c : cases) {
    // The helper edits its argument, so it gets a copy and the row's input stays intact for the
    // message.
    std::string s = c.in;
    support::RemoveBlanks(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

// Trimming stops at the first character that is not a space, and a tab is such a character: " \t
// x" loses one space and keeps the one after the tab.
TEST(TextEdits, TrimLeftKeepsTrailingBlanks) {
  const EditCase cases[] = {{"   -7", "-7"}, {"   ", ""},       {"a  ", "a  "},
                            {"", ""},        {" \t x", "\t x"}, {"  a b", "a b"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    support::TrimLeft(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

// The characters `, {, @ and [ sit directly beside the ranges a-z and A-Z, so a bound that is off
// by one shows up here. Bytes above 127, which are negative where char is signed, must pass
// through unchanged.
TEST(TextEdits, UpperCaseChangesOnlyAsciiLetters) {
  const EditCase cases[] = {{"dp/dt max", "DP/DT MAX"},
                            {"az`{@[AZ", "AZ`{@[AZ"},
                            {"\xe9t\xe9\xff", "\xe9T\xe9\xff"},
                            {"", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    support::UpperCase(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

// For these rows the result is that of `RemoveBlanks` followed by `UpperCase`, so inner blanks go
// too, not just those at the ends.
TEST(TextEdits, CompactUpper) {
  const EditCase cases[] = {{"120 / 80", "120/80"}, {" radial  site ", "RADIALSITE"}, {"  ", ""}};
  for (const auto& c : cases) {
    std::string s = c.in;
    support::CompactUpper(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

struct RealCase {
  std::string text;
  long double value;
};

// Spaces are ignored wherever they stand: "1 2 . 5 e 1" reads as 12.5e1, which is 125. Digits may
// be missing on one side of the point, and the exponent may have leading zeros.
TEST(TextToReal, ReadsTheNumberWrittenInTheText) {
  const RealCase cases[] = {
      {" 12.5 ", 12.5L},  {"1 2", 12.0L},   {"-3e2", -300.0L},       {"07", 7.0L},
      {".5", 0.5L},       {"- 5", -5.0L},   {"1e3", 1000.0L},        {"1.", 1.0L},
      {"+4", 4.0L},       {"1E+2", 100.0L}, {"25e-2", 0.25L},        {"-.75", -0.75L},
      {"1e0002", 100.0L}, {"0.1", 0.1L},    {"1 2 . 5 e 1", 125.0L},
  };
  for (const auto& c : cases) {
    // The comparison is exact, so the L suffix in the table matters: 0.1 as a double is a
    // different value from 0.1L.
    EXPECT_EQ(support::TextToReal(c.text), c.value) << '"' << c.text << '"';
  }
}

// Zero is also the answer for refused text, so a caller cannot tell "abc" from "0" by the result.
// The rows include forms that strtold accepts, such as hex, inf, nan and leading white space other
// than a blank, and an exponent too long for a signed 64-bit integer.
TEST(TextToReal, AnythingOutsideTheGrammarGivesZero) {
  const std::string cases[] = {"12abc",
                               "abc",
                               "1E",
                               "",
                               "+",
                               "-",
                               "   ",
                               "1e+",
                               "e5",
                               "+e5",
                               "++1",
                               "1.2.3",
                               "1e2.5",
                               "1,5",
                               "0x10",
                               "inf",
                               "nan",
                               "INF",
                               "\t5",
                               "5\n",
                               "1e2e3",
                               "1-",
                               "--1",
                               "1e--2",
                               "0x1p3",
                               "1d3",
                               "1e4999",
                               "1e-4999",
                               "1e99999999999999999999"};
  for (const auto& c : cases) {
    EXPECT_EQ(support::TextToReal(c), 0.0L) << '"' << c << '"';
  }
}

// The exponent limit and the range of the type are separate checks. 0.0001e4935 is 1e4931, so it
// is read although 1e4935 alone would not fit. A value beyond the range gives 0, not infinity or
// the largest value, unlike `Round`, which saturates.
TEST(TextToReal, ThePointAloneIsANumberAndTheExponentLimitIsOnTheWrittenExponent) {
  EXPECT_EQ(support::TextToReal("."), 0.0L);
  EXPECT_EQ(support::TextToReal("-.e5"), 0.0L);
  // Within the exponent limit and inside the extended range: read as written.
  EXPECT_GT(support::TextToReal("0.0001e4935"), 1e4930L);
  // This lies below the smallest normal extended value, so it is nonzero only if subnormal results
  // are kept.
  EXPECT_GT(support::TextToReal("1e-4940"), 0.0L);
  EXPECT_GT(support::TextToReal("1e4932"), 0.0L) << "just below the largest extended value";
  EXPECT_EQ(support::TextToReal("1e4933"), 0.0L) << "just above the largest extended value";
  // Past the exponent limit the text is refused, even when the value itself is modest.
  EXPECT_EQ(support::TextToReal("0." + std::string(10, '0') + "1e4999"), 0.0L);
  EXPECT_EQ(support::TextToReal("1" + std::string(10, '0') + "e-4999"), 0.0L);
  EXPECT_EQ(support::TextToReal("1e4998"), 0.0L) << "in the grammar but beyond the range";
  EXPECT_EQ(support::TextToReal("1e-4998"), 0.0L) << "in the grammar, below the smallest value";
  // A long run of digits is read to the nearest extended value.
  EXPECT_EQ(support::TextToReal(std::string(300, '9')), 1e300L);
}

// Also used for `RealToText`, where the loop reads only `x` and `text`.
struct FixedCase {
  long double x;
  int width;
  int decimals;
  std::string text;
};

// The value is first taken to 18 significant digits and then rounded to the wanted decimals, with
// halves going away from zero, unlike `Round`: -2.5 gives -3 here and -2 there. Digits past the
// eighteenth become zeros, as in the 21-digit row.
TEST(FixedText, RoundsOnEighteenDigitsHalfAwayFromZero) {
  // Width is a minimum: 123456 in width 5 is not cut. A negative value keeps its sign even when
  // its digits round to zero, so -0.3 gives "-0", while negative zero itself gives "0". The float
  // 0.005f is slightly under 0.005, and the shortfall still shows within 18 digits, so that row
  // stays below the half and gives 0.
  const FixedCase cases[] = {
      {72.5L, 5, 0, "   73"},
      {-2.5L, 5, 0, "   -3"},
      {-0.3L, 5, 0, "   -0"},
      {72.4L, 5, 0, "   72"},
      {123456.0L, 5, 0, "123456"},
      {0.0L, 5, 0, "    0"},
      {-0.0L, 0, 0, "0"},
      {100.0L * 0.005f, 5, 0, "    0"},
      {3.14159L, 8, 2, "    3.14"},
      {0.125L, 0, 2, "0.13"},
      {-0.125L, 0, 2, "-0.13"},
      {0.0096L, 0, 2, "0.01"},
      {0.004L, 0, 2, "0.00"},
      {-0.004L, 0, 2, "-0.00"},
      {99.96L, 0, 1, "100.0"},
      {999.5L, 0, 0, "1000"},
      {1e-30L, 0, 0, "0"},
      {-1e-30L, 0, 3, "-0.000"},
      {0.0L, 0, 3, "0.000"},
      {1234.5L, 3, 0, "1235"},
      {0.1L, 0, 20, "0.10000000000000000000"},
      {12.0L, 6, 1, "  12.0"},
      {-7.25L, 7, 1, "   -7.3"},
      {123456789012345678901.0L, 0, 0, "123456789012345679000"},
      // 9.995 is stored a little below the half, but on 18 digits it is the half itself.
      {9.995L, 0, 2, "10.00"},
      // The same for the extended value just below one half.
      {0.5L - 0x1p-64L, 0, 0, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::FixedText(c.x, c.width, c.decimals), c.text)
        << static_cast<double>(c.x) << ":" << c.width << ":" << c.decimals;
  }
}

// Plain digits are used up to 9.9e35 and exponent form from 1e36. Exponent form ignores the
// decimals but still pads: the -2.5e100 text has 26 characters, so width 27 adds one blank.
TEST(FixedText, HugeAndNonFiniteValuesStayShort) {
  EXPECT_EQ(support::FixedText(1e36L, 0, 0), "1.00000000000000000E+0036");
  EXPECT_EQ(support::FixedText(-2.5e100L, 27, 2), " -2.50000000000000000E+0100");
  EXPECT_EQ(support::FixedText(9.9e35L, 0, 0), "990000000000000000000000000000000000");
  EXPECT_EQ(support::FixedText(std::numeric_limits<long double>::max(), 0, 0).substr(0, 4), "1.18");
  EXPECT_EQ(support::FixedText(std::nanl(""), 5, 0), "  NAN");
  EXPECT_EQ(support::FixedText(-std::numeric_limits<long double>::infinity(), 0, 0), "-INF");
  // Widths and decimals beyond a text's 255 characters are kept within it.
  EXPECT_EQ(support::FixedText(1.0L, 1000, 0).size(), 255u);
  EXPECT_LE(support::FixedText(-9.9e35L, 0, 100000).size(), 255u);
  // Negative decimals act as 0, so 1.5 rounds to a whole number.
  EXPECT_EQ(support::FixedText(1.5L, 0, -3), "2");
}

// Each expected text is one blank followed by what `FixedText` gives for width 0 and 0 decimals,
// so halves go away from zero here too.
TEST(RealToText, OneBlankThenTheWholeNumber) {
  const FixedCase cases[] = {
      {72.4L, 0, 0, " 72"},
      {0.0L, 0, 0, " 0"},
      {-12.7L, 0, 0, " -13"},
      {123456.0L, 0, 0, " 123456"},
      {0.49L, 0, 0, " 0"},
      {0.5L, 0, 0, " 1"},
      {-0.3L, 0, 0, " -0"},
      {72.5L, 0, 0, " 73"},
      {-2.5L, 0, 0, " -3"},
      {100.0L * 0.005f, 0, 0, " 0"},
      {-123456.5L, 0, 0, " -123457"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::RealToText(c.x), c.text) << static_cast<double>(c.x);
  }
}

// Converts calendar numbers to the offsets std::tm uses: year 2026 is stored as 126 and month 12
// as 11. Nothing is normalised, so an impossible day such as -4 reaches `MakeStamp` as given.
std::tm Broken(int year, int month, int day, int weekday, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Holding each field to its places keeps the length at 24 and every separator at a fixed index,
// which the other stamp tests count on. Year 12026 becomes 9999, 150 becomes 99, and negative
// fields become 00.
TEST(Stamp, MakeStampIsZeroFilledAndTwentyFourCharacters) {
  EXPECT_EQ(support::MakeStamp(Broken(2026, 12, 21, 1, 9, 5, 3), 7), "2026/12/21/1|09:05:03:07");
  EXPECT_EQ(support::MakeStamp(Broken(2027, 1, 1, 5, 0, 0, 0), 0), "2027/01/01/5|00:00:00:00");
  EXPECT_EQ(support::MakeStamp(Broken(987, 3, 9, 6, 23, 59, 59), 99), "0987/03/09/6|23:59:59:99");
  // Fields outside their places are held at the nearest value that fits.
  EXPECT_EQ(support::MakeStamp(Broken(12026, 12, 21, 1, 9, 5, 3), 150), "9999/12/21/1|09:05:03:99");
  EXPECT_EQ(support::MakeStamp(Broken(2026, 12, -4, 1, 9, 5, 3), -1), "2026/12/00/1|09:05:03:00");
}

TEST(Stamp, CurrentStampIsTheLocalDateAndTime) {
  // The clock the stamp reads: time() may lag it by a tick, so that just after a second
  // begins the stamp can be a second ahead of both readings.
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
  };
  // The two readings must enclose the call, so that the second shown in the stamp lies between
  // them.
  std::time_t before = now();
  std::string stamp = support::CurrentStamp();
  std::time_t after = now();
  ASSERT_EQ(stamp.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    char c = stamp[static_cast<size_t>(i)];
    if (i == 4 || i == 7 || i == 10) {
      EXPECT_EQ(c, '/') << i;
    } else if (i == 12) {
      EXPECT_EQ(c, '|');
    } else if (i == 15 || i == 18 || i == 21) {
      EXPECT_EQ(c, ':') << i;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << i << " in " << stamp;
    }
  }
  // The stamp up to the seconds matches the clock read just before or just after it.
  std::vector<std::string> candidates;
  // If the second changes between the readings, more than one text is acceptable, so a candidate
  // is built for every second in the span.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    // The first 21 characters run through the seconds; the last field changes too fast to predict
    // and is left out.
    candidates.push_back(support::MakeStamp(local, 0).substr(0, 21));
  }
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), stamp.substr(0, 21)), candidates.end())
      << stamp;
}

struct StampCase {
  std::string stamp;
  int style;
  std::string text;
};

// The weekday name comes from the digit after the date, with 0 as SUN and 6 as SAT. A style other
// than 1, 2 or 3 gives empty text.
TEST(Stamp, FormatStampStyles) {
  const std::string full = "2026/12/21/1|09:05:03:07";
  const StampCase cases[] = {
      {full, 1, "21/DEC/2026"},
      {full, 2, "MON 21/DEC/2026"},
      {full, 3, "09:05"},
      {"2027/01/03/0|23:59:00:00", 2, "SUN 03/JAN/2027"},
      {"2027/07/03/6|23:59:00:00", 2, "SAT 03/JUL/2027"},
      {full, 0, ""},
      {full, 4, ""},
      {full, -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::FormatStamp(c.stamp, c.style), c.text) << c.stamp << " style " << c.style;
  }
}

TEST(Stamp, FormatStampNeverReadsOutsideItsTablesOrTheText) {
  const StampCase cases[] = {
      {"2026/13/21/1|09:05:03:07", 1, "21/?\?\?/2026"},
      {"2026/00/21/1|09:05:03:07", 1, "21/?\?\?/2026"},
      {"2026/-1/21/1|09:05:03:07", 1, "21/?\?\?/2026"},
      {"2026/xx/21/1|09:05:03:07", 1, "21/?\?\?/2026"},
      {"2026/ 7/21/1|09:05:03:07", 1, "21/JUL/2026"},
      {"2026/12/21/7|09:05:03:07", 2, "?\?\? 21/DEC/2026"},
      {"", 1, "/?\?\?/"},
      {"", 2, "?\?\? /?\?\?/"},
      {"", 3, ""},
      {"2026/12/21/1|09:0", 3, "09:0"},
      {"2026/12/21/1|", 3, ""},
      {"2026/12/21/1|0", 3, "0"},
      {"2026/12/2", 1, "2/DEC/2026"},
      {"2026/1", 1, "/JAN/2026"},
      {"20", 2, "?\?\? /?\?\?/20"},
      {"2026/12/21/", 2, "?\?\? 21/DEC/2026"},
  };
  for (const auto& c : cases) {
    // An exact-size copy, so that the sanitizer build sees any read past the text.
    std::vector<char> exact(c.stamp.begin(), c.stamp.end());
    std::string stamp(exact.data(), exact.size());
    EXPECT_EQ(support::FormatStamp(stamp, c.style), c.text)
        << '"' << c.stamp << "\" style " << c.style;
  }
}

}  // namespace
