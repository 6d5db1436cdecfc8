// The report's documents in the tests: the expected files of the source tree, the lines
// of the document in memory, Ghostscript's verdict, and whole documents compared with the
// creation date set aside. The programs themselves run through tests/common/program.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "postscript/document.h"
#include "tests/common/golden.h"
#include "tests/common/program.h"

// The source tree: TONO_SOURCE when the test command sets it, else the folder the test
// was built from.
inline std::filesystem::path SourcePath() {
  const char* source = std::getenv("TONO_SOURCE");
  if (source != nullptr && *source != '\0') return source;
#ifdef TONO_SOURCE_DIR
  return TONO_SOURCE_DIR;
#else
  return ".";
#endif
}

// The lines of the document written since it was last discarded, without their CR LF; a
// last line without one is marked as such.
inline std::vector<std::string> DocumentLines() {
  std::vector<std::string> lines;
  const std::string& doc = postscript::DocumentText();
  size_t start = 0;
  while (start < doc.size()) {
    size_t end = doc.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("<no CR LF>" + doc.substr(start));
      break;
    }
    lines.push_back(doc.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Ghostscript's verdict on a document file: empty when it renders without an error, else
// what Ghostscript said. `device` is nullpage, or png16m with `png` naming the picture.
inline std::string GhostscriptProblems(const std::filesystem::path& document,
                                       const std::string& device = "nullpage",
                                       const std::filesystem::path& png = {}) {
  const std::filesystem::path file = std::filesystem::absolute(document);
  std::vector<std::string> args = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device};
  if (!png.empty()) {
    // One pixel a point, the page as its bounding box gives it.
    args.insert(args.end(),
                {"-r72", "-dEPSCrop", "-sOutputFile=" + std::filesystem::absolute(png).string()});
  }
  args.push_back(file.string());
  ProgramOptions options;
  options.ErrorIntoOutput = true;
  const ProgramRun run = RunProgram(file.parent_path(), "/usr/bin/gs", args, options);
  const std::string& said = run.Out;
  const bool ok = run.ExitCode == 0 && said.find("Error") == std::string::npos;
  if (ok) return "";
  return said.empty() ? "gs failed without a message" : said;
}

// "MON 21/DEC/2026 10:48": a day name, the date with a month name, hour and minute.
inline bool LooksLikeStampText(const std::string& s) {
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const std::string form = "DDD 99/MMM/9999 99:99";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : (form[i] != 'D' && form[i] != 'M' && s[i] != form[i]))
      return false;
  }
  bool day = false, month = false;
  for (const char* d : kDays) day = day || s.compare(0, 3, d) == 0;
  for (const char* m : kMonths) month = month || s.compare(7, 3, m) == 0;
  return day && month && s.compare(11, 2, "20") >= 0 && s.compare(16, 2, "24") < 0 &&
         s.compare(19, 2, "60") < 0;
}

// The document with its creation date line (which names the present moment) replaced by a
// fixed one, so that whole documents can be compared.
inline std::string WithFixedDate(std::string doc) {
  const std::string key = "\r\n%%CreationDate:";
  size_t at = 0;
  while ((at = doc.find(key, at)) != std::string::npos) {
    size_t start = at + key.size();
    size_t end = doc.find("\r\n", start);
    if (end == std::string::npos) break;
    doc.replace(start, end - start, "MON 21/DEC/2026 10:48");
    at = start;
  }
  return doc;
}

// Whole documents compared; on a difference, the lines that differ as diff gives them.
inline ::testing::AssertionResult SameDocument(const std::string& actual, const std::string& expected) {
  return golden::SameText(actual, expected);
}
