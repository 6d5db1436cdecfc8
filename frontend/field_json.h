// The named fields as JSON: one field as a JSON value, and both records as one document.
//
//   SetFieldJson / FieldToJson   one field as a JSON value
//   RecordsToJson / ApplyJson    both records as one JSON document, and back
//
// Singles are written so that reading them back gives the same bits: the shortest
// decimal that does, or, for values that are no number (NaN, infinities), the bit
// pattern as a string "0x7FC00000". A result that may be missing is null when it holds
// MissingValue; null and "missing" set MissingValue.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "frontend/field_table.h"
#include "support/result.h"

namespace frontend {

// As SetField, for a JSON value: a string is read as SetField reads text; numbers, true
// and false, null (missing) and arrays (for array fields) are taken as they are.
support::Result<> SetFieldJson(const std::string& name, const nlohmann::ordered_json& value,
                               records::PatientRecord& patient, records::VisitRecord& visit);

// The whole field as JSON (arrays whole, as nested arrays for TransferFilters).
nlohmann::ordered_json FieldToJson(const FieldInfo& field, const records::PatientRecord& patient,
                                   const records::VisitRecord& visit);

// Every field of the table, as {"Patient": {...}, "Visit": {..., "Waveform1": {...},
// "Waveform2": {...}, ...}} in record order.
nlohmann::ordered_json RecordsToJson(const records::PatientRecord& patient,
                                     const records::VisitRecord& visit);

// Sets every field the document names. It may be laid out as RecordsToJson writes it, or
// name fields at the top ("PatientName", "Waveform1.SiteIndex"), or mix both. A refusal
// gives every reason (unknown names included), one a line, and changes neither record.
support::Result<> ApplyJson(const nlohmann::ordered_json& document, records::PatientRecord& patient,
                            records::VisitRecord& visit);

}  // namespace frontend
