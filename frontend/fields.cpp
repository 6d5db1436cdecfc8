/*
 * Reads, checks, stores and prints the named fields of a patient and a visit record, as text and
 * as JSON. One table of rows pairs the description of a field with a function that finds its place
 * in the records; it is built on first use and not changed afterwards. A name is resolved to a run
 * of elements, and a given value is parsed, compared with what the element holds, checked against
 * the limits and stored, in that order. The public setters work on copies of both records and
 * assign them back only when nothing was refused. Inside, a refusal travels as a string, and an
 * empty string means success.
 */
#include "frontend/fields.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "support/text.h"

namespace {

using Json = nlohmann::ordered_json;

// Where a text field keeps its length byte and characters.
struct TextSlot {
  // These point into a record that someone else owns, so a slot is good only while that record
  // stays where it is. The callers here fetch a new slot for each use and do not keep it.
  uint8_t* Length;
  uint8_t* Chars;
  int Capacity;

  // The text as ShortString::Text reads it: never more than Capacity characters.
  std::string Text() const {
    // The length byte can say up to 255, whatever the field holds. With Capacity 10 and a length
    // byte of 200, ten characters are read and the bytes of the next field stay out of the result.
    int len = *Length > Capacity ? Capacity : *Length;
    return std::string(reinterpret_cast<const char*>(Chars), len);
  }
};

// ShortString<40> and ShortString<10> are different types; carrying N as a run-time Capacity lets
// one table and one set of functions serve every text length.
template <int N>
TextSlot SlotOf(ShortString<N>& s) {
  return {&s.Length, s.Chars.data(), N};
}

using TextPlace = TextSlot (*)(PatientRecord&, VisitRecord&);
using ElementPlace = void* (*)(PatientRecord&, VisitRecord&, int k);  // k 0-based

// One of the two functions is null, and Info.Kind decides which one is called. The void* from
// Element is cast by kind: int16_t for Integer, uint16_t for Word, uint8_t for Site and Boolean,
// float for Single. A row whose kind does not fit its member would read and write the wrong bytes,
// and the compiler cannot notice it.
struct Row {
  FieldInfo Info;
  TextPlace Text;        // Text and Stamp fields
  ElementPlace Element;  // all others
};

constexpr long double kNone = 0.0L;  // limits of kinds that have none

// Gives a description of a plain single value: one row, one column, no limits, not allowed to be
// missing. The row builders below then fill in what their kind needs.
FieldInfo Info(const char* name, FieldKind kind, FieldGroup group, bool inPatient, int offset,
               const char* unit, const char* meaning) {
  FieldInfo f{};
  f.Name = name;
  f.Kind = kind;
  f.Group = group;
  f.InPatient = inPatient;
  f.Rows = 1;
  f.Columns = 1;
  f.Capacity = 0;
  f.Low = kNone;
  f.High = kNone;
  f.MayBeMissing = false;
  f.Unit = unit;
  f.Meaning = meaning;
  f.Offset = offset;
  return f;
}

// CheckLimits compares the length of a Text value with this capacity. A Stamp row carries a
// capacity too, but its value is judged by its format through ParseStampInput.
Row TextRow(const char* name, FieldKind kind, FieldGroup group, bool inPatient, int offset,
            int capacity, const char* meaning, TextPlace place) {
  Row r{Info(name, kind, group, inPatient, offset, "", meaning), place, nullptr};
  r.Info.Capacity = capacity;
  return r;
}

// Both limits are inclusive, since CheckLimits refuses only what lies below Low or above High. A
// count above 1 becomes Columns, which makes the field a list of that many elements.
Row NumberRow(const char* name, FieldKind kind, FieldGroup group, bool inPatient, int offset,
              long double low, long double high, const char* unit, const char* meaning,
              ElementPlace place, int count = 1) {
  Row r{Info(name, kind, group, inPatient, offset, unit, meaning), nullptr, place};
  r.Info.Low = low;
  r.Info.High = high;
  r.Info.Columns = count;
  return r;
}

// Singles get no numeric range: CheckLimits asks only that they are finite, or that they are the
// missing value where mayBeMissing allows it.
Row SingleRow(const char* name, FieldGroup group, bool inPatient, int offset, bool mayBeMissing,
              const char* unit, const char* meaning, ElementPlace place, int count = 1) {
  Row r = NumberRow(name, FieldKind::Single, group, inPatient, offset, kNone, kNone, unit, meaning,
                    place, count);
  r.Info.MayBeMissing = mayBeMissing;
  return r;
}

// B is fixed at compile time, and anything but 1 selects the second block.
template <int B>
WaveformBlock& BlockOf(VisitRecord& v) {
  return B == 1 ? v.Waveform1 : v.Waveform2;
}

// The places of the fields, one function for each field member: M is the member.
template <auto M>
TextSlot PatientText(PatientRecord& p, VisitRecord&) {
  // M is part of the type, so each member gets a function of its own with the plain signature of
  // TextPlace. That is what lets a Row hold it as an ordinary function pointer.
  return SlotOf(p.*M);
}
template <auto M>
TextSlot VisitText(PatientRecord&, VisitRecord& v) {
  return SlotOf(v.*M);
}
template <auto M>
void* PatientField(PatientRecord& p, VisitRecord&, int) {
  // The element number is ignored, because the field is a single value and k is 0 for it.
  return &(p.*M);
}
template <auto M>
void* VisitField(PatientRecord&, VisitRecord& v, int) {
  return &(v.*M);
}
// k indexes the member without a check. It stays in range because Resolve bounds the first
// element, SetList bounds the length of the list, and the readers count up to the size of the
// field.
template <auto M>
void* VisitElement(PatientRecord&, VisitRecord& v, int k) {
  return &(v.*M)[static_cast<size_t>(k)];
}
template <int B, auto M>
void* BlockField(PatientRecord&, VisitRecord& v, int) {
  return &(BlockOf<B>(v).*M);
}
template <int B, auto M>
void* BlockElement(PatientRecord&, VisitRecord& v, int k) {
  return &(BlockOf<B>(v).*M)[static_cast<size_t>(k)];
}

// The fields of one waveform block; B is 1 or 2.
template <int B>
void AddBlockRows(std::vector<Row>& rows, const char* const names[15]) {
  // Byte offset of the block in the visit record. A block takes 3113 bytes, from the site byte at
  // +0 to the last Single at +3109, so the second starts at 473 + 3113 = 3586 and HeartRate
  // follows at 3586 + 3113 = 6699.
  const int base = B == 1 ? 473 : 3586;
  const FieldGroup res = FieldGroup::Results;
  // The lower limit is 1 for the first block and 0 for the second. LimitOfSite looks at this same
  // limit to choose the wording of a refusal, so the two have to change together.
  rows.push_back(NumberRow(
      names[0], FieldKind::Site, FieldGroup::Visit, false, base + 0, B == 1 ? 1 : 0, 8, "",
      B == 1 ? "measuring site of the measured waveform (sites 1..8 have a filter set)"
             : "site of the derived waveform",
      BlockField<B, &WaveformBlock::SiteIndex>));
  rows.push_back(NumberRow(names[1], FieldKind::Integer, FieldGroup::Recording, false, base + 1,
                           -32768, 32767, "counts",
                           B == 1 ? "1024 samples of the pressure channel, oldest first"
                                  : "1024 samples of the derived waveform, oldest first",
                           BlockElement<B, &WaveformBlock::Samples>, kSamplesPerBlock));
  rows.push_back(SingleRow(names[2], res, false, base + 2049, false, "mmHg",
                           "ensemble-averaged pulse, 128 points a second",
                           BlockElement<B, &WaveformBlock::AveragedPulse>, kPulsePoints));
  rows.push_back(NumberRow(names[3], FieldKind::Integer, res, false, base + 3073, 0, kPulsePoints,
                           "points", "valid points of the averaged pulse (0: none)",
                           BlockField<B, &WaveformBlock::PulseLength>));
  rows.push_back(SingleRow(names[4], res, false, base + 3075, true, "mmHg", "systolic pressure",
                           BlockField<B, &WaveformBlock::SystolicPressure>));
  rows.push_back(SingleRow(names[5], res, false, base + 3079, true, "mmHg", "diastolic pressure",
                           BlockField<B, &WaveformBlock::DiastolicPressure>));
  rows.push_back(SingleRow(names[6], res, false, base + 3083, true, "mmHg", "mean pressure",
                           BlockField<B, &WaveformBlock::MeanPressure>));
  // The offset moves from +3083 to +3091, past the four bytes after MeanPressure, for which the
  // table has no row. Offsets are therefore written out one by one and cannot be had by adding up
  // the sizes of the rows.
  rows.push_back(SingleRow(names[7], res, false, base + 3091, true, "ms", "ejection duration",
                           BlockField<B, &WaveformBlock::EjectionDuration>));
  rows.push_back(SingleRow(names[8], res, false, base + 3095, true, "mmHg/Sec",
                           "maximum rate of pressure rise",
                           BlockField<B, &WaveformBlock::DpDtMax>));
  rows.push_back(NumberRow(names[9], FieldKind::Integer, res, false, base + 3099, 0, kPulsePoints,
                           "index", "systolic onset, an index of the averaged pulse (0: none)",
                           BlockField<B, &WaveformBlock::OnsetIndex>));
  rows.push_back(
      NumberRow(names[10], FieldKind::Integer, res, false, base + 3101, 0, kPulsePoints, "index",
                "index of the averaged pulse marked from the panel's lower edge (0: none)",
                BlockField<B, &WaveformBlock::LowerMarkIndex>));
  rows.push_back(NumberRow(names[11], FieldKind::Integer, res, false, base + 3105, 0, kPulsePoints,
                           "index", "first systolic peak, an index of the averaged pulse (0: none)",
                           BlockField<B, &WaveformBlock::FirstPeakIndex>));
  rows.push_back(NumberRow(names[12], FieldKind::Integer, res, false, base + 3107, 0, kPulsePoints,
                           "index",
                           "second systolic peak, an index of the averaged pulse (0: none)",
                           BlockField<B, &WaveformBlock::SecondPeakIndex>));
  rows.push_back(SingleRow(names[13], res, false, base + 3109, true, "ratio",
                           "augmentation index (missing: no second peak)",
                           BlockField<B, &WaveformBlock::AugmentationIndex>));
}

const char* const kBlock1Names[15] = {
    "Waveform1.SiteIndex",        "Waveform1.Samples",          "Waveform1.AveragedPulse",
    "Waveform1.PulseLength",      "Waveform1.SystolicPressure", "Waveform1.DiastolicPressure",
    "Waveform1.MeanPressure",     "Waveform1.EjectionDuration", "Waveform1.DpDtMax",
    "Waveform1.OnsetIndex",       "Waveform1.LowerMarkIndex",   "Waveform1.FirstPeakIndex",
    "Waveform1.SecondPeakIndex",  "Waveform1.AugmentationIndex", nullptr};
const char* const kBlock2Names[15] = {
    "Waveform2.SiteIndex",        "Waveform2.Samples",          "Waveform2.AveragedPulse",
    "Waveform2.PulseLength",      "Waveform2.SystolicPressure", "Waveform2.DiastolicPressure",
    "Waveform2.MeanPressure",     "Waveform2.EjectionDuration", "Waveform2.DpDtMax",
    "Waveform2.OnsetIndex",       "Waveform2.LowerMarkIndex",   "Waveform2.FirstPeakIndex",
    "Waveform2.SecondPeakIndex",  "Waveform2.AugmentationIndex", nullptr};

// The order of the rows matters. FieldTable copies it, RowOf relies on equal positions in both
// tables, and RecordsToJson writes its keys in this order.
std::vector<Row> BuildRows() {
  using G = FieldGroup;
  using K = FieldKind;
  std::vector<Row> rows;
  // A text takes its length byte and then its capacity, so a name at offset 0 with 40 characters
  // ends before 41, where PatientId begins. The Offset is only recorded here; the access itself
  // goes through the member pointer.
  rows.push_back(TextRow("PatientName", K::Text, G::Patient, true, 0, 40, "patient's name",
                         PatientText<&PatientRecord::PatientName>));
  rows.push_back(TextRow("PatientId", K::Text, G::Patient, true, 41, 10, "patient identifier",
                         PatientText<&PatientRecord::PatientId>));
  rows.push_back(NumberRow("PatientAge", K::Integer, G::Patient, true, 52, 0, 150, "years", "age",
                           PatientField<&PatientRecord::PatientAge>));
  rows.push_back(TextRow("PatientSex", K::Text, G::Patient, true, 54, 2, "sex, as text",
                         PatientText<&PatientRecord::PatientSex>));
  rows.push_back(TextRow("PatientAddress", K::Text, G::Patient, true, 57, 56, "address",
                         PatientText<&PatientRecord::PatientAddress>));
  {
    // The filters are a two-dimensional member, so they need a place function of their own that
    // splits the flattened k. With 33 taps, k = 49 gives set 49 / 33 = 1 and tap 49 % 33 = 16,
    // both 0-based.
    Row r = SingleRow(
        "TransferFilters", G::Patient, true, 114, false, "",
        "33 coefficients for each measuring site 1..8",
        [](PatientRecord& p, VisitRecord&, int k) -> void* {
          return &p.TransferFilters[k / kFilterTaps][k % kFilterTaps];
        },
        kFilterTaps);
    // SingleRow sets only Columns. A Rows above 1 is what makes Resolve accept two indices and
    // FieldToJson write a list of lists.
    r.Info.Rows = kFilterSets;
    rows.push_back(r);
  }
  rows.push_back(TextRow("VisitStamp", K::Stamp, G::Visit, false, 41, 40,
                         "date and time of the visit", VisitText<&VisitRecord::VisitStamp>));
  rows.push_back(TextRow("Medication1", K::Text, G::Visit, false, 82, 40,
                         "current medication, first line", VisitText<&VisitRecord::Medication1>));
  rows.push_back(TextRow("Medication2", K::Text, G::Visit, false, 123, 40,
                         "current medication, second line", VisitText<&VisitRecord::Medication2>));
  rows.push_back(NumberRow("OperatorId", K::Word, G::Visit, false, 205, 0, 65535, "",
                           "operator number", VisitField<&VisitRecord::OperatorId>));
  rows.push_back(NumberRow("TriggerChannel", K::Boolean, G::Visit, false, 207, 0, 1, "",
                           "the channel after the pressure channel carries a trigger (ECG)",
                           VisitField<&VisitRecord::TriggerChannel>));
  rows.push_back(NumberRow("NewRecording", K::Boolean, G::Recording, false, 208, 0, 1, "",
                           "a recording was saved and awaits analysis",
                           VisitField<&VisitRecord::NewRecording>));
  rows.push_back(SingleRow("CalibrationGain", G::Recording, false, 209, false, "counts/mmHg",
                           "A/D counts per mmHg of the pressure channel (0: not calibrated)",
                           VisitField<&VisitRecord::CalibrationGain>));
  rows.push_back(SingleRow("CalibrationZero", G::Recording, false, 213, false, "counts",
                           "A/D count of the pressure channel at 0 mmHg",
                           VisitField<&VisitRecord::CalibrationZero>));
  // The values are sample positions counted from 0, so the upper limit is one less than the number
  // of samples. The elements of the field itself are counted from 1 in names, as in BeatOnsets[1].
  rows.push_back(NumberRow("BeatOnsets", K::Integer, G::Recording, false, 217, 0,
                           kSamplesPerBlock - 1, "sample",
                           "beat marks in the samples, then the expected next one, then 0",
                           VisitElement<&VisitRecord::BeatOnsets>, kBeatOnsetSlots));
  AddBlockRows<1>(rows, kBlock1Names);
  AddBlockRows<2>(rows, kBlock2Names);
  const G res = G::Results;
  rows.push_back(SingleRow("HeartRate", res, false, 6699, true, "beats/min", "heart rate",
                           VisitField<&VisitRecord::HeartRate>));
  rows.push_back(SingleRow("AugmentedPressure", res, false, 6703, true, "mmHg",
                           "augmented pressure", VisitField<&VisitRecord::AugmentedPressure>));
  rows.push_back(SingleRow("ReferenceAge", res, false, 6707, true, "years", "reference age",
                           VisitField<&VisitRecord::ReferenceAge>));
  rows.push_back(SingleRow("TensionTimeIndex", res, false, 6711, true, "mmHg.Sec/min",
                           "tension time index", VisitField<&VisitRecord::TensionTimeIndex>));
  rows.push_back(SingleRow("DiastolicTimeIndex", res, false, 6715, true, "mmHg.Sec/min",
                           "diastolic time index", VisitField<&VisitRecord::DiastolicTimeIndex>));
  rows.push_back(SingleRow("SubendocardialViability", res, false, 6719, true, "ratio",
                           "subendocardial viability",
                           VisitField<&VisitRecord::SubendocardialViability>));
  rows.push_back(SingleRow("MeanSystolicPressure", res, false, 6723, true, "mmHg",
                           "mean systolic pressure",
                           VisitField<&VisitRecord::MeanSystolicPressure>));
  rows.push_back(SingleRow("MeanDiastolicPressure", res, false, 6727, true, "mmHg",
                           "mean diastolic pressure",
                           VisitField<&VisitRecord::MeanDiastolicPressure>));
  rows.push_back(SingleRow("EndSystolicPressure", res, false, 6731, true, "mmHg",
                           "end-systolic pressure", VisitField<&VisitRecord::EndSystolicPressure>));
  return rows;
}

const std::vector<Row>& Rows() {
  // Built on the first call and kept to the end of the program, so references to its rows stay
  // valid.
  static const std::vector<Row> rows = BuildRows();
  return rows;
}

const Row& RowOf(const FieldInfo& field) {
  // Works by position: the address of `field` minus the start of the table is the index of its
  // row. The argument must therefore be a reference into FieldTable() itself, as FindField returns
  // it; a copy of a FieldInfo would give a meaningless index.
  const auto& table = FieldTable();
  return Rows()[static_cast<size_t>(&field - table.data())];
}

std::string Upper(std::string s) {
  UpperCase(s);
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// ---- What a name addresses -------------------------------------------------------------

struct Address {
  // Points into FieldTable(), as RowOf requires. It is null when Resolve found no field.
  const FieldInfo* Field = nullptr;
  int Start = 0;        // first element, 0-based in the flattened field
  int Room = 1;         // elements a list may fill from Start
  bool Whole = false;   // a whole array or coefficient set, not one element
};

// Reads one "[k]" at `at` and moves `at` behind the closing bracket; on failure `at` stays where
// it was. The number must fill the brackets, so "[]", "[3x]" and "[ 3]" fail. "[-1]" does parse,
// and the range checks in Resolve turn it down.
bool ParseIndex(const std::string& s, size_t& at, int& value) {
  if (at >= s.size() || s[at] != '[') return false;
  size_t close = s.find(']', at);
  if (close == std::string::npos || close == at + 1) return false;
  const char* first = s.data() + at + 1;
  const char* last = s.data() + close;
  auto [p, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || p != last) return false;
  at = close + 1;
  return true;
}

// Finds what `name` addresses; "" or the refusal.
std::string Resolve(const std::string& name, Address& a) {
  size_t bracket = name.find('[');
  // Without a bracket find returns npos, and substr then takes the whole name.
  std::string base = name.substr(0, bracket);
  a.Field = FindField(base);
  if (a.Field == nullptr) return name + ": no such field";
  const FieldInfo& f = *a.Field;
  std::vector<int> index;
  size_t at = bracket == std::string::npos ? name.size() : bracket;
  // Collects indices until the name is used up. Something else behind a bracket, as in
  // "BeatOnsets[3]x", makes ParseIndex fail, so trailing characters are not silently dropped.
  while (at < name.size()) {
    int k = 0;
    if (!ParseIndex(name, at, k)) return name + ": not a field name (an element is written as " +
                                          f.Name + "[k])";
    index.push_back(k);
  }
  // A bare name addresses the field from its first element on. For a table of sets the room is the
  // whole flattened table, so a flat list may run on from one set into the next.
  if (index.empty()) {
    a.Start = 0;
    a.Room = f.Count();
    a.Whole = f.IsArray();
    return "";
  }
  if (!f.IsArray()) return name + ": " + f.Name + " is a single value, not an array";
  if (f.Rows > 1) {
    if (index.size() > 2) return name + ": " + f.Name + " has two indices, [set][coefficient]";
    if (index[0] < 1 || index[0] > f.Rows)
      return name + ": no set " + std::to_string(index[0]) + " (1.." + std::to_string(f.Rows) + ")";
    if (index.size() == 1) {
      // One index on a table of sets means a whole set. For TransferFilters[2] with 33 columns,
      // Start is 33 and Room is 33.
      a.Start = (index[0] - 1) * f.Columns;
      a.Room = f.Columns;
      a.Whole = true;
      return "";
    }
    if (index[1] < 1 || index[1] > f.Columns)
      return name + ": no coefficient " + std::to_string(index[1]) + " (1.." +
             std::to_string(f.Columns) + ")";
    // For TransferFilters[2][17] with 33 columns, Start is 33 + 17 - 1 = 49 and Room is 33 - 16 =
    // 17. A list given from there stops at the end of its set and cannot run into set 3.
    a.Start = (index[0] - 1) * f.Columns + index[1] - 1;
    a.Room = f.Columns - (index[1] - 1);
    return "";
  }
  if (index.size() > 1) return name + ": " + f.Name + " has one index";
  if (index[0] < 1 || index[0] > f.Count())
    return name + ": no element " + std::to_string(index[0]) + " (1.." +
           std::to_string(f.Count()) + ")";
  // For BeatOnsets[3] Start is 2, and a list may fill everything from there to the end of the
  // field. Whole stays false, so a lone value is accepted too.
  a.Start = index[0] - 1;
  a.Room = f.Count() - a.Start;
  return "";
}

// The reverse of Resolve: it turns a flattened 0-based k into the 1-based name a user would type.
// With 33 columns, k = 49 becomes [49 / 33 + 1][49 % 33 + 1], which is [2][17].
std::string ElementName(const FieldInfo& f, int k) {
  if (!f.IsArray()) return f.Name;
  if (f.Rows > 1)
    return std::string(f.Name) + "[" + std::to_string(k / f.Columns + 1) + "][" +
           std::to_string(k % f.Columns + 1) + "]";
  return std::string(f.Name) + "[" + std::to_string(k + 1) + "]";
}

// ---- Values -------------------------------------------------------------------------------

// One value given for one element, from text or from JSON.
struct Given {
  // Text is the default, so SetField only has to fill in Words.
  enum Source { IsText, IsNumber, IsBool, IsNull } Type = IsText;
  std::string Words;        // Text
  long double Number = 0;   // Number
  bool NumberIsWhole = true;
  bool Truth = false;       // Bool
};

// memcpy is the defined way to see a float's bits; reading it through a uint32_t pointer would
// break the aliasing rules.
uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float FloatOfBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

std::string HexBits(float f) {
  char buf[16];
  // Padded to eight digits, so 1.0 becomes 0x3F800000. ReadGiven recognises a bit pattern by its
  // length of ten characters, so the padding must stay.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(BitsOf(f)));
  return buf;
}

// The shortest decimal that reads back as the same float.
std::string ShortestText(float f) {
  char buf[64];
  // to_chars without a format or precision gives the shortest form that reads back exactly. A
  // float in that form fits easily in 64 characters, so the error code can be ignored.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  return std::string(buf, p);
}

// Strips blanks and tabs only. A line break at either end stays in the text and makes the number
// parsers refuse it.
std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Accepts a whole decimal number with an optional sign. "3.0", "12a" and a number too large for
// long long are refused. from_chars takes a minus but no plus, so a leading plus is skipped by
// hand, and the second test keeps "+-5" from passing as -5.
bool WholeNumber(const std::string& text, long long& value) {
  std::string t = Trimmed(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  if (first == last || (*first == '-' && t[0] == '+')) return false;
  auto [p, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && p == last;
}

std::string LimitOfSite(const FieldInfo& f) {
  return f.Low == 1 ? "1..8 (a number or a site name; only sites 1..8 have a filter set)"
                    : "0..8 (a number or a site name)";
}

// Ten significant digits print the integer limits in full, so 65535 appears without an exponent or
// a decimal point.
std::string NumberText(long double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10Lg", x);
  return buf;
}

// Reads the value for one element of `f` and checks it. Writes nothing; on success the
// element's new content is in `bits` (numbers) or `text` (texts).
struct Parsed {
  // ReadGiven fills the member that belongs to the kind of the field, and Unchanged, CheckLimits
  // and Store read that same one. The integer is kept wide so that 70000 for a 16-bit field is
  // still 70000 when its limits are checked, and not a wrapped value.
  long long Integer = 0;  // Integer, Word, Boolean, Site
  float Single = 0;
  std::string Text;       // Text, Stamp: the bytes to store
};

// Decides whether the value has the right form for the kind and converts it. Ranges, text lengths
// and date formats are left to CheckLimits, because SetElement first has to compare the converted
// value with what is stored.
std::string ReadGiven(const FieldInfo& f, const std::string& who, const Given& g, Parsed& out) {
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp: {
      if (g.Type != Given::IsText) return who + ": expects a text (" + FieldLimitText(f) + ")";
      std::string reason;
      // Converts UTF-8 to the single-byte characters of the record, so later comparisons and
      // length checks work on stored bytes.
      if (!StoredText(g.Words, out.Text, reason)) return who + ": " + reason;
      return "";
    }
    case FieldKind::Boolean: {
      if (g.Type == Given::IsBool) {
        out.Integer = g.Truth ? 1 : 0;
        return "";
      }
      // Only the words show writes: a "yes" or a 1 may mean something else to its writer.
      if (g.Type == Given::IsText) {
        std::string w = Upper(Trimmed(g.Words));
        if (w == "TRUE") {
          out.Integer = 1;
          return "";
        }
        if (w == "FALSE") {
          out.Integer = 0;
          return "";
        }
        return who + ": " + Quoted(g.Words) + " is not true or false";
      }
      return who + ": expects true or false";
    }
    case FieldKind::Site:
      if (g.Type == Given::IsText) {
        long long n = 0;
        // Numbers are tried before names. A 9 is accepted here as a number and refused later by
        // CheckLimits, which can then name the allowed range.
        if (WholeNumber(g.Words, n)) {
          out.Integer = n;
          return "";
        }
        // A site by name; blanks, hyphens and underscores all stand for the blank.
        std::string w = Upper(Trimmed(g.Words));
        // After this step "left-arm", "LEFT_ARM" and "Left Arm" are the same word. The comparison
        // below needs the names in SiteTable to be in upper case with single blanks.
        for (char& c : w)
          if (c == '-' || c == '_') c = ' ';
        for (int i = 0; i <= 8; ++i)
          if (w == SiteTable[i]) {
            out.Integer = i;
            return "";
          }
        return who + ": " + Quoted(g.Words) + " is not a site; give " + LimitOfSite(f);
      }
      // A JSON number, true, false or null for a site is treated as for an Integer: the number
      // must be whole, and the others are refused.
      [[fallthrough]];
    case FieldKind::Integer:
    case FieldKind::Word: {
      std::string limit = FieldLimitText(f);
      if (g.Type == Given::IsNumber) {
        // The bound of 1e18 lies below the largest long long, about 9.2e18, so the cast that
        // follows is defined. FromJson has already marked infinity and NaN as not whole.
        if (!g.NumberIsWhole || std::fabs(g.Number) > 1e18L)
          return who + ": " + NumberText(g.Number) + " is not a whole number (" + limit + ")";
        out.Integer = static_cast<long long>(g.Number);
        return "";
      }
      if (g.Type == Given::IsText) {
        if (!WholeNumber(g.Words, out.Integer))
          return who + ": " + Quoted(g.Words) + " is not a whole number (" + limit + ")";
        return "";
      }
      return who + ": expects a whole number (" + limit + ")";
    }
    case FieldKind::Single: {
      std::string limit = FieldLimitText(f);
      if (g.Type == Given::IsNull) {
        // null in JSON and the word "missing" in text mean the same and are accepted only for
        // fields that allow it.
        if (!f.MayBeMissing) return who + ": cannot be missing (" + limit + ")";
        out.Single = MissingValue;
        return "";
      }
      if (g.Type == Given::IsNumber) {
        // Up to half a step above the largest Single rounds to it: its shortest text,
        // 3.4028235e+38 as show --json writes it, lies a little above it.
        if (std::fabs(g.Number) >= 0x1.ffffffp+127L)
          return who + ": " + NumberText(g.Number) + " is beyond the range of a Single (" +
                 limit + ")";
        out.Single = static_cast<float>(g.Number);
        return "";
      }
      if (g.Type == Given::IsText) {
        std::string t = Trimmed(g.Words);
        if (Upper(t) == "MISSING") {
          if (!f.MayBeMissing) return who + ": cannot be missing (" + limit + ")";
          out.Single = MissingValue;
          return "";
        }
        // This is the form HexBits writes, and it can carry bit patterns that no decimal can, such
        // as one particular NaN. from_chars does not take the 0x itself, so parsing starts behind
        // it. If the digits are not hexadecimal, the decimal parser below stops at the x and
        // refuses the text.
        if (t.size() == 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
          uint32_t bits = 0;
          auto [p, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), bits, 16);
          if (ec == std::errc() && p == t.data() + t.size()) {
            out.Single = FloatOfBits(bits);
            return "";
          }
        }
        const char* first = t.data();
        const char* last = t.data() + t.size();
        // from_chars refuses a leading plus, so it is skipped, except before a minus: "+-5" then
        // fails as not a number.
        if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
        float v = 0;
        // This also reads "inf" and "nan" as valid floats. They get through here and are refused
        // by CheckLimits, unless the element already holds that very bit pattern.
        auto [p, ec] = std::from_chars(first, last, v, std::chars_format::general);
        if (ec == std::errc::result_out_of_range)
          return who + ": " + t + " is beyond the range of a Single (" + limit + ")";
        if (ec != std::errc() || p != last || first == last)
          return who + ": " + Quoted(g.Words) + " is not a number (" + limit + ")";
        out.Single = v;
        return "";
      }
      return who + ": expects a number (" + limit + ")";
    }
  }
  return who + ": cannot be set";
}

// Whether the parsed value is what element k already holds (then it is left alone).
bool Unchanged(const FieldInfo& f, int k, const Parsed& v, PatientRecord& p, VisitRecord& r) {
  // SetElement asks this before it checks the limits, so a record that already holds something
  // outside them can be written out and read back in without a refusal.
  const Row& row = RowOf(f);
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      // Compares the text as it reads, cut to the capacity. A stamp is compared before it is
      // parsed, so an odd stored stamp that is given back unchanged is not judged by its format.
      return row.Text(p, r).Text() == v.Text;
    case FieldKind::Integer:
      return *static_cast<int16_t*>(row.Element(p, r, k)) == v.Integer;
    case FieldKind::Word:
      return *static_cast<uint16_t*>(row.Element(p, r, k)) == v.Integer;
    case FieldKind::Site:
      return *static_cast<uint8_t*>(row.Element(p, r, k)) == v.Integer;
    case FieldKind::Boolean:
      // A nonzero byte reads as true, whatever its value. Giving true to a byte that holds 255
      // therefore counts as no change, and the 255 is not replaced by 1.
      return (*static_cast<uint8_t*>(row.Element(p, r, k)) != 0) == (v.Integer != 0);
    case FieldKind::Single:
      // Bits are compared, not values: a NaN equals itself here, while 0 and -0 differ, so
      // changing the sign of a zero is stored.
      return BitsOf(*static_cast<float*>(row.Element(p, r, k))) == BitsOf(v.Single);
  }
  return false;
}

// Checks the value against the field's limits; "" or the refusal.
std::string CheckLimits(const FieldInfo& f, const std::string& who, Parsed& v) {
  // v is not const, because a Stamp is rewritten here into its stored form. Store therefore has to
  // come after this check, or it would save the text as the user typed it.
  std::string limit = FieldLimitText(f);
  switch (f.Kind) {
    case FieldKind::Text:
      // The size is that of the stored bytes, so a letter such as é, two bytes in UTF-8, counts as
      // one character.
      if (static_cast<int>(v.Text.size()) > f.Capacity)
        return who + ": " + std::to_string(v.Text.size()) + " characters, but the field holds " +
               limit;
      return "";
    case FieldKind::Stamp: {
      std::string stamp, reason;
      if (!ParseStampInput(v.Text, stamp, reason)) return who + ": " + reason;
      v.Text = stamp;
      return "";
    }
    case FieldKind::Integer:
    case FieldKind::Word:
    case FieldKind::Site:
      if (v.Integer < f.Low || v.Integer > f.High) {
        std::string shown = std::to_string(v.Integer);
        // Adds the name when the number is a known site, so a refusal of 0 in a field that starts
        // at 1 also says which site was meant. The test also keeps the index inside SiteTable.
        if (f.Kind == FieldKind::Site && v.Integer >= 0 && v.Integer <= 8)
          shown += " (" + std::string(SiteTable[v.Integer]) + ")";
        return who + ": " + shown + " is outside " + limit;
      }
      return "";
    case FieldKind::Boolean:
      return "";
    case FieldKind::Single:
      // Tested before finiteness, so the missing value passes whatever its bit pattern is.
      if (f.MayBeMissing && IsMissing(v.Single)) return "";
      if (!std::isfinite(v.Single))
        return who + ": " + (std::isnan(v.Single) ? "NaN " + HexBits(v.Single) : std::string("infinity")) +
               " is not allowed (" + limit + ")";
      return "";
  }
  return "";
}

// Writes without checks of its own. The narrowing casts lose nothing because CheckLimits has kept
// integers within the row's limits, and memcpy relies on the same check for the length of a Text.
void Store(const FieldInfo& f, int k, const Parsed& v, PatientRecord& p, VisitRecord& r) {
  const Row& row = RowOf(f);
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp: {
      // The characters past the new text keep what they held.
      TextSlot s = row.Text(p, r);
      *s.Length = static_cast<uint8_t>(v.Text.size());
      std::memcpy(s.Chars, v.Text.data(), v.Text.size());
      return;
    }
    case FieldKind::Integer:
      *static_cast<int16_t*>(row.Element(p, r, k)) = static_cast<int16_t>(v.Integer);
      return;
    case FieldKind::Word:
      *static_cast<uint16_t*>(row.Element(p, r, k)) = static_cast<uint16_t>(v.Integer);
      return;
    case FieldKind::Site:
    case FieldKind::Boolean:
      *static_cast<uint8_t*>(row.Element(p, r, k)) = static_cast<uint8_t>(v.Integer);
      return;
    case FieldKind::Single:
      *static_cast<float*>(row.Element(p, r, k)) = v.Single;
      return;
  }
}

// Sets element k of f from one given value.
std::string SetElement(const FieldInfo& f, int k, const Given& g, PatientRecord& p,
                       VisitRecord& r) {
  std::string who = ElementName(f, k);
  Parsed v;
  std::string refusal = ReadGiven(f, who, g, v);
  if (!refusal.empty()) return refusal;
  // An unchanged value ends here, before the limits and before the write, so the stored bytes stay
  // exactly as they are. Moving this below CheckLimits would refuse old out-of-range values even
  // when nobody changes them.
  if (Unchanged(f, k, v, p, r)) return "";
  refusal = CheckLimits(f, who, v);
  if (!refusal.empty()) return refusal;
  Store(f, k, v, p, r);
  return "";
}

// Stores while it goes, so a refusal at the third value leaves the first two written. That is why
// SetField and SetFieldJson pass copies of the records and drop them on a refusal.
std::string SetList(const Address& a, const std::string& name, const std::vector<Given>& values,
                    PatientRecord& p, VisitRecord& r) {
  if (values.empty()) return name + ": no values given";
  // A list shorter than the room is accepted, and the elements behind it keep their values.
  if (static_cast<int>(values.size()) > a.Room)
    return name + ": " + std::to_string(values.size()) + " values, but only " +
           std::to_string(a.Room) + " fit from " + ElementName(*a.Field, a.Start);
  for (size_t i = 0; i < values.size(); ++i) {
    std::string refusal = SetElement(*a.Field, a.Start + static_cast<int>(i), values[i], p, r);
    if (!refusal.empty()) return refusal;
  }
  return "";
}

Given FromJson(const Json& j) {
  Given g;
  if (j.is_string()) {
    g.Type = Given::IsText;
    g.Words = j.get<std::string>();
  } else if (j.is_boolean()) {
    g.Type = Given::IsBool;
    g.Truth = j.get<bool>();
  } else if (j.is_null()) {
    g.Type = Given::IsNull;
  } else if (j.is_number_integer()) {
    g.Type = Given::IsNumber;
    // Unsigned numbers are read as such, because one above the largest int64_t would come out
    // negative through the signed path.
    g.Number = j.is_number_unsigned() ? static_cast<long double>(j.get<uint64_t>())
                                      : static_cast<long double>(j.get<int64_t>());
  } else if (j.is_number_float()) {
    g.Type = Given::IsNumber;
    double d = j.get<double>();
    g.Number = d;
    // 3.0 counts as whole and may be given for an Integer field, while 3.5 may not. infinity and
    // NaN are not whole.
    g.NumberIsWhole = std::isfinite(d) && std::floor(d) == d;
  } else {
    g.Type = Given::IsText;  // an object or array where one value belongs
    g.Words = j.dump();
  }
  return g;
}

// A float 0.1 converted directly to double would be written as 0.10000000149011612. Going through
// the shortest text gives the double 0.1, which rounds back to the same float.
Json SingleToJson(const FieldInfo& f, float v) {
  if (f.MayBeMissing && IsMissing(v)) return nullptr;
  // JSON has no infinity or NaN, so the bit pattern is written as a string, a form that ReadGiven
  // understands.
  if (!std::isfinite(v)) return HexBits(v);
  // The shortest decimal of the float, as the double nearest to it, when that double reads
  // back as the same float (it nearly always does); else the float's own exact value.
  double d = std::strtod(ShortestText(v).c_str(), nullptr);
  if (BitsOf(static_cast<float>(d)) != BitsOf(v)) d = static_cast<double>(v);
  return d;
}

Json ElementToJson(const FieldInfo& f, int k, PatientRecord& p, VisitRecord& r) {
  const Row& row = RowOf(f);
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      // Stored bytes from 0x80 on would not be valid UTF-8 by themselves, and a JSON string must
      // be, so the text is converted first.
      return ShownText(row.Text(p, r).Text());
    case FieldKind::Integer:
      return *static_cast<int16_t*>(row.Element(p, r, k));
    case FieldKind::Word:
      return *static_cast<uint16_t*>(row.Element(p, r, k));
    case FieldKind::Site:
      return *static_cast<uint8_t*>(row.Element(p, r, k));
    case FieldKind::Boolean:
      return *static_cast<uint8_t*>(row.Element(p, r, k)) != 0;
    case FieldKind::Single:
      return SingleToJson(f, *static_cast<float*>(row.Element(p, r, k)));
  }
  return nullptr;
}

std::string ElementToText(const FieldInfo& f, int k, PatientRecord& p, VisitRecord& r) {
  // Singles do not go through JSON here: the text form uses "missing" instead of null, and the
  // shortest digits of the float directly.
  if (f.Kind == FieldKind::Single) {
    float v = *static_cast<float*>(RowOf(f).Element(p, r, k));
    if (f.MayBeMissing && IsMissing(v)) return "missing";
    if (!std::isfinite(v)) return HexBits(v);
    return ShortestText(v);
  }
  // For the other kinds the JSON value serves as text. Strings are taken out with get because dump
  // would put quotes around them and escape characters.
  Json j = ElementToJson(f, k, p, r);
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

// Returns false at the first byte that breaks the UTF-8 rules, and `out` then holds only the part
// before it. StoredText uses the result to tell UTF-8 input from single-byte input.
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    int more;
    uint32_t cp;
    if (c < 0x80) {
      more = 0;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin an overlong form of an
      // ASCII character. The mask keeps the five payload bits, and each following byte adds six
      // more.
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text, before the loop reads its continuation
    // bytes.
    if (more > 0 && i + static_cast<size_t>(more) >= s.size()) return false;
    for (int m = 1; m <= more; ++m) {
      uint8_t d = static_cast<uint8_t>(s[i + m]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses values written with more bytes than they need, the surrogates U+D800 to U+DFFF, and
    // values above U+10FFFF.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year because 400 divides it, 1900 is not. The month must be
  // 1..12, since it indexes the table.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// 0 = Sunday, on the Gregorian calendar.
int WeekdayOf(int year, int month, int day) {
  static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so a leap day falls at the end of the counted
  // year. For year 2000, month 1, day 1 the year becomes 1999, and 1999 + 499 - 19 + 4 + 0 + 1 =
  // 2484 leaves 6 when divided by 7, a Saturday.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
}

// Digits s[at .. at+n-1] as a number, or -1.
int Digits(const std::string& s, size_t at, size_t n) {
  // Too short a text gives -1 like a wrong character does, so callers may ask for digits past the
  // end. A real result is not negative, which keeps -1 unambiguous.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool CheckDateTime(int year, int month, int day, int hour, int minute, int second, int cc,
                   std::string& reason) {
  if (year < 1) return reason = "year 0000 does not exist", false;
  if (month < 1 || month > 12) return reason = "month " + std::to_string(month) + " is outside 1..12", false;
  // The month has to be checked before this line, because DaysInMonth uses it as an index.
  if (day < 1 || day > DaysInMonth(year, month))
    return reason = "day " + std::to_string(day) + " is outside 1.." +
                    std::to_string(DaysInMonth(year, month)) + " for that month",
           false;
  if (hour > 23) return reason = "hour " + std::to_string(hour) + " is outside 0..23", false;
  if (minute > 59) return reason = "minute " + std::to_string(minute) + " is outside 0..59", false;
  if (second > 59) return reason = "second " + std::to_string(second) + " is outside 0..59", false;
  (void)cc;  // two digits, always 0..99
  return true;
}

}  // namespace

// Compares the exact bit pattern, so a value that is merely close to MissingValue does not count
// as missing.
bool IsMissing(float value) { return BitsOf(value) == BitsOf(MissingValue); }

const std::vector<FieldInfo>& FieldTable() {
  static const std::vector<FieldInfo> table = [] {
    std::vector<FieldInfo> t;
    // Copies the descriptions in row order, so entry i here belongs to row i in Rows(). RowOf
    // depends on that. The table does not grow afterwards, so pointers to its entries stay valid.
    for (const Row& r : Rows()) t.push_back(r.Info);
    return t;
  }();
  return table;
}

// Ignores upper and lower case and searches from the start. The pointer returned leads into the
// table and is what RowOf expects; it is null when no name matches, and Resolve and WalkJson test
// for that.
const FieldInfo* FindField(const std::string& name) {
  for (const FieldInfo& f : FieldTable())
    if (SameName(f.Name, name)) return &f;
  return nullptr;
}

std::string FieldLimitText(const FieldInfo& f) {
  switch (f.Kind) {
    case FieldKind::Text:
      return "at most " + std::to_string(f.Capacity) + " characters";
    case FieldKind::Stamp:
      return "a date and time: YYYY-MM-DD [hh:mm[:ss[.cc]]], a stamp YYYY/MM/DD/W|hh:mm:ss:cc, "
             "or now";
    case FieldKind::Integer:
    case FieldKind::Word:
      return NumberText(f.Low) + ".." + NumberText(f.High);
    case FieldKind::Site:
      return LimitOfSite(f);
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

std::string SetField(const std::string& name, const std::string& value, PatientRecord& patient,
                     VisitRecord& visit) {
  Address a;
  std::string refusal = Resolve(name, a);
  if (!refusal.empty()) return refusal;
  std::vector<Given> values;
  // Only arrays are split at commas. For a single field the whole value is one item, so an address
  // may contain commas.
  if (a.Field->IsArray()) {
    size_t from = 0;
    while (true) {
      size_t comma = value.find(',', from);
      Given g;
      g.Words = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      // "1,,2" and "1,2," are refused instead of being read with a gap. An altogether empty value
      // leaves the list empty, and SetList then answers that no values were given.
      if (Trimmed(g.Words).empty()) {
        if (comma == std::string::npos && values.empty()) break;  // nothing at all
        return name + ": an empty item in the list";
      }
      values.push_back(g);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    // One value for a whole array is most likely a forgotten index, so it is refused with a hint.
    // Two or more values are taken and fill the array from its start.
    if (a.Whole && values.size() == 1)
      return name + ": holds " + std::to_string(a.Room) + " values; give a comma-separated " +
             "list, or one element as " + ElementName(*a.Field, a.Start);
  } else {
    Given g;
    g.Words = value;
    values.push_back(g);
  }
  // The changes go to copies. When a later item in the list is refused, the copies are dropped and
  // both caller records are as before.
  PatientRecord p = patient;
  VisitRecord v = visit;
  refusal = SetList(a, name, values, p, v);
  if (!refusal.empty()) return refusal;
  patient = p;
  visit = v;
  return "";
}

bool GetField(const std::string& name, const PatientRecord& patient, const VisitRecord& visit,
              std::string& value) {
  Address a;
  std::string refusal = Resolve(name, a);
  if (!refusal.empty()) {
    value = refusal;
    return false;
  }
  auto& p = const_cast<PatientRecord&>(patient);  // read only
  auto& v = const_cast<VisitRecord&>(visit);
  // Room would be the wrong count for one element: BeatOnsets[3] has room for a list up to the end
  // of the field, but reading it gives a single value.
  int n = a.Whole ? a.Room : 1;
  value.clear();
  for (int i = 0; i < n; ++i) {
    if (i > 0) value += ",";
    value += ElementToText(*a.Field, a.Start + i, p, v);
  }
  return true;
}

std::string SetFieldJson(const std::string& name, const Json& value, PatientRecord& patient,
                         VisitRecord& visit) {
  Address a;
  std::string refusal = Resolve(name, a);
  if (!refusal.empty()) return refusal;
  const FieldInfo& f = *a.Field;
  PatientRecord p = patient;
  VisitRecord v = visit;
  if (value.is_array()) {
    if (!f.IsArray()) return name + ": a single value, not a list";
    if (f.Rows > 1 && a.Start == 0 && a.Whole && !value.empty() && value[0].is_array()) {
      // The whole table of coefficient sets: one list for each set.
      if (static_cast<int>(value.size()) > f.Rows)
        return name + ": " + std::to_string(value.size()) + " sets, but there are " +
               std::to_string(f.Rows);
      // Set s starts at s * Columns in the flattened field. A list with fewer sets than the field
      // has changes those sets and leaves the rest as they are.
      for (size_t s = 0; s < value.size(); ++s) {
        std::string setName = std::string(f.Name) + "[" + std::to_string(s + 1) + "]";
        if (!value[s].is_array()) return setName + ": expects a list of coefficients";
        Address row{&f, static_cast<int>(s) * f.Columns, f.Columns, true};
        std::vector<Given> values;
        // An object or list inside a set is not tested for here. FromJson turns it into its JSON
        // text, and ReadGiven then refuses that as not a number.
        for (const Json& e : value[s]) values.push_back(FromJson(e));
        refusal = SetList(row, setName, values, p, v);
        if (!refusal.empty()) return refusal;
      }
    } else {
      std::vector<Given> values;
      for (const Json& e : value) {
        if (e.is_array() || e.is_object()) return name + ": expects a list of single values";
        values.push_back(FromJson(e));
      }
      refusal = SetList(a, name, values, p, v);
      if (!refusal.empty()) return refusal;
    }
  } else {
    if (a.Whole)
      return name + ": holds " + std::to_string(a.Room) + " values; give a list";
    if (value.is_object()) return name + ": expects a single value, not an object";
    // Reached for a single field and for one element of an array. The start is the element's
    // position, or 0 for a single field.
    refusal = SetElement(f, a.Start, FromJson(value), p, v);
    if (!refusal.empty()) return refusal;
  }
  patient = p;
  visit = v;
  return "";
}

Json FieldToJson(const FieldInfo& f, const PatientRecord& patient, const VisitRecord& visit) {
  auto& p = const_cast<PatientRecord&>(patient);  // read only
  auto& v = const_cast<VisitRecord&>(visit);
  if (!f.IsArray()) return ElementToJson(f, 0, p, v);
  Json all = Json::array();
  for (int r = 0; r < f.Rows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < f.Columns; ++c) row.push_back(ElementToJson(f, r * f.Columns + c, p, v));
    // A field with one row is returned as a flat list, while the filter sets become a list of
    // lists. SetFieldJson accepts both shapes.
    if (f.Rows == 1) return row;
    all.push_back(std::move(row));
  }
  return all;
}

Json RecordsToJson(const PatientRecord& patient, const VisitRecord& visit) {
  Json doc = Json::object();
  // ordered_json keeps the order of insertion, so creating both objects here puts Patient first
  // and Visit second, whatever the order of the table.
  doc["Patient"] = Json::object();
  doc["Visit"] = Json::object();
  for (const FieldInfo& f : FieldTable()) {
    Json& record = doc[f.InPatient ? "Patient" : "Visit"];
    std::string name = f.Name;
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      record[name] = FieldToJson(f, patient, visit);
    } else {
      // "Waveform1.SiteIndex" is split at the dot and ends up as SiteIndex inside an object
      // Waveform1. Looking up a key that does not exist yet creates it as null, which is how the
      // next line recognises the first field of a block.
      Json& block = record[name.substr(0, dot)];
      if (block.is_null()) block = Json::object();
      block[name.substr(dot + 1)] = FieldToJson(f, patient, visit);
    }
  }
  return doc;
}

namespace {

// record: 0 either record, 1 inside "Patient", 2 inside "Visit".
void WalkJson(const Json& object, const std::string& path, const std::string& prefix, int record,
              PatientRecord& p, VisitRecord& v, std::vector<std::string>& refusals) {
  // A refused field does not stop the walk; its message is collected and the next key is tried, so
  // the caller learns of all problems in one go. p and v are changed on the way, which is harmless
  // because ApplyJson passes copies.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    std::string here = path.empty() ? key : path + "." + key;
    std::string upper = Upper(key);
    // Patient and Visit count as groups only at the top level and only with an object as value.
    // Otherwise the key is looked up as a field name and refused as unknown.
    if (prefix.empty() && record == 0 && (upper == "PATIENT" || upper == "VISIT") &&
        value.is_object()) {
      WalkJson(value, here, "", upper == "PATIENT" ? 1 : 2, p, v, refusals);
      continue;
    }
    // The blocks belong to the visit, so they are accepted at the top level and inside Visit.
    // Inside Patient the key falls through to the field lookup, which fails and reports it with
    // its path.
    if (prefix.empty() && record != 1 && (upper == "WAVEFORM1" || upper == "WAVEFORM2") &&
        value.is_object()) {
      WalkJson(value, here, std::string(upper == "WAVEFORM1" ? "Waveform1." : "Waveform2."),
               record, p, v, refusals);
      continue;
    }
    std::string name = prefix + key;
    // The index is cut off for this lookup, so a key such as "TransferFilters[2]" finds its field.
    // The full name goes to SetFieldJson, which resolves the index.
    const FieldInfo* f = FindField(name.substr(0, name.find('[')));
    // A field under the wrong group is refused even though it exists, for example HeartRate inside
    // Patient. At the top level, record 0, fields of both records are accepted.
    if (f == nullptr || (record == 1 && !f->InPatient) || (record == 2 && f->InPatient)) {
      std::string where = record == 1 ? " in Patient" : record == 2 ? " in Visit" : "";
      refusals.push_back(here + ": no such field" + where);
      continue;
    }
    std::string refusal = SetFieldJson(name, value, p, v);
    if (!refusal.empty()) refusals.push_back(refusal);
  }
}

}  // namespace

std::vector<std::string> ApplyJson(const Json& document, PatientRecord& patient,
                                   VisitRecord& visit) {
  std::vector<std::string> refusals;
  if (!document.is_object()) {
    refusals.push_back("the document is not a JSON object of fields");
    return refusals;
  }
  PatientRecord p = patient;
  VisitRecord v = visit;
  WalkJson(document, "", "", 0, p, v, refusals);
  // All or nothing: one refusal anywhere in the document discards the changes to both records.
  if (refusals.empty()) {
    patient = p;
    visit = v;
  }
  return refusals;
}

std::string ShownText(const std::string& stored) {
  std::string out;
  for (char ch : stored) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Latin-1 codes equal the first 256 Unicode code points, so two UTF-8 bytes are enough. 0xE9
      // becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. StoredText turns the pair back into 0xE9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool StoredText(const std::string& utf8, std::string& stored, std::string& reason) {
  std::vector<uint32_t> points;
  // Input that is not valid UTF-8, such as a lone byte 0xE9, is kept byte for byte. Input that
  // happens to be valid UTF-8 is read as UTF-8.
  if (!DecodeUtf8(utf8, points)) {
    stored = utf8;  // not UTF-8: the bytes as they were given
    return true;
  }
  stored.clear();
  for (uint32_t cp : points) {
    // A character beyond one byte, such as the euro sign U+20AC, is refused instead of being
    // replaced. `stored` then holds only the characters before it.
    if (cp > 0xFF) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "the character U+%04X cannot be stored (Latin-1 only)",
                    static_cast<unsigned>(cp));
      reason = buf;
      return false;
    }
    stored += static_cast<char>(cp);
  }
  return true;
}

bool ParseStampInput(const std::string& input, std::string& stamp, std::string& reason) {
  const std::string& s = input;
  if (Upper(s) == "NOW") {
    stamp = CurrentStamp();
    return true;
  }
  // Parts of the time that the input leaves out stay 0, so a date alone means midnight.
  int year, month, day, hour = 0, minute = 0, second = 0, cc = 0;
  // The separators are tested at fixed positions. The length test comes first and makes the
  // indexing valid.
  if (s.size() == 24 && s[4] == '/' && s[7] == '/' && s[10] == '/' && s[12] == '|' &&
      s[15] == ':' && s[18] == ':' && s[21] == ':') {
    year = Digits(s, 0, 4);
    month = Digits(s, 5, 2);
    day = Digits(s, 8, 2);
    int weekday = Digits(s, 11, 1);
    hour = Digits(s, 13, 2);
    minute = Digits(s, 16, 2);
    second = Digits(s, 19, 2);
    cc = Digits(s, 22, 2);
    if (year < 0 || month < 0 || day < 0 || weekday < 0 || hour < 0 || minute < 0 ||
        second < 0 || cc < 0) {
      reason = Quoted(s) + ": a stamp has digits in every number place";
      return false;
    }
    if (!CheckDateTime(year, month, day, hour, minute, second, cc, reason)) {
      reason = Quoted(s) + ": " + reason;
      return false;
    }
    // The weekday digit repeats what the date already says, so a mismatch shows a mistyped date or
    // digit. It is refused with the right digit and not corrected silently.
    int expected = WeekdayOf(year, month, day);
    if (weekday != expected) {
      static const char* const kDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
      reason = Quoted(s) + ": that date is a " + kDays[expected] + ", weekday digit " +
               std::to_string(expected);
      return false;
    }
    stamp = s;
    return true;
  }
  // YYYY-MM-DD, then optionally [ T]hh:mm, :ss and .cc
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (ok) {
    year = Digits(s, 0, 4);
    month = Digits(s, 5, 2);
    day = Digits(s, 8, 2);
    ok = year >= 0 && month >= 0 && day >= 0;
  }
  // `at` marks how far the text has been read. In the full form the time starts at 10, the seconds
  // at 16 and the hundredths at 19, and the text ends at 22.
  size_t at = 10;
  if (ok && s.size() > at) {
    // The separator and hh:mm need six characters together, so a date with an hour alone or with a
    // trailing blank is refused.
    ok = (s[at] == ' ' || s[at] == 'T' || s[at] == 't') && s.size() >= at + 6 && s[at + 3] == ':';
    if (ok) {
      hour = Digits(s, at + 1, 2);
      minute = Digits(s, at + 4, 2);
      ok = hour >= 0 && minute >= 0;
      at += 6;
    }
    if (ok && s.size() > at) {
      // The colon is known to exist because the text is longer than `at`; Digits gives -1 if fewer
      // than two digits follow it.
      ok = s[at] == ':' && (second = Digits(s, at + 1, 2)) >= 0;
      at += 3;
      if (ok && s.size() > at) {
        ok = (s[at] == '.' || s[at] == ',') && s.size() == at + 3 &&
             (cc = Digits(s, at + 1, 2)) >= 0;
        at += 3;
      }
    }
    // What was read must end exactly at the end of the text, so extra characters after the
    // minutes, seconds or hundredths are refused.
    ok = ok && at == s.size();
  }
  if (!ok) {
    // The text of the limits is taken from the table, so a field named VisitStamp must stay there;
    // the result of FindField is used without a test.
    reason = Quoted(s) + " is not a date and time (" +
             FieldLimitText(*FindField("VisitStamp")) + ")";
    return false;
  }
  if (!CheckDateTime(year, month, day, hour, minute, second, cc, reason)) {
    reason = Quoted(s) + ": " + reason;
    return false;
  }
  std::tm t{};
  // std::tm counts years from 1900 and months from 0. The weekday is computed here because nothing
  // in this function calls mktime, which would otherwise fill it in.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = WeekdayOf(year, month, day);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  stamp = MakeStamp(t, cc);
  return true;
}
