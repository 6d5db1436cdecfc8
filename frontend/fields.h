// The named fields of "Patient" and "Visit": what the front end shows, sets and carries
// in JSON.
//
//   FieldKind, FieldGroup, FieldInfo   one row of the field table
//   FieldTable                         every named field, in record order
//   FindField                          a row by its layout name (case ignored)
//   FieldLimitText                     "1..8", "40 characters", ... as the refusals say it
//   SetField / GetField                one field (or element, or run of elements) as text
//   SetFieldJson / FieldToJson         one field as a JSON value
//   RecordsToJson / ApplyJson          both records as one JSON document, and back
//   StoredText / ShownText             record bytes (Latin-1) to and from UTF-8
//   IsMissing                          whether a result holds MissingValue
//   ParseStampInput                    "now", "2026-12-21 09:05" or a stamp, to a stamp
//
// Names are those of the record layout: "PatientName", "Waveform1.SiteIndex",
// "Waveform2.AveragedPulse", "TransferFilters". An element is addressed with 1-based
// brackets: "BeatOnsets[3]", "Waveform1.AveragedPulse[10]", "TransferFilters[2]" (a whole
// coefficient set) and "TransferFilters[2][17]". A value for an array is a list: in text
// separated by commas, in JSON an array; it fills the addressed element and those after it
// (within one coefficient set for "TransferFilters[k]"), and leaves the rest as they were.
//
// Setting a field to the value it already reads as changes nothing and is never refused,
// so that what was shown can always be given back: the bytes then stay exactly as stored
// (a Boolean byte of 2, a length byte beyond the text's capacity, a NaN bit pattern).
// Any other value must lie within the field's limits; a refusal names the field and the
// limit, and leaves the records untouched.
//
// Texts in the records are 8-bit characters, taken as Latin-1. Values given to SetField,
// to the JSON functions and to ParseStampInput are UTF-8 (a command-line argument that is
// not valid UTF-8 is taken byte for byte); what GetField, FieldToJson and RecordsToJson
// give is UTF-8.
//
// Singles in JSON are written so that reading them back gives the same bits: the
// shortest decimal that does, or, for values that are no number (NaN, infinities), the
// bit pattern as a string "0x7FC00000". A result that may be missing is null when it holds
// MissingValue; null and "missing" set MissingValue.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/records.h"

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
  const char* Name;       // "Waveform1.SiteIndex"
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

  int Count() const { return Rows * Columns; }
  bool IsArray() const { return Count() > 1; }
};

const std::vector<FieldInfo>& FieldTable();

// The row of `name` (no brackets), nullptr when there is none.
const FieldInfo* FindField(const std::string& name);

// The limit of a field as the refusals state it: "1..8", "at most 40 characters",
// "a finite number", "a finite number or missing", "true or false", ...
std::string FieldLimitText(const FieldInfo& field);

// Sets the field or elements that `name` addresses from `value`. Returns "" when done,
// else the refusal, naming the field ("Waveform1.SiteIndex: 9 is outside 1..8"); on a
// refusal neither record is changed.
std::string SetField(const std::string& name, const std::string& value, PatientRecord& patient,
                     VisitRecord& visit);

// The value of the field or element that `name` addresses, in the form SetField reads
// (arrays as comma-separated lists; a missing result as "missing"). Returns false, with
// the reason in `value`, for a name that addresses nothing.
bool GetField(const std::string& name, const PatientRecord& patient, const VisitRecord& visit,
              std::string& value);

// As SetField, for a JSON value: a string is read as SetField reads text; numbers, true
// and false, null (missing) and arrays (for array fields) are taken as they are.
std::string SetFieldJson(const std::string& name, const nlohmann::ordered_json& value,
                         PatientRecord& patient, VisitRecord& visit);

// The whole field as JSON (arrays whole, as nested arrays for TransferFilters).
nlohmann::ordered_json FieldToJson(const FieldInfo& field, const PatientRecord& patient,
                                   const VisitRecord& visit);

// Every field of the table, as {"Patient": {...}, "Visit": {..., "Waveform1": {...},
// "Waveform2": {...}, ...}} in record order.
nlohmann::ordered_json RecordsToJson(const PatientRecord& patient, const VisitRecord& visit);

// Sets every field the document names. It may be laid out as RecordsToJson writes it, or
// name fields at the top ("PatientName", "Waveform1.SiteIndex"), or mix both. Returns
// every refusal (unknown names included); when there is any, neither record is changed.
std::vector<std::string> ApplyJson(const nlohmann::ordered_json& document, PatientRecord& patient,
                                   VisitRecord& visit);

// Whether a result holds MissingValue (bit for bit).
bool IsMissing(float value);

// Record bytes (Latin-1) as UTF-8.
std::string ShownText(const std::string& stored);

// UTF-8 as record bytes: each character must be one of U+0000..U+00FF; text that is not
// valid UTF-8 is taken byte for byte. Returns false, with the reason in `reason`, for a
// character the records cannot hold.
bool StoredText(const std::string& utf8, std::string& stored, std::string& reason);

// A visit stamp "YYYY/MM/DD/W|hh:mm:ss:cc" from "now", from "YYYY-MM-DD", "YYYY-MM-DD
// hh:mm", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD hh:mm:ss.cc" ("T" may stand for the
// blank), or from a stamp itself, whose weekday digit must then match its date. Returns
// false, with the reason in `reason`.
bool ParseStampInput(const std::string& input, std::string& stamp, std::string& reason);
