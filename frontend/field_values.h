// Values of the named fields as text: reading what the user gives, checking it against
// the field's limits, storing it, and writing a field back as text.
//
//   SetField / GetField   one field (or element, or run of elements) as text
//
// and, for the JSON side (field_json.cpp), the steps both share:
//
//   Given, Address        one value as given, and what a name addresses
//   Resolve               a name ("BeatOnsets[3]") to what it addresses
//   ElementName           the name of one element ("TransferFilters[2][17]")
//   SetElement, SetList   one value, or a list from the addressed element on
//   HexBits, ShortestText a Single as its bit pattern, or as its shortest decimal
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/field_table.h"
#include "support/result.h"

namespace frontend {

// Sets the field or elements that `name` addresses from `value`. A refusal names the
// field ("Waveform1.SiteIndex: 9 is outside 1..8") and changes neither record.
support::Result<> SetField(const std::string& name, const std::string& value,
                           records::PatientRecord& patient, records::VisitRecord& visit);

// The value of the field or element that `name` addresses, in the form SetField reads
// (arrays as comma-separated lists; a missing result as "missing"). Refused for a name
// that addresses nothing.
support::Result<std::string> GetField(const std::string& name,
                                      const records::PatientRecord& patient,
                                      const records::VisitRecord& visit);

// One value given for one element, from text or from JSON.
struct Given {
  enum Source { IsText, IsNumber, IsBool, IsNull } Type = IsText;
  std::string Words;       // Text
  long double Number = 0;  // Number
  bool NumberIsWhole = true;
  bool Truth = false;  // Bool
};

struct Address {
  const FieldInfo* Field = nullptr;
  int Start = 0;       // first element, 0-based in the flattened field
  int Room = 1;        // elements a list may fill from Start
  bool Whole = false;  // a whole array or coefficient set, not one element
};

// What `name` addresses; refused for a name that addresses nothing.
support::Result<Address> Resolve(const std::string& name);
std::string ElementName(const FieldInfo& f, int k);

// Sets element k of f from one given value. An element given the value it already reads
// as is left as it is.
support::Result<> SetElement(const FieldInfo& f, int k, const Given& g, records::PatientRecord& p,
                             records::VisitRecord& r);
// Sets the elements from a.Start on, one for each value.
support::Result<> SetList(const Address& a, const std::string& name,
                          const std::vector<Given>& values, records::PatientRecord& p,
                          records::VisitRecord& r);

uint32_t BitsOf(float f);
std::string HexBits(float f);
std::string ShortestText(float f);

}  // namespace frontend
