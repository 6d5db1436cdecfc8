// Expected output kept in files beside the tests, and the one comparison with them.
//
//   UnifiedDiff      the line difference of two texts, as `diff -u` writes it
//   MatchesFile      actual text against an expected file; a difference fails with the
//                    diff, and with TONO_UPDATE_GOLDEN=1 in the environment the file is
//                    rewritten with the actual text instead (and the check passes)
//   MatchesExpected  MatchesFile on tests/e2e/expected/NAME of the source tree
//   SameText         two texts in hand alike, or their diff
//   PixelDigest      a screen's size and the FNV-1a hash of its RGB pixels, one line
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/png_read.h"

namespace golden {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!text.empty() && text.back() != '\n') lines.back() += "\n\\ No newline at end of file";
  return lines;
}

// Longest common subsequence on whole lines (the files are a few hundred lines at most),
// then hunks of the changes with three lines of context around them.
inline std::string UnifiedDiff(const std::string& expected, const std::string& actual,
                               const std::string& expectedName, const std::string& actualName) {
  const std::vector<std::string> a = Lines(expected), b = Lines(actual);
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> common(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
  struct Edit {
    char Kind;    // ' ' both, '-' expected only, '+' actual only
    size_t A, B;  // line numbers (0-based) in each text before this line
  };
  std::vector<Edit> edits;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({' ', i++, j++});
    } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
      edits.push_back({'-', i++, j});  // removals first, as diff writes a change
    } else {
      edits.push_back({'+', i, j++});
    }
  }
  constexpr size_t kContext = 3;
  std::string out = "--- " + expectedName + "\n+++ " + actualName + "\n";
  size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].Kind == ' ') ++k;
    if (k == edits.size()) break;
    const size_t first = k >= kContext ? k - kContext : 0;
    size_t lastChange = k;  // changes no more than twice the context apart share a hunk
    for (size_t e = k + 1; e < edits.size() && e - lastChange <= 2 * kContext + 1; ++e)
      if (edits[e].Kind != ' ') lastChange = e;
    const size_t last = std::min(edits.size(), lastChange + 1 + kContext);
    size_t lengthA = 0, lengthB = 0;
    for (size_t e = first; e < last; ++e) {
      lengthA += edits[e].Kind != '+';
      lengthB += edits[e].Kind != '-';
    }
    auto range = [](size_t before, size_t length) {
      const std::string start = std::to_string(before + (length ? 1 : 0));
      return length == 1 ? start : start + "," + std::to_string(length);
    };
    out +=
        "@@ -" + range(edits[first].A, lengthA) + " +" + range(edits[first].B, lengthB) + " @@\n";
    for (size_t e = first; e < last; ++e)
      out += edits[e].Kind + (edits[e].Kind == '+' ? b[edits[e].B] : a[edits[e].A]) + "\n";
    k = last;
  }
  return out;
}

inline bool UpdateAsked() {
  const char* v = std::getenv("TONO_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

inline ::testing::AssertionResult MatchesFile(const std::filesystem::path& file,
                                              const std::string& actual) {
  std::string expected;
  bool found = false;
  if (std::ifstream in{file, std::ios::binary}) {
    std::ostringstream s;
    s << in.rdbuf();
    expected = s.str();
    found = true;
  }
  if (found && expected == actual) return ::testing::AssertionSuccess();
  if (UpdateAsked()) {
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out << actual;
    out.close();
    if (!out) return ::testing::AssertionFailure() << "cannot rewrite " << file;
    std::fprintf(stderr, "rewrote %s\n", file.c_str());
    return ::testing::AssertionSuccess();
  }
  if (!found)
    return ::testing::AssertionFailure()
           << "no expected file " << file << " (TONO_UPDATE_GOLDEN=1 writes it)";
  return ::testing::AssertionFailure()
         << "differs from " << file << " (TONO_UPDATE_GOLDEN=1 rewrites it):\n"
         << UnifiedDiff(expected, actual, file.string(), "actual");
}

inline ::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the texts differ:\n"
                                       << UnifiedDiff(expected, actual, "expected", "actual");
}

#ifdef TONO_SOURCE_DIR
inline ::testing::AssertionResult MatchesExpected(const std::string& name,
                                                  const std::string& actual) {
  return MatchesFile(std::filesystem::path(TONO_SOURCE_DIR) / "tests/e2e/expected" / name, actual);
}
#endif

inline std::string PixelDigest(const RgbImage& image) {
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t byte : image.Pixels) hash = (hash ^ byte) * 1099511628211ull;
  char line[96];
  std::snprintf(line, sizeof line, "%dx%d RGB FNV-1a %016" PRIx64 "\n", image.Width, image.Height,
                hash);
  return line;
}

}  // namespace golden
