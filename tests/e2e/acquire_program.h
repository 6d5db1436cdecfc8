// Running acquire and replay in a temporary folder, and the record files they work on.
//
//   RunLive         RunProgram with the simulated board unless the settings name
//                   another, an optional standard input; exit code, standard output
//                   and standard error
//   LiveRecords     a Patient and a Visit record with every byte set to something
//                   recognisable, written to a folder and kept for comparison
//   ChangedVisitBytes, UnchangedBytesDiffer   the Visit offsets a save may change, and
//                   the count of the others that did change
//   DecodedVisit    a Visit record read back from its bytes
//   DerivedAt       the transfer filter applied to a saved pressure window
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/records.h"
#include "support/rounding.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace live {

namespace fs = std::filesystem;

using LiveRun = ProgramRun;

// `env` adds to or overrides the test settings of RunProgram and the simulated board; a
// value of "-" removes the variable. `input` is the program's standard input.
inline LiveRun RunLive(const fs::path& dir, const std::string& program,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& input = "") {
  ProgramOptions options;
  options.Env = {{"TONO_BOARD", "sim"}};
  for (const auto& [k, v] : env) options.Env[k] = v;
  options.Input = input;
  return RunProgram(dir, program, args, options);
}

struct LiveRecords {
  records::PatientRecord Patient;
  records::VisitRecord Visit;
  std::vector<uint8_t> PatientBytes;
  std::vector<uint8_t> VisitBytes;

  // A patient with the built-in filter sets, a visit at site `site` whose every field,
  // unused stretch and string tail holds a recognisable value.
  explicit LiveRecords(int site = 1, bool trigger = false) {
    std::vector<uint8_t> p(records::kPatientRecordSize), v(records::kVisitRecordSize);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    records::DecodePatient(p.data(), Patient);
    records::DecodeVisit(v.data(), Visit);
    Patient.PatientName.Set("TEST PATIENT");
    Patient.TransferFilters = records::BuiltInFilters;
    Visit.Waveform1.SiteIndex = static_cast<uint8_t>(site);
    Visit.Waveform2.SiteIndex = 8;
    Visit.TriggerChannel = trigger ? 1 : 0;
    Visit.NewRecording = 0;
    Visit.CalibrationZero = 400.0f;
    Visit.CalibrationGain = 20.0f;
    Encode();
  }
  void Encode() {
    PatientBytes.assign(records::kPatientRecordSize, 0);
    VisitBytes.assign(records::kVisitRecordSize, 0);
    records::EncodePatient(Patient, PatientBytes.data());
    records::EncodeVisit(Visit, VisitBytes.data());
  }
  void WriteTo(const fs::path& dir) const {
    WriteBytes(dir / "Patient", PatientBytes);
    WriteBytes(dir / "Visit", VisitBytes);
  }
};

// Offsets of the Visit record that a save writes: NewRecording, the calibration (when
// `calibration`), BeatOnsets and the two Samples arrays.
inline std::vector<bool> ChangedVisitBytes(bool calibration) {
  std::vector<bool> changed(records::kVisitRecordSize, false);
  auto mark = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) changed[i] = true;
  };
  mark(208, 1);
  if (calibration) mark(209, 8);
  mark(217, 256);
  mark(473 + 1, 2048);
  mark(3586 + 1, 2048);
  return changed;
}

// Every byte a save must leave alone is as it was; the count of differing bytes.
inline int UnchangedBytesDiffer(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                bool calibration) {
  if (before.size() != after.size()) return -1;
  const auto changed = ChangedVisitBytes(calibration);
  int differ = 0;
  for (size_t i = 0; i < before.size(); ++i)
    if (!changed[i] && before[i] != after[i]) ++differ;
  return differ;
}

inline records::VisitRecord DecodedVisit(const std::vector<uint8_t>& bytes) {
  records::VisitRecord v;
  if (bytes.size() >= static_cast<size_t>(records::kVisitRecordSize))
    records::DecodeVisit(bytes.data(), v);
  return v;
}

// The filter output of sample j (1-based, j >= 32) of a saved pressure window: slot k
// up to 15 weighs the sample 15 - k ticks before j, slot 16 sample j itself; the sum is
// taken from slot -16 up and rounded to Single at each step.
inline int16_t DerivedAt(const std::array<int16_t, records::kSamplesPerBlock>& p,
                         const records::TransferFilter& w, int j) {
  float a = 0.0f;
  for (int k = -16; k <= 16; ++k) {
    const int index = k <= 15 ? j - 15 + k : j;
    a = static_cast<float>(a + static_cast<long double>(p[index - 1]) * w[k + 16]);
  }
  return static_cast<int16_t>(support::Round(a));
}

}  // namespace live
