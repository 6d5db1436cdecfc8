// Running acquire and replay in a temporary folder, and the record files they work on.
//
//   RunLive         runs a program of TONO_BIN in a folder with the test settings
//                   (headless screen, fast clock, simulated board unless given), an
//                   optional standard input, and gives back its exit code and output
//   LiveRecords     a Patient and a Visit record with every byte set to something
//                   recognisable, written to a folder and kept for comparison
//   ChangedVisitBytes   the Visit offsets a save may change
//   DerivedOf       the transfer filter applied to a saved pressure window
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "records/records.h"
#include "support/rounding.h"
#include "tests/common/tempdir.h"

namespace live {

namespace fs = std::filesystem;

struct LiveRun {
  int ExitCode = -1;  // -1: the program did not exit by itself
  std::string Output;
};

inline fs::path Program(const std::string& name) {
  const char* bin = std::getenv("TONO_BIN");
  return fs::path(bin != nullptr ? bin : ".") / name;
}

// `env` adds to or overrides the test settings; a value of "-" removes the variable.
inline LiveRun RunLive(const fs::path& dir, const std::string& program,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {},
                   const std::string& input = "") {
  std::map<std::string, std::string> settings = {{"TONO_VIDEO", "headless"},
                                                 {"TONO_CLOCK", "fast"},
                                                 {"TONO_BOARD", "sim"},
                                                 {"TONO_SOUND", "off"}};
  for (const auto& [k, v] : env) settings[k] = v;

  char inputName[] = "/tmp/tono-input-XXXXXX";
  const int inputFd = ::mkstemp(inputName);
  if (inputFd < 0) return {};
  if (!input.empty() && ::write(inputFd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return {};
  ::lseek(inputFd, 0, SEEK_SET);
  ::unlink(inputName);

  int out[2];
  if (::pipe(out) != 0) return {};
  const std::string path = Program(program).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inputFd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    ::unsetenv("DISPLAY");
    ::unsetenv("TONO_KEYS");
    ::unsetenv("TONO_SIM");
    ::unsetenv("TONO_ADAPTER");
    ::unsetenv("TONO_SCREENSHOT");
    for (const auto& [k, v] : settings) {
      if (v == "-")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::string> argv0 = {path};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(300);  // a program that hangs ends the test instead of blocking it
    ::execv(path.c_str(), argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  ::close(inputFd);
  LiveRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.Output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  return run;
}

struct LiveRecords {
  PatientRecord Patient;
  VisitRecord Visit;
  std::vector<uint8_t> PatientBytes;
  std::vector<uint8_t> VisitBytes;

  // A patient with the built-in filter sets, a visit at site `site` whose every field,
  // unused stretch and string tail holds a recognisable value.
  explicit LiveRecords(int site = 1, bool trigger = false) {
    std::vector<uint8_t> p(kPatientRecordSize), v(kVisitRecordSize);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
    DecodePatient(p.data(), Patient);
    DecodeVisit(v.data(), Visit);
    Patient.PatientName.Set("TEST PATIENT");
    Patient.TransferFilters = BuiltInFilters;
    Visit.Waveform1.SiteIndex = static_cast<uint8_t>(site);
    Visit.Waveform2.SiteIndex = 8;
    Visit.TriggerChannel = trigger ? 1 : 0;
    Visit.NewRecording = 0;
    Visit.CalibrationZero = 400.0f;
    Visit.CalibrationGain = 20.0f;
    Encode();
  }
  void Encode() {
    PatientBytes.assign(kPatientRecordSize, 0);
    VisitBytes.assign(kVisitRecordSize, 0);
    EncodePatient(Patient, PatientBytes.data());
    EncodeVisit(Visit, VisitBytes.data());
  }
  void WriteTo(const fs::path& dir) const {
    WriteBytes(dir / "Patient", PatientBytes);
    WriteBytes(dir / "Visit", VisitBytes);
  }
};

// Offsets of the Visit record that a save writes: NewRecording, the calibration (when
// `calibration`), BeatOnsets and the two Samples arrays.
inline std::vector<bool> ChangedVisitBytes(bool calibration) {
  std::vector<bool> changed(kVisitRecordSize, false);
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

inline VisitRecord DecodedVisit(const std::vector<uint8_t>& bytes) {
  VisitRecord v;
  if (bytes.size() >= static_cast<size_t>(kVisitRecordSize)) DecodeVisit(bytes.data(), v);
  return v;
}

// The filter output of sample j (1-based, j >= 32) of a saved pressure window: slot k
// up to 15 weighs the sample 15 - k ticks before j, slot 16 sample j itself; the sum is
// taken from slot -16 up and rounded to Single at each step.
inline int16_t DerivedAt(const std::array<int16_t, kSamplesPerBlock>& p, const TransferFilter& w, int j) {
  float a = 0.0f;
  for (int k = -16; k <= 16; ++k) {
    const int index = k <= 15 ? j - 15 + k : j;
    a = static_cast<float>(a + static_cast<long double>(p[index - 1]) * w[k + 16]);
  }
  return static_cast<int16_t>(Round(a));
}

}  // namespace live
