// frontend analyse run as a user runs it, on record files made here and, when the other
// programs are built, on a recording made by acquire on the simulated board and printed
// by report. Every refusal leaves both record files byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "support/sampling.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A record pair holding a synthetic recording: the measured pulse of a radial artery and
// a central one 15 samples later, the beat marks as the acquisition sets them, and the
// tonometer calibration of the generator.
struct Records {
  records::PatientRecord Patient{};
  records::VisitRecord Visit{};
  synthetic::Params Params;

  Records() {
    Params.HeartRate = 66;
    Params.Noise = 3;
    Params.LengthJitter = 0.01;
    Params.Wander = 0.3;
    Params.Measured.Ejection = Params.Derived.Ejection = 0.30;
    Params.Derived.C1 = 0.07;
    Params.Derived.A1 = 0.7;
    Params.Derived.C2 = 0.11;
    Params.Derived.A2 = 1.0;
    Params.Derived.Arrival = 0.07;
    Params.Derived.Dicrotic = 0.05;
    synthetic::Recording rec = synthetic::Generate(Params);
    Patient.PatientName.Set("SYNTHETIC");
    for (auto& set : Patient.TransferFilters) {
      set.fill(0.0f);
      set[16] = 1.0f;  // the identity set: 15 samples late
    }
    Visit.VisitStamp.Set("2026/12/21/1|10:48:00:00");
    Visit.Waveform1.SiteIndex = 1;
    Visit.Waveform2.SiteIndex = 8;
    Visit.Waveform1.Samples = rec.Measured;
    Visit.Waveform2.Samples = rec.Derived;
    Visit.CalibrationZero = static_cast<float>(Params.Zero);
    Visit.CalibrationGain = static_cast<float>(Params.Gain);
    Visit.NewRecording = 1;
    for (size_t k = 0; k < rec.Marks.size() && k < 127; ++k)
      Visit.BeatOnsets[k] = static_cast<int16_t>(rec.Marks[k]);
    for (int i = 0; i < 41; ++i) Visit.Unused164[i] = static_cast<uint8_t>(i + 1);
  }
  void WriteTo(const fs::path& dir) const {
    std::vector<uint8_t> p(records::kPatientRecordSize), v(records::kVisitRecordSize);
    records::EncodePatient(Patient, p.data());
    records::EncodeVisit(Visit, v.data());
    WriteBytes(dir / "Patient", p);
    WriteBytes(dir / "Visit", v);
  }
};

records::VisitRecord ReadVisit(const fs::path& dir) {
  auto bytes = ReadBytes(dir / "Visit");
  records::VisitRecord v{};
  if (bytes.size() >= static_cast<size_t>(records::kVisitRecordSize))
    records::DecodeVisit(bytes.data(), v);
  return v;
}

// A result the report prints as a number is plausible for an adult at rest.
void ExpectPlausible(const records::VisitRecord& v) {
  for (const records::WaveformBlock* w : {&v.Waveform1, &v.Waveform2}) {
    EXPECT_GE(w->PulseLength, 40);
    EXPECT_LE(w->PulseLength, 256);
    EXPECT_GT(w->DiastolicPressure, 30.0f);
    EXPECT_LT(w->DiastolicPressure, w->MeanPressure);
    EXPECT_LT(w->MeanPressure, w->SystolicPressure);
    EXPECT_LT(w->SystolicPressure, 250.0f);
    EXPECT_GE(w->FirstPeakIndex, 1);
    EXPECT_LE(w->FirstPeakIndex, w->PulseLength);
    EXPECT_GT(w->LowerMarkIndex, w->FirstPeakIndex);
    EXPECT_LE(w->LowerMarkIndex, w->PulseLength);
    EXPECT_GT(w->EjectionDuration, 150.0f);
    EXPECT_LT(w->EjectionDuration, 450.0f);
    EXPECT_GT(w->DpDtMax, 100.0f);
    EXPECT_LT(w->DpDtMax, 5000.0f);
    if (w->AugmentationIndex != records::MissingValue) {
      EXPECT_GT(w->SecondPeakIndex, 0);
      EXPECT_GT(w->AugmentationIndex, -1.0f);
      EXPECT_LT(w->AugmentationIndex, 1.0f);
    }
  }
  EXPECT_GT(v.HeartRate, 40.0f);
  EXPECT_LT(v.HeartRate, 150.0f);
  EXPECT_GT(v.TensionTimeIndex, 500.0f);
  EXPECT_LT(v.TensionTimeIndex, 6000.0f);
  EXPECT_GT(v.DiastolicTimeIndex, 500.0f);
  EXPECT_LT(v.DiastolicTimeIndex, 8000.0f);
  EXPECT_GT(v.SubendocardialViability, 0.3f);
  EXPECT_LT(v.SubendocardialViability, 4.0f);
  EXPECT_GT(v.MeanSystolicPressure, v.MeanDiastolicPressure);
  EXPECT_GT(v.EndSystolicPressure, v.Waveform2.DiastolicPressure);
  EXPECT_LT(v.EndSystolicPressure, v.Waveform2.SystolicPressure);
}

class AnalyseRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ProgramPath("frontend"))) GTEST_SKIP() << "frontend is not built";
  }
  TempDir Dir;
};

}  // namespace

TEST_F(AnalyseRecords, WritesTheResultsIntoVisitAndOnlyThere) {
  Records records;
  records.WriteTo(Dir.Path);
  const auto patientBefore = ReadBytes(Dir / "Patient");
  ProgramRun r = RunProgram(Dir.Path, "frontend", {"analyse"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Results written to Visit."), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Operator index"), std::string::npos);
  EXPECT_EQ(ReadBytes(Dir / "Patient"), patientBefore);
  records::VisitRecord v = ReadVisit(Dir.Path);
  ExpectPlausible(v);
  EXPECT_NEAR(v.HeartRate, records.Params.HeartRate, 1.5);
  EXPECT_NEAR(v.Waveform1.DiastolicPressure, records.Params.Diastolic, 1.5);
  EXPECT_EQ(v.Waveform1.Samples, records.Visit.Waveform1.Samples);
  EXPECT_EQ(v.BeatOnsets, records.Visit.BeatOnsets);
  EXPECT_EQ(v.Unused164, records.Visit.Unused164);
  EXPECT_EQ(v.Unused0[0], 'Q');
  EXPECT_EQ(v.Unused0[1], 'I');
  EXPECT_EQ(v.ReferenceAge, records::MissingValue);
}

TEST_F(AnalyseRecords, DryRunAndJsonShowWhatWouldBeStored) {
  Records records;
  records.WriteTo(Dir.Path);
  const auto visitBefore = ReadBytes(Dir / "Visit");
  ProgramRun dry = RunProgram(Dir.Path, "frontend", {"analyse", "--dry-run", "--json"});
  ASSERT_EQ(dry.ExitCode, 0) << dry.Err;
  EXPECT_EQ(ReadBytes(Dir / "Visit"), visitBefore);
  auto shown = nlohmann::json::parse(dry.Out);
  EXPECT_FALSE(shown["Written"].get<bool>());

  ProgramRun wet = RunProgram(Dir.Path, "frontend", {"analyse", "--json"});
  ASSERT_EQ(wet.ExitCode, 0) << wet.Err;
  auto stored = nlohmann::json::parse(wet.Out);
  EXPECT_TRUE(stored["Written"].get<bool>());
  records::VisitRecord v = ReadVisit(Dir.Path);
  EXPECT_EQ(stored["HeartRate"].get<float>(), v.HeartRate);
  EXPECT_EQ(stored["Waveform1"]["SystolicPressure"].get<float>(), v.Waveform1.SystolicPressure);
  EXPECT_EQ(stored["Waveform2"]["LowerMarkIndex"].get<int>(), v.Waveform2.LowerMarkIndex);
  EXPECT_EQ(stored["Waveform1"]["AveragedPulse"].size(),
            static_cast<size_t>(v.Waveform1.PulseLength));
  EXPECT_EQ(shown["Waveform1"], stored["Waveform1"]);  // the dry run showed the same
  EXPECT_TRUE(stored["Quality"]["Acceptable"].get<bool>()) << stored["Quality"].dump();
  // Run again on its own results: the same results.
  ProgramRun again = RunProgram(Dir.Path, "frontend", {"analyse", "--json"});
  ASSERT_EQ(again.ExitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(again.Out)["Waveform2"], stored["Waveform2"]);
}

TEST_F(AnalyseRecords, CuffPressuresAndAReferenceTableNamedFromTheCallersFolder) {
  Records records;
  records.Visit.CalibrationGain = 0;  // never calibrated: the cuff gives the scale
  fs::create_directory(Dir / "visit");
  records.WriteTo(Dir / "visit");
  std::ofstream(Dir / "normal.txt") << "# age  central AI %\n20 -20\n40 10\n60 25\n80 45\n";
  ProgramRun r = RunProgram(
      Dir.Path, "frontend",
      {"-C", "visit", "analyse", "--sbp", "128", "--dbp", "76", "--reference", "normal.txt"});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  records::VisitRecord v = ReadVisit(Dir / "visit");
  EXPECT_NEAR(v.Waveform1.SystolicPressure, 128.0f, 1e-3);
  EXPECT_NEAR(v.Waveform1.DiastolicPressure, 76.0f, 1e-3);
  ASSERT_NE(v.Waveform2.AugmentationIndex, records::MissingValue);
  ASSERT_NE(v.ReferenceAge, records::MissingValue) << r.Out;
  EXPECT_GT(v.ReferenceAge, 20.0f);
  EXPECT_LT(v.ReferenceAge, 80.0f);
  EXPECT_EQ(v.CalibrationGain, 0.0f);  // the tonometer's own calibration is left alone
}

TEST_F(AnalyseRecords, RefusalsWriteNothingAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(Records&)> change;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"no recording",
       [](Records& r) { r.Visit.Waveform1.Samples.fill(0); },
       {"analyse"},
       "no recording"},
      {"no calibration",
       [](Records& r) { r.Visit.CalibrationGain = 0; },
       {"analyse"},
       "no calibration"},
      {"samples that cannot be pressure",
       [](Records& r) {
         for (int i = 7; i < 1024; i += 50) r.Visit.Waveform1.Samples[i] = 0;
       },
       {"analyse"},
       "cannot be pressure"},
      {"half a cuff", [](Records&) {}, {"analyse", "--sbp", "120"}, "--sbp needs --dbp"},
      {"missing table", [](Records&) {}, {"analyse", "--reference", "absent.txt"}, "absent.txt"},
      {"bad table", [](Records&) {}, {"analyse", "--reference", "bad.txt"}, "line 2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Records records;
    c.change(records);
    records.WriteTo(dir.Path);
    std::ofstream(dir / "bad.txt") << "20 5\nforty 10\n";
    const auto patient = ReadBytes(dir / "Patient"), visit = ReadBytes(dir / "Visit");
    ProgramRun r = RunProgram(dir.Path, "frontend", c.args);
    EXPECT_EQ(r.ExitCode, 1) << c.name;
    EXPECT_NE(r.Err.find(c.says), std::string::npos) << c.name << ": " << r.Err;
    EXPECT_NE(r.Err.find("nothing was written"), std::string::npos) << c.name << ": " << r.Err;
    EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << c.name;
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << c.name;
  }
  // A Visit that cannot be replaced: the run time's error, and no results shown as if
  // written.
  {
    TempDir dir;
    Records records;
    records.WriteTo(dir.Path);
    const auto visit = ReadBytes(dir / "Visit");
    ::chmod((dir / "Visit").c_str(), 0444);
    ProgramRun r = RunProgram(dir.Path, "frontend", {"analyse"});
    EXPECT_EQ(r.ExitCode, 5) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "Runtime error 5: access denied: Visit (the file is read-only)\n");
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit);
  }
  // No record files at all: the run time's error.
  TempDir empty;
  ProgramRun r = RunProgram(empty.Path, "frontend", {"analyse"});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_FALSE(fs::exists(empty / "Visit"));
}

// Whether a program waits for the save lock of `folder` now (a blocked flock on it in
// /proc/locks); false when the locks cannot be seen.
bool WaitsForTheLockOf(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

// Another program's save while the analysis runs: its save waits for the lock this test
// holds, the files change as another save would change them, and then the lock goes.
// Results go only onto the recording they were found in; an edit of anything else is
// kept beside them.
TEST_F(AnalyseRecords, ResultsAreStoredOnlyOnTheRecordingTheyCameFrom) {
  if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the save wait";
  struct Case {
    const char* Name;
    std::function<void(records::VisitRecord&, records::PatientRecord&)> Change;
    const char* Changed;  // the fields the refusal names; null when the analysis is stored
  } cases[] = {
      {"another recording",
       [](records::VisitRecord& v, records::PatientRecord&) {
         for (int i = 0; i < records::kSamplesPerBlock; ++i) {
           v.Waveform1.Samples[i] = static_cast<int16_t>(v.Waveform1.Samples[i] + 40);
           v.Waveform2.Samples[i] = static_cast<int16_t>(v.Waveform2.Samples[i] + 40);
         }
       },
       "(Waveform1.Samples, Waveform2.Samples)"},
      {"another calibration",
       [](records::VisitRecord& v, records::PatientRecord&) { v.CalibrationGain += 1; },
       "(CalibrationGain)"},
      {"another filter for the site",
       [](records::VisitRecord&, records::PatientRecord& p) { p.TransferFilters[0][16] = 0.5f; },
       "(TransferFilters[1])"},
      {"another medication",
       [](records::VisitRecord& v, records::PatientRecord&) { v.Medication1.Set("EDITED"); },
       nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Records records;
    records.WriteTo(dir.Path);
    const int held = ::open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto analysis = std::async(std::launch::async,
                               [&] { return RunProgram(dir.Path, "frontend", {"analyse"}); });
    bool waits = false;
    for (int i = 0; i < 1000 && !(waits = WaitsForTheLockOf(dir.Path)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The other save, as it leaves the files: new ones renamed over the old.
    Records other = records;
    c.Change(other.Visit, other.Patient);
    TempDir staging;
    other.WriteTo(staging.Path);
    fs::rename(staging / "Patient", dir / "Patient");
    fs::rename(staging / "Visit", dir / "Visit");
    const auto patient = ReadBytes(dir / "Patient"), visit = ReadBytes(dir / "Visit");
    ::close(held);
    const ProgramRun r = analysis.get();
    ASSERT_TRUE(waits) << c.Name << ": the analysis never waited to save";
    if (c.Changed != nullptr) {
      EXPECT_EQ(r.ExitCode, 1) << c.Name << ": " << r.Err;
      EXPECT_NE(r.Err.find("the recording in Visit changed while it was analysed " +
                           std::string(c.Changed)),
                std::string::npos)
          << c.Name << ": " << r.Err;
      EXPECT_NE(r.Err.find("nothing was written"), std::string::npos) << c.Name << ": " << r.Err;
      EXPECT_EQ(r.Out, "") << c.Name;
      EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << c.Name;
      EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << c.Name;
    } else {
      EXPECT_EQ(r.ExitCode, 0) << c.Name << ": " << r.Err;
      const records::VisitRecord v = ReadVisit(dir.Path);
      EXPECT_EQ(v.Medication1.Text(), "EDITED") << c.Name;
      ExpectPlausible(v);
    }
  }
}

TEST_F(AnalyseRecords, ReportPrintsEveryResultAsAPlausibleNumber) {
  if (!fs::exists(ProgramPath("report"))) GTEST_SKIP() << "report is not built";
  Records records;
  records.WriteTo(Dir.Path);
  ASSERT_EQ(RunProgram(Dir.Path, "frontend", {"analyse"}).ExitCode, 0);
  ProgramRun rep = RunProgram(Dir.Path, "report", {"page.eps"});
  ASSERT_EQ(rep.ExitCode, 0) << rep.Out;
  const std::string page = ReadWholeFile(Dir / "page.eps");
  EXPECT_EQ(page.find("-32767"), std::string::npos);
  EXPECT_NE(page.find("BP = "), std::string::npos);
  EXPECT_EQ(page.find("Low dp/dt"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(gs 165 572 m2 \(  (\d+) \) show gr)")));
  EXPECT_NEAR(std::stoi(m[1]), records.Params.HeartRate, 2);
}

TEST_F(AnalyseRecords, AcquireOnTheSimulatedBoardThenAnalyseThenReport) {
  for (const char* p : {"acquire", "report"})
    if (!fs::exists(ProgramPath(p))) GTEST_SKIP() << p << " is not built";
  Records records;  // a patient with the built-in filters, a radial visit, no calibration
  records.Patient.TransferFilters = records::BuiltInFilters;
  records.Visit = records::VisitRecord{};
  records.Visit.Waveform1.SiteIndex = 1;
  records.Visit.Waveform2.SiteIndex = 8;
  records.Visit.VisitStamp.Set("2026/12/21/1|10:48:00:00");
  records.WriteTo(Dir.Path);
  // Calibrate at 0 and 100 mmHg, let the trace run, then Diagnose.
  ProgramOptions board;
  board.Env = {{"TONO_BOARD", "sim"},
               {"TONO_SIM", "hr=72,sbp=124,dbp=78,noise=2,seed=5"},
               {"TONO_KEYS", "@200 AltS cal:0 Esc @400 cal:100 Esc @600 cal:off @1900 F2"}};
  ProgramRun acq = RunProgram(Dir.Path, "acquire", {"0", "1"}, board);
  ASSERT_EQ(acq.ExitCode, 0) << acq.Out;
  records::VisitRecord recorded = ReadVisit(Dir.Path);
  ASSERT_NE(recorded.CalibrationGain, 0.0f) << "the calibration did not take";

  ProgramRun an = RunProgram(Dir.Path, "frontend", {"analyse"});
  ASSERT_EQ(an.ExitCode, 0) << an.Out << an.Err;
  records::VisitRecord v = ReadVisit(Dir.Path);
  ExpectPlausible(v);
  if (HasFailure()) ADD_FAILURE() << an.Out;
  EXPECT_NEAR(v.HeartRate, 72, 2);
  EXPECT_NEAR(v.Waveform1.SystolicPressure, 124, 5);
  EXPECT_NEAR(v.Waveform1.DiastolicPressure, 78, 3);
  // At 72 beats a minute the board's pulse dips to its notch 0.334 s after the foot of
  // its model, before the dicrotic wave that peaks at 0.38 s; the derived pulse, the same
  // beats through the radial filter, ends ejection as long after its own foot. Ejection
  // is timed from the intersecting tangents' foot, which lies a little after the model's
  // (the model's pulse rises slowly at first); the notch is allowed a sample either way.
  constexpr double kSample = support::kMsPerSample, kModelNotch = 334;
  for (const records::WaveformBlock* w : {&v.Waveform1, &v.Waveform2}) {
    EXPECT_GE(w->EjectionDuration, kModelNotch - 3 * kSample);
    EXPECT_LE(w->EjectionDuration, kModelNotch + kSample);
  }

  ProgramRun rep = RunProgram(Dir.Path, "report", {"page.eps"});
  ASSERT_EQ(rep.ExitCode, 0) << rep.Out;
  const std::string page = ReadWholeFile(Dir / "page.eps");
  EXPECT_EQ(page.find("-32767"), std::string::npos);
  EXPECT_NE(page.find("%%Eof"), std::string::npos);
}

namespace {

// A recording made by acquire on the simulated board, with or without its ECG as the
// trigger, analysed; the Visit afterwards.
records::VisitRecord BoardRecording(const fs::path& dir, const std::string& sim, bool trigger,
                                    std::string* out = nullptr) {
  Records records;
  records.Patient.TransferFilters = records::BuiltInFilters;
  records.Visit = records::VisitRecord{};
  records.Visit.Waveform1.SiteIndex = 1;
  records.Visit.Waveform2.SiteIndex = 8;
  records.Visit.TriggerChannel = trigger ? 1 : 0;
  records.Visit.CalibrationZero = 400;
  records.Visit.CalibrationGain = 20;
  records.WriteTo(dir);
  ProgramOptions board;
  board.Env = {{"TONO_BOARD", "sim"}, {"TONO_SIM", sim}, {"TONO_KEYS", "@1300 F2"}};
  ProgramRun acq = RunProgram(dir, "acquire", {"0", "1"}, board);
  EXPECT_EQ(acq.ExitCode, 0) << acq.Out;
  ProgramRun an = RunProgram(dir, "frontend", {"analyse"});
  EXPECT_EQ(an.ExitCode, 0) << an.Out << an.Err;
  if (out) *out = an.Out;
  return ReadVisit(dir);
}

// The pulse's landmarks from its foot: first peak, second peak, notch.
std::vector<int> FromFoot(const records::WaveformBlock& w) {
  return {w.FirstPeakIndex - w.OnsetIndex,
          w.SecondPeakIndex > 0 ? w.SecondPeakIndex - w.OnsetIndex : -1,
          w.LowerMarkIndex - w.OnsetIndex};
}

}  // namespace

// The simulated board's systole shortens with the rate as a body's does: at every rate a
// clinic sees, both waveforms' ejection is found, within a fifth of the usual 413 ms less
// 1.7 ms a beat a minute, and shorter the faster the heart.
TEST_F(AnalyseRecords, TheSimulatedBoardEjectsForShorterAtFasterRates) {
  if (!fs::exists(ProgramPath("acquire"))) GTEST_SKIP() << "acquire is not built";
  double longer = 1000;
  for (const int hr : {50, 100, 150}) {
    TempDir dir;
    const std::string sim = "hr=" + std::to_string(hr) + ",sbp=124,dbp=78,noise=2,seed=5";
    const records::VisitRecord v = BoardRecording(dir.Path, sim, false);
    const double usual = 413.0 - 1.7 * hr;
    for (const records::WaveformBlock* w : {&v.Waveform1, &v.Waveform2}) {
      ASSERT_NE(w->EjectionDuration, records::MissingValue) << sim;
      EXPECT_NEAR(w->EjectionDuration, usual, usual / 5) << sim;
      EXPECT_LT(w->EjectionDuration, longer) << sim;
    }
    longer = std::min(v.Waveform1.EjectionDuration, v.Waveform2.EjectionDuration);
  }
}

// With the ECG as the trigger the stored pulse starts at the QRS and its onset index is
// the foot; at a fast rate the QRS-to-foot delay is a large share of the beat, yet the
// pulse holds the whole beat and every landmark is the one found without the trigger.
TEST_F(AnalyseRecords, TheTriggerMovesThePulsesStartNotItsLandmarks) {
  if (!fs::exists(ProgramPath("acquire"))) GTEST_SKIP() << "acquire is not built";
  for (const char* sim :
       {"hr=72,sbp=124,dbp=78,noise=2,seed=5", "hr=110,sbp=130,dbp=80,noise=2,seed=6"}) {
    TempDir on, off;
    const records::VisitRecord a = BoardRecording(on.Path, sim, true);
    const records::VisitRecord b = BoardRecording(off.Path, sim, false);
    ExpectPlausible(a);
    ExpectPlausible(b);
    EXPECT_GT(a.Waveform1.OnsetIndex, 2) << sim;
    EXPECT_EQ(b.Waveform1.OnsetIndex, 1) << sim;
    // The whole beat after the foot, in both.
    EXPECT_NEAR(a.Waveform1.PulseLength - (a.Waveform1.OnsetIndex - 1), b.Waveform1.PulseLength, 1)
        << sim;
    for (auto [x, y] : {std::pair{&a.Waveform1, &b.Waveform1}, {&a.Waveform2, &b.Waveform2}}) {
      const auto p = FromFoot(*x), q = FromFoot(*y);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], q[i], 1) << sim << " landmark " << i;
      EXPECT_NEAR(x->EjectionDuration, y->EjectionDuration, support::kMsPerSample) << sim;
      if (x->AugmentationIndex != records::MissingValue &&
          y->AugmentationIndex != records::MissingValue)
        EXPECT_NEAR(x->AugmentationIndex, y->AugmentationIndex, 0.02) << sim;
      else
        EXPECT_EQ(x->AugmentationIndex, y->AugmentationIndex) << sim;
    }
    // The valve closes once: both waveforms' ejection durations agree.
    EXPECT_NEAR(a.Waveform1.EjectionDuration, a.Waveform2.EjectionDuration,
                2 * support::kMsPerSample)
        << sim;
    EXPECT_NEAR(a.HeartRate, b.HeartRate, 0.5) << sim;
  }
}

namespace {

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteLines(const fs::path& file, const std::vector<std::string>& lines, size_t count) {
  std::ofstream out(file);
  for (size_t i = 0; i < count && i < lines.size(); ++i) out << lines[i] << "\n";
}

// The bundled sample, its pressure lines changed by `change` and both files cut to
// `count` lines, replayed (with its ECG as the trigger) and analysed.
ProgramRun ReplayAndAnalyse(const fs::path& dir, size_t count,
                            const std::function<void(std::vector<std::string>&)>& change,
                            records::VisitRecord* recorded = nullptr) {
  const fs::path sample = TONO_SAMPLE_DIR;
  auto pressure = Lines(sample / "pressure.txt"), trigger = Lines(sample / "trigger.txt");
  change(pressure);
  WriteLines(dir / "pressure.txt", pressure, count);
  WriteLines(dir / "trigger.txt", trigger, count);
  Records records;
  records.Patient.TransferFilters = records::BuiltInFilters;
  records.Visit = records::VisitRecord{};
  records.Visit.Waveform1.SiteIndex = 1;
  records.Visit.Waveform2.SiteIndex = 8;
  records.Visit.TriggerChannel = 1;
  records.Visit.CalibrationZero = 400;
  records.Visit.CalibrationGain = 20;
  records.WriteTo(dir);
  ProgramOptions in;
  in.Input = "pressure.txt\ntrigger.txt\n";
  ProgramRun rep = RunProgram(dir, "replay", {}, in);
  EXPECT_EQ(rep.ExitCode, 0) << rep.Out << rep.Err;
  EXPECT_EQ(pressure.size(), 1536u) << sample;
  if (recorded) *recorded = ReadVisit(dir);
  return RunProgram(dir, "frontend", {"analyse"});
}

}  // namespace

// Cut to 1514 lines, the sample's saved stretch begins with a beat whose mark is exactly
// 0: a mark like any other, and the recording is analysed.
TEST_F(AnalyseRecords, AFirstBeatMarkOfZeroIsAMark) {
  if (!fs::exists(ProgramPath("replay"))) GTEST_SKIP() << "replay is not built";
  records::VisitRecord recorded;
  ProgramRun r = ReplayAndAnalyse(
      Dir.Path, 1514, [](std::vector<std::string>&) {}, &recorded);
  ASSERT_EQ(recorded.BeatOnsets[0], 0) << "the cut no longer gives a first mark of 0";
  ASSERT_GT(recorded.BeatOnsets[1], 0);
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  records::VisitRecord v = ReadVisit(Dir.Path);
  ExpectPlausible(v);
  EXPECT_NEAR(v.HeartRate, 68, 1.5);
}

// Readings that cannot be pressure: one huge line leaves its beat out, and the results
// are those of the clean sample; 2 % of the lines read as 0 leave too few clean beats,
// and the refusal says so.
TEST_F(AnalyseRecords, BadLinesLeaveTheirBeatsOutOrRefuse) {
  if (!fs::exists(ProgramPath("replay"))) GTEST_SKIP() << "replay is not built";
  TempDir clean, huge, garbage;
  ProgramRun first = ReplayAndAnalyse(clean.Path, 1536, [](std::vector<std::string>&) {});
  ASSERT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  const records::VisitRecord c = ReadVisit(clean.Path);

  ProgramRun h =
      ReplayAndAnalyse(huge.Path, 1536, [](std::vector<std::string>& l) { l[700] = "30000"; });
  ASSERT_EQ(h.ExitCode, 0) << h.Out << h.Err;
  EXPECT_NE(h.Out.find("holds samples that cannot be pressure"), std::string::npos) << h.Out;
  const records::VisitRecord v = ReadVisit(huge.Path);
  ExpectPlausible(v);
  EXPECT_NEAR(v.Waveform1.SystolicPressure, c.Waveform1.SystolicPressure, 1.0);
  EXPECT_NEAR(v.Waveform1.DiastolicPressure, c.Waveform1.DiastolicPressure, 1.0);
  EXPECT_NEAR(v.Waveform1.DpDtMax, c.Waveform1.DpDtMax, 0.05 * c.Waveform1.DpDtMax);
  EXPECT_NEAR(v.SubendocardialViability, c.SubendocardialViability, 0.05);
  EXPECT_NEAR(v.HeartRate, c.HeartRate, 0.5);

  const auto before = ReadBytes(garbage / "Visit");
  ProgramRun g = ReplayAndAnalyse(garbage.Path, 1536, [](std::vector<std::string>& l) {
    for (size_t i = 3; i < l.size(); i += 50) l[i] = "garbage";
  });
  EXPECT_EQ(g.ExitCode, 1) << g.Out;
  EXPECT_NE(g.Err.find("cannot be pressure"), std::string::npos) << g.Err;
  EXPECT_NE(g.Err.find("nothing was written"), std::string::npos) << g.Err;
  (void)before;
}
