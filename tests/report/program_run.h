// Running the real report program in a folder, and checking its documents with
// Ghostscript. For the end-to-end tests of report.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>


struct ProgramResult {
  int ExitCode = -1;  // -1 when it did not exit normally (a crash)
  int Signal = 0;
  std::string Output;
};

inline std::filesystem::path ProgramPath(const std::string& name) {
  const char* bin = std::getenv("TONO_BIN");
  return std::filesystem::path(bin != nullptr ? bin : ".") / name;
}

// Runs `program` with `args` in `dir`, TONO_VIDEO=headless and TONO_CLOCK=fast, standard
// output into a pipe (or onto the file `stdoutPath` when given). `inChild` runs in the child
// just before the program starts (to drop privileges, limit the file size, ...).
inline ProgramResult RunProgram(const std::filesystem::path& dir, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string& stdoutPath = "",
                                const std::function<void()>& inChild = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  const std::string path = ProgramPath(program).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    if (stdoutPath.empty()) {
      ::dup2(pipefd[1], STDOUT_FILENO);
    } else {
      int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0) std::_Exit(121);
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
    ::close(pipefd[1]);
    ::setenv("TONO_VIDEO", "headless", 1);
    ::setenv("TONO_CLOCK", "fast", 1);
    if (inChild) inChild();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  ProgramResult result;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.Output.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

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

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Ghostscript's verdict on a document file: empty when it renders without an error, else
// what Ghostscript said. `device` is nullpage, or png16m with `png` naming the picture.
inline std::string GhostscriptProblems(const std::filesystem::path& document,
                                       const std::string& device = "nullpage",
                                       const std::filesystem::path& png = {}) {
  std::vector<std::string> args = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device};
  if (!png.empty()) {
    // One pixel a point, the page as its bounding box gives it.
    args.insert(args.end(), {"-r72", "-dEPSCrop", "-sOutputFile=" + png.string()});
  }
  args.push_back(document.string());
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    static char gs[] = "gs";
    argv.push_back(gs);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("gs", argv.data());
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) said.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.find("Error") == std::string::npos;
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

// Whole documents compared; on a difference, the first line that differs (documents are
// too long to print whole).
inline ::testing::AssertionResult SameDocument(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  size_t from = i == 0 ? 0 : expected.rfind('\n', i - 1);
  from = from == std::string::npos || i == 0 ? 0 : from + 1;
  size_t line = 1;
  for (size_t k = 0; k < from; ++k) line += expected[k] == '\n';
  auto lineAt = [&](const std::string& text) {
    if (from >= text.size()) return std::string("<end of document>");
    size_t end = text.find("\r\n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  };
  return ::testing::AssertionFailure()
         << "documents differ (" << actual.size() << " and " << expected.size()
         << " bytes) first at line " << line << ":\n  got:      " << lineAt(actual)
         << "\n  expected: " << lineAt(expected);
}
