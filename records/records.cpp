#include "records/records.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/runtime.h"
#include "records/pair.h"

namespace records {

PatientRecord Patient;
VisitRecord Visit;

const char* const SiteTable[9] = {"ECG",      "RADIAL", "CAROTID",    "FEMORAL",       "BRACHIAL",
                                  "AXILLA",   "SUBCLAVIAN", "DORSALIS PEDIS", "AORTIC"};

std::string SiteName(int index) { return index >= 0 && index <= 8 ? SiteTable[index] : "?"; }

namespace {

constexpr TransferFilter Identity() {
  TransferFilter f{};
  f[16] = 1.0f;  // slot 0, the middle tap
  return f;
}

// Radial to aortic, from slot -16 to slot 16.
constexpr TransferFilter kRadial = {
    0.009862f, -0.000095f, -0.005618f, -0.003233f, 0.006131f, 0.017503f, 0.024616f,
    0.023522f, 0.014987f,  0.004218f,  -0.00201f,  0.000762f, 0.012045f, 0.026615f,
    0.037516f, 0.040147f,  0.034989f,  0.027256f,  0.023525f, 0.027286f, 0.036144f,
    0.042628f, 0.03853f,   0.02053f,   -0.006188f, -0.028806f, -0.032427f, -0.007839f,
    0.042468f, 0.103461f,  0.152893f,  0.170668f,  0.14791f};

// Little-endian field codecs over a byte image. Both offer the same operations on a
// field, the Reader filling it and the Writer storing it, so that one list of the fields
// in their order (the Fields templates below) serves both directions and the two layouts
// cannot drift apart; Names lays the same list out as RecordFields gives it.
// Reader and Writer take the names of the fields and leave them.
struct Unnamed {
  void Enter(const char*) {}
};

struct Reader : Unnamed {
  const uint8_t* p;
  int at = 0;
  void U8(uint8_t& v, const char* = nullptr) { v = p[at++]; }
  void U16(uint16_t& v, const char* = nullptr) {
    v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    at += 2;
  }
  void I16(int16_t& v, const char* = nullptr) {
    uint16_t u;
    U16(u);
    v = static_cast<int16_t>(u);
  }
  void F32(float& v, const char* = nullptr) {
    uint32_t bits = static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
                    static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    at += 4;
    std::memcpy(&v, &bits, 4);
  }
  template <size_t N>
  void Bytes(std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), p + at, N);
    at += static_cast<int>(N);
  }
  template <int N>
  void Str(ShortString<N>& s, const char* = nullptr) {
    U8(s.Length);
    Bytes(s.Chars);
  }
  template <size_t N>
  void I16s(std::array<int16_t, N>& a, const char* = nullptr) {
    for (auto& v : a) I16(v);
  }
  template <size_t N>
  void F32s(std::array<float, N>& a, const char* = nullptr) {
    for (auto& v : a) F32(v);
  }
};

struct Writer : Unnamed {
  uint8_t* p;
  int at = 0;
  void U8(uint8_t v, const char* = nullptr) { p[at++] = v; }
  void U16(uint16_t v, const char* = nullptr) {
    p[at++] = static_cast<uint8_t>(v & 0xFF);
    p[at++] = static_cast<uint8_t>(v >> 8);
  }
  void I16(int16_t v, const char* = nullptr) { U16(static_cast<uint16_t>(v)); }
  void F32(float v, const char* = nullptr) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) p[at++] = static_cast<uint8_t>(bits >> (8 * i));
  }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& a) {
    std::memcpy(p + at, a.data(), N);
    at += static_cast<int>(N);
  }
  template <int N>
  void Str(const ShortString<N>& s, const char* = nullptr) {
    U8(s.Length);
    Bytes(s.Chars);
  }
  template <size_t N>
  void I16s(const std::array<int16_t, N>& a, const char* = nullptr) {
    for (auto v : a) I16(v);
  }
  template <size_t N>
  void F32s(const std::array<float, N>& a, const char* = nullptr) {
    for (auto v : a) F32(v);
  }
};

// Every stretch of a record, as Layout lists them: a name given to arrays that follow each
// other on disk and in the record (the filter sets) names one field of several rows; an
// unused stretch has no name.
struct Names {
  const uint8_t* Record;
  bool InPatient;
  std::vector<RecordField>& List;
  std::string Prefix;  // "Waveform1." inside a waveform block
  int at = 0;

  void Enter(const char* prefix) { Prefix = prefix; }
  void Add(const char* name, const void* field, int count, int width, int capacity = 0) {
    const auto member = static_cast<size_t>(static_cast<const uint8_t*>(field) - Record);
    RecordField* last = List.empty() ? nullptr : &List.back();
    const int rows = last != nullptr ? last->Rows * last->Columns * width : 0;
    if (last != nullptr && last->Name == Prefix + name && last->Offset + rows == at &&
        last->Member + static_cast<size_t>(rows) == member) {
      ++last->Rows;
    } else {
      List.push_back({Prefix + name, InPatient, at, member, 1, count, width, capacity});
    }
    at += count * width;
  }
  void U8(const uint8_t& v, const char* name) { Add(name, &v, 1, 1); }
  void U16(const uint16_t& v, const char* name) { Add(name, &v, 1, 2); }
  void I16(const int16_t& v, const char* name) { Add(name, &v, 1, 2); }
  void F32(const float& v, const char* name) { Add(name, &v, 1, 4); }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& a) {
    const auto member = static_cast<size_t>(reinterpret_cast<const uint8_t*>(&a) - Record);
    List.push_back({"", InPatient, at, member, 1, static_cast<int>(N), 1, 0});
    at += static_cast<int>(N);
  }
  template <int N>
  void Str(const ShortString<N>& s, const char* name) {
    static_assert(offsetof(ShortString<N>, Chars) == 1, "characters follow the length byte");
    Add(name, &s, 1, N + 1, N);
  }
  template <size_t N>
  void I16s(const std::array<int16_t, N>& a, const char* name) {
    Add(name, &a, static_cast<int>(N), 2);
  }
  template <size_t N>
  void F32s(const std::array<float, N>& a, const char* name) {
    Add(name, &a, static_cast<int>(N), 4);
  }
};

// The fields of each record in their order on disk, with their names as the front end
// and the documentation of the layout give them. `R` is the record itself for the Reader
// and the const record for the others.
template <typename Codec, typename R>
void BlockFields(Codec& c, R& w) {
  c.U8(w.SiteIndex, "SiteIndex");
  c.I16s(w.Samples, "Samples");
  c.F32s(w.AveragedPulse, "AveragedPulse");
  c.I16(w.PulseLength, "PulseLength");
  c.F32(w.SystolicPressure, "SystolicPressure");
  c.F32(w.DiastolicPressure, "DiastolicPressure");
  c.F32(w.MeanPressure, "MeanPressure");
  c.Bytes(w.Unused3087);
  c.F32(w.EjectionDuration, "EjectionDuration");
  c.F32(w.DpDtMax, "DpDtMax");
  c.I16(w.OnsetIndex, "OnsetIndex");
  c.I16(w.LowerMarkIndex, "LowerMarkIndex");
  c.Bytes(w.Unused3103);
  c.I16(w.FirstPeakIndex, "FirstPeakIndex");
  c.I16(w.SecondPeakIndex, "SecondPeakIndex");
  c.F32(w.AugmentationIndex, "AugmentationIndex");
}

template <typename Codec, typename R>
void PatientFields(Codec& c, R& r) {
  c.Str(r.PatientName, "PatientName");
  c.Str(r.PatientId, "PatientId");
  c.I16(r.PatientAge, "PatientAge");
  c.Str(r.PatientSex, "PatientSex");
  c.Str(r.PatientAddress, "PatientAddress");
  for (auto& set : r.TransferFilters) c.F32s(set, "TransferFilters");
}

template <typename Codec, typename R>
void VisitFields(Codec& c, R& r) {
  c.Bytes(r.Unused0);
  c.Str(r.VisitStamp, "VisitStamp");
  c.Str(r.Medication1, "Medication1");
  c.Str(r.Medication2, "Medication2");
  c.Bytes(r.Unused164);
  c.U16(r.OperatorId, "OperatorId");
  c.U8(r.TriggerChannel, "TriggerChannel");
  c.U8(r.NewRecording, "NewRecording");
  c.F32(r.CalibrationGain, "CalibrationGain");
  c.F32(r.CalibrationZero, "CalibrationZero");
  c.I16s(r.BeatOnsets, "BeatOnsets");
  c.Enter("Waveform1.");
  BlockFields(c, r.Waveform1);
  c.Enter("Waveform2.");
  BlockFields(c, r.Waveform2);
  c.Enter("");
  c.F32(r.HeartRate, "HeartRate");
  c.F32(r.AugmentedPressure, "AugmentedPressure");
  c.F32(r.ReferenceAge, "ReferenceAge");
  c.F32(r.TensionTimeIndex, "TensionTimeIndex");
  c.F32(r.DiastolicTimeIndex, "DiastolicTimeIndex");
  c.F32(r.SubendocardialViability, "SubendocardialViability");
  c.F32(r.MeanSystolicPressure, "MeanSystolicPressure");
  c.F32(r.MeanDiastolicPressure, "MeanDiastolicPressure");
  c.F32(r.EndSystolicPressure, "EndSystolicPressure");
}

// The records as this program loaded them: a save writes onto the files as they are
// then only the fields that differ from these, so that another program's edits of other
// fields in the meantime survive it.
struct Loaded {
  bool Valid = false;
  std::vector<uint8_t> Patient, Visit;
} Baseline;

// Both records' stretches in record order, Patient first: the named fields and the unused
// stretches between them.
const std::vector<RecordField>& Layout() {
  static const std::vector<RecordField> list = [] {
    std::vector<RecordField> fields;
    static const PatientRecord patient;
    static const VisitRecord visit;
    Names p{reinterpret_cast<const uint8_t*>(&patient), true, fields, ""};
    PatientFields(p, patient);
    Names v{reinterpret_cast<const uint8_t*>(&visit), false, fields, ""};
    VisitFields(v, visit);
    return fields;
  }();
  return list;
}

// The first record of the record `name`, `size` bytes, from what was read of it; refused
// on a failure or a shorter file.
support::Result<std::vector<uint8_t>> RecordOf(const char* name,
                                               const support::Result<std::vector<uint8_t>>& read,
                                               size_t size) {
  if (!read) return runtime::FileRefusal(read.Code(), name, read.Why());
  if (read.Value().size() < size)
    return runtime::FileRefusal(runtime::kReadPastEnd, name,
                                "shorter than one record of " + std::to_string(size) + " bytes",
                                support::refusal::ShortRecord);
  return std::vector<uint8_t>(read.Value().begin(), read.Value().begin() + static_cast<long>(size));
}

// The first record of `name` in a settled pair, from the target found for it; from the
// name itself where none was found, so that its refusal says why.
support::Result<std::vector<uint8_t>> LoadSettled(
    const char* name, const support::Result<records::FileTarget>& target, size_t size) {
  return RecordOf(name,
                  target && target.Value().Exists ? records::ReadRecordFile(target.Value(), size)
                                                  : records::ReadRecordFile(name, size),
                  size);
}

// `mine` with every stretch that this program left as loaded taken from the file as it is
// now (`now`, empty when there is none to take from); `written` lists fields written
// whatever they held. A filter set is a stretch of its own.
template <typename R>
std::vector<uint8_t> Merged(const std::vector<uint8_t>& mine, const std::vector<uint8_t>& base,
                            const std::vector<uint8_t>& now, const R& record,
                            const std::vector<const void*>& written) {
  if (base.size() != mine.size() || now.size() < mine.size()) return mine;
  constexpr bool inPatient = std::is_same_v<R, PatientRecord>;
  const auto* members = reinterpret_cast<const uint8_t*>(&record);
  std::vector<uint8_t> out(now.begin(), now.begin() + static_cast<long>(mine.size()));
  for (const RecordField& f : Layout()) {
    if (f.InPatient != inPatient) continue;
    const int size = f.Columns * f.Width;  // a row, on disk as in the record (Names)
    for (int row = 0; row < f.Rows; ++row) {
      const int offset = f.Offset + row * size;
      const void* field = members + f.Member + static_cast<size_t>(row * size);
      const auto at = mine.begin() + offset;
      bool take = !std::equal(at, at + size, base.begin() + offset);
      for (const void* w : written) take = take || w == field;
      if (take) std::copy(at, at + size, out.begin() + offset);
    }
  }
  return out;
}

// The names of the stretches among `fields` (members of `record`, a filter set one of its
// own) that differ between what this program loaded (`base`) and the file as it is now
// (`now`, empty when there is none: then all of them).
template <typename R>
std::vector<std::string> Changed(const std::vector<uint8_t>& base, const std::vector<uint8_t>& now,
                                 const R& record, const std::vector<const void*>& fields) {
  std::vector<std::string> changed;
  if (fields.empty()) return changed;
  constexpr bool inPatient = std::is_same_v<R, PatientRecord>;
  const auto* members = reinterpret_cast<const uint8_t*>(&record);
  for (const RecordField& f : Layout()) {
    if (f.InPatient != inPatient) continue;
    const int size = f.Columns * f.Width;
    for (int row = 0; row < f.Rows; ++row) {
      const int offset = f.Offset + row * size;
      const void* field = members + f.Member + static_cast<size_t>(row * size);
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) continue;
      const bool same =
          now.size() >= static_cast<size_t>(offset + size) &&
          std::equal(base.begin() + offset, base.begin() + offset + size, now.begin() + offset);
      if (!same)
        changed.push_back(f.Rows > 1 ? f.Name + "[" + std::to_string(row + 1) + "]" : f.Name);
    }
  }
  return changed;
}

// The first record of a record's file as it is now; empty when there is none (missing,
// or too short to take fields from); refused when it cannot be read.
support::Result<std::vector<uint8_t>> Current(const char* name,
                                              const support::Result<records::FileTarget>& target,
                                              size_t size) {
  if (!target || !target.Value().Exists) return std::vector<uint8_t>{};
  support::Result<std::vector<uint8_t>> read = records::ReadRecordFile(target.Value(), size);
  if (!read) return runtime::FileRefusal(read.Code(), name, read.Why());
  if (read.Value().size() < size) return std::vector<uint8_t>{};
  return read;
}

}  // namespace

const std::array<TransferFilter, kFilterSets> BuiltInFilters = {
    kRadial, Identity(), Identity(), Identity(), Identity(), Identity(), Identity(), Identity()};

void DecodePatient(const uint8_t* bytes, PatientRecord& r) {
  Reader c{{}, bytes};
  PatientFields(c, r);
}

void EncodePatient(const PatientRecord& r, uint8_t* bytes) {
  Writer c{{}, bytes};
  PatientFields(c, r);
}

void DecodeVisit(const uint8_t* bytes, VisitRecord& r) {
  Reader c{{}, bytes};
  VisitFields(c, r);
}

void EncodeVisit(const VisitRecord& r, uint8_t* bytes) {
  Writer c{{}, bytes};
  VisitFields(c, r);
}

support::Result<> LoadRecords() {
  // Both as one pair, whatever another program saves meanwhile; nothing is waited for
  // but the moment a save takes.
  const support::Result<records::PairRead> read =
      records::ReadPair(kPatientRecordSize, kVisitRecordSize);
  if (!read) return read.Refusal();
  const support::Result<std::vector<uint8_t>> patient =
      RecordOf("Patient", read.Value().Patient, kPatientRecordSize);
  if (!patient) return patient.Refusal();
  const support::Result<std::vector<uint8_t>> visit =
      RecordOf("Visit", read.Value().Visit, kVisitRecordSize);
  if (!visit) return visit.Refusal();
  DecodePatient(patient.Value().data(), Patient);
  DecodeVisit(visit.Value().data(), Visit);
  Baseline = {true, patient.Value(), visit.Value()};
  return {};
}

support::Result<> LoadRecordsForRecording(const std::string& program) {
  if (support::Result<> claimed = records::ClaimForRecording(program); !claimed) return claimed;
  // Under the save lock, the targets found once serve the recovery, the load and the check.
  support::Result<records::PairLock> lock = records::PairLock::Take();
  if (!lock) return lock.Refusal();
  if (support::Result<> done = records::FinishInterruptedSave(lock.Value()); !done) return done;
  const records::PairTargets& pair = lock.Value().Pair();
  const support::Result<std::vector<uint8_t>> patient =
      LoadSettled("Patient", pair.Patient, kPatientRecordSize);
  if (!patient) return patient.Refusal();
  const support::Result<std::vector<uint8_t>> visit =
      LoadSettled("Visit", pair.Visit, kVisitRecordSize);
  if (!visit) return visit.Refusal();
  DecodePatient(patient.Value().data(), Patient);
  DecodeVisit(visit.Value().data(), Visit);
  Baseline = {true, patient.Value(), visit.Value()};
  // The save at the end must be able to succeed: checked now, before anything is shown.
  return records::CheckSaveable(pair);
}

support::Result<> SaveRecordsUnchanged(const std::vector<const void*>& unchanged,
                                       const std::vector<const void*>& written) {
  std::vector<uint8_t> patient(kPatientRecordSize), visit(kVisitRecordSize);
  EncodePatient(Patient, patient.data());
  EncodeVisit(Visit, visit.data());
  {
    support::Result<records::PairLock> lock = records::PairLock::Take();
    if (!lock) return lock.Refusal();
    if (support::Result<> done = records::FinishInterruptedSave(lock.Value()); !done) return done;
    const records::PairTargets& pair = lock.Value().Pair();
    if (Baseline.Valid) {
      const support::Result<std::vector<uint8_t>> nowPatient =
          Current("Patient", pair.Patient, patient.size());
      if (!nowPatient) return nowPatient.Refusal();
      const support::Result<std::vector<uint8_t>> nowVisit =
          Current("Visit", pair.Visit, visit.size());
      if (!nowVisit) return nowVisit.Refusal();
      std::vector<std::string> changed =
          Changed(Baseline.Patient, nowPatient.Value(), Patient, unchanged);
      for (const std::string& name : Changed(Baseline.Visit, nowVisit.Value(), Visit, unchanged))
        changed.push_back(name);
      if (!changed.empty()) {
        std::string list;
        for (const std::string& name : changed) list += (list.empty() ? "" : ", ") + name;
        return support::Refused{list, 0, support::refusal::FieldsChanged};
      }
      patient = Merged(patient, Baseline.Patient, nowPatient.Value(), Patient, written);
      visit = Merged(visit, Baseline.Visit, nowVisit.Value(), Visit, written);
    }
    if (support::Result<> saved = records::WritePair(patient, visit, lock.Value()); !saved)
      return saved;
  }
  // What is on disk now is what a further save of this run starts from.
  Baseline = {true, patient, visit};
  DecodePatient(patient.data(), Patient);
  DecodeVisit(visit.data(), Visit);
  runtime::PollSignals();  // a signal during the save ends the program now that it is whole
  return {};
}

support::Result<> SaveRecords(const std::vector<const void*>& written) {
  // With nothing that must be as it was loaded, only a failed file operation refuses it.
  return SaveRecordsUnchanged({}, written);
}

const std::vector<RecordField>& RecordFields() {
  static const std::vector<RecordField> list = [] {
    std::vector<RecordField> named;
    for (const RecordField& f : Layout())
      if (!f.Name.empty()) named.push_back(f);
    return named;
  }();
  return list;
}

const TransferFilter& TransferFilterOf(int site) { return Patient.TransferFilters[site - 1]; }

}  // namespace records
