// The table of the named fields of "Patient" and "Visit": for each, what the front end
// shows and checks (kind, limits, unit, meaning), with its name and place taken from the
// records' own list of fields (RecordFields).
//
//   FieldKind, FieldGroup, FieldInfo   one row of the field table
//   FieldTable                         every named field, in record order
//   FindField                          a row by its layout name (case ignored)
//   FieldLimitText                     "1..8", "at most 40 characters", ... as refusals say it
//   IsMissing                          whether a result holds MissingValue
//   TextOf, ElementOf                  where a field's text or element lies in the records
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace frontend {

enum class FieldKind {
  Text,     // String[n]
  Stamp,    // String[40] holding a 24-character date-time stamp
  Integer,  // int16_t
  Word,     // uint16_t
  Boolean,  // uint8_t, 0 false, anything else true
  Site,     // uint8_t index into SiteTable; a value may also be a site name
  Single,   // float
};

enum class FieldGroup {
  Patient,    // the patient's details and the filter sets
  Visit,      // the visit's details
  Recording,  // written by the recording programs: samples, beat marks, calibration
  Results,    // the analysis results
};

struct FieldInfo {
  const char* Name;  // "Waveform1.SiteIndex"
  FieldKind Kind;
  FieldGroup Group;
  bool InPatient;         // the field lies in the PatientRecord, else in the VisitRecord
  int Rows;               // 1, or 8 for TransferFilters (one row a coefficient set)
  int Columns;            // elements in a row: 1 for a single value
  int Capacity;           // characters, for Text and Stamp
  long double Low, High;  // limits of Integer, Word and Site values
  bool MayBeMissing;      // a result that may hold MissingValue
  const char* Unit;       // "mmHg", "" when none
  const char* Meaning;    // one line for the field list
  int Offset;             // byte offset of element 1 in its record file
  size_t Member;          // byte offset of the member in its record structure

  int Count() const { return Rows * Columns; }
  bool IsArray() const { return Count() > 1; }
};

const std::vector<FieldInfo>& FieldTable();

// The row of `name` (no brackets), nullptr when there is none.
const FieldInfo* FindField(const std::string& name);

// The limit of a field as the refusals state it: "1..8", "at most 40 characters",
// "a finite number", "a finite number or missing", "true or false", ...
std::string FieldLimitText(const FieldInfo& field);

// `s` in capitals, as names are compared.
std::string Upper(std::string s);

// Whether a result holds MissingValue (bit for bit).
bool IsMissing(float value);

// Where a text field keeps its length byte and characters.
struct TextSlot {
  uint8_t* Length;
  uint8_t* Chars;
  int Capacity;

  // The text as ShortString::Text reads it: never more than Capacity characters.
  std::string Text() const {
    int len = *Length > Capacity ? Capacity : *Length;
    return std::string(reinterpret_cast<const char*>(Chars), len);
  }
};

// The text of a Text or Stamp field, and element k (0-based) of any other, in `p` or `v`.
TextSlot TextOf(const FieldInfo& field, records::PatientRecord& p, records::VisitRecord& v);
void* ElementOf(const FieldInfo& field, int k, records::PatientRecord& p, records::VisitRecord& v);

}  // namespace frontend
