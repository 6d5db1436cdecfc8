// The named fields of "Patient" and "Visit": what the front end shows, sets and carries
// in JSON.
//
//   field_table.h    the table: kinds, limits, names and places of the fields
//   field_values.h   SetField / GetField: values as text, read, checked and stored
//   field_json.h     one field, or both records, as JSON
//   support/latin1.h, support/calendar.h   record texts to and from UTF-8; dates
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
#pragma once

#include "frontend/field_json.h"
#include "frontend/field_table.h"
#include "frontend/field_values.h"
#include "support/calendar.h"
#include "support/latin1.h"

namespace frontend {}  // namespace frontend
