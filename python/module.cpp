// The compiled half of the Python module tonoscope (tonoscope/__init__.py is the other):
// the readers, the import's stretch, the analysis, the scan's rows and the record files,
// each through the same code as frontend, so that the module and the tool cannot give
// different results.
//
//   _read_record    a record's signals, as the readers give them
//   _analyse        an array through import (resampling, start, counts, live trace and
//                   beat marking) and analyse; the results as analyse --json gives them
//   _scan           the scan's table lines, the stretches shared among threads
//   _load_records, _save_records   the two record files, by the records' own load and
//                   locked pair save, run in a child process (below)
//   Refused         the exception of a refusal: its kind and text
//
// The heavy steps run without the interpreter's lock. Neither the analysis nor the import's
// play step (a recorder of its own for every stretch) holds program-wide state.
//
// The record files' load and save work on the current folder, and a signal that comes
// during a save ends the process once the save is whole, as the programs must. Here they
// run in a forked child that changes to the folder; a refusal comes back through a pipe
// and becomes the exception, with the run time's report of it as the programs print it;
// the interpreter's own folder and process are never touched.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analyse_recording.h"
#include "analysis/reference.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "frontend/analyse.h"
#include "frontend/commands.h"
#include "frontend/field_json.h"
#include "frontend/import.h"
#include "frontend/scan_stretch.h"
#include "frontend/scan_table.h"
#include "frontend/scan_workers.h"
#include "runtime/runtime.h"
#include "records/records.h"

using namespace frontend;

namespace py = pybind11;

namespace {

// A refusal on its way to Python as tonoscope.Refused.
struct RefusalError {
  std::string Kind;
  std::string Text;
};

PyObject* RefusedType = nullptr;

// ---- JSON to Python ------------------------------------------------------------------

py::object ToPython(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(j.get<long long>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(j.get<unsigned long long>());
    case nlohmann::json::value_t::number_float:
      return py::float_(j.get<double>());
    case nlohmann::json::value_t::string:
      return py::str(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      py::list list;
      for (const auto& e : j) list.append(ToPython(e));
      return list;
    }
    case nlohmann::json::value_t::object: {
      py::dict dict;
      for (const auto& [key, value] : j.items()) dict[py::str(key)] = ToPython(value);
      return dict;
    }
    default:
      return py::none();
  }
}

// A vector handed to numpy without a copy: the array owns it.
py::array_t<double> ToArray(std::vector<double>&& values) {
  auto* owned = new std::vector<double>(std::move(values));
  py::capsule free(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>({static_cast<py::ssize_t>(owned->size())}, owned->data(), free);
}

std::vector<double> FromArray(const py::array_t<double, py::array::c_style>& a) {
  return std::vector<double>(a.data(), a.data() + a.size());
}

// ---- Records -------------------------------------------------------------------------

py::object ClockTuple(const std::optional<formats::StartClock>& c) {
  if (!c) return py::none();
  return py::make_tuple(c->Year, c->Month, c->Day, c->Hour, c->Minute, c->Second);
}

py::dict SignalDict(formats::Signal&& s) {
  py::dict d;
  d["name"] = s.Name;
  d["units"] = s.Units;
  d["fs"] = s.Rate;
  d["samples"] = ToArray(std::move(s.Samples));
  d["format"] = s.Format;
  d["gain"] = s.Gain;
  d["baseline"] = s.Baseline;
  d["uncalibrated"] = s.Uncalibrated;
  d["header_checksum"] = s.HeaderChecksum ? py::object(py::int_(*s.HeaderChecksum)) : py::none();
  d["computed_checksum"] =
      s.ComputedChecksum ? py::object(py::int_(*s.ComputedChecksum)) : py::none();
  d["refusal"] = s.Refusal.empty() ? py::none() : py::object(py::str(s.Refusal));
  return d;
}

py::dict ReadRecord(const std::string& path, const std::string& pressure,
                    const std::string& trigger, double rate) {
  support::Result<formats::Recording> read = support::Refused{""};
  {
    py::gil_scoped_release unlocked;
    formats::ReadOptions options;
    options.Rate = rate;
    read = formats::ReadRecording(path, options);
  }
  if (!read) throw RefusalError{"unreadable", read.Why()};
  formats::Recording& r = read.Value();
  // The signals import would take; a choice the caller asked for must be there.
  const support::Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(r, pressure, trigger);
  if (!chosen && (!pressure.empty() || !trigger.empty()))
    throw RefusalError{"unreadable", chosen.Why()};
  py::dict d;
  d["name"] = r.Name;
  d["kind"] = r.Kind;
  d["start"] = ClockTuple(r.Start);
  d["comments"] = r.Comments;
  py::list marks;
  for (const formats::Mark& m : r.Marks) marks.append(py::make_tuple(m.Seconds, m.Text));
  d["marks"] = marks;
  py::list signals;
  for (formats::Signal& s : r.Signals) signals.append(SignalDict(std::move(s)));
  d["signals"] = signals;
  d["pressure"] = chosen ? py::object(signals[chosen.Value().Pressure]) : py::none();
  d["trigger"] = chosen && chosen.Value().Trigger >= 0 ? py::object(signals[chosen.Value().Trigger])
                                                       : py::none();
  d["choice_refusal"] = chosen ? py::none() : py::object(py::str(chosen.Why()));
  return d;
}

// ---- The analysis of an array ----------------------------------------------------------

struct AnalyseRequest {
  std::vector<double> Pressure, Trigger;
  double Rate = 0, TriggerRate = 0;
  int Site = 1;
  std::optional<double> Start;
  analysis::AnalysisOptions Options;
  std::vector<analysis::ReferenceRow> Reference;
  std::string ReferenceFile;
  bool HasReference = false;
};

nlohmann::ordered_json Analyse(AnalyseRequest& q) {
  if (!q.ReferenceFile.empty()) {
    support::Result<std::vector<analysis::ReferenceRow>> rows =
        frontend::ReadReference(q.ReferenceFile);
    if (!rows) throw RefusalError{"refused", rows.Why()};
    q.Reference = std::move(rows.Value());
  }
  if (q.HasReference || !q.ReferenceFile.empty()) q.Options.Reference = &q.Reference;

  // The arrays as a record of two signals, chosen by number as import would be told.
  formats::Recording rec;
  rec.Name = "array";
  rec.Kind = "array";
  rec.Signals.resize(q.Trigger.empty() ? 1 : 2);
  rec.Signals[0].Name = "pressure";
  rec.Signals[0].Units = "mmHg";
  rec.Signals[0].Rate = q.Rate;
  rec.Signals[0].Samples = std::move(q.Pressure);
  if (rec.Signals.size() == 2) {
    rec.Signals[1].Name = "trigger";
    rec.Signals[1].Units = "mV";
    rec.Signals[1].Rate = q.TriggerRate;
    rec.Signals[1].Samples = std::move(q.Trigger);
  }
  const support::Result<formats::ChannelChoice> chosen =
      formats::ChooseChannels(rec, "1", rec.Signals.size() == 1 ? "" : "2");
  if (!chosen) throw RefusalError{"refused", chosen.Why()};
  const support::Result<formats::Channels> resampled =
      formats::ResampleChannels(rec, chosen.Value());
  if (!resampled) throw RefusalError{"refused", resampled.Why()};
  const formats::Channels& channels = resampled.Value();
  double start = 0;
  if (q.Start) {
    start = *q.Start;
  } else {
    const support::Result<double> found = frontend::DefaultStart(channels, rec.Signals[0]);
    if (!found) throw RefusalError{"no stretch", found.Why()};
    start = found.Value();
  }
  const support::Result<formats::Stretch> cut = formats::CutStretch(
      channels.Pressure, channels.Trigger, start, {frontend::kScanZero, frontend::kScanGain});
  if (!cut) throw RefusalError{cut.Kind() == formats::kStretchGap ? "gap" : "refused", cut.Why()};
  records::PatientRecord patient;
  records::VisitRecord visit;
  frontend::NewRecords(patient, visit);
  visit.CalibrationZero = static_cast<float>(frontend::kScanZero);
  visit.CalibrationGain = static_cast<float>(frontend::kScanGain);
  visit.Waveform1.SiteIndex = static_cast<uint8_t>(q.Site);
  frontend::PlayStretch(cut.Value(), patient, visit);
  const support::Result<analysis::AnalysisResult> r =
      analysis::AnalyseRecording(patient, visit, q.Options);
  if (!r)
    throw RefusalError{frontend::ScanStatusText(frontend::AnalysisRefusalStatus(r.Kind())),
                       r.Why()};
  analysis::StoreResults(r.Value(), visit);
  nlohmann::ordered_json j = frontend::AnalysisJson(r.Value(), visit);
  j["Start"] = cut.Value().Start;
  return j;
}

py::object AnalyseArray(const py::array_t<double, py::array::c_style>& pressure, double rate,
                        const std::optional<py::array_t<double, py::array::c_style>>& trigger,
                        double triggerRate, int site, std::optional<double> start,
                        std::optional<double> sbp, std::optional<double> dbp,
                        std::optional<double> map, std::optional<std::string> referenceFile,
                        std::optional<std::vector<std::pair<double, double>>> referenceRows) {
  AnalyseRequest q;
  q.Pressure = FromArray(pressure);
  if (trigger) q.Trigger = FromArray(*trigger);
  q.Rate = rate;
  q.TriggerRate = triggerRate;
  q.Site = site;
  q.Start = start;
  if (sbp) q.Options.Systolic = *sbp;
  if (dbp) q.Options.Diastolic = *dbp;
  if (map) q.Options.Mean = *map;
  if (referenceFile) q.ReferenceFile = *referenceFile;
  if (referenceRows) {
    // Through the table's own reader, so that a list is held to what a file is.
    std::string text;
    char line[96];
    for (const auto& [age, index] : *referenceRows) {
      std::snprintf(line, sizeof line, "%.17g %.17g\n", age, index);
      text += line;
    }
    support::Result<std::vector<analysis::ReferenceRow>> rows = analysis::ParseReferenceTable(text);
    if (!rows) throw RefusalError{"refused", "reference table: " + rows.Why()};
    q.Reference = std::move(rows.Value());
    q.HasReference = true;
  }
  nlohmann::ordered_json j;
  {
    py::gil_scoped_release unlocked;
    j = Analyse(q);
  }
  return ToPython(j);
}

// ---- The scan --------------------------------------------------------------------------

int EveryCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// The scan's own threads (frontend/scan_workers.h), the rows collected on the thread that
// runs them; this one hears Ctrl-C in the interpreter meanwhile.
py::tuple Scan(const std::vector<std::string>& paths, const std::vector<std::string>& names,
               double every, int jobs, const std::string& pressure, const std::string& trigger,
               double rate) {
  if (!frontend::ScanEveryUsable(every))
    throw py::value_error("every must be a number of seconds of at least one sample (1/128 s)");
  if (jobs <= 0) jobs = EveryCore();
  frontend::ScanWork work;
  work.Paths = paths;
  work.Choice.Read.Pressure = pressure;
  work.Choice.Read.Trigger = trigger;
  if (rate != 0) work.Choice.Read.Rate = rate;
  work.Choice.Every = every;
  work.Jobs = std::min(jobs, frontend::kMostScanJobs);
  std::vector<std::vector<frontend::ScanRow>> rows(paths.size());
  std::vector<std::optional<formats::StartClock>> clocks(paths.size());
  std::atomic<bool> cancel{false};
  frontend::ScanCalls calls;
  calls.Record = [&](const ScanRecordStart& start) {
    if (start.Plan)
      clocks[static_cast<size_t>(start.Record)] = start.Plan->Clock;
    else
      rows[static_cast<size_t>(start.Record)].push_back(start.Unreadable);
  };
  calls.Row = [&](const ScanRow& row) { rows[static_cast<size_t>(row.Record)].push_back(row); };
  calls.Stop = [&] { return cancel.load(); };
  // The work in a thread of its own, so that this one can hear Ctrl-C in the interpreter:
  // the threads then stop after the stretch each is on.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  frontend::ScanOutcome outcome;
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      outcome = frontend::RunScan(work, calls);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> hold(lock);
    done = true;
    ended.notify_all();
  });
  bool interrupted = false;
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> hold(lock);
      if (ended.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; })) break;
    }
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted = true;
      cancel.store(true);
    }
  }
  {
    py::gil_scoped_release unlocked;
    runner.join();
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
  if (!outcome.Complete)
    throw std::runtime_error("the scan's threads failed: " + outcome.Failure);
  py::list lines;
  for (size_t r = 0; r < rows.size(); ++r)
    for (const ScanRow& row : rows[r]) lines.append(ScanLine(row, names[r], clocks[r]));
  return py::make_tuple(frontend::ScanHeader(), lines);
}

// ---- The record files, in a child process -------------------------------------------------

// Exit codes of the child beside the run time's error numbers (which all lie below 128 or
// are 128 + a signal).
constexpr int kNoFolder = 250;
constexpr int kFieldsRefused = 251;
constexpr int kRecordsRefused = 252;

struct ChildEnd {
  int Status = 0;    // waitpid's
  std::string Data;  // what the child wrote to its data pipe
};

// Everything from the pipe until the child has closed it, then its status.
ChildEnd Collect(pid_t pid, int data) {
  ChildEnd end;
  for (;;) {
    char buf[8192];
    const ssize_t n = ::read(data, buf, sizeof buf);
    if (n > 0) {
      end.Data.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(data);
  while (::waitpid(pid, &end.Status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

bool WriteWhole(int fd, const std::string& bytes) {
  return runtime::WriteAll(fd, bytes.data(), bytes.size()) == 0;
}

std::string IntBytes(int value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// In the child: a refusal of the record files handed to the parent (its run-time error
// number, then its text), and the child's end. A signal that has come meanwhile ends the
// child with its code instead, as it ends a program before its report.
[[noreturn]] void PassRecordsRefusal(int fd, const support::Result<>& refused) {
  runtime::PollSignals();
  (void)WriteWhole(fd, IntBytes(refused.Code()) + refused.Why());
  ::_exit(kRecordsRefused);
}

// Runs `work` in a child whose current folder is `folder`; `work` writes its answer to
// the fd it is given.
template <typename Work>
ChildEnd InFolder(const std::string& folder, Work work) {
  int data[2];
  if (::pipe2(data, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(data[0]);
    // As in the programs: a signal ends the child at its next platform call, after a
    // save that had begun is whole.
    runtime::StartRuntime();
    if (::chdir(folder.c_str()) != 0) {
      const int e = errno;
      (void)WriteWhole(data[1], IntBytes(e));
      ::_exit(kNoFolder);
    }
    work(data[1]);
    ::_exit(0);
  }
  const int forkError = errno;
  ::close(data[1]);
  if (pid < 0) {
    ::close(data[0]);
    throw std::system_error(forkError, std::generic_category(), "cannot start a process");
  }
  return Collect(pid, data[0]);
}

// The child's end as an exception, unless it ended well.
void RaiseChildFailure(const ChildEnd& end, const std::string& folder) {
  if (WIFEXITED(end.Status) && WEXITSTATUS(end.Status) == 0) return;
  if (WIFEXITED(end.Status) && WEXITSTATUS(end.Status) == kNoFolder &&
      end.Data.size() == sizeof(int)) {
    int e = 0;
    std::memcpy(&e, end.Data.data(), sizeof e);
    errno = e;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, folder.c_str());
    throw py::error_already_set();
  }
  if (WIFEXITED(end.Status) && WEXITSTATUS(end.Status) == kFieldsRefused)
    throw RefusalError{"refused", end.Data};
  int code = WIFEXITED(end.Status) ? WEXITSTATUS(end.Status) : 128 + WTERMSIG(end.Status);
  std::string report;
  if (code == kRecordsRefused && end.Data.size() >= sizeof(int)) {
    // The refusal of a failed file operation, in the words the programs report it in.
    std::memcpy(&code, end.Data.data(), sizeof code);
    report = "Runtime error " + std::to_string(code) + ": " + end.Data.substr(sizeof code);
  }
  if (code > 128) {
    // Ended by a signal (after a save was whole): the interpreter hears of it too.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  if (report.empty()) report = "the record files' process ended with " + std::to_string(code);
  int err = EIO;
  switch (code) {
    case runtime::kFileNotFound:
    case runtime::kPathNotFound:
      err = ENOENT;
      break;
    case runtime::kTooManyOpenFiles:
      err = EMFILE;
      break;
    case runtime::kAccessDenied:
      err = EACCES;
      break;
    case runtime::kNotRegularFile:
      err = EINVAL;
      break;
    default:
      break;
  }
  // OSError(ENOENT, ...) makes a FileNotFoundError, and so on: raised as what it is.
  py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, report, folder);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

std::string Bytes(const std::vector<uint8_t>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

py::tuple LoadRecordsFrom(const std::string& folder) {
  ChildEnd end;
  {
    py::gil_scoped_release unlocked;
    end = InFolder(folder, [](int fd) {
      if (support::Result<> loaded = records::LoadRecords(); !loaded)
        PassRecordsRefusal(fd, loaded);
      if (!WriteWhole(fd, Bytes(frontend::RecordBytes(records::Patient)) +
                              Bytes(frontend::RecordBytes(records::Visit))))
        ::_exit(101);
    });
  }
  RaiseChildFailure(end, folder);
  if (end.Data.size() !=
      static_cast<size_t>(records::kPatientRecordSize + records::kVisitRecordSize))
    throw std::runtime_error("the record files' process gave no whole records");
  records::PatientRecord p;
  records::VisitRecord v;
  records::DecodePatient(reinterpret_cast<const uint8_t*>(end.Data.data()), p);
  records::DecodeVisit(
      reinterpret_cast<const uint8_t*>(end.Data.data()) + records::kPatientRecordSize, v);
  const nlohmann::ordered_json j = frontend::RecordsToJson(p, v);
  return py::make_tuple(ToPython(j["Patient"]), ToPython(j["Visit"]));
}

bool Missing(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) != 0 && errno == ENOENT;
}

void SaveRecordsTo(const std::string& folder, const std::string& document) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(document);
  } catch (const nlohmann::json::parse_error& e) {
    throw py::value_error(std::string("the records are no JSON document: ") + e.what());
  }
  ChildEnd end;
  {
    py::gil_scoped_release unlocked;
    end = InFolder(folder, [&doc](int fd) {
      // A folder without records gets both, made as `frontend new` makes them; otherwise
      // the fields go onto the pair as it is, and only those that change are written.
      const bool fresh = Missing("Patient") && Missing("Visit");
      if (fresh) {
        frontend::NewRecords(records::Patient, records::Visit);
      } else if (support::Result<> loaded = records::LoadRecords(); !loaded) {
        PassRecordsRefusal(fd, loaded);
      }
      records::PatientRecord p = records::Patient;
      records::VisitRecord v = records::Visit;
      if (support::Result<> done = frontend::ApplyJson(doc, p, v); !done) {
        (void)WriteWhole(fd, done.Why());
        ::_exit(kFieldsRefused);
      }
      if (!fresh && frontend::RecordBytes(p) == frontend::RecordBytes(records::Patient) &&
          frontend::RecordBytes(v) == frontend::RecordBytes(records::Visit))
        return;
      records::Patient = p;
      records::Visit = v;
      if (support::Result<> saved = records::SaveRecords(); !saved) PassRecordsRefusal(fd, saved);
    });
  }
  RaiseChildFailure(end, folder);
}

int SiteOf(const std::string& name) {
  for (int i = 1; i <= records::kFilterSets; ++i) {
    std::string a = records::SiteTable[i], b = name;
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::toupper(c); });
    if (a == b) return i;
  }
  return 0;
}

}  // namespace

PYBIND11_MODULE(_tonoscope, m) {
  m.doc() = "The compiled half of tonoscope; use the package tonoscope.";
  RefusedType = PyErr_NewExceptionWithDoc(
      "tonoscope.Refused",
      "A refusal of the readers, the import or the analysis: .kind says what kind (gap, "
      "flat, square-wave, saturation, ringing, noise, out-of-range, step, too-few-beats, no "
      "stretch, unreadable, refused), .text why.",
      PyExc_ValueError, nullptr);
  m.attr("Refused") = py::handle(RefusedType);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const RefusalError& e) {
      py::object error = py::reinterpret_borrow<py::object>(RefusedType)(e.Text);
      error.attr("kind") = e.Kind;
      error.attr("text") = e.Text;
      PyErr_SetObject(RefusedType, error.ptr());
    }
  });
  m.def("_read_record", &ReadRecord);
  m.def("_analyse", &AnalyseArray);
  m.def("_scan", &Scan);
  m.def("_load_records", &LoadRecordsFrom);
  m.def("_save_records", &SaveRecordsTo);
  m.def("_site", &SiteOf);
  m.attr("sampling_rate") = formats::kRate;
  m.attr("stretch_seconds") = formats::kStretchSamples / formats::kRate;
}
