// frontend scan: every stretch of whole records through the same import and analysis as
// `frontend import` and `frontend analyse`, in memory, one table row a stretch; and the
// joining of tables made apart. The command's options and checks, its output file, the
// progress line and the trend figure; the work is frontend/scan_workers.cpp's, the table
// frontend/scan_table.cpp's.
#include "frontend/scan.h"

#include <malloc.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/input.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/prepare.h"
#include "frontend/scan_table.h"
#include "frontend/scan_workers.h"
#include "frontend/trend_plot.h"
#include "records/output_file.h"
#include "runtime/runtime.h"

namespace frontend {

namespace {

struct ScanOptions {
  std::vector<std::string> Given;  // records as named on the command line
  std::vector<std::string> Paths;  // the same, from the folder the tool was started in
  std::string List;
  double Every = 8.0;
  ReadChoice Read;
  std::string Out, Plot, Merge;
  int Jobs = 0;
  double Block = 1024;  // seconds of a record read and resampled at a time
} Options;

// --block: at least a stretch; and at most a day, which keeps a block's signals within
// some 100 MB at 128 a second.
constexpr double kLeastBlock = 16.0, kMostBlock = 86400.0;

// Blocks of memory the scan's threads take from the heap and give back to it: those up to
// 4 MiB come from the heap, up to 64 MiB freed at its top stays there for the next, and a
// heap grows by 16 MiB more than it needs (its pages are taken only as they are used).
constexpr int kScanMapThreshold = 4 << 20, kScanTrimThreshold = 64 << 20, kScanTopPad = 16 << 20;

// A line of a list is a record's path: a longer line is no path, and no more of it is
// read.
constexpr size_t kMostListLine = size_t{1} << 16;

// The wait for input of a table or list that may come through a pipe: a signal ends the
// program there, with its code, as at any other wait.
void WaitForInput(int fd) {
  // A signal ends the wait, and the run with its code: before anything was written.
  if (runtime::PendingSignal() != 0) {
    Say("interrupted; nothing was written", "scan");
    std::fflush(stdout);
  }
  if (fd < 0)
    runtime::PollSignals();
  else
    runtime::WaitReadable(fd);
}

int DefaultJobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

double Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The bar on a terminal's standard error: what share of the records' stretches is done.
class Progress {
 public:
  explicit Progress(int records) : On(::isatty(STDERR_FILENO) == 1), Records(records) {}
  void Update(double share, long long rows, bool force = false) {
    if (!On) return;
    const double now = Now();
    if (!force && now - Last < 0.1) return;
    Last = now;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(std::clamp(share, 0.0, 1.0) * kWidth);
    std::fprintf(stderr, "\rscan [%s%s] %3d%%  %lld stretch%s analysed, %d record%s",
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 static_cast<int>(share * 100), rows, rows == 1 ? "" : "es", Records,
                 Records == 1 ? "" : "s");
    std::fflush(stderr);
  }
  void Done() {
    if (On) std::fprintf(stderr, "\r\033[K");
  }
  // A line of its own, the bar drawn again after it.
  void Note(const std::string& line) {
    Done();
    Say(line, "scan");
    Last = -1;
  }

 private:
  bool On;
  int Records;
  double Last = -1;
};

// Record paths of a list file, one a line; blank lines and lines starting with '#' are
// skipped.
support::Result<> ReadList(const std::string& file) {
  support::Result<formats::InputFile> opened =
      formats::OpenStream(CallersPath(file), "the list " + file, WaitForInput);
  if (!opened) return support::Refused{opened.Why()};
  formats::LineReader in(opened.Value(), kMostListLine, WaitForInput);
  for (;;) {
    support::Result<std::optional<std::string>> got = in.Next();
    if (!got) return support::Refused{"the list " + file + ": " + got.Why()};
    if (!got.Value()) break;
    std::string& line = *got.Value();
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line.erase(0, first);
    Options.Given.push_back(line);
    Options.Paths.push_back(CallersPath(line));
  }
  return {};
}

// Runs the scan with `jobs` threads and writes the table to `out`; `complete` tells
// whether every row is in it.
int Scan(std::FILE* out, int jobs, bool& complete) {
  complete = false;
  const size_t records = Options.Paths.size();
  std::fputs(ScanHeader().c_str(), out);
  Progress bar(static_cast<int>(records));
  std::vector<std::optional<formats::StartClock>> clocks(records);
  const bool plot = !Options.Plot.empty();
  std::vector<TrendRecord> trend;
  if (plot)
    for (size_t r = 0; r < records; ++r) trend.push_back({Options.Given[r], std::nullopt, {}});
  bool unreadable = false, readInPart = false;
  double lastFlush = 0;
  auto write = [&](const ScanRow& row) {
    const std::string line = ScanLine(row, Options.Given[row.Record], clocks[row.Record]);
    std::fwrite(line.data(), 1, line.size(), out);
    if (plot) trend[row.Record].Rows.push_back(row);
    if (Now() - lastFlush > 0.5) {
      std::fflush(out);
      lastFlush = Now();
    }
  };

  // The threads make and free buffers of some hundred KiB for each piece of a record
  // they resample (the resampler's own among them): kept on the heap and used again,
  // rather than mapped afresh page by page and unmapped each time, an unmapping that in a
  // process of many threads interrupts every core it runs on; and each thread's heap
  // grown in few steps, each of which does the same.
  ::mallopt(M_MMAP_THRESHOLD, kScanMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kScanTrimThreshold);
  ::mallopt(M_TOP_PAD, kScanTopPad);
  ScanWork work;
  work.Paths = Options.Paths;
  work.Choice = {Options.Read, Options.Every};
  work.Block = Options.Block;
  work.Jobs = jobs;
  // Stopped, the program ends with the rows done: a job still checking a long record's
  // files is not waited for.
  work.LeaveWhenStopped = true;
  ScanCalls calls;
  calls.Record = [&](const ScanRecordStart& start) {
    if (start.Plan) {
      clocks[start.Record] = start.Plan->Clock;
      if (plot) trend[start.Record].Clock = start.Plan->Clock;
      return;
    }
    write(start.Unreadable);
    bar.Note(Options.Given[start.Record] + ": " + start.Unreadable.Reason);
    unreadable = true;
  };
  calls.Row = write;
  calls.Note = [&](int record, const std::string& why) {
    bar.Note(Options.Given[record] + ": " + why + "; the stretches it takes are refused");
    readInPart = true;
  };
  calls.Progress = [&](double share, long long rows) { bar.Update(share, rows); };
  calls.Stop = [] { return runtime::PendingSignal() != 0; };
  const ScanOutcome outcome = RunScan(work, calls);
  bar.Done();
  std::fflush(out);

  if (runtime::PendingSignal() != 0) {
    Say("interrupted: the rows done so far are kept", "scan");
    return -1;
  }
  if (!outcome.Complete) {
    Say("a worker failed (" +
            (outcome.Failure.empty() ? std::string("no reason given") : outcome.Failure) +
            "); the table holds the rows before it",
        "scan");
    return kExitRefused;
  }
  complete = true;
  if (plot) {
    const support::Result<std::string> written = WriteTrendPlot(Options.Plot, trend);
    if (!written) {
      Say("cannot write the plot " + Options.Plot + ": " + written.Why(), "scan");
      return kExitRefused;
    }
    if (!written.Value().empty()) Say(written.Value(), "scan");
  }
  return unreadable || readInPart ? kExitRefused : 0;
}

}  // namespace

CLI::App* AddScanCommand(CLI::App& app) {
  CLI::App* c = app.add_subcommand(
      "scan",
      "Analyse every stretch of whole records (WFDB, EDF/EDF+/BDF, CSV): one table row a stretch");
  c->add_option("RECORD", Options.Given,
                "Records to scan, as frontend import reads them (with --merge: the tables to join)")
      ->each([](const std::string& s) { Options.Paths.push_back(CallersPath(s)); });
  c->add_option("--list", Options.List, "A file of record paths, one a line (# starts a comment)")
      ->option_text("FILE");
  c->add_option("--every", Options.Every,
                "Seconds from one stretch to the next (default 8: the saved 8 s, no overlap)")
      ->option_text("SECONDS");
  AddReadOptions(c, Options.Read);
  c->add_option("--out", Options.Out, "Write the table to FILE (default: standard output)")
      ->option_text("FILE.csv");
  c->add_option("--block", Options.Block,
                "Seconds of a record read and resampled at a time (default 1024); the rows do "
                "not depend on it, the memory a scan takes does")
      ->option_text("SECONDS");
  c->add_option("--jobs", Options.Jobs,
                "Threads to read, resample and analyse with; 0, the default, is every core this "
                "process may use")
      ->option_text("N");
  c->add_option("--plot", Options.Plot,
                "Draw the trend of heart rate, pressures and augmentation index, a row a "
                "record, as PNG, PDF or SVG by the name's extension")
      ->option_text("FILE.png|.pdf|.svg");
  c->add_option("--merge", Options.Merge,
                "Join the tables given in place of records, in that order, into OUT (one header)")
      ->option_text("OUT.csv");
  c->footer(
      "Each record is cut into the stretches a recording would save, one every --every seconds "
      "from the earliest "
      "one (a quarter second in, for the transfer filter's lead-in), each 8 s saved within 10 s of "
      "beat marking; "
      "each goes through the same import and analysis as frontend import and frontend analyse, in "
      "memory, with "
      "the record's own mmHg. No record file is read or written.\n\n"
      "Exit status: 0 done; 1 a record could not be scanned (its row says why) or a table not "
      "joined; 64 wrong "
      "command line; 130 interrupted (the rows done so far are kept).");
  return c;
}

int RunScanCommand() {
  if (!Options.Merge.empty()) {
    if (Options.Given.empty()) {
      Say("--merge needs the tables to join", "scan");
      return kExitUsage;
    }
    std::vector<std::string> inputs;
    for (const std::string& p : Options.Paths) inputs.push_back(p);
    if (support::Result<> merged = MergeTables(CallersPath(Options.Merge), inputs, WaitForInput);
        !merged) {
      // An input that is a FIFO is waited for: a signal there ends the run as it would
      // any other.
      if (runtime::PendingSignal() != 0) {
        Say("interrupted; nothing was written", "scan");
        std::fflush(stdout);
        runtime::PollSignals();
      }
      Say(merged.Why() + "; nothing was written", "scan");
      return kExitRefused;
    }
    return 0;
  }
  if (!Options.List.empty()) {
    if (support::Result<> read = ReadList(Options.List); !read) {
      Say(read.Why(), "scan");
      return kExitRefused;
    }
  }
  if (Options.Given.empty()) {
    Say("name a record to scan, or a --list of them", "scan");
    return kExitUsage;
  }
  if (!ScanEveryUsable(Options.Every)) {
    Say("--every must be a number of seconds of at least one sample (1/128 s)", "scan");
    return kExitUsage;
  }
  if (!(Options.Block >= kLeastBlock && Options.Block <= kMostBlock)) {
    Say("--block must be a number of seconds from " + formats::FormatNumber(kLeastBlock) + " to " +
            formats::FormatNumber(kMostBlock),
        "scan");
    return kExitUsage;
  }
  if (Options.Jobs < 0 || Options.Jobs > kMostScanJobs) {
    Say("--jobs must lie between 1 and " + std::to_string(kMostScanJobs) +
            " (0 or none: every core)",
        "scan");
    return kExitUsage;
  }
  if (const std::string problem = ReadChoiceProblem(Options.Read); !problem.empty()) {
    Say(problem, "scan");
    return kExitUsage;
  }
  const int jobs = Options.Jobs == 0 ? std::min(DefaultJobs(), kMostScanJobs) : Options.Jobs;
  // Neither output may be a record file; both are checked before the run begins.
  if (!Options.Plot.empty()) {
    Options.Plot = CallersPath(Options.Plot);
    if (support::Result<> ok = records::CheckNotRecordFile(Options.Plot); !ok) {
      Say(ok.Why(), "scan");
      return kExitRefused;
    }
    if (!TrendFormatOf(Options.Plot)) {
      Say("--plot " + Options.Plot + ": the figure's name must end in .png, .pdf or .svg", "scan");
      return kExitUsage;
    }
  }
  // The table is written beside the file it replaces, which stays as it was until the
  // table is whole.
  std::FILE* out = stdout;
  std::optional<records::OutputFile> table;
  if (!Options.Out.empty()) {
    support::Result<records::OutputFile> opened =
        records::OutputFile::Open(CallersPath(Options.Out));
    if (!opened) {
      Say(opened.Why(), "scan");
      return kExitRefused;
    }
    table = std::move(opened.Value());
    out = table->Stream();
    if (out == nullptr) {
      Say("cannot write " + Options.Out + ": " + std::strerror(errno), "scan");
      return kExitRefused;
    }
  }
  bool complete = false;
  int code = Scan(out, jobs, complete);
  if (table) {
    if (complete || !table->Replaces()) {
      // Whole, or with nothing there before: the rows done so far are the table.
      if (support::Result<> put = table->Commit(); !put) {
        Say(put.Why(), "scan");
        if (code == 0) code = kExitRefused;
      }
    } else {
      Say("the rows done so far are in " + table->KeepAside() + "; " + Options.Out +
              " is as it was",
          "scan");
    }
  }
  if (code < 0) {
    std::fflush(stdout);
    runtime::PollSignals();  // ends the program as any program ends on that signal
    code = 130;
  }
  return code;
}

}  // namespace frontend
