/*
 * Carries out the commands that create, show, change and list the fields of the Patient and Visit
 * records. Commands that need existing records call LoadBothRecords, which fills the shared
 * records::Patient and records::Visit. Edits are made on local copies through SetField or
 * ApplyJson; only when all of them were accepted do the copies replace the shared records, and
 * SaveRecords writes those. ShowText and JsonText build the whole output as one string before it
 * goes to stdout, while refusals go to stderr through Say. The Run functions return the exit
 * status.
 */
#include "frontend/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "frontend/fields.h"
#include "runtime/runtime.h"
#include "support/sampling.h"
#include "support/text.h"

namespace frontend {

namespace {

using Json = nlohmann::ordered_json;

// A document of the records is some 100 kB; anything far larger is not one.
constexpr long kMaxDocumentBytes = 16L * 1024 * 1024;

// The folder the tool was started in, taken before anything can change to another.
const std::string StartFolder = [] {
  // With the error_code form a starting folder that cannot be determined gives an empty string
  // instead of an exception before main; CallersPath then leaves paths as they are.
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string() : here.string();
}();

// Writes by length, so a zero byte does not end the text. A failed write is not seen here but by
// Finish, through ferror.
void Out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Used in messages only, so "." is good enough when the path cannot be had.
std::string CurrentFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// lstat does not follow links: a symbolic link whose target is gone still counts as existing, and
// RunNew will not replace it without --force.
bool Exists(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) == 0;
}

// Puts the edited records in place and writes them, unless nothing changed: then the
// files are left as they are. Refused as SaveRecords refuses.
support::Result<> Commit(const records::PatientRecord& p, const records::VisitRecord& v) {
  // The encoded bytes are compared, not the fields, because a Single that is NaN is unequal even
  // to itself and would make an untouched record look changed.
  if (RecordBytes(p) == RecordBytes(records::Patient) &&
      RecordBytes(v) == RecordBytes(records::Visit))
    return {};
  // SaveRecords takes no arguments and writes the shared records, so they must be set first. If
  // the write fails, they hold the edits all the same.
  records::Patient = p;
  records::Visit = v;
  runtime::PollSignals();  // an interrupt that came while working stops before the write
  return records::SaveRecords();
}

// ---- The readable layout -------------------------------------------------------------

// A stored text for the terminal: Latin-1 shown as UTF-8, control characters as \xHH.
std::string Printable(const std::string& stored) {
  // Works byte by byte, as each Latin-1 byte is one character. The ranges are the control
  // characters below 0x20, DEL and 0x80..0x9F: byte 0x1B becomes the four characters \x1B and
  // cannot steer the terminal.
  std::string out;
  for (char ch : stored) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += support::ShownText(std::string(1, ch));
    }
  }
  return out;
}

// For reading, not for reading back: seven significant digits, so one third gives 0.3333333 and
// 16777216 gives 1.677722e+07. A NaN is shown with its bits, because different NaN patterns would
// otherwise look alike.
std::string Number(float v) {
  if (std::isnan(v)) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char buf[40];
    std::snprintf(buf, sizeof buf, "NaN (bits 0x%08X)", static_cast<unsigned>(bits));
    return buf;
  }
  if (std::isinf(v)) return v > 0 ? "infinity" : "-infinity";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(v));
  return buf;
}

// The unit must not be null; an empty one means the value has none.
std::string WithUnit(const std::string& value, const char* unit) {
  return *unit ? value + " " + unit : value;
}

// Gathers the listing in Text, with names indented by two and values starting at column 32. A name
// of 30 characters or more pushes its value to the right, one blank after it.
struct Layout {
  std::string Text;
  void Heading(const std::string& h) { Text += h + "\n"; }
  void Line(const std::string& name, const std::string& value) {
    std::string n = "  " + name;
    if (n.size() < 32) n.resize(32, ' ');
    else n += " ";
    Text += n + value + "\n";
  }
};

std::string StoredTextOf(const std::string& name, const records::PatientRecord& p,
                         const records::VisitRecord& v) {
  // A named field's text always reads back, and always fits.
  return support::StoredText(GetField(name, p, v).Value()).Value();
}

// Missing is tested only where the field allows it; elsewhere the same value is shown as a number.
// A ratio gets its percentage in place of the unit: 0.25 gives "0.25 (25 %)".
std::string ResultText(const FieldInfo& f, float value) {
  if (f.MayBeMissing && IsMissing(value)) return "missing";
  std::string text = WithUnit(Number(value), f.Unit);
  if (std::string(f.Unit) == "ratio" && std::isfinite(value))
    text = Number(value) + " (" + Number(static_cast<float>(value * 100.0L)) + " %)";
  return text;
}

// Reads values[0] at once, so n must be at least 1. Comparisons with NaN make lo and hi
// meaningless, hence the separate finite flag that overrules them.
std::string RangeOf(const float* values, int n, const char* unit) {
  float lo = values[0], hi = values[0];
  bool finite = true;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) finite = false;
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  if (!finite) return "some values are no numbers";
  return Number(lo) + " .. " + WithUnit(Number(hi), unit);
}

// An empty block is known only by its samples being 0 throughout; there is no count of samples to
// ask.
std::string SamplesText(const records::WaveformBlock& b) {
  bool any = std::any_of(b.Samples.begin(), b.Samples.end(), [](int16_t s) { return s != 0; });
  if (!any) return "none (all 0)";
  auto [lo, hi] = std::minmax_element(b.Samples.begin(), b.Samples.end());
  return std::to_string(records::kSamplesPerBlock) + " samples, " + std::to_string(*lo) + " .. " +
         std::to_string(*hi) + " counts";
}

// PulseLength comes from the record and may hold any value, so it is checked before RangeOf uses
// it as the number of points to read.
std::string PulseText(const records::WaveformBlock& b) {
  int n = b.PulseLength;
  if (n == 0) return "none";
  if (n < 0 || n > records::kPulsePoints)
    return "PulseLength " + std::to_string(n) + " is outside 1.." +
           std::to_string(records::kPulsePoints);
  return std::to_string(n) + " points, " + RangeOf(b.AveragedPulse.data(), n, "mmHg");
}

// set counts from 1, which is how SiteTable is indexed here, while BuiltInFilters starts at 0,
// hence set - 1.
std::string FilterText(int set, const records::TransferFilter& f) {
  std::string site = records::SiteTable[set];
  long double sum = 0.0L;
  bool finite = true;
  for (float c : f) {
    if (!std::isfinite(c)) finite = false;
    sum += c;
  }
  if (!finite) return site + ": some coefficients are no numbers";
  // Compared bit by bit: a coefficient that differs only in the sign of zero already makes the set
  // "own coefficients".
  bool builtIn =
      std::memcmp(f.data(), records::BuiltInFilters[set - 1].data(), sizeof(float) * f.size()) == 0;
  return site + ": " + (builtIn ? "built-in" : "own coefficients") + ", sum " +
         Number(static_cast<float>(sum));
}

// The slots 120, 980, 0, 1850, with the rest 0, give "120 980 (1 more non-zero entry after the
// first 0)". With 0 in the first slot the list is "none", and later entries are still counted.
std::string BeatsText(const records::VisitRecord& v) {
  // A reader takes the entries up to the first 0; the last of them is the expected next
  // beat when that fell inside the recording.
  std::string list;
  int taken = 0;
  while (taken < records::kBeatOnsetSlots && v.BeatOnsets[taken] != 0) {
    list += (taken ? " " : "") + std::to_string(v.BeatOnsets[taken]);
    ++taken;
  }
  int further = 0;
  for (int i = taken; i < records::kBeatOnsetSlots; ++i)
    if (v.BeatOnsets[i] != 0) ++further;
  std::string text = taken == 0 ? "none" : list;
  if (further > 0)
    text += " (" + std::to_string(further) + " more non-zero " +
            (further == 1 ? "entry" : "entries") + " after the first 0)";
  return text;
}

// Prints the results that are single values. A null prefix picks those outside the waveform
// blocks, and a prefix such as "Waveform1." those of that block, so ShowText needs a call for each
// to cover them all.
void ResultLines(Layout& out, const records::PatientRecord& p, const records::VisitRecord& v,
                 const char* prefix) {
  for (const FieldInfo& f : FieldTable()) {
    if (f.Group != FieldGroup::Results || f.IsArray()) continue;
    std::string name = f.Name;
    bool inBlock = name.rfind("Waveform", 0) == 0;
    // Skips a field that does not belong to this call.
    if (prefix == nullptr ? inBlock : name.rfind(prefix, 0) != 0) continue;
    const std::string value = GetField(name, p, v).Value();  // a field of the table
    if (f.Kind == FieldKind::Single) {
      // The number is taken from FieldToJson rather than from the text, and MissingValue stands in
      // when the text is "missing". A value that JSON does not hold as a number is printed as
      // GetField gives it.
      float x = records::MissingValue;
      if (value != "missing") {
        Json j = FieldToJson(f, p, v);
        if (j.is_number()) x = j.get<float>();
        else { out.Line(name, value); continue; }
      }
      out.Line(name, ResultText(f, x));
    } else if (name.find("Index") != std::string::npos) {
      // Fields with Index in their name are sample positions here, so their time is shown beside
      // them.
      out.Line(name, IndexText(static_cast<int16_t>(std::stoi(value))));
    } else {
      out.Line(name, value);
    }
  }
}

// ---- The JSON layout -------------------------------------------------------------------

// One value as JSON text. Control characters are escaped also where JSON allows them raw
// (DEL and U+0080..U+009F), so the document is safe to look at in a terminal.
std::string ScalarJson(const Json& j) {
  // dump already escapes control characters below 0x20. The strict handler throws on text that is
  // not valid UTF-8 instead of replacing bytes unnoticed.
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::strict);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<uint8_t>(raw[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < raw.size() && static_cast<uint8_t>(raw[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(raw[i + 1]) < 0xA0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<uint8_t>(raw[i + 1]));
      out += buf;
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Objects one member a line; lists of numbers filled into lines of about 100 characters.
void PrintJson(const Json& j, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  if (j.is_object()) {
    if (j.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
      out += pad + "  " + ScalarJson(Json(it.key())) + ": ";
      PrintJson(it.value(), indent + 2, out);
      out += i + 1 < j.size() ? ",\n" : "\n";
    }
    out += pad + "}";
    return;
  }
  if (j.is_array()) {
    if (j.empty()) {
      out += "[]";
      return;
    }
    // One object or list among the elements puts each element on lines of its own; only lists of
    // plain values are filled into shared lines.
    bool nested = std::any_of(j.begin(), j.end(), [](const Json& e) { return e.is_structured(); });
    out += "[\n";
    std::string line = pad + "  ";
    for (size_t i = 0; i < j.size(); ++i) {
      std::string item;
      if (nested) {
        PrintJson(j[i], indent + 2, item);
      } else {
        item = ScalarJson(j[i]);
      }
      // The comma belongs to the item, so it counts towards the width below.
      if (i + 1 < j.size()) item += ",";
      if (nested) {
        out += pad + "  " + item + "\n";
        continue;
      }
      // A line holding nothing but its indent is never broken, so an item too long for the width
      // gets a line to itself without an empty one before it. The 1 is the blank that joins the
      // item.
      if (line.size() > pad.size() + 2 && line.size() + 1 + item.size() > 100) {
        out += line + "\n";
        line = pad + "  ";
      }
      if (line.size() > pad.size() + 2) line += " ";
      line += item;
    }
    if (!nested) out += line + "\n";
    out += pad + "]";
    return;
  }
  out += ScalarJson(j);
}

// The whole of a document, "-" standard input; refused when it cannot be read or is far
// larger than a document of the records.
support::Result<std::string> ReadDocument(const std::string& file) {
  // Standard input is not opened here, and so it is not closed on any path below.
  FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (in == nullptr)
    return support::Refused{file + ": cannot open it (" + std::strerror(errno) + ")"};
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    text.append(buf, n);
    // Checked after each block, so endless input stops at most one buffer beyond the limit instead
    // of filling the memory.
    if (static_cast<long>(text.size()) > kMaxDocumentBytes) {
      if (in != stdin) std::fclose(in);
      return support::Refused{file + ": larger than " + std::to_string(kMaxDocumentBytes) +
                              " bytes; not a document of the records"};
    }
  }
  // Both are taken before fclose, which may change errno and ends the use of the stream.
  bool failed = std::ferror(in) != 0;
  int err = errno;
  if (in != stdin) std::fclose(in);
  runtime::PollSignals();
  if (failed) return support::Refused{file + ": cannot read it (" + std::strerror(err) + ")"};
  return text;
}

}  // namespace

// An index of 0 or less means there is no such point. The table form leaves out that number and
// rounds the time to whole milliseconds; the other form keeps up to seven digits.
std::string IndexText(int16_t index, IndexForm form) {
  const bool table = form == IndexForm::Table;
  if (index <= 0) return table ? "none" : std::to_string(index) + " (none)";
  const long double ms = index * support::kMsPerSample;
  std::string time;
  if (table) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(ms));
    time = buf;
  } else {
    time = Number(static_cast<float>(ms));
  }
  return std::to_string(index) + " (" + time + " ms)";
}

// Overwrites both records in memory and writes no file. Options are applied after it, so what is
// set here serves as the default.
void NewRecords(records::PatientRecord& p, records::VisitRecord& v) {
  p = records::PatientRecord{};
  v = records::VisitRecord{};
  p.TransferFilters = records::BuiltInFilters;
  v.VisitStamp.Set(support::CurrentStamp());
  v.Waveform1.SiteIndex = 1;  // RADIAL, the site with a validated filter set
  v.Waveform2.SiteIndex = 8;  // AORTIC
  // SetField looks up each field by name and stores its missing value, so a field added to the
  // table as MayBeMissing is covered without a change here.
  for (const FieldInfo& f : FieldTable())
    if (f.MayBeMissing) (void)SetField(f.Name, "missing", p, v);  // always taken
}

// Call it only with a failed result. The run time's error number becomes the exit status, as the
// help of each command announces.
int ReportRecordFailure(const support::Result<>& failed) {
  runtime::ReportRunError(failed.Code(), failed.Why(), stderr);
  return failed.Code();
}

// Fills the shared records and returns 0, or prints the reason and returns the exit status. Call
// it before reading records::Patient or records::Visit.
int LoadBothRecords() {
  for (const char* name : {"Patient", "Visit"}) {
    struct stat st {};
    // Only a file that is not there gets this friendlier message; any other failure of stat is
    // left to LoadRecords to meet and report.
    if (::stat(name, &st) != 0 && errno == ENOENT) {
      Say(std::string("no ") + name + " file in " + CurrentFolder() +
          " (frontend new makes both records)");
      return runtime::kFileNotFound;
    }
  }
  if (support::Result<> loaded = records::LoadRecords(); !loaded)
    return ReportRecordFailure(loaded);
  return 0;
}

// Depends only on the two records passed in, which need not be the shared ones.
std::string ShowText(const records::PatientRecord& p, const records::VisitRecord& v) {
  Layout out;
  out.Heading("Patient");
  for (const char* name : {"PatientName", "PatientId", "PatientAge", "PatientSex",
                           "PatientAddress"}) {
    const std::string value = GetField(name, p, v).Value();  // a field of the table
    // Text is taken back to its stored bytes so that Printable can escape it. The one field of
    // this list that is not text is the age, hence "years".
    out.Line(name, FindField(name)->Kind == FieldKind::Text ? Printable(StoredTextOf(name, p, v))
                                                           : WithUnit(value, "years"));
  }
  for (int set = 1; set <= records::kFilterSets; ++set)
    out.Line("TransferFilters[" + std::to_string(set) + "]",
             FilterText(set, p.TransferFilters[set - 1]));

  out.Heading("Visit");
  std::string stamp = v.VisitStamp.Text();
  // In the layout YYYY/MM/DD/W|hh:mm:ss:cc the first 18 characters reach to the end of the
  // minutes; a shorter stamp is shown without the reformatted date and time.
  std::string when = stamp.size() >= 18 ? " (" + support::FormatStamp(stamp, 2) + " " +
                                              support::FormatStamp(stamp, 3) + ")"
                                        : "";
  out.Line("VisitStamp", Printable(stamp) + Printable(when));
  out.Line("Medication1", Printable(v.Medication1.Text()));
  out.Line("Medication2", Printable(v.Medication2.Text()));
  out.Line("OperatorId", std::to_string(v.OperatorId));
  out.Line("TriggerChannel", v.TriggerChannel ? "true" : "false");
  out.Line("Waveform1.SiteIndex",
           std::to_string(v.Waveform1.SiteIndex) + " " + records::SiteName(v.Waveform1.SiteIndex));
  out.Line("Waveform2.SiteIndex",
           std::to_string(v.Waveform2.SiteIndex) + " " + records::SiteName(v.Waveform2.SiteIndex));

  out.Heading("Recording");
  out.Line("NewRecording", v.NewRecording ? "true" : "false");
  out.Line("CalibrationZero", WithUnit(Number(v.CalibrationZero), "counts"));
  // A gain of 0 stands for a recording without calibration, so it is put in words.
  out.Line("CalibrationGain", v.CalibrationGain == 0.0f
                                  ? std::string("0 (not calibrated)")
                                  : WithUnit(Number(v.CalibrationGain), "counts/mmHg"));
  out.Line("Waveform1.Samples", SamplesText(v.Waveform1));
  out.Line("Waveform2.Samples", SamplesText(v.Waveform2));
  out.Line("BeatOnsets", BeatsText(v));

  out.Heading("Results");
  // First the results that belong to no waveform, then for each block its pulse and its own
  // results.
  ResultLines(out, p, v, nullptr);
  for (int b = 1; b <= 2; ++b) {
    const records::WaveformBlock& block = b == 1 ? v.Waveform1 : v.Waveform2;
    std::string prefix = "Waveform" + std::to_string(b) + ".";
    out.Line(prefix + "AveragedPulse", PulseText(block));
    ResultLines(out, p, v, prefix.c_str());
  }
  return out.Text;
}

std::string JsonText(const records::PatientRecord& p, const records::VisitRecord& v) {
  std::string out;
  PrintJson(RecordsToJson(p, v), 0, out);
  return out + "\n";
}

int RunNew(const NewOptions& o) {
  // Checked before anything is built, so that records already there are not replaced by mistake.
  // With --force the old files are not read either; nothing of them is carried over.
  if (!o.Force) {
    std::vector<std::string> present;
    for (const char* name : {"Patient", "Visit"})
      if (Exists(name)) present.push_back(name);
    if (!present.empty()) {
      std::string which = present.size() == 2 ? "Patient and Visit already exist"
                                              : present[0] + " already exists";
      Say(which + " in " + CurrentFolder() + "; give --force to replace them");
      return kExitRefused;
    }
  }
  records::PatientRecord p;
  records::VisitRecord v;
  NewRecords(p, v);
  std::vector<std::string> refusals;
  // Sets one field if its option was given. A refusal is collected under the name of the option
  // the user typed, so that one run shows all of them.
  auto apply = [&](const char* option, const char* field, const std::optional<std::string>& value) {
    if (!value) return;
    if (support::Result<> done = SetField(field, *value, p, v); !done)
      refusals.push_back(std::string(option) + ": " + done.Why());
  };
  apply("--name", "PatientName", o.Name);
  apply("--id", "PatientId", o.Id);
  apply("--age", "PatientAge", o.Age);
  apply("--sex", "PatientSex", o.Sex);
  apply("--address", "PatientAddress", o.Address);
  apply("--site", "Waveform1.SiteIndex", o.Site);
  apply("--derived-site", "Waveform2.SiteIndex", o.DerivedSite);
  apply("--operator", "OperatorId", o.Operator);
  if (o.Trigger) apply("--trigger", "TriggerChannel", std::string(*o.Trigger ? "true" : "false"));
  // Three or more lines are refused as a whole, though the first two are still tried, so that
  // their own faults are reported in the same run.
  if (o.Medication.size() > 2)
    refusals.push_back("--medication: given " + std::to_string(o.Medication.size()) +
                       " times; the visit holds two lines (Medication1, Medication2)");
  if (!o.Medication.empty()) apply("--medication", "Medication1", o.Medication[0]);
  if (o.Medication.size() >= 2) apply("--medication", "Medication2", o.Medication[1]);
  apply("--stamp", "VisitStamp", o.Stamp);
  if (!refusals.empty()) {
    for (const auto& r : refusals) Say(r);
    return kExitRefused;
  }
  // Reached only without refusals, so neither the shared records nor the files ever hold half of
  // the options.
  records::Patient = p;
  records::Visit = v;
  // The last point at which an interrupt can stop the command before files are written.
  runtime::PollSignals();
  if (support::Result<> saved = records::SaveRecords(); !saved) return ReportRecordFailure(saved);
  return 0;
}

int RunShow(bool json) {
  int code = LoadBothRecords();
  if (code != 0) return code;
  Out(json ? JsonText(records::Patient, records::Visit)
           : ShowText(records::Patient, records::Visit));
  return 0;
}

int RunGet(const std::vector<std::string>& names) {
  int code = LoadBothRecords();
  if (code != 0) return code;
  std::string text;
  bool refused = false;
  for (const auto& name : names) {
    support::Result<std::string> value = GetField(name, records::Patient, records::Visit);
    if (!value) {
      Say(value.Why());
      refused = true;
    }
    text += value.Value() + "\n";
  }
  if (refused) return kExitRefused;
  Out(text);
  return 0;
}

int RunSet(const std::vector<std::string>& assignments) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> refusals;
  for (const auto& a : assignments) {
    // Split at the first "=", so a value may contain more of them: PatientAddress=A=B sets A=B. A
    // word starting with "=" names no field, while an empty value is passed on for SetField to
    // judge.
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
      refusals.push_back(a + ": expected FIELD=VALUE");
    else
      pairs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  // A word that is no assignment at all is a wrong command line, not a refused value.
  if (!refusals.empty()) {
    for (const auto& r : refusals) Say(r);
    return kExitUsage;
  }
  int code = LoadBothRecords();
  if (code != 0) return code;
  // The copies take the assignments from left to right, so a later one for the same field wins.
  // The shared records stay as loaded, which lets Commit see whether anything changed.
  records::PatientRecord p = records::Patient;
  records::VisitRecord v = records::Visit;
  for (const auto& [name, value] : pairs) {
    if (support::Result<> done = SetField(name, value, p, v); !done) refusals.push_back(done.Why());
  }
  if (!refusals.empty()) {
    for (const auto& r : refusals) Say(r);
    Say("nothing was written");
    return kExitRefused;
  }
  if (support::Result<> saved = Commit(p, v); !saved) return ReportRecordFailure(saved);
  return 0;
}

int RunLoad(const std::string& file) {
  // The document is read and parsed before the records are loaded, so a bad document is reported
  // even in a folder without records.
  const support::Result<std::string> text = ReadDocument(file);
  if (!text) {
    Say(text.Why());
    return kExitRefused;
  }
  Json doc;
  try {
    doc = Json::parse(text.Value());
  } catch (const Json::parse_error& e) {
    Say(file + ": not valid JSON (" + e.what() + "); nothing was written");
    return kExitRefused;
  }
  int code = LoadBothRecords();
  if (code != 0) return code;
  records::PatientRecord p = records::Patient;
  records::VisitRecord v = records::Visit;
  if (support::Result<> done = ApplyJson(doc, p, v); !done) {
    // One reason a line, each for the document it came from.
    std::string why = done.Why();
    // npos is cut to the length, so the last line needs no line break. For "a\nb", of length 3,
    // the turns print 0..1 and 2..3, and from then becomes 4 and ends the loop.
    for (size_t from = 0, end; from <= why.size(); from = end + 1) {
      end = std::min(why.find('\n', from), why.size());
      Say(file + ": " + why.substr(from, end - from));
    }
    Say("nothing was written");
    return kExitRefused;
  }
  if (support::Result<> saved = Commit(p, v); !saved) return ReportRecordFailure(saved);
  return 0;
}

// Works from the field table alone, so it needs no record files.
int RunFields() {
  std::string out;
  const char* headings[] = {"Patient", "Visit", "Recording (written by acquire and replay)",
                            "Results"};
  // g is compared with the number of FieldGroup, so the headings must stand in the order of that
  // enumeration, and a new group needs a heading and a higher bound.
  for (int g = 0; g < 4; ++g) {
    out += headings[g];
    out += "\n";
    for (const FieldInfo& f : FieldTable()) {
      if (static_cast<int>(f.Group) != g) continue;
      std::string type;
      switch (f.Kind) {
        case FieldKind::Text: type = "String[" + std::to_string(f.Capacity) + "]"; break;
        case FieldKind::Stamp: type = "String[40] stamp"; break;
        case FieldKind::Integer: type = "Integer"; break;
        case FieldKind::Word: type = "Word"; break;
        case FieldKind::Boolean: type = "Boolean"; break;
        case FieldKind::Site: type = "Byte site"; break;
        case FieldKind::Single: type = "Single"; break;
      }
      // The number of rows is shown only for a field with more than one, so a plain array has one
      // pair of brackets and a table two, rows first.
      if (f.Rows > 1) type += "[" + std::to_string(f.Rows) + "]";
      if (f.IsArray()) type += "[" + std::to_string(f.Columns) + "]";
      std::string name = "  " + std::string(f.Name);
      // Padding to at least one character beyond the text keeps the columns apart when a name is
      // long. 31 for the name and 18 for the type make the 49 blanks that set the detail line
      // under the meaning.
      name.resize(std::max<size_t>(name.size() + 1, 31), ' ');
      type.resize(std::max<size_t>(type.size() + 1, 18), ' ');
      out += name + type + f.Meaning + "\n";
      std::string detail = FieldLimitText(f);
      if (*f.Unit) detail += "; " + std::string(f.Unit);
      detail += "; at byte " + std::to_string(f.Offset) + " of " + (f.InPatient ? "Patient" : "Visit");
      out += std::string(49, ' ') + detail + "\n";
    }
  }
  Out(out);
  return 0;
}

// Started in /a, b.json becomes /a/b.json, whatever folder -C names. "-" must pass unchanged, as
// ReadDocument takes it for standard input.
std::string CallersPath(std::string path) {
  if (path.empty() || path == "-" || StartFolder.empty() ||
      std::filesystem::path(path).is_absolute())
    return path;
  return (std::filesystem::path(StartFolder) / path).string();
}

// Goes to stderr, so messages do not mix with fields or JSON that another program reads from
// stdout. A null command leaves just "frontend:" in front.
void Say(const std::string& line, const char* command) {
  std::fprintf(stderr, "frontend%s%s: %s\n", command ? " " : "", command ? command : "",
               line.c_str());
}

// The record as it is laid out in the file. The buffer is sized in advance because EncodePatient
// is given only a pointer and cannot enlarge it.
std::vector<uint8_t> RecordBytes(const records::PatientRecord& p) {
  std::vector<uint8_t> b(records::kPatientRecordSize);
  records::EncodePatient(p, b.data());
  return b;
}

std::vector<uint8_t> RecordBytes(const records::VisitRecord& v) {
  std::vector<uint8_t> b(records::kVisitRecordSize);
  records::EncodeVisit(v, b.data());
  return b;
}

}  // namespace frontend
