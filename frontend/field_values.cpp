/*
 * Reads and writes single fields by name, as text or as a Given from another source. Resolve turns
 * a name with optional indices into an Address, and SetList passes each value to SetElement. There
 * a value is parsed, compared with what the record holds, checked against the limits and stored,
 * in that order. GetField resolves names the same way and prints the elements in forms that
 * parsing understands. SetList can stop halfway with some elements stored, so its callers give it
 * copies of the records.
 */
#include "frontend/field_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "support/calendar.h"
#include "support/latin1.h"
#include "support/text.h"

namespace frontend {

namespace {

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Copies the bits instead of converting the number, so 0x7FC00000 becomes a NaN. BitsOf does the
// reverse.
float FloatOfBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Strips blanks and tabs only; a line break stays and makes a number unreadable. Text of nothing
// but blanks gives "".
std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Nothing is returned unless the whole trimmed text is one integer that fits a long long: " +12 "
// gives 12, while "12.5", "12a" and "" give nothing.
std::optional<long long> WholeNumber(const std::string& text) {
  std::string t = Trimmed(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars accepts a minus sign but no plus, so one plus is skipped here. The next test then
  // turns away "+-5", which would otherwise read as -5.
  if (first != last && *first == '+') ++first;
  if (first == last || (*first == '-' && t[0] == '+')) return std::nullopt;
  long long value = 0;
  auto [p, ec] = std::from_chars(first, last, value);
  // Overflow sets `ec`; leftover characters leave `p` short of the end.
  if (ec != std::errc() || p != last) return std::nullopt;
  return value;
}

std::string NumberText(long double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10Lg", x);
  return buf;
}

// The new content of one element of a field: a number or a text, as its kind takes it.
struct Parsed {
  // Wider than any of the stored types, so a value such as 70000 for a Word reaches CheckLimits as
  // given and is refused there instead of wrapping.
  long long Integer = 0;  // Integer, Word, Boolean, Site
  float Single = 0;
  std::string Text;  // Text, Stamp: the bytes to store
};

// Reads the value given for one element of `f`, refused when it is none of its kind;
// writes nothing.
support::Result<Parsed> ReadGiven(const FieldInfo& f, const std::string& who, const Given& g) {
  Parsed out;
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp: {
      // A JSON number or true is not turned into text: 12 for PatientId is refused, "12" is taken.
      if (g.Type != Given::IsText)
        return support::Refused{who + ": expects a text (" + FieldLimitText(f) + ")"};
      // The length limit is checked later, on these stored bytes and not on the text as given.
      support::Result<std::string> stored = support::StoredText(g.Words);
      if (!stored) return support::Refused{who + ": " + stored.Why()};
      out.Text = stored.Value();
      return out;
    }
    case FieldKind::Boolean: {
      if (g.Type == Given::IsBool) {
        out.Integer = g.Truth ? 1 : 0;
        return out;
      }
      // Only the words show writes: a "yes" or a 1 may mean something else to its writer.
      if (g.Type == Given::IsText) {
        // Case and surrounding blanks do not matter, so " True " is accepted.
        std::string w = Upper(Trimmed(g.Words));
        if (w == "TRUE") {
          out.Integer = 1;
          return out;
        }
        if (w == "FALSE") {
          out.Integer = 0;
          return out;
        }
        return support::Refused{who + ": " + Quoted(g.Words) + " is not true or false"};
      }
      return support::Refused{who + ": expects true or false"};
    }
    case FieldKind::Site:
      if (g.Type == Given::IsText) {
        // A number is tried before a name. Its range is not checked here, so "12" passes and is
        // refused by CheckLimits.
        if (const std::optional<long long> n = WholeNumber(g.Words)) {
          out.Integer = *n;
          return out;
        }
        // A site by name; blanks, hyphens and underscores all stand for the blank.
        std::string w = Upper(Trimmed(g.Words));
        for (char& c : w)
          if (c == '-' || c == '_') c = ' ';
        // The given name is in capitals by now, so it matches only table names held in capitals.
        // Site 0 can be named too; CheckLimits then decides whether the field takes it.
        for (int i = 0; i <= 8; ++i)
          if (w == records::SiteTable[i]) {
            out.Integer = i;
            return out;
          }
        return support::Refused{who + ": " + Quoted(g.Words) + " is not a site; give " +
                                FieldLimitText(f)};
      }
      // Text has returned by now, so what falls through is a number, or a true, false or null that
      // is refused below.
      [[fallthrough]];
    case FieldKind::Integer:
    case FieldKind::Word: {
      std::string limit = FieldLimitText(f);
      if (g.Type == Given::IsNumber) {
        // The bound keeps the cast below within long long, which ends near 9.2e18. A whole float
        // such as 12.0 passes, 12.5 does not.
        if (!g.NumberIsWhole || std::fabs(g.Number) > 1e18L)
          return support::Refused{who + ": " + NumberText(g.Number) + " is not a whole number (" +
                                  limit + ")"};
        out.Integer = static_cast<long long>(g.Number);
        return out;
      }
      if (g.Type == Given::IsText) {
        const std::optional<long long> n = WholeNumber(g.Words);
        if (!n)
          return support::Refused{who + ": " + Quoted(g.Words) + " is not a whole number (" +
                                  limit + ")"};
        out.Integer = *n;
        return out;
      }
      return support::Refused{who + ": expects a whole number (" + limit + ")"};
    }
    case FieldKind::Single: {
      std::string limit = FieldLimitText(f);
      if (g.Type == Given::IsNull) {
        if (!f.MayBeMissing) return support::Refused{who + ": cannot be missing (" + limit + ")"};
        out.Single = records::MissingValue;
        return out;
      }
      // A number exactly half a step above the largest Single would round to infinity, since ties
      // go to the even neighbour; that is why the test below uses >= and not >.
      if (g.Type == Given::IsNumber) {
        // Up to half a step above the largest Single rounds to it: its shortest text,
        // 3.4028235e+38 as show --json writes it, lies a little above it.
        if (std::fabs(g.Number) >= 0x1.ffffffp+127L)
          return support::Refused{who + ": " + NumberText(g.Number) +
                                  " is beyond the range of a Single (" + limit + ")"};
        out.Single = static_cast<float>(g.Number);
        return out;
      }
      if (g.Type == Given::IsText) {
        std::string t = Trimmed(g.Words);
        if (Upper(t) == "MISSING") {
          if (!f.MayBeMissing) return support::Refused{who + ": cannot be missing (" + limit + ")"};
          out.Single = records::MissingValue;
          return out;
        }
        // The form HexBits writes: "0x" and eight digits, ten characters in all. from_chars does
        // not take the prefix, so reading starts after it. Text that only looks like this goes on
        // to the decimal reading, which stops at the x and refuses it.
        if (t.size() == 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
          uint32_t bits = 0;
          auto [p, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), bits, 16);
          if (ec == std::errc() && p == t.data() + t.size()) {
            out.Single = FloatOfBits(bits);
            return out;
          }
        }
        const char* first = t.data();
        const char* last = t.data() + t.size();
        // A plus is skipped only before something other than a minus, so "+" and "+-5" stay as
        // they are and fail to parse.
        if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
        float v = 0;
        // The text is read straight into a float, so it is rounded once. "inf" and "nan" are also
        // accepted here and are left for CheckLimits to judge.
        auto [p, ec] = std::from_chars(first, last, v, std::chars_format::general);
        if (ec == std::errc::result_out_of_range)
          return support::Refused{who + ": " + t + " is beyond the range of a Single (" + limit +
                                  ")"};
        // Reading must use up the whole text: "12 mmHg" stops at the blank and is refused.
        if (ec != std::errc() || p != last || first == last)
          return support::Refused{who + ": " + Quoted(g.Words) + " is not a number (" + limit +
                                  ")"};
        out.Single = v;
        return out;
      }
      return support::Refused{who + ": expects a number (" + limit + ")"};
    }
  }
  return support::Refused{who + ": cannot be set"};
}

// Whether the parsed value is what element k already holds (then it is left alone).
bool Unchanged(const FieldInfo& f, int k, const Parsed& v, records::PatientRecord& p,
               records::VisitRecord& r) {
  // Integers are compared in the wide type, before any narrowing. Given 70000, a Word holding 4464
  // (70000 - 65536) is therefore not taken as unchanged. A Stamp is compared as given, before
  // ParseStampInput has rewritten it.
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      return TextOf(f, p, r).Text() == v.Text;
    case FieldKind::Integer:
      return *static_cast<int16_t*>(ElementOf(f, k, p, r)) == v.Integer;
    case FieldKind::Word:
      return *static_cast<uint16_t*>(ElementOf(f, k, p, r)) == v.Integer;
    case FieldKind::Site:
      return *static_cast<uint8_t*>(ElementOf(f, k, p, r)) == v.Integer;
    case FieldKind::Boolean:
      // Only the truth is compared, so a stored 2 stays 2 when the field is set to true.
      return (*static_cast<uint8_t*>(ElementOf(f, k, p, r)) != 0) == (v.Integer != 0);
    case FieldKind::Single:
      // By bits a NaN equals itself, and 0 differs from -0.
      return BitsOf(*static_cast<float*>(ElementOf(f, k, p, r))) == BitsOf(v.Single);
  }
  return false;
}

// Checks the value against the field's limits.
support::Result<> CheckLimits(const FieldInfo& f, const std::string& who, Parsed& v) {
  std::string limit = FieldLimitText(f);
  switch (f.Kind) {
    case FieldKind::Text:
      if (static_cast<int>(v.Text.size()) > f.Capacity)
        return support::Refused{who + ": " + std::to_string(v.Text.size()) +
                                " characters, but the field holds " + limit};
      return {};
    case FieldKind::Stamp: {
      support::Result<std::string> stamp = support::ParseStampInput(v.Text);
      if (!stamp) return support::Refused{who + ": " + stamp.Why()};
      // The parsed stamp replaces the text given, which is why `v` is not const: Store must write
      // this form.
      v.Text = stamp.Value();
      return {};
    }
    case FieldKind::Integer:
    case FieldKind::Word:
    case FieldKind::Site:
      if (v.Integer < f.Low || v.Integer > f.High) {
        std::string shown = std::to_string(v.Integer);
        // Names a site that exists but that this field does not take, such as 0 for the measured
        // waveform. The test also keeps the index within the entries 0..8.
        if (f.Kind == FieldKind::Site && v.Integer >= 0 && v.Integer <= 8)
          shown += " (" + std::string(records::SiteTable[v.Integer]) + ")";
        return support::Refused{who + ": " + shown + " is outside " + limit};
      }
      return {};
    case FieldKind::Boolean:
      return {};
    case FieldKind::Single:
      // MissingValue passes before the test for finite numbers, whether it came as null, as
      // "missing" or as its bit pattern.
      if (f.MayBeMissing && IsMissing(v.Single)) return {};
      if (!std::isfinite(v.Single))
        return support::Refused{
            who + ": " +
            (std::isnan(v.Single) ? "NaN " + HexBits(v.Single) : std::string("infinity")) +
            " is not allowed (" + limit + ")"};
      return {};
  }
  return {};
}

// Narrows without checking, so CheckLimits must have accepted the value first; for text, the size
// has to fit both the length byte and the field.
void Store(const FieldInfo& f, int k, const Parsed& v, records::PatientRecord& p,
           records::VisitRecord& r) {
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp: {
      // The characters past the new text keep what they held.
      TextSlot s = TextOf(f, p, r);
      *s.Length = static_cast<uint8_t>(v.Text.size());
      // No closing zero is written; the length byte alone tells where the text ends.
      std::memcpy(s.Chars, v.Text.data(), v.Text.size());
      return;
    }
    case FieldKind::Integer:
      *static_cast<int16_t*>(ElementOf(f, k, p, r)) = static_cast<int16_t>(v.Integer);
      return;
    case FieldKind::Word:
      *static_cast<uint16_t*>(ElementOf(f, k, p, r)) = static_cast<uint16_t>(v.Integer);
      return;
    case FieldKind::Site:
    case FieldKind::Boolean:
      *static_cast<uint8_t*>(ElementOf(f, k, p, r)) = static_cast<uint8_t>(v.Integer);
      return;
    case FieldKind::Single:
      *static_cast<float*>(ElementOf(f, k, p, r)) = v.Single;
      return;
  }
}

// Writes what ReadGiven reads: "missing", a bit pattern or the shortest decimal for a Single, a
// number for a site, true or false for a Boolean.
std::string ElementToText(const FieldInfo& f, int k, records::PatientRecord& p,
                          records::VisitRecord& r) {
  if (f.Kind == FieldKind::Single) {
    float v = *static_cast<float*>(ElementOf(f, k, p, r));
    if (f.MayBeMissing && IsMissing(v)) return "missing";
    if (!std::isfinite(v)) return HexBits(v);
    return ShortestText(v);
  }
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      return support::ShownText(TextOf(f, p, r).Text());
    case FieldKind::Integer:
      return std::to_string(*static_cast<int16_t*>(ElementOf(f, k, p, r)));
    case FieldKind::Word:
      return std::to_string(*static_cast<uint16_t*>(ElementOf(f, k, p, r)));
    case FieldKind::Site:
      return std::to_string(*static_cast<uint8_t*>(ElementOf(f, k, p, r)));
    case FieldKind::Boolean:
      return *static_cast<uint8_t*>(ElementOf(f, k, p, r)) != 0 ? "true" : "false";
    case FieldKind::Single:
      // Singles were returned above; the case stays so that the switch names each kind.
      break;
  }
  return "";
}

}  // namespace

uint32_t BitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The digits are padded to eight, giving the fixed length of ten that ReadGiven looks for.
std::string HexBits(float f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(BitsOf(f)));
  return buf;
}

// The shortest decimal that reads back as the same float.
std::string ShortestText(float f) {
  char buf[64];
  // to_chars adds no closing zero, so the string is built from the range up to `p`. The buffer is
  // far longer than the shortest form of a float needs, so the error code can be ignored.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;
  return std::string(buf, p);
}

// The index "[k]" at `at` in `s`, `at` moved past it; nothing, `at` where it was, when
// there is none.
static std::optional<int> ParseIndex(const std::string& s, size_t& at) {
  if (at >= s.size() || s[at] != '[') return std::nullopt;
  size_t close = s.find(']', at);
  // An index with no closing bracket, or with nothing between the brackets, is no index.
  if (close == std::string::npos || close == at + 1) return std::nullopt;
  const char* first = s.data() + at + 1;
  const char* last = s.data() + close;
  int value = 0;
  auto [p, ec] = std::from_chars(first, last, value);
  // "[3x]" and "[ 3]" are refused here. "[-1]" parses as -1 and is left to the range checks in
  // Resolve.
  if (ec != std::errc() || p != last) return std::nullopt;
  at = close + 1;
  return value;
}

// Names count elements from 1, the Address from 0. Start is the first element meant, Room how many
// values fit from there, and Whole says that the name stands for an entire array or set rather
// than one element.
support::Result<Address> Resolve(const std::string& name) {
  size_t bracket = name.find('[');
  std::string base = name.substr(0, bracket);
  Address a;
  a.Field = FindField(base);
  if (a.Field == nullptr) return support::Refused{name + ": no such field"};
  const FieldInfo& f = *a.Field;
  std::vector<int> index;
  size_t at = bracket == std::string::npos ? name.size() : bracket;
  // Everything from the first bracket on must be indices, so "BeatOnsets[3]x" is refused.
  while (at < name.size()) {
    const std::optional<int> k = ParseIndex(name, at);
    if (!k)
      return support::Refused{name + ": not a field name (an element is written as " + f.Name +
                              "[k])"};
    index.push_back(*k);
  }
  if (index.empty()) {
    a.Start = 0;
    a.Room = f.Count();
    a.Whole = f.IsArray();
    return a;
  }
  if (!f.IsArray())
    return support::Refused{name + ": " + f.Name + " is a single value, not an array"};
  if (f.Rows > 1) {
    if (index.size() > 2)
      return support::Refused{name + ": " + f.Name + " has two indices, [set][coefficient]"};
    if (index[0] < 1 || index[0] > f.Rows)
      return support::Refused{name + ": no set " + std::to_string(index[0]) + " (1.." +
                              std::to_string(f.Rows) + ")"};
    // One index on the table names a whole set: with 33 columns, "TransferFilters[2]" gives Start
    // 33 and Room 33.
    if (index.size() == 1) {
      a.Start = (index[0] - 1) * f.Columns;
      a.Room = f.Columns;
      a.Whole = true;
      return a;
    }
    if (index[1] < 1 || index[1] > f.Columns)
      return support::Refused{name + ": no coefficient " + std::to_string(index[1]) + " (1.." +
                              std::to_string(f.Columns) + ")"};
    // Room ends with the set, so a list cannot run into the next one. "TransferFilters[2][5]"
    // gives Start 33 + 4 = 37 and Room 33 - 4 = 29.
    a.Start = (index[0] - 1) * f.Columns + index[1] - 1;
    a.Room = f.Columns - (index[1] - 1);
    return a;
  }
  if (index.size() > 1) return support::Refused{name + ": " + f.Name + " has one index"};
  if (index[0] < 1 || index[0] > f.Count())
    return support::Refused{name + ": no element " + std::to_string(index[0]) + " (1.." +
                            std::to_string(f.Count()) + ")"};
  // "BeatOnsets[3]" gives Start 2, with Room for the rest of the array.
  a.Start = index[0] - 1;
  a.Room = f.Count() - a.Start;
  return a;
}

// Turns a 0-based element number back into the name a user would write. With 33 columns, 37 gives
// set 37 / 33 + 1 = 2 and coefficient 37 % 33 + 1 = 5, so "[2][5]".
std::string ElementName(const FieldInfo& f, int k) {
  if (!f.IsArray()) return f.Name;
  if (f.Rows > 1)
    return std::string(f.Name) + "[" + std::to_string(k / f.Columns + 1) + "][" +
           std::to_string(k % f.Columns + 1) + "]";
  return std::string(f.Name) + "[" + std::to_string(k + 1) + "]";
}

support::Result<> SetElement(const FieldInfo& f, int k, const Given& g, records::PatientRecord& p,
                             records::VisitRecord& r) {
  std::string who = ElementName(f, k);
  support::Result<Parsed> read = ReadGiven(f, who, g);
  if (!read) return read.Refusal();
  Parsed& v = read.Value();
  // This must come before the limits: a record may already hold a value they would refuse, such as
  // a NaN, and writing a field back as it was read has to succeed.
  if (Unchanged(f, k, v, p, r)) return {};
  if (support::Result<> done = CheckLimits(f, who, v); !done) return done;
  Store(f, k, v, p, r);
  return {};
}

// Stores as it goes, so elements before a refused one are already changed in `p` and `r`. Fewer
// values than Room leave the remaining elements as they were.
support::Result<> SetList(const Address& a, const std::string& name,
                          const std::vector<Given>& values, records::PatientRecord& p,
                          records::VisitRecord& r) {
  if (values.empty()) return support::Refused{name + ": no values given"};
  if (static_cast<int>(values.size()) > a.Room)
    return support::Refused{name + ": " + std::to_string(values.size()) + " values, but only " +
                            std::to_string(a.Room) + " fit from " + ElementName(*a.Field, a.Start)};
  for (size_t i = 0; i < values.size(); ++i) {
    if (support::Result<> done =
            SetElement(*a.Field, a.Start + static_cast<int>(i), values[i], p, r);
        !done)
      return done;
  }
  return {};
}

support::Result<> SetField(const std::string& name, const std::string& value,
                           records::PatientRecord& patient, records::VisitRecord& visit) {
  const support::Result<Address> resolved = Resolve(name);
  if (!resolved) return resolved.Refusal();
  const Address& a = resolved.Value();
  std::vector<Given> values;
  // Only arrays are split at commas; the text "aspirin, 100 mg" for Medication1 stays one value.
  if (a.Field->IsArray()) {
    size_t from = 0;
    while (true) {
      size_t comma = value.find(',', from);
      Given g;
      g.Words = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (Trimmed(g.Words).empty()) {
        // An entirely empty value leaves the list empty, and SetList refuses it as having no
        // values. "1,,2" and the trailing comma of "1,2," are refused as empty items.
        if (comma == std::string::npos && values.empty()) break;  // nothing at all
        return support::Refused{name + ": an empty item in the list"};
      }
      values.push_back(g);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    // One value for a whole array would set its first element alone, so the user must name that
    // element to do so.
    if (a.Whole && values.size() == 1)
      return support::Refused{name + ": holds " + std::to_string(a.Room) +
                              " values; give a comma-separated " + "list, or one element as " +
                              ElementName(*a.Field, a.Start)};
  } else {
    Given g;
    g.Words = value;
    values.push_back(g);
  }
  // Both records are copied because the field may lie in either; they are handed back only after
  // the last element is stored.
  records::PatientRecord p = patient;
  records::VisitRecord v = visit;
  if (support::Result<> done = SetList(a, name, values, p, v); !done) return done;
  patient = p;
  visit = v;
  return {};
}

support::Result<std::string> GetField(const std::string& name,
                                      const records::PatientRecord& patient,
                                      const records::VisitRecord& visit) {
  const support::Result<Address> resolved = Resolve(name);
  if (!resolved) return resolved.Refusal();
  const Address& a = resolved.Value();
  auto& p = const_cast<records::PatientRecord&>(patient);  // read only
  auto& v = const_cast<records::VisitRecord&>(visit);
  // For a single element Room still counts those after it, so only Whole may widen the output. A
  // whole table of sets comes out as one run of values, with nothing to mark where a set ends.
  int n = a.Whole ? a.Room : 1;
  std::string value;
  for (int i = 0; i < n; ++i) {
    if (i > 0) value += ",";
    value += ElementToText(*a.Field, a.Start + i, p, v);
  }
  return value;
}

}  // namespace frontend
