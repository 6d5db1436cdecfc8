// frontend scan: every stretch of whole records through the same import and analysis as
// `frontend import` and `frontend analyse`, in memory, one table row a stretch.
//
// The import and the analysis keep their state program-wide (the Patient and Visit
// records, the ring buffers, the filter history, the beat marking's work array), as the
// live programs need. Parallel work is therefore done by forked processes: each has its
// own copy of all of that state, so nothing in those modules has to change and no lock
// is needed, and the prepared record (read and resampled once) is shared with the
// workers by the fork itself. Workers send each row whole through one pipe; the first
// process puts the rows in record and time order before writing them, so the table is
// the same whatever the number of workers.
#include "frontend/scan.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/quality.h"
#include "analysis/recording.h"
#include "formats/grid.h"
#include "formats/input.h"
#include "formats/stretch.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/import.h"
#include "frontend/replace_file.h"
#include "frontend/trend_plot.h"
#include "platform/runtime.h"
#include "records/output_file.h"
#include "records/records.h"

namespace {

constexpr int kMaxJobs = 512;

struct ScanOptions {
  std::vector<std::string> Given;  // records as named on the command line
  std::vector<std::string> Paths;  // the same, from the folder the tool was started in
  std::string List;
  double Every = 8.0;
  std::string Pressure, Trigger;
  std::optional<double> Rate;
  std::string Out, Plot, Merge;
  int Jobs = 0;
  bool FollowLinks = false;
  double Block = 1024;  // seconds of a record read and resampled at a time
} Options;

// --block: at least a stretch; and at most a day, which keeps a block's signals within
// some 100 MB at 128 a second.
constexpr double kLeastBlock = 16.0, kMostBlock = 86400.0;

// A row of the table is a few hundred bytes (a record's path and a reason at the most):
// a longer line is no row of ours, and no more of it is read.
constexpr size_t kMostTableLine = size_t{1} << 16;

// The wait for input of a table or list that may come through a pipe: a signal ends the
// program there, with its code, as at any other wait.
void WaitForInput(int fd) {
  // A signal ends the wait, and the run with its code: before anything was written.
  if (platform::PendingSignal() != 0) {
    Say("interrupted; nothing was written", "scan");
    std::fflush(stdout);
  }
  if (fd < 0)
    platform::PollSignals();
  else
    platform::WaitReadable(fd);
}

// What a record's process tells the first one: first the record (how many stretches, its
// clock, or why it cannot be scanned), then each stretch's row.
struct Message {
  // kNote: a record read in part (Row.Reason says why); its rows after it say so too.
  enum : int32_t { kRecord = 1, kRow = 2, kNote = 3 };
  int32_t Kind = 0;
  int32_t Count = 0;  // kRecord: stretches the record has
  int32_t HasClock = 0;
  formats::StartClock Clock;
  ScanRow Row;
};
static_assert(sizeof(Message) <= PIPE_BUF, "a message must reach the pipe in one piece");

// The counters the processes take work from, in memory shared across the forks.
struct SharedCounters {
  std::atomic<int> NextRecord;
  std::atomic<int> NextStretch[kMaxJobs];
};
static_assert(std::atomic<int>::is_always_lock_free, "the counters are shared between processes");

// The records every stretch starts from: as `frontend new` makes them, with the scan's
// calibration.
struct Templates {
  PatientRecord Patient;
  VisitRecord Visit;
};

const Templates& ScanTemplates() {
  static const Templates made = [] {
    Templates t;
    NewRecords(t.Patient, t.Visit);
    t.Visit.CalibrationZero = static_cast<float>(kScanZero);
    t.Visit.CalibrationGain = static_cast<float>(kScanGain);
    return t;
  }();
  return made;
}

double StartOf(const ScanSource& p, int k) {
  return p.First + k * p.Every;
}

// The stretches begin at the first whole second whose lead-in has both signals (past
// the resampling filter's reach of the record's start, and past a gap the record may
// begin with; a stretch in a segment whose files are absent may have them) and follow
// every --every seconds while a whole stretch fits in the `have` grid samples of both.
void PlaceStretches(ScanSource& p, int64_t first, int64_t have) {
  p.First = std::ceil((static_cast<double>(first) + formats::kLeadIn) / formats::kRate);
  p.Count = 0;
  while (p.Count <= kMostScanStretches && std::llround(StartOf(p, p.Count) * formats::kRate) -
                                                  formats::kLeadIn + formats::kStretchSamples <=
                                              have)
    ++p.Count;
}

void SetReason(ScanRow& row, const std::string& reason) {
  std::snprintf(row.Reason, sizeof row.Reason, "%s", reason.c_str());
}

// A record open for the scan: its signals chosen, their checksums compared.
struct ScanRecord {
  formats::OpenedRecording Opened;
  formats::ChannelChoice Choice;
  std::vector<size_t> Signals;  // the pressure, and the trigger if any
  int64_t Have = 0;             // grid samples both signals have
};

Result<ScanRecord> OpenForScan(const std::string& path, const ScanChoice& choice) {
  formats::ReadOptions read;
  read.Rate = choice.Rate;
  read.FollowLinks = choice.FollowLinks;
  Result<formats::OpenedRecording> opened = formats::OpenRecording(path, read);
  if (!opened) return opened.Refusal();
  ScanRecord r;
  r.Opened = std::move(opened.Value());
  formats::Recording& rec = r.Opened.Header;
  Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(rec, choice.Pressure, choice.Trigger);
  if (!chosen) return chosen.Refusal();
  r.Signals = {static_cast<size_t>(chosen.Value().Pressure)};
  if (chosen.Value().Trigger >= 0) r.Signals.push_back(static_cast<size_t>(chosen.Value().Trigger));
  // Compared before any row: a signal whose checksum differs is not scanned. The files
  // are read through once for it, without resampling.
  if (Result<> checked = r.Opened.Reader->Check(rec, r.Signals); !checked) return checked.Refusal();
  chosen = formats::ChooseChannels(rec, choice.Pressure, choice.Trigger);
  if (!chosen) return chosen.Refusal();
  r.Choice = chosen.Value();
  r.Have = std::numeric_limits<int64_t>::max();
  for (size_t i : r.Signals) r.Have = std::min(r.Have, formats::GridLength(rec.Signals[i]));
  return r;
}

// The grid sample the record's stretches are placed from: its first with both signals
// present (or absent), read a block at a time; `Have` when there is none.
Result<int64_t> FirstPresentSample(ScanRecord& r, int64_t block) {
  const formats::Recording& rec = r.Opened.Header;
  for (int64_t w = formats::NextReachable(rec, r.Signals, 0, true); w < r.Have;) {
    Result<std::vector<formats::GridSignal>> read =
        formats::ReadGrid(*r.Opened.Reader, rec, r.Signals, w, std::min(r.Have, w + block));
    if (!read) return read.Refusal();
    std::vector<const formats::GridSignal*> held;
    for (const formats::GridSignal& g : read.Value()) held.push_back(&g);
    if (const int64_t k = formats::FirstPresent(held, w); k >= 0) return k;
    w = formats::NextReachable(rec, r.Signals, w + block, true);
  }
  return r.Have;
}

Refused NoWholeStretch(const ScanSource& p, const formats::Signal& pressure) {
  char buf[200];
  std::snprintf(
      buf, sizeof buf,
      "no whole stretch (%.2f s) fits in the record's %.2f s from its first second "
      "with the signals present",
      formats::kStretchSamples / formats::kRate,
      std::max(0.0, static_cast<double>(formats::GridLength(pressure)) / formats::kRate - p.First));
  return Refused{buf};
}

Refused TooManyStretches() {
  return Refused{"the record holds more than " + std::to_string(kMostScanStretches) +
                 " stretches of --every " + formats::FormatNumber(Options.Every) +
                 " s, more than a scan takes of one record"};
}

}  // namespace

Result<ScanSource> PrepareScan(const std::string& path, const ScanChoice& choice) {
  Result<ScanRecord> opened = OpenForScan(path, choice);
  if (!opened) return opened.Refusal();
  ScanRecord& r = opened.Value();
  const formats::Recording& rec = r.Opened.Header;
  if (Result<> fits = formats::PairFits(rec, r.Choice); !fits) return fits.Refusal();
  ScanSource p;
  p.Every = choice.Every;
  p.Clock = rec.Start;
  p.Signals.Choice = r.Choice;
  // A block at a time, joined: only the signals at 128 a second are held, as float.
  const int64_t block = std::llround(1024 * formats::kRate);
  for (int64_t w = 0; w < r.Have; w += block) {
    Result<std::vector<formats::GridSignal>> read =
        formats::ReadGrid(*r.Opened.Reader, rec, r.Signals, w, std::min(r.Have, w + block));
    if (!read) return read.Refusal();
    for (size_t n = 0; n < r.Signals.size(); ++n) {
      formats::GridSignal& into = n == 0 ? p.Signals.Pressure : p.Signals.Trigger;
      formats::GridSignal& part = read.Value()[n];
      if (w == 0) {
        into = std::move(part);
        continue;
      }
      into.Samples.insert(into.Samples.end(), part.Samples.begin(), part.Samples.end());
      for (formats::GridRange& a : part.Absent) {
        if (!into.Absent.empty() && into.Absent.back().To == a.From &&
            into.Absent.back().Why == a.Why)
          into.Absent.back().To = a.To;
        else
          into.Absent.push_back(std::move(a));
      }
    }
  }
  const int64_t first = formats::FirstPresent({&p.Signals.Pressure, &p.Signals.Trigger}, 0);
  PlaceStretches(p, first < 0 ? r.Have : first, r.Have);
  if (p.Count == 0) return NoWholeStretch(p, rec.Signals[r.Choice.Pressure]);
  if (p.Count > kMostScanStretches) return TooManyStretches();
  return p;
}

// The status of a refused analysis, by the cause it gives.
ScanStatus AnalysisRefusalStatus(int kind) {
  switch (static_cast<analysis::Cause>(kind)) {
    case analysis::Cause::Flat:
      return ScanStatus::Flat;
    case analysis::Cause::SquareWave:
      return ScanStatus::SquareWave;
    case analysis::Cause::Saturation:
      return ScanStatus::Saturation;
    case analysis::Cause::Ringing:
      return ScanStatus::Ringing;
    case analysis::Cause::Noise:
      return ScanStatus::Noise;
    case analysis::Cause::OutOfRange:
      return ScanStatus::OutOfRange;
    case analysis::Cause::Step:
      return ScanStatus::Step;
    case analysis::Cause::TooFewBeats:
      return ScanStatus::TooFewBeats;
    case analysis::Cause::None:
      break;
  }
  return ScanStatus::Refused;
}

// From fresh records each time, so that no stretch sees another's state.
ScanRow ScanStretch(const ScanSource& p, int record, int k) {
  ScanRow row;
  row.Record = record;
  row.Index = k;
  const formats::Channels& c = p.Signals;
  row.Start = formats::StretchStart(StartOf(p, k));
  const Result<formats::Stretch> s =
      formats::CutStretch(c.Pressure, c.Trigger, StartOf(p, k), {kScanZero, kScanGain});
  if (!s) {
    // The stretches lie within the record and the calibration is fixed: a refusal is a
    // gap (which CutStretch looks for before the counts), a segment that is not there, or
    // a count outside 16 bits.
    row.Status = s.Kind() == formats::kStretchGap      ? ScanStatus::Gap
                 : s.Kind() == formats::kStretchAbsent ? ScanStatus::Missing
                                                       : ScanStatus::Refused;
    SetReason(row, s.Why());
    return row;
  }
  const Templates& start = ScanTemplates();
  VisitRecord visit = start.Visit;
  PlayStretch(s.Value(), start.Patient, visit);
  const Result<analysis::AnalysisResult> r = analysis::AnalyseRecording(start.Patient, visit, {});
  if (!r) {
    row.Status = AnalysisRefusalStatus(r.Kind());
    SetReason(row, r.Why());
    return row;
  }
  analysis::StoreResults(r.Value(), visit);
  const WaveformBlock &w1 = visit.Waveform1, &w2 = visit.Waveform2;
  row.HeartRate = visit.HeartRate;
  row.Systolic = w1.SystolicPressure;
  row.Diastolic = w1.DiastolicPressure;
  row.Mean = w1.MeanPressure;
  row.CentralSystolic = w2.SystolicPressure;
  row.CentralDiastolic = w2.DiastolicPressure;
  row.CentralMean = w2.MeanPressure;
  row.Augmentation = w1.AugmentationIndex;
  row.CentralAugmentation = w2.AugmentationIndex;
  row.EjectionMs = w2.EjectionDuration;
  row.DpDtMax = w1.DpDtMax;
  row.Viability = visit.SubendocardialViability;
  if (const auto decoded = analysis::DecodeQuality(visit.Unused0)) {
    const analysis::Quality& q = *decoded;
    row.PulseHeight = static_cast<float>(q.PulseHeight);
    row.HeightVariation = static_cast<float>(q.HeightVariation);
    row.DiastolicVariation = static_cast<float>(q.DiastolicVariation);
    row.ShapeVariation = static_cast<float>(q.ShapeVariation);
    row.OperatorIndex = static_cast<float>(q.OperatorIndex);
    row.BeatsAveraged = static_cast<uint8_t>(std::clamp(q.Beats, 0, 255));
    row.BeatsMarked = static_cast<uint8_t>(std::clamp(q.Marked, 0, 255));
    row.QualityFlags = q.Flags;
    row.QualityKind = static_cast<uint8_t>(q.Kind);
  }
  return row;
}

namespace {

// A message to the pipe in one write (it fits PIPE_BUF, so it is never split or mixed
// with another process's). False when the reader is gone.
bool Send(int fd, const Message& m) {
  for (;;) {
    const ssize_t n = ::write(fd, &m, sizeof m);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Stretches up to `end` (one past the last) of the block in hand, each taken in turn.
void StretchLoop(const ScanSource& p, int record, std::atomic<int>& next, int end, int fd) {
  for (;;) {
    if (platform::PendingSignal() != 0) return;
    const int k = next.fetch_add(1);
    if (k >= end) return;
    Message m;
    m.Kind = Message::kRow;
    m.Row = ScanStretch(p, record, k);
    if (!Send(fd, m)) ::_exit(1);
  }
}

// Starts a process that runs `work` and ends; it ends too when its parent does.
template <typename Work>
pid_t Fork(Work work) {
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);  // the parent ended before the request took
    work();
    ::_exit(0);
  }
  return pid;
}

// Waits for the processes; passes a signal that arrives meanwhile on to them as `stop`.
// True when every one ended normally (or by that stop).
bool WaitAll(std::vector<pid_t>& pids, int stop = SIGTERM) {
  bool ok = true, told = false;
  for (pid_t pid : pids) {
    int status = 0;
    for (;;) {
      if (!told && platform::PendingSignal() != 0) {
        for (pid_t other : pids) ::kill(other, stop);
        told = true;
      }
      if (::waitpid(pid, &status, 0) == pid) break;
      if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    const bool byUs = told && WIFSIGNALED(status) && WTERMSIG(status) == stop;
    if (!byUs && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ok = false;
  }
  pids.clear();
  return ok;
}

// One record's rows: read and resampled a block at a time, each block's stretches
// analysed with `jobs` processes (this one and jobs - 1 it forks, which share the block).
// False when a worker failed.
bool ScanOneRecord(const std::string& path, int r, std::atomic<int>& next, int jobs, int fd) {
  const ScanChoice choice{Options.Pressure, Options.Trigger, Options.Rate.value_or(0),
                          Options.Every, Options.FollowLinks};
  const int64_t block = std::llround(Options.Block * formats::kRate);
  Message info;
  info.Kind = Message::kRecord;
  info.Row.Record = r;
  Result<ScanRecord> opened = OpenForScan(path, choice);
  ScanSource p;
  p.Every = choice.Every;
  if (opened) {
    ScanRecord& rec = opened.Value();
    p.Clock = rec.Opened.Header.Start;
    p.Signals.Choice = rec.Choice;
    Result<int64_t> first = FirstPresentSample(rec, block);
    if (!first) {
      info.Row = UnreadableRow(r, first.Why());
    } else {
      PlaceStretches(p, first.Value(), rec.Have);
      if (p.Count == 0)
        info.Row =
            UnreadableRow(r, NoWholeStretch(p, rec.Opened.Header.Signals[rec.Choice.Pressure]).Why);
      else if (p.Count > kMostScanStretches)
        info.Row = UnreadableRow(r, TooManyStretches().Why);
    }
  } else {
    info.Row = UnreadableRow(r, opened.Why());
  }
  if (info.Row.Status != ScanStatus::Unreadable) {
    info.Count = p.Count;
    if (p.Clock) {
      info.HasClock = 1;
      info.Clock = *p.Clock;
    }
  }
  if (!Send(fd, info)) ::_exit(1);
  if (info.Count == 0) return true;
  ScanRecord& rec = opened.Value();
  bool ok = true, noted = false;
  for (int s0 = 0; s0 < p.Count;) {
    if (platform::PendingSignal() != 0) break;
    // The stretches whose samples lie within a block from the first one's.
    const int64_t from = formats::StretchFirstSample(StartOf(p, s0));
    int s1 = s0 + 1;
    while (s1 < p.Count &&
           formats::StretchFirstSample(StartOf(p, s1)) + formats::kStretchSamples <= from + block)
      ++s1;
    const int64_t to = formats::StretchFirstSample(StartOf(p, s1 - 1)) + formats::kStretchSamples;
    Result<std::vector<formats::GridSignal>> read =
        formats::ReadGrid(*rec.Opened.Reader, rec.Opened.Header, rec.Signals, from, to);
    if (!read) {
      // The block's stretches say it; the record's note once.
      if (!noted) {
        Message note;
        note.Kind = Message::kNote;
        note.Row.Record = r;
        SetReason(note.Row, read.Why());
        if (!Send(fd, note)) ::_exit(1);
        noted = true;
      }
      for (int k = s0; k < s1; ++k) {
        Message m;
        m.Kind = Message::kRow;
        m.Row.Record = r;
        m.Row.Index = k;
        m.Row.Start = formats::StretchStart(StartOf(p, k));
        m.Row.Status = ScanStatus::Refused;
        SetReason(m.Row, read.Why());
        if (!Send(fd, m)) ::_exit(1);
      }
      s0 = s1;
      continue;
    }
    p.Signals.Pressure = std::move(read.Value()[0]);
    if (rec.Signals.size() > 1) p.Signals.Trigger = std::move(read.Value()[1]);
    next.store(s0);
    std::vector<pid_t> helpers;
    for (int h = 1; h < std::min(jobs, s1 - s0); ++h) {
      const pid_t pid = Fork([&] { StretchLoop(p, r, next, s1, fd); });
      if (pid < 0) break;  // fewer helpers: the work is still done, by those there are
      helpers.push_back(pid);
    }
    StretchLoop(p, r, next, s1, fd);
    if (!WaitAll(helpers)) ok = false;
    s0 = s1;
  }
  return ok;
}

// One record process: takes records in turn and scans each.
void RecordLoop(const std::vector<std::string>& paths, SharedCounters& shared, int slot, int jobs,
                int fd) {
  bool ok = true;
  for (;;) {
    if (platform::PendingSignal() != 0) break;
    const int r = shared.NextRecord.fetch_add(1);
    if (r >= static_cast<int>(paths.size())) break;
    if (!ScanOneRecord(paths[r], r, shared.NextStretch[slot], jobs, fd)) ok = false;
  }
  ::_exit(ok ? 0 : 2);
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

struct RecordState {
  bool Known = false;
  int Count = 0;
  std::optional<formats::StartClock> Clock;
  ScanRow Info;
  // The rows come in nearly in order, a block of the record at a time: only those ahead
  // of the next to write are held.
  std::map<int, ScanRow> Rows;
  int Done = 0;
};

// Collects the rows from the pipe and writes them in order as soon as every row before
// them is there.
class Collector {
 public:
  Collector(const std::vector<std::string>& names, std::FILE* out, bool keep)
      : Names(names),
        States(names.size()),
        Out(out),
        Keep(keep),
        Bar(static_cast<int>(names.size())) {}

  void Take(const Message& m) {
    const int r = m.Row.Record;
    if (r < 0 || r >= static_cast<int>(States.size())) return;
    RecordState& s = States[r];
    if (m.Kind == Message::kRecord) {
      s.Known = true;
      s.Count = m.Count;
      s.Info = m.Row;
      if (m.HasClock) s.Clock = m.Clock;
    } else if (m.Kind == Message::kRow && s.Known && m.Row.Index >= 0 && m.Row.Index < s.Count &&
               !(r == NextRecord && m.Row.Index < NextIndex) && !s.Rows.count(m.Row.Index)) {
      s.Rows.emplace(m.Row.Index, m.Row);
      ++s.Done;
      ++RowsDone;
    } else if (m.Kind == Message::kNote) {
      Bar.Note(Names[r] + ": " + m.Row.Reason + "; the stretches it takes are refused");
      Trouble = true;
    }
    Advance();
    Bar.Update(Share(), RowsDone);
  }

  // Every row arrived (or, after an interruption, what did): true when nothing is
  // missing.
  bool Complete() const { return NextRecord == static_cast<int>(States.size()); }
  bool AnyUnreadable() const { return Unreadable || Trouble; }
  const std::vector<ScanRow>& Kept() const { return KeptRows; }
  const std::vector<RecordState>& Records() const { return States; }
  void Finish() {
    Bar.Done();
    std::fflush(Out);
  }

 private:
  double Share() const {
    double share = 0;
    for (const RecordState& s : States)
      if (s.Known) share += s.Count == 0 ? 1.0 : static_cast<double>(s.Done) / s.Count;
    return States.empty() ? 1.0 : share / static_cast<double>(States.size());
  }

  void Write(const ScanRow& row, const RecordState& s) {
    const std::string line = ScanLine(row, Names[row.Record], s.Clock);
    std::fwrite(line.data(), 1, line.size(), Out);
    if (Keep) KeptRows.push_back(row);
  }

  void Advance() {
    bool wrote = false;
    while (NextRecord < static_cast<int>(States.size()) && States[NextRecord].Known) {
      RecordState& s = States[NextRecord];
      if (s.Count == 0) {
        Write(s.Info, s);
        Bar.Note(Names[NextRecord] + ": " + s.Info.Reason);
        Unreadable = true;
      } else {
        for (auto row = s.Rows.find(NextIndex); row != s.Rows.end() && row->first == NextIndex;
             row = s.Rows.erase(row)) {
          Write(row->second, s);
          ++NextIndex;
          wrote = true;
        }
        if (NextIndex < s.Count) break;
        s.Rows.clear();
      }
      ++NextRecord;
      NextIndex = 0;
      wrote = true;
    }
    if (wrote && Now() - LastFlush > 0.5) {
      std::fflush(Out);
      LastFlush = Now();
    }
  }

  const std::vector<std::string>& Names;
  std::vector<RecordState> States;
  std::FILE* Out;
  bool Keep;
  Progress Bar;
  int NextRecord = 0, NextIndex = 0;
  long long RowsDone = 0;
  bool Unreadable = false;
  bool Trouble = false;  // a record was read in part
  std::vector<ScanRow> KeptRows;
  double LastFlush = 0;
};

// Record paths of a list file, one a line; blank lines and lines starting with '#' are
// skipped.
Result<> ReadList(const std::string& file) {
  Result<formats::InputFile> opened =
      formats::OpenStream(CallersPath(file), "the list " + file, WaitForInput);
  if (!opened) return Refused{opened.Why()};
  formats::LineReader in(opened.Value(), kMostTableLine, WaitForInput);
  std::string line;
  for (;;) {
    const Result<bool> got = in.Next(line);
    if (!got) return Refused{"the list " + file + ": " + got.Why()};
    if (!got.Value()) break;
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

// Runs the scan with `jobs` processes in all and writes the table to `out`; `complete`
// tells whether every row is in it.
int Scan(std::FILE* out, int jobs, bool& complete) {
  complete = false;
  const int records = static_cast<int>(Options.Paths.size());
  const int recordProcesses = std::max(1, std::min(records, jobs));
  const int perRecord = std::max(1, jobs / recordProcesses);

  void* mem = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    Say(std::string("cannot share the work counters: ") + std::strerror(errno), "scan");
    return kExitRefused;
  }
  auto* shared = new (mem) SharedCounters();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Say(std::string("cannot make a pipe: ") + std::strerror(errno), "scan");
    return kExitRefused;
  }
  std::fputs(ScanHeader().c_str(), out);
  std::vector<pid_t> pids;
  for (int slot = 0; slot < recordProcesses; ++slot) {
    const pid_t pid = Fork([&] {
      ::close(fds[0]);
      RecordLoop(Options.Paths, *shared, slot, perRecord, fds[1]);
    });
    if (pid < 0) {
      if (pids.empty()) {
        Say(std::string("cannot start a worker process: ") + std::strerror(errno), "scan");
        return kExitRefused;
      }
      break;
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);

  Collector collect(Options.Given, out, !Options.Plot.empty());
  std::vector<char> buffer;
  char chunk[1 << 16];
  // On a signal the record processes end at once: one may be reading a long record, and
  // a row is in the pipe whole or not at all. Their helpers end with them (each stops
  // after the stretch it is on), and what they sent is still read.
  bool told = false;
  for (;;) {
    if (!told && platform::PendingSignal() != 0) {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      told = true;
    }
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
    size_t used = 0;
    for (; buffer.size() - used >= sizeof(Message); used += sizeof(Message)) {
      Message m;
      std::memcpy(&m, buffer.data() + used, sizeof m);
      collect.Take(m);
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(used));
  }
  ::close(fds[0]);
  const bool workersOk = WaitAll(pids, SIGKILL);
  collect.Finish();
  ::munmap(mem, sizeof(SharedCounters));

  if (platform::PendingSignal() != 0) {
    Say("interrupted: the rows done so far are kept", "scan");
    return -1;
  }
  if (!workersOk || !collect.Complete()) {
    Say("a worker process ended before its work was done; the table holds the rows before it",
        "scan");
    return kExitRefused;
  }
  complete = true;
  if (!Options.Plot.empty()) {
    std::vector<TrendRecord> trend;
    for (size_t r = 0; r < collect.Records().size(); ++r)
      trend.push_back({Options.Given[r], collect.Records()[r].Clock, {}});
    for (const ScanRow& row : collect.Kept()) trend[row.Record].Rows.push_back(row);
    const Result<std::string> written = WriteTrendPlot(Options.Plot, trend);
    if (!written) {
      Say("cannot write the plot " + Options.Plot + ": " + written.Why(), "scan");
      return kExitRefused;
    }
    if (!written.Value().empty()) Say(written.Value(), "scan");
  }
  return collect.AnyUnreadable() ? kExitRefused : 0;
}

std::string Quoted(const std::string& field) {
  if (field.find_first_of(",\"\n\r") == std::string::npos) return field;
  std::string q = "\"";
  for (char c : field) {
    if (c == '"') q += '"';
    q += c == '\n' || c == '\r' ? ' ' : c;
  }
  return q + "\"";
}

void Put(std::string& line, float v, int decimals, double scale = 1.0) {
  line += ',';
  if (v == MissingValue || !std::isfinite(v)) return;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v * scale);
  line += buf;
}

// The fields of a CSV line, quotes honoured; false when a quote is left open.
bool SplitFields(const std::string& line, std::vector<std::string>& fields) {
  fields.assign(1, "");
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return !quoted;
}

}  // namespace

bool ScanEveryUsable(double seconds) {
  return std::isfinite(seconds) && seconds >= 1.0 / formats::kRate && seconds <= 1e7;
}

const char* ScanStatusText(ScanStatus status) {
  switch (status) {
    case ScanStatus::Ok:
      return "ok";
    case ScanStatus::Gap:
      return "gap";
    case ScanStatus::Missing:
      return "missing";
    case ScanStatus::Flat:
      return analysis::CauseWord(analysis::Cause::Flat);
    case ScanStatus::SquareWave:
      return analysis::CauseWord(analysis::Cause::SquareWave);
    case ScanStatus::Saturation:
      return analysis::CauseWord(analysis::Cause::Saturation);
    case ScanStatus::Ringing:
      return analysis::CauseWord(analysis::Cause::Ringing);
    case ScanStatus::Noise:
      return analysis::CauseWord(analysis::Cause::Noise);
    case ScanStatus::OutOfRange:
      return analysis::CauseWord(analysis::Cause::OutOfRange);
    case ScanStatus::Step:
      return analysis::CauseWord(analysis::Cause::Step);
    case ScanStatus::TooFewBeats:
      return analysis::CauseWord(analysis::Cause::TooFewBeats);
    case ScanStatus::Refused:
      return "refused";
    case ScanStatus::Unreadable:
      return "unreadable";
  }
  return "?";
}

std::string ClockAt(const formats::StartClock& c, double seconds) {
  using namespace std::chrono;
  // Whole milliseconds from the clock's midnight, so that the date turns over cleanly.
  const milliseconds ms{
      std::llround(((c.Hour * 60.0 + c.Minute) * 60.0 + c.Second + seconds) * 1000.0)};
  const days day = floor<days>(ms);
  const hh_mm_ss clock{ms - day};
  char time[32];
  std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  if (c.Year <= 0) return time;
  // A day past the month's end (31 February) counts on into the next month.
  const year_month_day date{sys_days{year{c.Year} / c.Month / 1} + days{c.Day - 1} + day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %s", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time);
  return buf;
}

std::string ScanHeader() {
  return "record,start_s,clock,status,hr_bpm,sys_mmHg,dia_mmHg,map_mmHg,central_sys_mmHg,central_"
         "dia_mmHg,"
         "central_map_mmHg,ai_pct,central_ai_pct,ejection_ms,dpdt_max_mmHg_s,sevr_pct,pulse_height_"
         "counts,"
         "height_variation_pct,diastolic_variation_pct,shape_variation_pct,operator_index,beats_"
         "averaged,"
         "beats_marked,grade,reason\n";
}

std::string ScanLine(const ScanRow& row, const std::string& record, const std::string& clock) {
  std::string line = Quoted(record);
  line += ',';
  if (row.Status != ScanStatus::Unreadable) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.4f", row.Start);
    line += buf;
  }
  line += "," + clock + "," + ScanStatusText(row.Status);
  if (row.Status == ScanStatus::Ok) {
    Put(line, row.HeartRate, 1);
    for (float v : {row.Systolic, row.Diastolic, row.Mean, row.CentralSystolic,
                    row.CentralDiastolic, row.CentralMean})
      Put(line, v, 1);
    Put(line, row.Augmentation, 1, 100.0);
    Put(line, row.CentralAugmentation, 1, 100.0);
    Put(line, row.EjectionMs, 1);
    Put(line, row.DpDtMax, 0);
    Put(line, row.Viability, 1, 100.0);
    // The quality indices as stored, to their one decimal, and the grade they give.
    for (float v : {row.PulseHeight, row.HeightVariation, row.DiastolicVariation,
                    row.ShapeVariation, row.OperatorIndex}) {
      line += ',';
      if (std::isfinite(v)) line += analysis::IndexText(v);
    }
    line += "," + std::to_string(row.BeatsAveraged) + "," + std::to_string(row.BeatsMarked) + ",";
    analysis::Quality q;
    q.Flags = row.QualityFlags;
    q.Kind = static_cast<analysis::RecordingKind>(row.QualityKind);
    line += analysis::GradeText(q);
    line += ",";
  } else {
    line += std::string(20, ',') + "," + Quoted(row.Reason);
  }
  return line + "\n";
}

std::string ScanLine(const ScanRow& row, const std::string& record,
                     const std::optional<formats::StartClock>& start) {
  return ScanLine(row, record,
                  start && row.Status != ScanStatus::Unreadable ? ClockAt(*start, row.Start) : "");
}

ScanRow UnreadableRow(int record, const std::string& why) {
  ScanRow row;
  row.Record = record;
  row.Status = ScanStatus::Unreadable;
  SetReason(row, why);
  return row;
}

namespace {

// The rows of the table `in` (a line at a time) after those in `all`; refused, adding
// nothing, when it is not a whole table of ours.
Result<> AppendTable(const std::string& in, const std::string& header, size_t fields,
                     std::string& all) {
  Result<formats::InputFile> opened = formats::OpenStream(in, in, WaitForInput);
  if (!opened) return Refused{opened.Why()};
  formats::LineReader lines(opened.Value(), kMostTableLine, WaitForInput);
  std::string rows, line;
  std::vector<std::string> split;
  for (;;) {
    const Result<bool> got = lines.Next(line);
    if (!got) return Refused{in + " " + got.Why() + ": it is no table of frontend scan"};
    if (!got.Value()) break;
    if (lines.Number() == 1 && line + "\n" != header)
      return Refused{in + " is no table of frontend scan (its header differs)"};
    if (!lines.LastEnded())
      return Refused{in + " ends in the middle of a row (the run that wrote it did not finish)"};
    if (lines.Number() == 1) continue;
    if (!SplitFields(line, split) || split.size() != fields)
      return Refused{in + " line " + std::to_string(lines.Number()) +
                     " is no whole row of the table"};
    rows += line;
    rows += '\n';
  }
  if (lines.Number() == 0)
    return Refused{in + " is no table of frontend scan (its header differs)"};
  all += rows;
  return {};
}

}  // namespace

Result<> MergeTables(const std::string& out, const std::vector<std::string>& inputs) {
  // The table written replaces OUT whole: were OUT one of the inputs (by another name,
  // or through a link), its rows would be read, doubled or lost. The files are told
  // apart by what they are, not by their names.
  struct stat target {};
  if (::stat(out.c_str(), &target) == 0)
    for (const std::string& in : inputs) {
      struct stat source {};
      if (::stat(in.c_str(), &source) == 0 && source.st_dev == target.st_dev &&
          source.st_ino == target.st_ino)
        return Refused{out + " is the table " + in +
                       " given to be joined; write the joined table to a file of its own"};
    }
  const std::string header = ScanHeader();
  std::vector<std::string> want;
  SplitFields(header.substr(0, header.size() - 1), want);
  std::string all = header;
  for (const std::string& in : inputs)
    if (Result<> read = AppendTable(in, header, want.size(), all); !read) return read;
  return ReplaceFile(out, all);
}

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
  c->add_option("--pressure", Options.Pressure,
                "The pressure signal, by name or number, as for import")
      ->option_text("NAME|N");
  c->add_option("--trigger", Options.Trigger,
                "The trigger signal, by name or number, as for import")
      ->option_text("NAME|N");
  c->add_option("--rate", Options.Rate, "Sampling rate of CSV files without a time column")
      ->option_text("HZ");
  c->add_flag("--follow-links", Options.FollowLinks,
              "Read a WFDB record's signal and segment files also where a link in its folder "
              "leads out of it");
  c->add_option("--out", Options.Out, "Write the table to FILE (default: standard output)")
      ->option_text("FILE.csv");
  c->add_option("--block", Options.Block,
                "Seconds of a record read and resampled at a time (default 1024); the rows do "
                "not depend on it, the memory a scan takes does")
      ->option_text("SECONDS");
  c->add_option("--jobs", Options.Jobs,
                "Processes to analyse with; 0, the default, is every core this process may use")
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
    if (Result<> merged = MergeTables(CallersPath(Options.Merge), inputs); !merged) {
      // An input that is a FIFO is waited for: a signal there ends the run as it would
      // any other.
      if (platform::PendingSignal() != 0) {
        Say("interrupted; nothing was written", "scan");
        std::fflush(stdout);
        platform::PollSignals();
      }
      Say(merged.Why() + "; nothing was written", "scan");
      return kExitRefused;
    }
    return 0;
  }
  if (!Options.List.empty()) {
    if (Result<> read = ReadList(Options.List); !read) {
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
  if (Options.Jobs < 0 || Options.Jobs > kMaxJobs) {
    Say("--jobs must lie between 1 and " + std::to_string(kMaxJobs) + " (0 or none: every core)",
        "scan");
    return kExitUsage;
  }
  if (Options.Rate && !(std::isfinite(*Options.Rate) && *Options.Rate > 0)) {
    Say("--rate must be a sampling rate above 0 Hz", "scan");
    return kExitUsage;
  }
  const int jobs = Options.Jobs == 0 ? std::min(DefaultJobs(), kMaxJobs) : Options.Jobs;
  // Neither output may be a record file; both are checked before the run begins.
  if (!Options.Plot.empty()) {
    Options.Plot = CallersPath(Options.Plot);
    if (Result<> ok = records::CheckNotRecordFile(Options.Plot); !ok) {
      Say(ok.Why(), "scan");
      return kExitRefused;
    }
    if (!TrendFormatOf(Options.Plot)) {
      Say("--plot " + Options.Plot + ": the figure's name must end in .png, .pdf or .svg",
          "scan");
      return kExitUsage;
    }
  }
  // The table is written beside the file it replaces, which stays as it was until the
  // table is whole.
  std::FILE* out = stdout;
  std::optional<records::OutputFile> table;
  if (!Options.Out.empty()) {
    Result<records::OutputFile> opened = records::OutputFile::Open(CallersPath(Options.Out));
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
      if (Result<> put = table->Commit(); !put) {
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
    platform::PollSignals();  // ends the program as any program ends on that signal
    code = 130;
  }
  return code;
}
