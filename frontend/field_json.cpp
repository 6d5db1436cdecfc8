/*
 * Turns the fields of a patient record and a visit record into JSON values and sets them from
 * JSON. Writing walks the field table and picks a JSON form by field kind. Reading goes the other
 * way: ApplyJson walks the document, SetFieldJson resolves each name, FromJson turns each JSON
 * value into a Given, and SetList or SetElement checks and stores it. Setting works on copies of
 * both records that replace the caller's only on success, so a refusal changes nothing.
 */
#include "frontend/field_json.h"

#include <cmath>
#include <cstdlib>

#include "frontend/field_values.h"
#include "support/latin1.h"
#include "support/text.h"

namespace frontend {

namespace {

using Json = nlohmann::ordered_json;

// Integers are tested before floats, and unsigned ones are read as uint64_t so that values above
// the int64_t range keep their size. A float such as 12.0 is marked whole, so an Integer field can
// still take it, while 12.5 is not.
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
    g.Number = j.is_number_unsigned() ? static_cast<long double>(j.get<uint64_t>())
                                      : static_cast<long double>(j.get<int64_t>());
  } else if (j.is_number_float()) {
    g.Type = Given::IsNumber;
    double d = j.get<double>();
    g.Number = d;
    g.NumberIsWhole = std::isfinite(d) && std::floor(d) == d;
  } else {
    // Only the nested table form gets here, since the other paths refuse lists and objects first.
    // The dumped text then appears in the refusal for that coefficient.
    g.Type = Given::IsText;  // an object or array where one value belongs
    g.Words = j.dump();
  }
  return g;
}

// The missing test comes first, so a result holding MissingValue becomes null whatever its bits
// are. The same bits in a field that cannot be missing go on to the tests below.
Json SingleToJson(const FieldInfo& f, float v) {
  if (f.MayBeMissing && IsMissing(v)) return nullptr;
  // JSON has no number for NaN or infinity, so the bits go out as a string.
  if (!std::isfinite(v)) return HexBits(v);
  // The shortest decimal of the float, as the double nearest to it, when that double reads
  // back as the same float (it nearly always does); else the float's own exact value.
  double d = std::strtod(ShortestText(v).c_str(), nullptr);
  // Comparing bits rather than values keeps the sign of a negative zero. The Single nearest 0.1 is
  // thus written as 0.1, not as 0.10000000149011612.
  if (BitsOf(static_cast<float>(d)) != BitsOf(v)) d = static_cast<double>(v);
  return d;
}

// `k` is 0-based and counts across rows; text fields have one element and ignore it. Each cast
// must match the type that ElementOf addresses for that kind.
Json ElementToJson(const FieldInfo& f, int k, records::PatientRecord& p, records::VisitRecord& r) {
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      return support::ShownText(TextOf(f, p, r).Text());
    case FieldKind::Integer:
      return *static_cast<int16_t*>(ElementOf(f, k, p, r));
    case FieldKind::Word:
      return *static_cast<uint16_t*>(ElementOf(f, k, p, r));
    case FieldKind::Site:
      return *static_cast<uint8_t*>(ElementOf(f, k, p, r));
    case FieldKind::Boolean:
      return *static_cast<uint8_t*>(ElementOf(f, k, p, r)) != 0;
    case FieldKind::Single:
      return SingleToJson(f, *static_cast<float*>(ElementOf(f, k, p, r)));
  }
  return nullptr;
}

}  // namespace

support::Result<> SetFieldJson(const std::string& name, const Json& value,
                               records::PatientRecord& patient, records::VisitRecord& visit) {
  const support::Result<Address> resolved = Resolve(name);
  if (!resolved) return resolved.Refusal();
  const Address& a = resolved.Value();
  const FieldInfo& f = *a.Field;
  // Elements are stored one by one, so a list refused halfway has already changed its target;
  // these copies take the damage.
  records::PatientRecord p = patient;
  records::VisitRecord v = visit;
  if (value.is_array()) {
    if (!f.IsArray()) return support::Refused{name + ": a single value, not a list"};
    // The first item decides the form: a list there means one list per set, anything else one flat
    // list running through all the sets.
    if (f.Rows > 1 && a.Start == 0 && a.Whole && !value.empty() && value[0].is_array()) {
      // The whole table of coefficient sets: one list for each set.
      if (static_cast<int>(value.size()) > f.Rows)
        return support::Refused{name + ": " + std::to_string(value.size()) +
                                " sets, but there are " + std::to_string(f.Rows)};
      // Fewer sets than the table has rows leave the later sets as they were.
      for (size_t s = 0; s < value.size(); ++s) {
        std::string setName = std::string(f.Name) + "[" + std::to_string(s + 1) + "]";
        if (!value[s].is_array())
          return support::Refused{setName + ": expects a list of coefficients"};
        // Room is one row, so an overlong set is refused instead of running into the next. With 33
        // columns the third set (s = 2) starts at element 66.
        Address row{&f, static_cast<int>(s) * f.Columns, f.Columns, true};
        std::vector<Given> values;
        for (const Json& e : value[s]) values.push_back(FromJson(e));
        if (support::Result<> done = SetList(row, setName, values, p, v); !done) return done;
      }
    } else {
      // A flat list fills from the addressed element onward, so a list given for "BeatOnsets[3]"
      // sets the third element and those after it.
      std::vector<Given> values;
      for (const Json& e : value) {
        if (e.is_array() || e.is_object())
          return support::Refused{name + ": expects a list of single values"};
        values.push_back(FromJson(e));
      }
      if (support::Result<> done = SetList(a, name, values, p, v); !done) return done;
    }
  } else {
    // One value for a whole array is refused, null included; an address with an element index
    // passes.
    if (a.Whole)
      return support::Refused{name + ": holds " + std::to_string(a.Room) + " values; give a list"};
    if (value.is_object())
      return support::Refused{name + ": expects a single value, not an object"};
    if (support::Result<> done = SetElement(f, a.Start, FromJson(value), p, v); !done) return done;
  }
  patient = p;
  visit = v;
  return {};
}

Json FieldToJson(const FieldInfo& f, const records::PatientRecord& patient,
                 const records::VisitRecord& visit) {
  auto& p = const_cast<records::PatientRecord&>(patient);  // read only
  auto& v = const_cast<records::VisitRecord&>(visit);
  // The casts above are needed because ElementOf hands out writable pointers; nothing is written
  // through them here.
  if (!f.IsArray()) return ElementToJson(f, 0, p, v);
  Json all = Json::array();
  for (int r = 0; r < f.Rows; ++r) {
    Json row = Json::array();
    for (int c = 0; c < f.Columns; ++c) row.push_back(ElementToJson(f, r * f.Columns + c, p, v));
    // An array of one row is returned flat; only a field with several rows becomes a list of
    // lists.
    if (f.Rows == 1) return row;
    all.push_back(std::move(row));
  }
  return all;
}

Json RecordsToJson(const records::PatientRecord& patient, const records::VisitRecord& visit) {
  // The document is an ordered_json, which keeps keys in the order they are added, so creating
  // both objects here puts Patient before Visit.
  Json doc = Json::object();
  doc["Patient"] = Json::object();
  doc["Visit"] = Json::object();
  for (const FieldInfo& f : FieldTable()) {
    Json& record = doc[f.InPatient ? "Patient" : "Visit"];
    std::string name = f.Name;
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      record[name] = FieldToJson(f, patient, visit);
    } else {
      Json& block = record[name.substr(0, dot)];
      // A key just created by the lookup is null; it becomes an object for the first field of its
      // block and is reused by the later ones.
      if (block.is_null()) block = Json::object();
      block[name.substr(dot + 1)] = FieldToJson(f, patient, visit);
    }
  }
  return doc;
}

namespace {

// record: 0 either record, 1 inside "Patient", 2 inside "Visit".
void WalkJson(const Json& object, const std::string& path, const std::string& prefix, int record,
              records::PatientRecord& p, records::VisitRecord& v,
              std::vector<std::string>& refusals) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    std::string here = path.empty() ? key : path + "." + key;
    std::string upper = Upper(key);
    // Patient and Visit count as sections only at the outermost level and only when they hold an
    // object. Inside one, `record` limits which fields are accepted.
    if (prefix.empty() && record == 0 && (upper == "PATIENT" || upper == "VISIT") &&
        value.is_object()) {
      WalkJson(value, here, "", upper == "PATIENT" ? 1 : 2, p, v, refusals);
      continue;
    }
    // The waveform blocks belong to the visit, so they are recognised at the top or in Visit, but
    // not in Patient or inside another block.
    if (prefix.empty() && record != 1 && (upper == "WAVEFORM1" || upper == "WAVEFORM2") &&
        value.is_object()) {
      WalkJson(value, here, std::string(upper == "WAVEFORM1" ? "Waveform1." : "Waveform2."), record,
               p, v, refusals);
      continue;
    }
    std::string name = prefix + key;
    // The index is cut off for the lookup only: "Samples[3]" inside Waveform1 is looked up as
    // "Waveform1.Samples", then set under its full name.
    const FieldInfo* f = FindField(name.substr(0, name.find('[')));
    if (f == nullptr || (record == 1 && !f->InPatient) || (record == 2 && f->InPatient)) {
      std::string where = record == 1 ? " in Patient" : record == 2 ? " in Visit" : "";
      refusals.push_back(here + ": no such field" + where);
      continue;
    }
    // The walk goes on after a refusal so that one pass gathers all the reasons. Fields already
    // set exist only in ApplyJson's copies.
    if (support::Result<> done = SetFieldJson(name, value, p, v); !done)
      refusals.push_back(done.Why());
  }
}

}  // namespace

// Fields are applied in document order, so when one is named twice, say at the top and again
// inside Patient, the later value stands.
support::Result<> ApplyJson(const Json& document, records::PatientRecord& patient,
                            records::VisitRecord& visit) {
  if (!document.is_object()) return support::Refused{"the document is not a JSON object of fields"};
  std::vector<std::string> refusals;
  records::PatientRecord p = patient;
  records::VisitRecord v = visit;
  WalkJson(document, "", "", 0, p, v, refusals);
  if (!refusals.empty()) {
    std::string all;
    for (const std::string& r : refusals) all += (all.empty() ? "" : "\n") + r;
    return support::Refused{all};
  }
  patient = p;
  visit = v;
  return {};
}

}  // namespace frontend
