/*
 * Builds the one table of named fields that the front end's reading, checking and printing rely
 * on. Names, sizes and offsets come from the records' own field list, and DescriptionOf adds kind,
 * limits, unit and meaning by matching names. The table is made at the first call of FieldTable
 * and does not change afterwards, so pointers to its rows stay good. TextOf and ElementOf then
 * turn a row into an address inside the record structures the caller passes.
 */
#include "frontend/field_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/calendar.h"
#include "support/text.h"

namespace frontend {

namespace {

using K = FieldKind;
using G = FieldGroup;

// What the front end says about a field; its name, place and size come from the records.
struct Description {
  const char* Name;
  FieldKind Kind;
  FieldGroup Group;
  // Boolean rows carry 0 and 1 here too, but CheckLimits compares a value with these only for the
  // three kinds named.
  long double Low = 0, High = 0;  // Integer, Word and Site
  bool MayBeMissing = false;
  const char* Unit = "";
  const char* Meaning = "";
};

// Entries are positional, in the order of Description's members. They are found by name, so their
// order here does not affect the table's order, which follows RecordFields.
const std::vector<Description>& RecordDescriptions() {
  static const std::vector<Description> list = {
      {"PatientName", K::Text, G::Patient, 0, 0, false, "", "patient's name"},
      {"PatientId", K::Text, G::Patient, 0, 0, false, "", "patient identifier"},
      {"PatientAge", K::Integer, G::Patient, 0, 150, false, "years", "age"},
      {"PatientSex", K::Text, G::Patient, 0, 0, false, "", "sex, as text"},
      {"PatientAddress", K::Text, G::Patient, 0, 0, false, "", "address"},
      {"TransferFilters", K::Single, G::Patient, 0, 0, false, "",
       "33 coefficients for each measuring site 1..8"},
      {"VisitStamp", K::Stamp, G::Visit, 0, 0, false, "", "date and time of the visit"},
      {"Medication1", K::Text, G::Visit, 0, 0, false, "", "current medication, first line"},
      {"Medication2", K::Text, G::Visit, 0, 0, false, "", "current medication, second line"},
      {"OperatorId", K::Word, G::Visit, 0, 65535, false, "", "operator number"},
      {"TriggerChannel", K::Boolean, G::Visit, 0, 1, false, "",
       "the channel after the pressure channel carries a trigger (ECG)"},
      {"NewRecording", K::Boolean, G::Recording, 0, 1, false, "",
       "a recording was saved and awaits analysis"},
      {"CalibrationGain", K::Single, G::Recording, 0, 0, false, "counts/mmHg",
       "A/D counts per mmHg of the pressure channel (0: not calibrated)"},
      {"CalibrationZero", K::Single, G::Recording, 0, 0, false, "counts",
       "A/D count of the pressure channel at 0 mmHg"},
      {"BeatOnsets", K::Integer, G::Recording, 0, records::kSamplesPerBlock - 1, false, "sample",
       "beat marks in the samples, then the expected next one, then 0"},
      {"HeartRate", K::Single, G::Results, 0, 0, true, "beats/min", "heart rate"},
      {"AugmentedPressure", K::Single, G::Results, 0, 0, true, "mmHg", "augmented pressure"},
      {"ReferenceAge", K::Single, G::Results, 0, 0, true, "years", "reference age"},
      {"TensionTimeIndex", K::Single, G::Results, 0, 0, true, "mmHg.Sec/min", "tension time index"},
      {"DiastolicTimeIndex", K::Single, G::Results, 0, 0, true, "mmHg.Sec/min",
       "diastolic time index"},
      {"SubendocardialViability", K::Single, G::Results, 0, 0, true, "ratio",
       "subendocardial viability"},
      {"MeanSystolicPressure", K::Single, G::Results, 0, 0, true, "mmHg", "mean systolic pressure"},
      {"MeanDiastolicPressure", K::Single, G::Results, 0, 0, true, "mmHg",
       "mean diastolic pressure"},
      {"EndSystolicPressure", K::Single, G::Results, 0, 0, true, "mmHg", "end-systolic pressure"},
  };
  return list;
}

// The fields of waveform block `block` (1 measured, 2 derived), named without the
// block's prefix; the two blocks differ only in their site's range and two meanings.
std::vector<Description> BlockDescriptions(int block) {
  const bool measured = block == 1;
  // The site limits are long double literals because a braced list refuses the narrowing of an int
  // chosen at run time. The measured waveform needs a site from 1 to 8; the derived one may also
  // have 0.
  return {
      {"SiteIndex", K::Site, G::Visit, measured ? 1.0L : 0.0L, 8, false, "",
       measured ? "measuring site of the measured waveform (sites 1..8 have a filter set)"
                : "site of the derived waveform"},
      {"Samples", K::Integer, G::Recording, -32768, 32767, false, "counts",
       measured ? "1024 samples of the pressure channel, oldest first"
                : "1024 samples of the derived waveform, oldest first"},
      {"AveragedPulse", K::Single, G::Results, 0, 0, false, "mmHg",
       "ensemble-averaged pulse, 128 points a second"},
      {"PulseLength", K::Integer, G::Results, 0, records::kPulsePoints, false, "points",
       "valid points of the averaged pulse (0: none)"},
      {"SystolicPressure", K::Single, G::Results, 0, 0, true, "mmHg", "systolic pressure"},
      {"DiastolicPressure", K::Single, G::Results, 0, 0, true, "mmHg", "diastolic pressure"},
      {"MeanPressure", K::Single, G::Results, 0, 0, true, "mmHg", "mean pressure"},
      {"EjectionDuration", K::Single, G::Results, 0, 0, true, "ms", "ejection duration"},
      {"DpDtMax", K::Single, G::Results, 0, 0, true, "mmHg/Sec", "maximum rate of pressure rise"},
      {"OnsetIndex", K::Integer, G::Results, 0, records::kPulsePoints, false, "index",
       "systolic onset, an index of the averaged pulse (0: none)"},
      {"LowerMarkIndex", K::Integer, G::Results, 0, records::kPulsePoints, false, "index",
       "index of the averaged pulse marked from the panel's lower edge (0: none)"},
      {"FirstPeakIndex", K::Integer, G::Results, 0, records::kPulsePoints, false, "index",
       "first systolic peak, an index of the averaged pulse (0: none)"},
      {"SecondPeakIndex", K::Integer, G::Results, 0, records::kPulsePoints, false, "index",
       "second systolic peak, an index of the averaged pulse (0: none)"},
      {"AugmentationIndex", K::Single, G::Results, 0, 0, true, "ratio",
       "augmentation index (missing: no second peak)"},
  };
}

// The description of a record field; every named field of the records has one.
Description DescriptionOf(const std::string& name) {
  // Both blocks are built once; block 1 sits at index 0, hence the b - 1 below.
  static const std::vector<Description> blocks[2] = {BlockDescriptions(1), BlockDescriptions(2)};
  for (int b = 1; b <= 2; ++b) {
    const std::string prefix = "Waveform" + std::to_string(b) + ".";
    // Searching backwards from position 0 can match only at the start, so this skips names that do
    // not begin with the prefix.
    if (name.rfind(prefix, 0) != 0) continue;
    for (const Description& d : blocks[b - 1])
      if (prefix + d.Name == name) return d;
  }
  // A prefixed name that its block did not describe also comes here, matches nothing and ends in
  // the abort.
  for (const Description& d : RecordDescriptions())
    if (name == d.Name) return d;
  // A field added to the records must be described here before the tool can start.
  std::fprintf(stderr, "frontend: the record field %s has no description\n", name.c_str());
  std::abort();
}

// Ten significant digits with trailing zeros dropped: a limit of 65535 prints as "65535", without
// a decimal point.
std::string NumberText(long double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10Lg", x);
  return buf;
}

// FieldInfo::Member counts from the start of whichever structure this picks, so the two must be
// used together.
uint8_t* RecordBase(const FieldInfo& f, records::PatientRecord& p, records::VisitRecord& v) {
  return f.InPatient ? reinterpret_cast<uint8_t*>(&p) : reinterpret_cast<uint8_t*>(&v);
}

// Bytes of one element in the record structure.
size_t ElementSize(FieldKind kind) {
  // These sizes must agree with the types that callers cast ElementOf's pointer to: int16_t and
  // uint16_t, float, and uint8_t for Site and Boolean. Text and Stamp are reached through TextOf
  // and do not depend on the default.
  switch (kind) {
    case K::Integer:
    case K::Word:
      return 2;
    case K::Single:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

const std::vector<FieldInfo>& FieldTable() {
  // A static local is initialised once, even when several threads make the first call together.
  static const std::vector<FieldInfo> table = [] {
    std::vector<FieldInfo> t;
    for (const records::RecordField& r : records::RecordFields()) {
      const Description d = DescriptionOf(r.Name);
      // The values follow the order of FieldInfo's members, so a member added there must be added
      // here in the same place. The name is a pointer into the records' list, which therefore has
      // to outlive the table unchanged; unit and meaning point to string literals and survive the
      // copy `d`.
      t.push_back({r.Name.c_str(), d.Kind, d.Group, r.InPatient, r.Rows, r.Columns, r.Capacity,
                   d.Low, d.High, d.MayBeMissing, d.Unit, d.Meaning, r.Offset, r.Member});
    }
    return t;
  }();
  return table;
}

// The whole name is compared, block prefix included: "waveform1.siteindex" finds
// Waveform1.SiteIndex, but "SiteIndex" alone finds nothing. Callers cut off any index first. The
// pointer returned is to a row of the static table and is not the caller's to free.
const FieldInfo* FindField(const std::string& name) {
  const std::string upper = Upper(name);
  for (const FieldInfo& f : FieldTable())
    if (Upper(f.Name) == upper) return &f;
  return nullptr;
}

// ReadGiven and CheckLimits put this text into their refusals, so it has to agree with what they
// accept.
std::string FieldLimitText(const FieldInfo& f) {
  switch (f.Kind) {
    case FieldKind::Text:
      return "at most " + std::to_string(f.Capacity) + " characters";
    case FieldKind::Stamp:
      return support::kDateTimeForms;
    case FieldKind::Integer:
    case FieldKind::Word:
      return NumberText(f.Low) + ".." + NumberText(f.High);
    case FieldKind::Site:
      // The wording is fixed and chosen by the lower limit alone, so a change to the site ranges
      // in BlockDescriptions must be made here as well.
      return f.Low == 1 ? "1..8 (a number or a site name; only sites 1..8 have a filter set)"
                        : "0..8 (a number or a site name)";
    case FieldKind::Boolean:
      return "true or false";
    case FieldKind::Single: {
      std::string s = "a finite number";
      if (f.MayBeMissing) s += ", or missing";
      return s;
    }
  }
  return "";
}

// `s` is a copy, so the caller's string keeps its case.
std::string Upper(std::string s) {
  support::UpperCase(s);
  return s;
}

// The bytes are compared because == would find a NaN unequal to itself and would take 0 and -0 as
// the same.
bool IsMissing(float value) {
  return std::memcmp(&value, &records::MissingValue, sizeof value) == 0;
}

// The length byte comes first and the characters follow directly. The slot points into the record
// passed in, so it is good only while that record lives.
TextSlot TextOf(const FieldInfo& f, records::PatientRecord& p, records::VisitRecord& v) {
  uint8_t* at = RecordBase(f, p, v) + f.Member;
  return {at, at + 1, f.Capacity};
}

// `k` counts through the rows and is not checked here; it must lie in 0..Count()-1. With 33
// coefficients a set, the first one of set 2 is k = 33, which is 132 bytes past the member's
// start. The caller casts the result to the type of the field's kind.
void* ElementOf(const FieldInfo& f, int k, records::PatientRecord& p, records::VisitRecord& v) {
  // The rows of TransferFilters follow each other without a gap, as the records hold them.
  static_assert(sizeof(records::TransferFilter) == records::kFilterTaps * sizeof(float));
  return RecordBase(f, p, v) + f.Member + static_cast<size_t>(k) * ElementSize(f.Kind);
}

}  // namespace frontend
