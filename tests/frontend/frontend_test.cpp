// The front end's field table, value reading, JSON both ways and the readable layout;
// the note and the tables an export of ours carries, read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "formats/csv.h"
#include "formats/recording.h"
#include "formats/text.h"
#include "frontend/commands.h"
#include "frontend/exported.h"
#include "frontend/fields.h"
#include "records/output_file.h"
#include "tests/common/tempdir.h"

using namespace frontend;

namespace {

using Json = nlohmann::ordered_json;

// The raw images are filled with random bytes and decoded, so no limit is respected: length bytes
// may exceed a text's capacity, floats may be NaN and booleans may be neither 0 nor 1. Each draw
// of the generator gives one byte, its low 8 bits. With a fixed seed the same records come back on
// each run.
void RandomRecords(std::mt19937& rng, records::PatientRecord& p, records::VisitRecord& v) {
  std::vector<uint8_t> pb(records::kPatientRecordSize), vb(records::kVisitRecordSize);
  for (auto& b : pb) b = static_cast<uint8_t>(rng());
  for (auto& b : vb) b = static_cast<uint8_t>(rng());
  records::DecodePatient(pb.data(), p);
  records::DecodeVisit(vb.data(), v);
}

// Bytes an element of the field takes on disk.
int Width(const FieldInfo& f) {
  // Text and stamps are stored as a length byte followed by the full capacity of characters, hence
  // the + 1: a text of at most 40 characters takes 41 bytes however short its content is.
  switch (f.Kind) {
    case FieldKind::Text:
    case FieldKind::Stamp:
      return f.Capacity + 1;
    case FieldKind::Integer:
    case FieldKind::Word:
      return 2;
    case FieldKind::Boolean:
    case FieldKind::Site:
      return 1;
    case FieldKind::Single:
      return 4;
  }
  // A kind without a case above would get width 0, and the tiling test would then report a gap or
  // a short record at that field.
  return 0;
}

// Turns a zero-based running index into the name SetField and GetField take, whose indices count
// from 1. Two-dimensional fields are numbered row by row: with 33 columns, k = 49 gives row 49 /
// 33 + 1 = 2 and column 49 % 33 + 1 = 17, so "TransferFilters[2][17]".
std::string Element(const FieldInfo& f, int k) {
  // Single values must go without an index, as SetField refuses "PatientAge[1]".
  if (!f.IsArray()) return f.Name;
  if (f.Rows > 1)
    return std::string(f.Name) + "[" + std::to_string(k / f.Columns + 1) + "][" +
           std::to_string(k % f.Columns + 1) + "]";
  return std::string(f.Name) + "[" + std::to_string(k + 1) + "]";
}

// A value within the field's limits that differs from what fresh records hold.
std::string SomeValue(const FieldInfo& f, std::mt19937& rng) {
  // The generated text has to pass SetField's checks for the kind, so each case stays inside what
  // that kind accepts. A result may still equal the stored value, and a caller that needs a change
  // has to compare.
  switch (f.Kind) {
    case FieldKind::Text: {
      std::string s;
      // The length runs from 1 to the capacity, both included, so full fields are tried as well.
      // Capital letters take one byte in UTF-8 and in Latin-1, so the count of bytes equals the
      // count of characters.
      int n = 1 + static_cast<int>(rng() % f.Capacity);
      for (int i = 0; i < n; ++i) s += static_cast<char>('A' + rng() % 26);
      return s;
    }
    case FieldKind::Stamp:
      // 21 December 2026 is a Monday, so the weekday digit must be 1; a stamp whose digit
      // disagrees with its date is refused.
      return "2026/12/21/1|09:05:03:07";
    case FieldKind::Integer:
    case FieldKind::Word:
    case FieldKind::Site: {
      long long lo = static_cast<long long>(f.Low), hi = static_cast<long long>(f.High);
      // The + 1 makes both limits reachable: for 0..150 the remainder is taken by 151 and gives 0
      // to 150.
      long long x = lo + static_cast<long long>(rng() % static_cast<unsigned>(hi - lo + 1));
      // Zero is what many whole-number fields hold in fresh records, so it is swapped for the
      // upper limit. For Waveform2.SiteIndex that limit, 8, is itself the fresh value, which is
      // why the element test compares and draws again.
      if (x == 0) x = hi;
      return std::to_string(x);
    }
    case FieldKind::Boolean:
      return "true";
    case FieldKind::Single: {
      // Any finite float, from its bits, so that every digit matters.
      float x;
      // Random bits can form infinities and NaNs, which SetField refuses. Zero, of either sign,
      // may be what the field holds already, and the missing marker is refused by fields such as
      // CalibrationGain, so these are drawn again too.
      do {
        uint32_t bits = static_cast<uint32_t>(rng());
        std::memcpy(&x, &bits, 4);
      } while (!std::isfinite(x) || x == 0.0f || x == records::MissingValue);
      char buf[32];
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      // The hexadecimal form hands the 32 bits over unchanged, so no decimal rounding on the way
      // in can hide a difference later.
      std::snprintf(buf, sizeof buf, "0x%08X", bits);
      return buf;
    }
  }
  return "";
}

// GoogleTest builds a new fixture object for each test and runs SetUp first, so a change made to p
// or v in one test is not seen by the next. Within a test the changes add up.
struct Fresh : ::testing::Test {
  records::PatientRecord p;
  records::VisitRecord v;
  void SetUp() override { frontend::NewRecords(p, v); }
  void ExpectRefused(const std::string& name, const std::string& value,
                     const std::vector<std::string>& mentions) {
    // Images of both records are taken before the attempt. Comparing them afterwards catches a
    // list stored in part before its bad item was met, as with "5,1024" given to BeatOnsets[2],
    // where the 5 alone would be acceptable.
    auto before_p = frontend::RecordBytes(p);
    auto before_v = frontend::RecordBytes(v);
    support::Result<> done = frontend::SetField(name, value, p, v);
    const std::string& refusal = done.Why();
    EXPECT_FALSE(done.Ok()) << name << "=" << value << " was accepted";
    for (const auto& m : mentions)
      EXPECT_NE(refusal.find(m), std::string::npos) << "refusal \"" << refusal << "\" lacks " << m;
    EXPECT_EQ(frontend::RecordBytes(p), before_p) << name << "=" << value;
    EXPECT_EQ(frontend::RecordBytes(v), before_v) << name << "=" << value;
  }
  // Reads through the same text form a user would see. The check is an EXPECT because GoogleTest's
  // ASSERT macros return without a value and so cannot stand in a function that returns a string.
  std::string Get(const std::string& name) {
    support::Result<std::string> value = frontend::GetField(name, p, v);
    EXPECT_TRUE(value.Ok()) << value.Why();
    return value.Value();
  }
};

}  // namespace

// The table against the record layout: every element of every field lies at its offset,
// the fields and the unused stretches tile both records exactly, and setting one element
// changes no byte outside it.
TEST(FieldTable, TilesBothRecordsAtTheLayoutOffsets) {
  // The maps sort the spans by offset, so the order of the fields in the table does not matter to
  // the walk below.
  std::map<int, int> patientSpans, visitSpans;  // offset -> bytes
  for (const FieldInfo& f : FieldTable())
    (f.InPatient ? patientSpans : visitSpans)[f.Offset] = Width(f) * f.Count();
  for (int block : {473, 3586}) {
    // Bytes that no field in the table covers are entered by hand, or the walk would report them
    // as gaps. For the block at 473 they are bytes 3560 to 3563 and 3576 to 3577; the block at
    // 3586 repeats the same pattern.
    visitSpans[block + 3087] = 4;  // unused stretches
    visitSpans[block + 3103] = 2;
  }
  visitSpans[0] = 41;
  visitSpans[164] = 41;
  for (auto [spans, size] : {std::pair{&patientSpans, records::kPatientRecordSize},
                             std::pair{&visitSpans, records::kVisitRecordSize}}) {
    // The variable holds the first byte not yet covered. A span that starts after it leaves a gap
    // and one that starts before it overlaps its neighbour; after the span of 41 bytes at 0 the
    // next must start at 41.
    int at = 0;
    for (auto [offset, bytes] : *spans) {
      EXPECT_EQ(offset, at) << "gap or overlap before offset " << offset;
      // Counting on from the span's real offset keeps one misplaced field from failing the check
      // for the rest that follow.
      at = offset + bytes;
    }
    // Without this, a stretch left over at the end of the record, or a last field running past it,
    // would go unnoticed.
    EXPECT_EQ(at, size);
  }
}

// Compares full images of both records before and after one SetField, so a write of the wrong
// width, at the wrong index or into the other record shows up as a changed byte outside the
// element.
TEST(FieldTable, EachElementWritesOnlyItsOwnBytes) {
  std::mt19937 rng(11);
  for (const FieldInfo& f : FieldTable()) {
    // First, last and one random element stand for the whole array, as trying each sample would be
    // slow. The set drops duplicates, so a single value, where the three indices are 0, is tried
    // once.
    std::set<int> ks = {0, f.Count() - 1, static_cast<int>(rng() % f.Count())};
    for (int k : ks) {
      records::PatientRecord p;
      records::VisitRecord v;
      // Fresh records for each element keep an earlier write from showing up in this comparison.
      NewRecords(p, v);
      auto bp = RecordBytes(p), bv = RecordBytes(v);
      std::string value;
      support::Result<std::string> got = GetField(Element(f, k), p, v);
      ASSERT_TRUE(got.Ok()) << got.Why();
      const std::string current = got.Value();
      // Setting a field to what it already reads as leaves its bytes alone, and the check for a
      // change at the end would then fail. The draw is repeated until the text differs from the
      // current one.
      do value = SomeValue(f, rng);
      while (value == current);
      support::Result<> done = SetField(Element(f, k), value, p, v);
      ASSERT_TRUE(done.Ok()) << done.Why() << " " << Element(f, k) << "=" << value;
      auto ap = RecordBytes(p), av = RecordBytes(v);
      const auto& before = f.InPatient ? bp : bv;
      const auto& after = f.InPatient ? ap : av;
      EXPECT_EQ(f.InPatient ? av : ap, f.InPatient ? bv : bp) << "the other record changed";
      // The range excludes its end: for elements of two bytes, k = 2 covers Offset + 4 and Offset
      // + 5.
      int from = f.Offset + k * Width(f), to = from + Width(f);
      bool changed = false;
      for (int i = 0; i < static_cast<int>(before.size()); ++i) {
        // Bytes inside the element may stay equal too, as a small change to a number can alter
        // just its low byte. One changed byte is therefore enough for success.
        if (before[i] == after[i]) continue;
        changed = true;
        EXPECT_TRUE(i >= from && i < to) << Element(f, k) << " changed byte " << i;
      }
      EXPECT_TRUE(changed) << Element(f, k) << "=" << value << " changed nothing";
    }
  }
}

TEST(FieldTable, NamesAreFoundWhateverTheirCase) {
  for (const FieldInfo& f : FieldTable()) {
    std::string lower = f.Name;
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The address is compared, not the content, so FindField must return the entry of the table
    // itself and FieldTable must hand out the same table on each call.
    EXPECT_EQ(FindField(f.Name), &f);
    EXPECT_EQ(FindField(lower), &f);
  }
  EXPECT_EQ(frontend::FindField("Waveform3.SiteIndex"), nullptr);
  EXPECT_EQ(frontend::FindField("Unused0"), nullptr);
  EXPECT_EQ(frontend::FindField(""), nullptr);
}

TEST_F(Fresh, NewRecordsStartWithEveryResultMissing) {
  for (const FieldInfo& f : FieldTable()) {
    // The table's own flag picks the fields, so a result field added later with MayBeMissing set
    // is covered without touching the test.
    if (f.MayBeMissing) {
      EXPECT_EQ(Get(f.Name), "missing") << f.Name;
    }
  }
  for (auto* b : {&v.Waveform1, &v.Waveform2}) {
    EXPECT_EQ(b->PulseLength, 0);
    EXPECT_EQ(b->OnsetIndex, 0);
    EXPECT_EQ(b->LowerMarkIndex, 0);
    EXPECT_EQ(b->FirstPeakIndex, 0);
    EXPECT_EQ(b->SecondPeakIndex, 0);
  }
  // The two blocks start at different sites, 1 (RADIAL) and 8. Site 0, the ECG, would not do for
  // the first block, whose limits are 1..8, while the second accepts 0..8.
  EXPECT_EQ(v.Waveform1.SiteIndex, 1);
  EXPECT_EQ(v.Waveform2.SiteIndex, 8);
  EXPECT_EQ(v.TriggerChannel, 0);
  EXPECT_EQ(v.NewRecording, 0);
  EXPECT_EQ(p.TransferFilters, records::BuiltInFilters);
  // The stamp of a new record must be well formed and already in stored form: parsing it has to
  // give back the same text, weekday digit included.
  support::Result<std::string> stamp = support::ParseStampInput(v.VisitStamp.Text());
  EXPECT_TRUE(stamp.Ok()) << stamp.Why();
  EXPECT_EQ(stamp.Value(), v.VisitStamp.Text());
}

// Shows what input is tolerated: names of fields and sites in either case, blanks around site
// numbers and booleans, a leading plus sign and floats given by their bits. For 0x44FA0000 the
// exponent is 137 - 127 = 10 and the fraction 1.953125, so the value is 1.953125 x 1024 = 2000.
TEST_F(Fresh, AcceptedValuesAreStoredAsMeant) {
  struct Case {
    const char* Name;
    const char* Value;
    const char* Read;  // as GetField gives it back
  } cases[] = {
      {"PatientName", "DOE, JANE", "DOE, JANE"},
      {"patientname", "lower case name", "lower case name"},
      {"PatientSex", "F", "F"},
      {"PatientAge", "+54", "54"},
      {"PatientAge", "0", "0"},
      {"OperatorId", "65535", "65535"},
      {"Waveform1.SiteIndex", "carotid", "2"},
      {"Waveform1.SiteIndex", " 8 ", "8"},
      {"Waveform2.SiteIndex", "Dorsalis-Pedis", "7"},
      {"Waveform2.SiteIndex", "ECG", "0"},
      {"TriggerChannel", " True ", "true"},
      {"TriggerChannel", "FALSE", "false"},
      {"NewRecording", "true", "true"},
      {"HeartRate", "72.5", "72.5"},
      {"HeartRate", "missing", "missing"},
      {"HeartRate", "-32767", "missing"},  // the same bits
      {"Waveform2.AugmentationIndex", "0.25", "0.25"},
      {"CalibrationGain", "0", "0"},
      {"CalibrationZero", "-1e-3", "-0.001"},
      {"Waveform1.DpDtMax", "0x44FA0000", "2000"},
      {"TransferFilters[2][17]", "0.5", "0.5"},
      {"BeatOnsets[2]", "1023", "1023"},
      {"Waveform1.Samples[1024]", "-32768", "-32768"},
      {"VisitStamp", "2026-12-21", "2026/12/21/1|00:00:00:00"},
      {"VisitStamp", "2026-12-21T09:05", "2026/12/21/1|09:05:00:00"},
      {"VisitStamp", "2000-02-29 23:59:59.99", "2000/02/29/2|23:59:59:99"},
      {"VisitStamp", "1900-03-01 12:00:01", "1900/03/01/4|12:00:01:00"},
      {"VisitStamp", "2024/01/01/1|00:00:00:00", "2024/01/01/1|00:00:00:00"},
  };
  // The rows share one pair of records and run in order, so each value is read back at once,
  // before a later row for the same field replaces it.
  for (const auto& c : cases) {
    EXPECT_TRUE(frontend::SetField(c.Name, c.Value, p, v).Ok()) << c.Name << "=" << c.Value;
    EXPECT_EQ(Get(c.Name), c.Read) << c.Name << "=" << c.Value;
  }
}

TEST_F(Fresh, ListsFillFromTheAddressedElement) {
  ASSERT_TRUE(frontend::SetField("BeatOnsets", "126, 254,382", p, v).Ok());
  // Index 3 counts from 1 and is BeatOnsets[2] in memory. The list overwrites the 382 stored by
  // the line before and puts 500 after it, while the first two entries and those past the list
  // keep their values.
  ASSERT_TRUE(frontend::SetField("BeatOnsets[3]", "400,500", p, v).Ok());
  EXPECT_EQ(v.BeatOnsets[0], 126);
  EXPECT_EQ(v.BeatOnsets[1], 254);
  EXPECT_EQ(v.BeatOnsets[2], 400);
  EXPECT_EQ(v.BeatOnsets[3], 500);
  EXPECT_EQ(v.BeatOnsets[4], 0);
  EXPECT_EQ(Get("BeatOnsets[2]"), "254");

  // A coefficient set is filled within itself, never into the next set.
  std::string set33;
  // Builds "1,2,...,33", exactly one full set of coefficients, so the last value lands on the
  // set's last element and one more would spill over.
  for (int i = 1; i <= 33; ++i) set33 += (i > 1 ? "," : "") + std::to_string(i);
  ASSERT_TRUE(frontend::SetField("TransferFilters[3]", set33, p, v).Ok());
  EXPECT_EQ(p.TransferFilters[2][0], 1.0f);
  EXPECT_EQ(p.TransferFilters[2][32], 33.0f);
  // The set that follows directly in memory must still be the built-in one.
  EXPECT_EQ(p.TransferFilters[3], records::BuiltInFilters[3]);
  EXPECT_EQ(Get("TransferFilters[3]"), set33);
  // From coefficient 32 of 33 two places are left, so three values are refused although the next
  // set would have had room for the third.
  ExpectRefused("TransferFilters[3][32]", "1,2,3", {"3 values", "only 2 fit"});
  ExpectRefused("TransferFilters[3]", set33 + ",34", {"34 values", "only 33"});
}

// Each row must be refused with a message that contains the listed pieces. Many values sit just
// past a limit, such as 65536 for 0..65535 or 41 characters for 40. In a list the message names
// the element at fault: "5,1024" from BeatOnsets[2] fails at BeatOnsets[3].
TEST_F(Fresh, RefusalsNameTheFieldAndTheLimit) {
  struct Case {
    const char* Name;
    std::string Value;
    std::vector<std::string> Mentions;
  } cases[] = {
      {"PatientName", std::string(41, 'x'), {"PatientName", "41 characters", "at most 40"}},
      {"PatientId", "12345678901", {"PatientId", "at most 10"}},
      {"PatientSex", "FEM", {"PatientSex", "at most 2"}},
      {"PatientAddress", std::string(57, 'a'), {"PatientAddress", "at most 56"}},
      {"Medication2", std::string(41, 'm'), {"Medication2", "at most 40"}},
      {"PatientName", "\xE2\x82\xAC", {"PatientName", "U+20AC"}},
      {"PatientAge", "151", {"PatientAge", "151", "0..150"}},
      {"PatientAge", "-1", {"PatientAge", "0..150"}},
      {"PatientAge", "54 years", {"PatientAge", "not a whole number"}},
      {"PatientAge", "99999999999999999999999", {"PatientAge", "not a whole number"}},
      {"OperatorId", "65536", {"OperatorId", "0..65535"}},
      {"Waveform1.SiteIndex", "0", {"Waveform1.SiteIndex", "ECG", "1..8"}},
      {"Waveform1.SiteIndex", "ECG", {"Waveform1.SiteIndex", "1..8"}},
      {"Waveform2.SiteIndex", "9", {"Waveform2.SiteIndex", "0..8"}},
      {"Waveform2.SiteIndex", "knee", {"Waveform2.SiteIndex", "not a site", "0..8"}},
      {"TriggerChannel", "2", {"TriggerChannel", "true or false"}},
      {"TriggerChannel", "yes", {"TriggerChannel", "true or false"}},
      {"TriggerChannel", "no", {"TriggerChannel", "true or false"}},
      {"NewRecording", "on", {"NewRecording", "true or false"}},
      {"NewRecording", "1", {"NewRecording", "true or false"}},
      {"TriggerChannel", "0", {"TriggerChannel", "true or false"}},
      {"Waveform1.PulseLength", "257", {"Waveform1.PulseLength", "0..256"}},
      {"Waveform2.FirstPeakIndex", "-1", {"Waveform2.FirstPeakIndex", "0..256"}},
      {"BeatOnsets[1]", "1024", {"BeatOnsets[1]", "0..1023"}},
      {"HeartRate", "fast", {"HeartRate", "not a number", "a finite number, or missing"}},
      {"HeartRate", "1e39", {"HeartRate", "range of a Single"}},
      {"HeartRate", "inf", {"HeartRate", "not allowed"}},
      {"HeartRate", "0x7FC00000", {"HeartRate", "NaN", "not allowed"}},
      {"HeartRate", "", {"HeartRate", "not a number"}},
      {"CalibrationGain", "missing", {"CalibrationGain", "cannot be missing"}},
      {"Waveform1.AveragedPulse[1]", "missing", {"AveragedPulse[1]", "cannot be missing"}},
      {"VisitStamp", "2026/12/21/3|09:05:03:07", {"VisitStamp", "Monday", "weekday digit 1"}},
      {"VisitStamp", "2026-13-01", {"VisitStamp", "month 13"}},
      {"VisitStamp", "2025-02-29", {"VisitStamp", "day 29", "1..28"}},
      {"VisitStamp", "2026-12-21 24:00", {"VisitStamp", "hour 24"}},
      {"VisitStamp", "21.12.2026", {"VisitStamp", "not a date and time"}},
      {"VisitStamp", "2026-12-21 09:05:03.7", {"VisitStamp", "not a date and time"}},
      {"Nonsense", "1", {"Nonsense", "no such field"}},
      {"PatientAge[1]", "3", {"PatientAge", "single value"}},
      {"BeatOnsets[0]", "3", {"BeatOnsets[0]", "1..128"}},
      {"BeatOnsets[129]", "3", {"BeatOnsets[129]", "1..128"}},
      {"BeatOnsets[x]", "3", {"BeatOnsets[x]", "not a field name"}},
      {"BeatOnsets", "3", {"BeatOnsets", "holds 128 values", "BeatOnsets[1]"}},
      {"BeatOnsets[127]", "1,2,3", {"3 values", "only 2 fit"}},
      {"BeatOnsets", "1,,2", {"BeatOnsets", "empty item"}},
      {"BeatOnsets[2]", "5,1024", {"BeatOnsets[3]", "0..1023"}},
      {"TransferFilters[9]", "1", {"TransferFilters[9]", "1..8"}},
      {"TransferFilters[1][0]", "1", {"TransferFilters[1][0]", "1..33"}},
      {"TransferFilters[1][2][3]", "1", {"TransferFilters", "two indices"}},
  };
  for (const auto& c : cases) ExpectRefused(c.Name, c.Value, c.Mentions);
}

// Giving back what a field already reads as leaves its bytes exactly as stored, even
// where the stored bytes lie outside what the tool would write itself.
TEST_F(Fresh, UnchangedValuesKeepTheirStoredBytes) {
  // The fields are written directly because SetField would refuse these values. 2 is not what the
  // tool writes for true, 300 is over the age limit of 150, and the length 200 claims more than
  // the 40 characters the name can hold.
  v.TriggerChannel = 2;
  p.PatientAge = 300;
  p.PatientName.Length = 200;  // damaged: more than the field holds
  for (int i = 0; i < 40; ++i) p.PatientName.Chars[i] = static_cast<uint8_t>('a' + i % 26);
  // A NaN with an extra low bit set: a text form that said just NaN would lose that bit, and the
  // comparison of bytes would fail.
  uint32_t nanBits = 0x7FC00001;
  std::memcpy(&v.HeartRate, &nanBits, 4);
  v.VisitStamp.Set("not a stamp");
  auto bp = frontend::RecordBytes(p), bv = frontend::RecordBytes(v);
  for (const char* name : {"TriggerChannel", "PatientAge", "PatientName", "HeartRate",
                           "VisitStamp"}) {
    // The text comes from GetField itself, so SetField can recognise it as the present value and
    // leave the bytes alone instead of applying the limits.
    std::string value = Get(name);
    EXPECT_TRUE(frontend::SetField(name, value, p, v).Ok()) << name << "=" << value;
  }
  EXPECT_EQ(frontend::RecordBytes(p), bp);
  EXPECT_EQ(frontend::RecordBytes(v), bv);
  // A different value must lie within the limits again.
  ExpectRefused("PatientAge", "301", {"0..150"});
  EXPECT_TRUE(frontend::SetField("TriggerChannel", "true", p, v).Ok());
  // The stored 2 reads as "true", so setting true counts as no change. Going through false makes
  // the next true a real write, and that stores the tool's own value, 1.
  EXPECT_EQ(v.TriggerChannel, 2) << "true was already true";
  EXPECT_TRUE(frontend::SetField("TriggerChannel", "false", p, v).Ok());
  EXPECT_TRUE(frontend::SetField("TriggerChannel", "true", p, v).Ok());
  EXPECT_EQ(v.TriggerChannel, 1);
}

TEST_F(Fresh, ShorterTextKeepsTheCharactersPastIt) {
  ASSERT_TRUE(frontend::SetField("PatientName", "ABCDEFGH", p, v).Ok());
  ASSERT_TRUE(frontend::SetField("PatientName", "XY", p, v).Ok());
  // Byte 0 is the name's length and the characters follow. After "XY" the length is 2, while C to
  // H of the longer name stay in place. Tests that compare whole images depend on this and must
  // start from records with the same leftover characters.
  auto b = frontend::RecordBytes(p);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 9), "XYCDEFGH");
}

TEST_F(Fresh, TextsAreLatin1InTheRecordAndUtf8Outside) {
  ASSERT_TRUE(frontend::SetField("PatientName", "M\xC3\xBCller", p, v).Ok());  // "Müller" in UTF-8
  // "Müller" is 7 bytes in UTF-8 but 6 characters, and the record holds one byte for each: C3 BC
  // becomes FC.
  EXPECT_EQ(p.PatientName.Length, 6);
  EXPECT_EQ(p.PatientName.Chars[1], 0xFC);
  EXPECT_EQ(Get("PatientName"), "M\xC3\xBCller");
  // Bytes that are not UTF-8 are taken as they come.
  ASSERT_TRUE(frontend::SetField("PatientName", "M\xFCller", p, v).Ok());
  // The byte FC cannot occur in UTF-8, so the input is not converted and is stored as given.
  EXPECT_EQ(p.PatientName.Text(), "M\xFCller");
  // 40 Latin-1 characters fit, though they are 80 bytes of UTF-8.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(frontend::SetField("PatientName", wide, p, v).Ok());
  // The limit counts characters after the conversion to Latin-1. Counting the input's 80 bytes
  // would wrongly refuse a name that fills the field exactly.
  EXPECT_EQ(p.PatientName.Length, 40);
}

// What RecordsToJson writes, ApplyJson reads back to the same bytes: onto other records
// with the fields set anew, and onto the same records as a change of nothing.
TEST(Json, EveryFieldComesBackBitForBit) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 40; ++round) {
    records::PatientRecord base_p, p;
    // The base records hold random bytes, and p and v start as copies of them. The base is kept
    // because the records read back must begin with the same leftover characters past shorter
    // texts, which neither the document nor SetField carries.
    records::VisitRecord base_v, v;
    RandomRecords(rng, base_p, base_v);
    p = base_p;
    v = base_v;
    // Setting each element first brings the values inside the limits. The document is later
    // applied to records with other content, where an out-of-range value would be refused as a
    // change.
    for (const FieldInfo& f : FieldTable()) {
      for (int k = 0; k < f.Count(); ++k) {
        std::string value = SomeValue(f, rng);
        ASSERT_TRUE(SetField(Element(f, k), value, p, v).Ok()) << Element(f, k) << "=" << value;
      }
    }
    // SomeValue gives no missing value, so in rounds 1, 5, 9 and so on one is set by hand, to send
    // a JSON null through the round trip as well.
    if (round % 4 == 1) {
      ASSERT_TRUE(frontend::SetField("HeartRate", "missing", p, v).Ok());
    }
    std::string text = frontend::JsonText(p, v);
    Json doc = Json::parse(text);
    // Starting from the base instead of a copy of p matters: an ApplyJson that stored nothing
    // would leave q unlike p and be caught.
    records::PatientRecord q = base_p;
    records::VisitRecord w = base_v;
    support::Result<> done = frontend::ApplyJson(doc, q, w);
    ASSERT_TRUE(done.Ok()) << done.Why();
    EXPECT_EQ(frontend::RecordBytes(q), frontend::RecordBytes(p)) << "round " << round;
    EXPECT_EQ(frontend::RecordBytes(w), frontend::RecordBytes(v)) << "round " << round;

    // The same through the text of GetField and SetField, field by field.
    q = base_p;
    w = base_v;
    for (const FieldInfo& f : FieldTable()) {
      support::Result<std::string> got = GetField(f.Name, p, v);
      ASSERT_TRUE(got.Ok()) << got.Why();
      const std::string& value = got.Value();
      // The failure message shows the first 80 characters at most, as the text of a sample block
      // holds 1024 numbers.
      ASSERT_TRUE(SetField(f.Name, value, q, w).Ok()) << f.Name << "=" << value.substr(0, 80);
    }
    EXPECT_EQ(frontend::RecordBytes(q), frontend::RecordBytes(p)) << "round " << round;
    EXPECT_EQ(frontend::RecordBytes(w), frontend::RecordBytes(v)) << "round " << round;
  }
}

TEST(Json, AnyStoredRecordsGoBackUnchanged) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    records::PatientRecord p;
    records::VisitRecord v;
    RandomRecords(rng, p, v);  // NaNs, damaged lengths, values beyond every limit
    auto bp = frontend::RecordBytes(p), bv = frontend::RecordBytes(v);
    Json doc = Json::parse(frontend::JsonText(p, v));
    // The document goes back onto the records it came from, so each value counts as unchanged and
    // skips the limits. That is what lets records with impossible ages or broken stamps pass here.
    support::Result<> done = frontend::ApplyJson(doc, p, v);
    ASSERT_TRUE(done.Ok()) << done.Why();
    EXPECT_EQ(frontend::RecordBytes(p), bp);
    EXPECT_EQ(frontend::RecordBytes(v), bv);
  }
}

TEST(Json, ValuesAreWrittenPlainly) {
  records::PatientRecord p;
  records::VisitRecord v;
  frontend::NewRecords(p, v);
  ASSERT_TRUE(frontend::SetField("HeartRate", "0.1", p, v).Ok());
  ASSERT_TRUE(frontend::SetField("Waveform1.SiteIndex", "RADIAL", p, v).Ok());
  ASSERT_TRUE(frontend::SetField("PatientName", "M\xC3\xBCller", p, v).Ok());
  uint32_t nanBits = 0x7FC00000;
  // The bits are copied in directly because SetField refuses a NaN. JSON has no number for it, so
  // the value is expected as a text of its bits.
  std::memcpy(&v.CalibrationGain, &nanBits, 4);
  Json doc = frontend::RecordsToJson(p, v);
  // The dumped text is compared, not the number, to see which digits are written. The float
  // nearest to 0.1 widened to double would print as 0.10000000149011612; the shortest decimal that
  // leads back to the same float is wanted.
  EXPECT_EQ(doc["Visit"]["HeartRate"].dump(), "0.1");
  // Stored as the float nearest to pi.
  ASSERT_TRUE(frontend::SetField("HeartRate", "3.14159265358979", p, v).Ok());
  EXPECT_EQ(frontend::RecordsToJson(p, v)["Visit"]["HeartRate"].dump(), "3.1415927");
  ASSERT_TRUE(frontend::SetField("HeartRate", "1e-7", p, v).Ok());
  EXPECT_EQ(frontend::RecordsToJson(p, v)["Visit"]["HeartRate"].dump(), "1e-07");
  ASSERT_TRUE(frontend::SetField("HeartRate", "0.1", p, v).Ok());
  // The document was built before the later changes to HeartRate and is not affected by them. A
  // missing result appears in it as null, not as the number stored for it.
  EXPECT_TRUE(doc["Visit"]["ReferenceAge"].is_null());
  EXPECT_EQ(doc["Visit"]["CalibrationGain"], "0x7FC00000");
  EXPECT_EQ(doc["Visit"]["Waveform1"]["SiteIndex"], 1);
  EXPECT_EQ(doc["Visit"]["TriggerChannel"], false);
  EXPECT_EQ(doc["Patient"]["PatientName"], "M\xC3\xBCller");
  // The coefficients are nested as 8 lists of 33, while samples, averaged pulse and beat onsets
  // are flat lists at full length, trailing zeros included.
  EXPECT_EQ(doc["Patient"]["TransferFilters"].size(), 8u);
  EXPECT_EQ(doc["Patient"]["TransferFilters"][0].size(), 33u);
  EXPECT_EQ(doc["Visit"]["Waveform2"]["Samples"].size(), 1024u);
  EXPECT_EQ(doc["Visit"]["Waveform2"]["AveragedPulse"].size(), 256u);
  EXPECT_EQ(doc["Visit"]["BeatOnsets"].size(), 128u);
  EXPECT_FALSE(doc["Visit"].contains("Unused0"));
  // Control characters, DEL and C1 included, are escaped in the document text.
  p.PatientId.Set(std::string("\x1B[2J\x7F\x85", 6));
  std::string text = frontend::JsonText(p, v);
  EXPECT_EQ(text.find('\x1B'), std::string::npos);
  EXPECT_EQ(text.find('\x7F'), std::string::npos);
  // C2 85 is the UTF-8 form of the single Latin-1 byte 85 put into the field. Parsing the escaped
  // text must still give the character back, as the last check shows.
  EXPECT_EQ(text.find("\xC2\x85"), std::string::npos);
  EXPECT_EQ(Json::parse(text)["Patient"]["PatientId"], "\x1B[2J\x7F\xC2\x85");
}

TEST(Json, DocumentsMayNameFieldsInEitherLayout) {
  records::PatientRecord p;
  records::VisitRecord v;
  frontend::NewRecords(p, v);
  // Four ways to address a field are mixed on purpose: a bare name, a dotted name, objects nested
  // under Visit or Patient, and a name with an index. Numbers may also come as text, like "100",
  // and 54.0 passes as a whole number.
  Json doc = Json::parse(R"({
    "PatientName": "DOE, JANE",
    "Waveform1.SiteIndex": "carotid",
    "Visit": {"HeartRate": 72, "Waveform2": {"AugmentationIndex": null, "PulseLength": 3,
              "AveragedPulse": [80, 90.5, "100"]}, "TriggerChannel": true},
    "Patient": {"TransferFilters": [[1, 2], [3]], "PatientAge": 54.0},
    "BeatOnsets[2]": [10, 20]
  })");
  support::Result<> done = frontend::ApplyJson(doc, p, v);
  ASSERT_TRUE(done.Ok()) << done.Why();
  EXPECT_EQ(p.PatientName.Text(), "DOE, JANE");
  EXPECT_EQ(v.Waveform1.SiteIndex, 2);
  EXPECT_EQ(v.HeartRate, 72.0f);
  EXPECT_EQ(v.Waveform2.AugmentationIndex, records::MissingValue);
  EXPECT_EQ(v.Waveform2.PulseLength, 3);
  EXPECT_EQ(v.Waveform2.AveragedPulse[1], 90.5f);
  EXPECT_EQ(v.Waveform2.AveragedPulse[2], 100.0f);
  // A list shorter than its field leaves the rest alone: the pulse stays 0 after three values, and
  // the first filter set keeps its built-in coefficients from the third on.
  EXPECT_EQ(v.Waveform2.AveragedPulse[3], 0.0f);
  EXPECT_EQ(v.TriggerChannel, 1);
  EXPECT_EQ(p.TransferFilters[0][0], 1.0f);
  EXPECT_EQ(p.TransferFilters[0][1], 2.0f);
  EXPECT_EQ(p.TransferFilters[0][2], records::BuiltInFilters[0][2]);
  EXPECT_EQ(p.TransferFilters[1][0], 3.0f);
  EXPECT_EQ(p.PatientAge, 54);
  // The key "BeatOnsets[2]" starts at the second entry, so the first one stays 0.
  EXPECT_EQ(v.BeatOnsets[0], 0);
  EXPECT_EQ(v.BeatOnsets[1], 10);
  EXPECT_EQ(v.BeatOnsets[2], 20);
}

// One refusal anywhere leaves both records as they were, and every refusal is reported.
TEST(Json, RefusalsLeaveBothRecordsUntouched) {
  records::PatientRecord p;
  records::VisitRecord v;
  frontend::NewRecords(p, v);
  // The same two images serve for all the cases, as no refused document may change a byte. The
  // first case pairs an acceptable name with a bad age, so storing fields while still checking
  // others would be seen.
  auto bp = frontend::RecordBytes(p), bv = frontend::RecordBytes(v);
  struct Case {
    const char* Document;
    std::vector<std::string> Mentions;
  } cases[] = {
      {R"({"PatientName": "X", "PatientAge": 200})", {"PatientAge", "0..150"}},
      {R"({"PatientName": 12})", {"PatientName", "expects a text"}},
      {R"({"Patient": {"HeartRate": 1}})", {"Patient.HeartRate", "no such field in Patient"}},
      {R"({"Visit": {"Waveform1": {"Bogus": 1}}})", {"Visit.Waveform1.Bogus", "no such field"}},
      {R"({"HeartRate": [1, 2]})", {"HeartRate", "single value"}},
      {R"({"BeatOnsets": 5})", {"BeatOnsets", "give a list"}},
      {R"({"BeatOnsets": [[5]]})", {"BeatOnsets", "list of single values"}},
      {R"({"TransferFilters": [[1], [2], [3], [4], [5], [6], [7], [8], [9]]})",
       {"TransferFilters", "9 sets"}},
      {R"({"TransferFilters": [[1], 2]})", {"TransferFilters[2]", "list of coefficients"}},
      {R"({"Waveform1.PulseLength": 12.5})", {"Waveform1.PulseLength", "not a whole number"}},
      {R"({"Waveform1.SiteIndex": null})", {"Waveform1.SiteIndex", "whole number"}},
      {R"({"CalibrationGain": null})", {"CalibrationGain", "cannot be missing"}},
      {R"({"HeartRate": 1e300})", {"HeartRate", "range of a Single"}},
      {R"({"TriggerChannel": "perhaps"})", {"TriggerChannel", "true or false"}},
      {R"({"TriggerChannel": "yes"})", {"TriggerChannel", "true or false"}},
      {R"({"TriggerChannel": 1})", {"TriggerChannel", "true or false"}},
      {R"([1, 2])", {"not a JSON object"}},
  };
  for (const auto& c : cases) {
    support::Result<> done = frontend::ApplyJson(Json::parse(c.Document), p, v);
    ASSERT_FALSE(done.Ok()) << c.Document;
    const std::string& all = done.Why();
    for (const auto& m : c.Mentions)
      EXPECT_NE(all.find(m), std::string::npos) << c.Document << " -> " << all;
    EXPECT_EQ(frontend::RecordBytes(p), bp) << c.Document;
    EXPECT_EQ(frontend::RecordBytes(v), bv) << c.Document;
  }
  // Every reason is given, one a line.
  support::Result<> done =
      frontend::ApplyJson(Json::parse(R"({"PatientAge": 200, "OperatorId": -3, "X": 1})"), p, v);
  ASSERT_FALSE(done.Ok());
  // Three entries are refused: an age of 200, a negative OperatorId and the unknown name X. Two
  // line breaks mean three lines with none at the end.
  EXPECT_EQ(std::count(done.Why().begin(), done.Why().end(), '\n'), 2) << done.Why();
}

// One line of the readable layout: the name in a column of its own, then the value.
std::string ShowLine(const std::string& name, const std::string& value) {
  // The value starts after 32 characters: two blanks, the name and padding.
  // "Waveform2.AugmentationIndex" has 27 characters and so gets 3 blanks. A name over 30
  // characters would be cut by resize. The line breaks at both ends make the search match a whole
  // line, so a longer value with the same beginning does not pass.
  std::string line = "  " + name;
  line.resize(32, ' ');
  return "\n" + line + value + "\n";
}

TEST_F(Fresh, ShowLayoutSaysMissingAndSummarisesTheRecording) {
  std::string text = frontend::ShowText(p, v);
  // -32767 is the stored marker for a missing result and must not reach the reader as if it were a
  // measurement.
  EXPECT_EQ(text.find("-32767"), std::string::npos) << text;
  EXPECT_NE(text.find(ShowLine("HeartRate", "missing")), std::string::npos) << text;
  EXPECT_NE(text.find(ShowLine("Waveform2.AugmentationIndex", "missing")), std::string::npos);
  EXPECT_NE(text.find(ShowLine("Waveform1.Samples", "none (all 0)")), std::string::npos);
  EXPECT_NE(text.find(ShowLine("BeatOnsets", "none")), std::string::npos);
  EXPECT_NE(text.find(ShowLine("CalibrationGain", "0 (not calibrated)")), std::string::npos);
  EXPECT_NE(text.find(ShowLine("Waveform1.AveragedPulse", "none")), std::string::npos);

  // One change for each way the layout rewrites a value: units, percent, time, range, summary,
  // escaped text or site name. The fourth and fifth beat onsets stay 0 while the sixth is set, to
  // test a list with a hole in it.
  struct Change {
    const char* Name;
    std::string Value;
  } changes[] = {
      {"HeartRate", "72"},
      {"Waveform2.AugmentationIndex", "0.25"},
      {"Waveform1.FirstPeakIndex", "16"},
      {"Waveform1.Samples[10]", "3190,-12"},
      {"BeatOnsets", "126,254,1022"},
      {"BeatOnsets[6]", "7"},
      {"CalibrationGain", "20"},
      {"PatientName", std::string("A\x1B[31mB", 7)},
      {"Waveform1.SiteIndex", "CAROTID"},
      {"TransferFilters[2][1]", "0.5"},
      {"Waveform1.PulseLength", "3"},
      {"Waveform1.AveragedPulse", "80,120.5,95"},
  };
  for (const auto& c : changes)
    ASSERT_TRUE(frontend::SetField(c.Name, c.Value, p, v).Ok()) << c.Name;
  text = frontend::ShowText(p, v);
  // The peak index 16 reads as 125 ms because samples are 1/128 s apart: 16 / 128 = 0.125 s. The
  // sample range runs from -12 to 3190 with the untouched zeros in between. The beat list stops at
  // its first 0 and merely counts the 7 found beyond it.
  const std::pair<const char*, const char*> lines[] = {
      {"HeartRate", "72 beats/min"},
      {"Waveform2.AugmentationIndex", "0.25 (25 %)"},
      {"Waveform1.FirstPeakIndex", "16 (125 ms)"},
      {"Waveform1.Samples", "1024 samples, -12 .. 3190 counts"},
      {"BeatOnsets", "126 254 1022 (1 more non-zero entry after the first 0)"},
      {"CalibrationGain", "20 counts/mmHg"},
      {"PatientName", "A\\x1B[31mB"},
      {"Waveform1.SiteIndex", "2 CAROTID"},
      {"TransferFilters[1]", "RADIAL: built-in, sum 0.999996"},
      {"TransferFilters[2]", "CAROTID: own coefficients, sum 1.5"},
      {"Waveform1.AveragedPulse", "3 points, 80 .. 120.5 mmHg"},
  };
  for (const auto& [name, value] : lines)
    EXPECT_NE(text.find(ShowLine(name, value)), std::string::npos) << name << "\n" << text;
  // The name holds an escape sequence that would colour a terminal; it must come out as the
  // visible text \x1B instead.
  EXPECT_EQ(text.find('\x1B'), std::string::npos) << "a control character reached the terminal";
}

TEST(Stamp, InputsBecomeStampsWithTheirWeekday) {
  struct Case {
    const char* Input;
    const char* Stamp;
  } cases[] = {
      {"2026-12-21 09:05:03.07", "2026/12/21/1|09:05:03:07"},
      {"2026-12-27", "2026/12/27/0|00:00:00:00"},
      {"2027-01-02t23:59", "2027/01/02/6|23:59:00:00"},
      {"1999-12-31 23:59:59", "1999/12/31/5|23:59:59:00"},
      {"2100-02-28", "2100/02/28/0|00:00:00:00"},
      {"0001-01-01", "0001/01/01/1|00:00:00:00"},
  };
  // The weekday digit runs from 0 for Sunday, as on 2026-12-27, to 6 for Saturday, as on
  // 2027-01-02. Parts of the time left out become zeros, and the last pair of digits holds
  // hundredths of a second.
  for (const auto& c : cases) {
    support::Result<std::string> stamp = support::ParseStampInput(c.Input);
    EXPECT_TRUE(stamp.Ok()) << c.Input << ": " << stamp.Why();
    EXPECT_EQ(stamp.Value(), c.Stamp) << c.Input;
  }
  // 2100 is divisible by 100 but not by 400, so it has no 29 February. The others fail on year 0,
  // second 60, an hour of one digit, three digits of fraction, and a letter in a finished stamp.
  for (const char* bad : {"2100-02-29", "0000-01-01", "2026-12-21 09:05:60", "2026-12-21 9:05",
                          "2026-12-21 09:05:03.070", "2026/12/21/1|09:05:03:7x", ""}) {
    support::Result<std::string> stamp = support::ParseStampInput(bad);
    EXPECT_FALSE(stamp.Ok()) << bad;
    EXPECT_FALSE(stamp.Why().empty());
  }
  support::Result<std::string> now = support::ParseStampInput("now");
  ASSERT_TRUE(now.Ok());
  // The clock's value cannot be known here, so its form is checked: 12 characters of date and
  // weekday, the bar, and 11 of time make 24. Parsing it again then confirms the weekday digit and
  // the ranges.
  EXPECT_EQ(now.Value().size(), 24u);
  support::Result<std::string> again = support::ParseStampInput(now.Value());
  EXPECT_TRUE(again.Ok()) << now.Value() << ": " << again.Why();
}

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// text, so a lost file fails the comparison with its expected content.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The files of a folder whose names hold ".part" (where a write in progress goes).
std::vector<std::string> PartFiles(const std::filesystem::path& dir) {
  // Looks at the folder's own entries, not into subfolders. The order of the names is unspecified,
  // which does not matter while callers compare with an empty list.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The new content replaces the file whole; a refused or failed write leaves the old file
// as it was and nothing beside it, and a file of the user's that looks like a partial one
// is no partial one of ours.
TEST(ReplaceFile, ReplacesWholeOrLeavesTheOldFile) {
  TempDir dir;
  const std::string path = (dir.Path / "table.csv").string();
  ASSERT_TRUE(records::ReplaceFile(path, std::string("old\n")));
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the next call. The name is the likeliest one for a partial file, and ReplaceFile must neither
  // overwrite nor remove it.
  std::ofstream(path + ".part") << "the user's";
  ASSERT_TRUE(records::ReplaceFile(path, std::string("new\n")));
  EXPECT_EQ(FileText(path), "new\n");
  EXPECT_EQ(FileText(path + ".part"), "the user's");
  // Removed here so that PartFiles, which goes by the name alone, finds nothing but leftovers of
  // ReplaceFile in the checks below.
  std::filesystem::remove(path + ".part");

  const support::Result<> refused =
      records::ReplaceFile(path, [](const std::string& temp) -> support::Result<> {
        std::ofstream(temp) << "half";
        return support::Refused{"the writer gave up"};
      });
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Why(), "the writer gave up");
  EXPECT_EQ(FileText(path), "new\n");
  EXPECT_EQ(PartFiles(dir.Path), std::vector<std::string>{});

  // A folder of that name cannot be replaced by a file: the rename fails.
  const std::string folder = (dir.Path / "folder").string();
  std::filesystem::create_directory(folder);
  // The entry inside makes the folder non-empty and also serves as proof afterwards that the
  // failed rename left the folder alone.
  std::filesystem::create_directory(folder + "/inside");
  const support::Result<> renamed = records::ReplaceFile(folder, std::string("x"));
  EXPECT_FALSE(renamed);
  // rfind with position 0 tests for a prefix. What follows the colon is not compared, as its
  // wording may differ.
  EXPECT_EQ(renamed.Why().rfind("cannot write " + folder + ": ", 0), 0u) << renamed.Why();
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  EXPECT_EQ(PartFiles(dir.Path), std::vector<std::string>{});

  const support::Result<> unopened =
      records::ReplaceFile((dir.Path / "no-folder" / "t.csv").string(), "x");
  EXPECT_FALSE(unopened);
  EXPECT_NE(unopened.Why().find("No such file"), std::string::npos) << unopened.Why();
}

// A name is taken from the folder the tool was started in, also once the program has
// changed to another folder (-C).
TEST(CallersPath, StaysWithTheStartingFolderAfterAChange) {
  // Called before the change of folder, this gives the path that the second call has to match.
  const std::string before = frontend::CallersPath("records/a.csv");
  ASSERT_TRUE(std::filesystem::path(before).is_absolute()) << before;
  EXPECT_EQ(std::filesystem::path(before).filename(), "a.csv");
  const std::filesystem::path here = std::filesystem::current_path();
  TempDir dir;
  ASSERT_EQ(::chdir(dir.Path.c_str()), 0);
  const std::string after = frontend::CallersPath("records/a.csv");
  // The return to the old folder comes before the comparison, so a failed check does not leave the
  // process, and the tests after it, in the temporary folder.
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(after, before);
  // An absolute path needs no folder put before it, and "-" must stay as it is instead of turning
  // into a file name in the starting folder.
  EXPECT_EQ(frontend::CallersPath("/abs/b.csv"), "/abs/b.csv");
  EXPECT_EQ(frontend::CallersPath("-"), "-");
}

// The note an EDF+ export keeps in its measured signal's transducer field: read back only
// as written, its numbers decimal.
TEST(Exported, NotesAreReadOnlyAsWritten) {
  using analysis::RecordingKind;
  // An empty expected note means the text must be refused. Blanks around the semicolons are
  // tolerated, while a doubled blank inside the equation is not. Numbers such as 2e1 are read as
  // 20, but hexadecimal, inf and 1e999, which overflows a double, are refused.
  const struct {
    const char* Text;
    std::optional<frontend::ExportNote> Note;
  } cases[] = {
      {"tonometer; counts; beats on the trigger",
       frontend::ExportNote{RecordingKind::Tonometer, {}, true}},
      {"arterial line; counts = 400 + 20 x mmHg; beats on the pressure",
       frontend::ExportNote{RecordingKind::ArterialLine, formats::Calibration{400, 20}, false}},
      {" tonometer ;  counts = -1.5 + 2e1 x mmHg ; beats on the pressure ",
       frontend::ExportNote{RecordingKind::Tonometer, formats::Calibration{-1.5, 20}, false}},
      {"tonometer; counts = 0x10 + 20 x mmHg; beats on the trigger", std::nullopt},
      {"tonometer; counts = 400 + inf x mmHg; beats on the trigger", std::nullopt},
      {"tonometer; counts = 1e999 + 20 x mmHg; beats on the trigger", std::nullopt},
      {"tonometer; counts = 400 +  20 x mmHg; beats on the trigger", std::nullopt},
      {"tonometer; counts = 400 + 20 x kPa; beats on the trigger", std::nullopt},
      {"tonometer; counts = 400 + 20; beats on the trigger", std::nullopt},
      {"ultrasound; counts; beats on the trigger", std::nullopt},
      {"tonometer; counts; beats on the foot", std::nullopt},
      {"tonometer; counts; beats on the trigger; more", std::nullopt},
      {"tonometer; counts", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const std::optional<frontend::ExportNote> note = frontend::ParseNote(c.Text);
    // Both sides must agree on whether there is a note before either is dereferenced. The
    // calibration inside it, which is absent for plain counts, is handled in the same way.
    ASSERT_EQ(note.has_value(), c.Note.has_value());
    if (!note) continue;
    EXPECT_EQ(note->Kind, c.Note->Kind);
    EXPECT_EQ(note->Trigger, c.Note->Trigger);
    ASSERT_EQ(note->Calibration.has_value(), c.Note->Calibration.has_value());
    if (!note->Calibration) continue;
    // Exact comparison is in order, as 400, 20 and -1.5 have exact binary forms.
    EXPECT_EQ(note->Calibration->Zero, c.Note->Calibration->Zero);
    EXPECT_EQ(note->Calibration->Gain, c.Note->Calibration->Gain);
  }
}

// The tables under a CSV export's samples: every beat row's mark a number, the note's row
// one of ours or refused; a file whose note is damaged is not taken for any other file.
TEST(Exported, CsvTablesAreReadStrictly) {
  using analysis::RecordingKind;
  TempDir dir;
  const std::string path = (dir / "out.csv").string();
  formats::Signal measured, derived;
  measured.Name = "RADIAL";
  derived.Name = "AORTIC derived";
  measured.Units = derived.Units = "mmHg";
  measured.Rate = derived.Rate = 128;
  // Whole numbers in a sawtooth, 80 to 143 and 75 to 138, survive the way through the CSV text
  // exactly, so the samples can later be compared for equality.
  for (int k = 0; k < records::kSamplesPerBlock; ++k) {
    measured.Samples.push_back(80 + k % 64);
    derived.Samples.push_back(75 + k % 64);
  }
  // The export's samples with `tables` after them, read back.
  auto readBack = [&](const std::string& tables) {
    // The export is written anew on each call, which drops the tables appended by the case before.
    EXPECT_TRUE(formats::WriteCsv(path, {measured, derived}, std::vector<formats::CsvTable>{}));
    std::ofstream(path, std::ios::app) << tables;
    // The general reader must accept the file even when its tables are damaged; finding fault with
    // them is left to ReadExported, which receives the recording read here.
    const support::Result<formats::Recording> header = formats::ReadRecording(path);
    EXPECT_TRUE(header) << header.Why();
    return frontend::ReadExported(path, header.Value());
  };
  // The leading line break leaves an empty line between the samples, or the table before, and the
  // table's header.
  const std::string beatTable = std::string("\n") + frontend::kBeatTableHeader + "\n";
  const std::string noteTable = std::string("\n") + frontend::kNoteTableHeader + "\n";
  // The second cell of each row is the beat's mark, so these two rows are expected back as 0.5 and
  // 1.25.
  const std::string beats = "1,0.5,0.4,0.6,0.7,0.8\n2,1.25,1.2,1.3,1.4,1.5\n";

  const struct {
    const char* Name;
    std::string Tables;
    std::vector<double> Marks;
    std::optional<frontend::ExportNote> Note;
  } read[] = {
      {"calibrated",
       beatTable + beats + noteTable + "tonometer,trigger,400,20\n",
       {0.5, 1.25},
       frontend::ExportNote{RecordingKind::Tonometer, formats::Calibration{400, 20}, true}},
      {"in counts",
       beatTable + beats + noteTable + "arterial line,pressure,,\n",
       {0.5, 1.25},
       frontend::ExportNote{RecordingKind::ArterialLine, {}, false}},
      {"without a note", beatTable + beats, {0.5, 1.25}, std::nullopt},
      {"no beats",
       beatTable + noteTable + "tonometer,pressure,-1.5,2e1\n",
       {},
       frontend::ExportNote{RecordingKind::Tonometer, formats::Calibration{-1.5, 20}, false}},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(c.Name);
    const support::Result<std::optional<frontend::ExportedRecording>> r = readBack(c.Tables);
    // Two layers are opened in turn: a failed result is a refusal with its reason, and a
    // successful one holding nothing means the file is not an export of this tool. A missing note
    // is allowed and is not the same as a damaged one.
    ASSERT_TRUE(r) << r.Why();
    ASSERT_TRUE(r.Value()) << "taken for another file";
    const ExportedRecording& e = *r.Value();
    EXPECT_EQ(e.Waveform1, measured.Samples);
    EXPECT_EQ(e.Beats, c.Marks);
    ASSERT_EQ(e.Note.has_value(), c.Note.has_value());
    if (!e.Note) continue;
    EXPECT_EQ(e.Note->Kind, c.Note->Kind);
    EXPECT_EQ(e.Note->Trigger, c.Note->Trigger);
    ASSERT_EQ(e.Note->Calibration.has_value(), c.Note->Calibration.has_value());
    if (!e.Note->Calibration) continue;
    EXPECT_EQ(e.Note->Calibration->Zero, c.Note->Calibration->Zero);
    EXPECT_EQ(e.Note->Calibration->Gain, c.Note->Calibration->Gain);
  }

  const std::string noNote = "its note of the recording is none of ours";
  const struct {
    const char* Name;
    std::string Tables;
    std::string Refusal;
  } refused[] = {
      {"a mark in hexadecimal", beatTable + "1,0x10,0.4,0.6,0.7,0.8\n",
       "the table of beats has a row that is none: 1,0x10,0.4,0.6,0.7,0.8"},
      {"an empty mark", beatTable + "1,,0.4,0.6,0.7,0.8\n",
       "the table of beats has a row that is none: 1,,0.4,0.6,0.7,0.8"},
      {"a row short of a cell", beatTable + "1,0.5,0.4,0.6,0.7\n",
       "the table of beats has a row that is none: 1,0.5,0.4,0.6,0.7"},
      {"a zero that is no number", beatTable + beats + noteTable + "tonometer,trigger,inf,20\n",
       noNote},
      {"a zero without its gain", beatTable + beats + noteTable + "tonometer,trigger,400,\n",
       noNote},
      {"another kind", beatTable + beats + noteTable + "ultrasound,trigger,,\n", noNote},
      {"beats marked elsewhere", beatTable + beats + noteTable + "tonometer,foot,,\n", noNote},
      {"a cell short", beatTable + beats + noteTable + "tonometer,trigger,400\n", noNote},
      {"the note's row missing", beatTable + beats + noteTable, noNote},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    const support::Result<std::optional<frontend::ExportedRecording>> r = readBack(c.Tables);
    // A refusal is required here, not an empty result, because an empty one would let a damaged
    // export pass for some other CSV file.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Why(), path + ": " + c.Refusal);
  }
}
