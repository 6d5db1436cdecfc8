// Records read a stretch at a time: every reader's stretches against the whole read,
// multi-segment records of every layout (and their segments that are not there), the
// grid of 128 samples a second made a block at a time against the whole signal's, and
// the input a stretch reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/grid.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "formats/wfdb.h"
#include "tests/common/tempdir.h"
#include "tests/formats/wfdb_writer.h"

namespace fs = std::filesystem;

namespace {

using formats::Recording;
using wfdbtest::TestSignal;

constexpr double kPi = 3.14159265358979323846;

// A smooth walk within a format's range, its invalid value here and there.
std::vector<int32_t> Walk(int format, size_t n, unsigned seed) {
  const int32_t most = format == 212                    ? 2000
                       : format == 310 || format == 311 ? 500
                       : format == 80 || format == 508  ? 120
                                                        : 20000;
  std::mt19937 rng(seed);
  std::vector<int32_t> v;
  int32_t at = 0;
  for (size_t k = 0; k < n; ++k) {
    at =
        std::clamp<int32_t>(at + std::uniform_int_distribution<int32_t>(-60, 60)(rng), -most, most);
    v.push_back(at);
  }
  if (const auto invalid = formats::InvalidValue(format); invalid && format != 8)
    for (size_t k = 77; k < n; k += 1009) v[k] = *invalid;
  return v;
}

// Both NaN, or equal.
bool Same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

support::Result<formats::OpenedRecording> Open(const fs::path& p,
                                               const formats::ReadOptions& o = {}) {
  return formats::OpenRecording(p.string(), o);
}

// Reads the stretches through the open record and holds them to the whole read's samples.
void ExpectStretchesAsWhole(formats::RecordReader& reader, const Recording& whole,
                            const std::vector<std::pair<uint64_t, size_t>>& stretches) {
  for (const auto& [from, count] : stretches) {
    std::vector<std::vector<double>> got(whole.Signals.size(), std::vector<double>(count, -1));
    std::vector<formats::SampleRequest> asked;
    for (size_t i = 0; i < whole.Signals.size(); ++i)
      asked.push_back({i, from, count, got[i].data()});
    const support::Result<> read = reader.Read(asked);
    ASSERT_TRUE(read) << read.Why();
    for (size_t i = 0; i < whole.Signals.size(); ++i)
      for (size_t k = 0; k < count; ++k) {
        const std::vector<double>& all = whole.Signals[i].Samples;
        const double want = from + k < all.size() ? all[from + k] : std::nan("");
        ASSERT_TRUE(Same(got[i][k], want))
            << "signal " << i << " sample " << from + k << ": " << got[i][k] << " for " << want;
      }
  }
}

class Streaming : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path At(const std::string& name) const { return dir / name; }
  void Text(const std::string& name, const std::string& text) { std::ofstream(At(name)) << text; }
};

// Two signals in one file (two samples a frame and skewed, one a frame), in every
// format: any stretch of either, read alone or together, forwards and back, is what the
// whole read holds there, and the checksums come out the same.
class EveryFormatStreams : public Streaming, public ::testing::WithParamInterface<int> {};

TEST_P(EveryFormatStreams, StretchesAreTheWholeReadsSamples) {
  const int format = GetParam();
  const bool flac = format >= 500;
  // Format 8 past the running sums it keeps every 2^20 stored samples; FLAC far enough
  // for a read at the end to be sought.
  const size_t frames = format == 8 ? 400001 : flac ? 60001 : 20001;
  TestSignal a, b;
  a.Format = b.Format = format;
  a.Spf = 2;
  b.Spf = flac ? 2 : 1;
  a.Skew = flac ? 0 : 3;
  a.Gain = "12.5(-30)/mmHg";
  b.Gain = "200";
  a.Name = "ABP";
  b.Name = "II";
  a.Digital = Walk(format, frames * a.Spf, 1);
  b.Digital = Walk(format, frames * b.Spf, 2);
  wfdbtest::WriteRecord(dir.Path, "rec", 250, static_cast<long>(frames), {a, b});
  const support::Result<Recording> whole = formats::ReadRecording(At("rec").string());
  ASSERT_TRUE(whole) << whole.Why();
  support::Result<formats::OpenedRecording> opened = Open(At("rec"));
  ASSERT_TRUE(opened) << opened.Why();
  EXPECT_TRUE(opened.Value().Header.Signals[0].Samples.empty()) << "opening reads no sample";
  EXPECT_EQ(opened.Value().Header.Signals[0].Length, whole.Value().Signals[0].Samples.size());
  const uint64_t n = whole.Value().Signals[0].Samples.size();
  ExpectStretchesAsWhole(*opened.Value().Reader, whole.Value(),
                         {{n - 1000, 1500},
                          {0, 700},
                          {n / 2 + 1, 333},
                          {n / 3, 4001},
                          {n - 7, 7},
                          {17, 1},
                          {n + 10, 5},
                          {n - 1000, 1000},
                          {1, 2}});
  // The checksums compared without a whole read, after the stretches and from afresh.
  for (int fresh = 0; fresh < 2; ++fresh) {
    support::Result<formats::OpenedRecording> again = fresh ? Open(At("rec")) : std::move(opened);
    ASSERT_TRUE(again) << again.Why();
    formats::Recording& h = again.Value().Header;
    // Afresh, the files are yet to be read (after the stretches, some or all are).
    if (fresh) {
      EXPECT_GT(again.Value().Reader->CheckCost({0, 1}), n / 2);
    }
    ASSERT_TRUE(again.Value().Reader->Check(h, {0, 1}));
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(h.Signals[i].ComputedChecksum) << i;
      EXPECT_EQ(*h.Signals[i].ComputedChecksum, *whole.Value().Signals[i].ComputedChecksum);
      EXPECT_EQ(h.Signals[i].Refusal, "");
    }
    EXPECT_EQ(again.Value().Reader->CheckCost({0, 1}), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormatStreams,
                         ::testing::Values(8, 16, 61, 80, 160, 212, 310, 311, 24, 32, 508, 516,
                                           524));

// Frames of many samples (a fast signal beside a slow one, more samples a frame than the
// check sums place by place): the checksums compared by the check alone, afresh and after
// a stretch that ends within a frame, are the whole read's, in the formats of whole bytes
// and of samples packed across bytes.
TEST_F(Streaming, LongFramesAreCheckedAsTheWholeRead) {
  for (const int format : {16, 212, 310}) {
    for (const int spf : {3, 5001}) {
      SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(spf) +
                   " samples a frame");
      const size_t frames = 41;
      TestSignal a, b;
      a.Format = b.Format = format;
      a.Spf = spf;
      a.Name = "ABP";
      a.Gain = "10/mmHg";
      b.Name = "II";
      b.Gain = "200";
      a.Digital = Walk(format, frames * a.Spf, 4);
      b.Digital = Walk(format, frames, 5);
      wfdbtest::WriteRecord(dir.Path, "rec", 2, static_cast<long>(frames), {a, b});
      const support::Result<Recording> whole = formats::ReadRecording(At("rec").string());
      ASSERT_TRUE(whole) << whole.Why();
      for (const bool readFirst : {false, true}) {
        support::Result<formats::OpenedRecording> opened = Open(At("rec"));
        ASSERT_TRUE(opened) << opened.Why();
        if (readFirst) {
          std::vector<double> into(static_cast<size_t>(spf) + 2);
          ASSERT_TRUE(opened.Value().Reader->Read({{0, 0, into.size(), into.data()}}));
        }
        formats::Recording& h = opened.Value().Header;
        ASSERT_TRUE(opened.Value().Reader->Check(h, {0, 1}));
        for (size_t i = 0; i < 2; ++i) {
          ASSERT_TRUE(h.Signals[i].ComputedChecksum && whole.Value().Signals[i].ComputedChecksum);
          EXPECT_EQ(*h.Signals[i].ComputedChecksum, *whole.Value().Signals[i].ComputedChecksum)
              << "signal " << i << (readFirst ? " after a stretch" : " afresh");
          EXPECT_EQ(*h.Signals[i].ComputedChecksum, *whole.Value().Signals[i].HeaderChecksum);
        }
      }
    }
  }
}

// A sample changed behind the header's back is found by the check alone.
TEST_F(Streaming, ACheckFindsAMismatchWithoutAWholeRead) {
  TestSignal a;
  a.Format = 212;
  a.Name = "ABP";
  a.Gain = "10/mmHg";
  a.Digital = Walk(212, 5000, 3);
  wfdbtest::WriteRecord(dir.Path, "rec", 125, 5000, {a});
  std::vector<uint8_t> bytes = ReadBytes(At("rec.dat"));
  bytes[3000] ^= 0x01;
  WriteBytes(At("rec.dat"), bytes);
  support::Result<formats::OpenedRecording> opened = Open(At("rec"));
  ASSERT_TRUE(opened) << opened.Why();
  formats::Recording& h = opened.Value().Header;
  EXPECT_EQ(h.Signals[0].Refusal, "") << "not known before the check";
  ASSERT_TRUE(opened.Value().Reader->Check(h, {0}));
  EXPECT_NE(h.Signals[0].Refusal.find("differs from the header's"), std::string::npos);
  EXPECT_FALSE(formats::ChooseChannels(h, "", ""));
}

// EDF and CSV stretches are the whole read's samples too.
TEST_F(Streaming, EdfAndCsvStretchesAreTheWholeReadsSamples) {
  formats::Signal p, e;
  p.Name = "ABP";
  p.Units = "mmHg";
  e.Name = "II";
  e.Units = "mV";
  p.Rate = e.Rate = 250;
  for (int k = 0; k < 250 * 40 + 17; ++k) {
    p.Samples.push_back(90 + 20 * std::sin(k / 40.0));
    e.Samples.push_back(k % 250 == 0 ? 1.2 : -0.1 + 0.001 * (k % 7));
  }
  p.Samples[5000] = std::nan("");
  ASSERT_TRUE(formats::WriteEdf(At("r.edf").string(), {p, e}, {}, std::nullopt, "", "").Ok());
  ASSERT_TRUE(formats::WriteCsv(At("r.csv").string(), {p, e}, {}, {}).Ok());
  {
    // Semicolons and decimal commas, no time column: 250 Hz by --rate.
    std::ofstream out(At("n.csv"));
    out << "ABP [mmHg];II [mV]\n";
    for (int k = 0; k < 9001; ++k) out << k / 100 << "," << k % 100 << ";" << k % 13 << "\n";
  }
  for (const char* name : {"r.edf", "r.csv", "n.csv"}) {
    SCOPED_TRACE(name);
    formats::ReadOptions o;
    o.Rate = 250;
    const support::Result<Recording> whole = formats::ReadRecording(At(name).string(), o);
    ASSERT_TRUE(whole) << whole.Why();
    support::Result<formats::OpenedRecording> opened = Open(At(name), o);
    ASSERT_TRUE(opened) << opened.Why();
    const uint64_t n = whole.Value().Signals[0].Samples.size();
    ASSERT_GT(n, 9000u);
    ExpectStretchesAsWhole(
        *opened.Value().Reader, whole.Value(),
        {{n - 500, 600}, {0, 100}, {4096 * 2 - 3, 10}, {4095, 4098}, {n / 2, 1}});
  }
}

// ---- Multi-segment records -----------------------------------------------------------

// One physical signal of a multi-segment record laid out by the test: its value at
// frame t, the same whatever the segment it is stored in with its own gain and baseline.
double Abp(long t) {
  return 0.5 * static_cast<double>((t * 7) % 200);
}
double Ecg(long t, int j) {
  return 0.01 * static_cast<double>((t * 3 + j) % 50) - 0.2;
}

// A segment with the ABP and (when `ecg`) a two-samples-a-frame ECG from record frame
// `first` on, `frames` of them, in its own order, gains and baselines.
void WriteSegment(const fs::path& dir, const std::string& name, long first, long frames, bool ecg,
                  bool ecgFirst, const std::string& abpGain, double gain, double baseline,
                  int format = 16) {
  TestSignal abp, ii;
  abp.File = ii.File = name + ".dat";
  abp.Format = ii.Format = format;
  abp.Name = "ABP";
  abp.Gain = abpGain;
  ii.Name = "II";
  ii.Spf = 2;
  ii.Gain = "400(5)/mV";
  for (long t = first; t < first + frames; ++t) {
    abp.Digital.push_back(static_cast<int32_t>(std::lround(Abp(t) * gain + baseline)));
    for (int j = 0; j < 2; ++j)
      ii.Digital.push_back(static_cast<int32_t>(std::lround(Ecg(t, j) * 400 + 5)));
  }
  std::vector<TestSignal> signals = {abp};
  if (ecg) signals.insert(ecgFirst ? signals.begin() : signals.end(), ii);
  wfdbtest::WriteRecord(dir, name, 100, frames, signals);
}

// The layouts of the field: a layout header in format 0, the signals in another order
// and number in each segment with their own gains and baselines, gap segments, segments
// of length 0; without a layout, segments alike. Each signal reads as the one physical
// signal it is, missing where a segment lacks it, in a gap, and where a segment is absent.
TEST_F(Streaming, EveryLayoutReadsTheSignalsAsRecorded) {
  Text("lay.hea",
       "lay 2 100 0\n~ 0 1(0)/mmHg 16 0 -32768 0 0 ABP\n~ 0x2 200/mV 16 0 -32768 0 0 II\n");
  WriteSegment(dir.Path, "s1", 0, 300, true, true, "10(-800)/mmHg", 10, -800);
  WriteSegment(dir.Path, "s2", 350, 200, false, false, "4(30)/mmHg", 4, 30, 212);
  WriteSegment(dir.Path, "s3", 550, 250, true, false, "2/mmHg", 2, 0, 61);
  WriteSegment(dir.Path, "s4", 800, 100, true, false, "2/mmHg", 2, 0);  // its file goes
  fs::remove(At("s4.dat"));
  // 0..300 s1, gap 300..350, s2 350..550 (ABP only), a zero-length segment and a "~ 0",
  // s3 550..800, s4 absent 800..900, an absent header 900..1000.
  Text("m.hea",
       "m/9 2 100 1000 10:00:00\nlay 0\ns1 300\n~ 50\ns2 200\nzero 0\n~ 0\ns3 250\ns4 100\ngone "
       "100\n");
  Text("zero.hea", "zero 1 100 0\n~ 0 1/mmHg 16 0 0 0 0 ABP\n");
  support::Result<formats::OpenedRecording> opened = Open(At("m"));
  ASSERT_TRUE(opened) << opened.Why();
  const Recording& h = opened.Value().Header;
  ASSERT_EQ(h.Signals.size(), 2u);
  EXPECT_EQ(h.Signals[0].Name, "ABP");
  EXPECT_EQ(h.Signals[1].Name, "II");
  EXPECT_EQ(h.Signals[0].Length, 1000u);
  EXPECT_EQ(h.Signals[1].Length, 2000u);
  EXPECT_DOUBLE_EQ(h.FrameRate, 100);
  struct Seen {
    const char* Name;
    formats::Part::What Is;
    uint64_t First, Frames;
    const char* Why;
  };
  const std::vector<Seen> parts = {{"lay", formats::Part::Layout, 0, 0, ""},
                                   {"s1", formats::Part::Data, 0, 300, ""},
                                   {"~", formats::Part::Gap, 300, 50, ""},
                                   {"s2", formats::Part::Data, 350, 200, ""},
                                   {"zero", formats::Part::Data, 550, 0, ""},
                                   {"~", formats::Part::Gap, 550, 0, ""},
                                   {"s3", formats::Part::Data, 550, 250, ""},
                                   {"s4", formats::Part::Absent, 800, 100, "no s4.dat"},
                                   {"gone", formats::Part::Absent, 900, 100, "no gone.hea"}};
  ASSERT_EQ(h.Parts.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].Name);
    EXPECT_EQ(h.Parts[i].Name, parts[i].Name);
    EXPECT_EQ(h.Parts[i].Is, parts[i].Is);
    EXPECT_EQ(h.Parts[i].First, parts[i].First);
    EXPECT_EQ(h.Parts[i].Frames, parts[i].Frames);
    EXPECT_EQ(h.Parts[i].Why, parts[i].Why);
  }
  // The spans say where each signal is stored, missing, or absent.
  using S = formats::Span;
  const std::vector<std::tuple<uint64_t, uint64_t, S::What>> abp = {
      {0, 300, S::Stored}, {300, 350, S::Missing}, {350, 800, S::Stored}, {800, 1000, S::Absent}};
  const std::vector<std::tuple<uint64_t, uint64_t, S::What>> ii = {{0, 600, S::Stored},
                                                                   {600, 1100, S::Missing},
                                                                   {1100, 1600, S::Stored},
                                                                   {1600, 2000, S::Absent}};
  for (const auto& [signal, want] : {std::pair{0, abp}, std::pair{1, ii}}) {
    const std::vector<S>& spans = h.Signals[signal].Spans;
    ASSERT_EQ(spans.size(), want.size()) << signal;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(spans[k].From, std::get<0>(want[k]));
      EXPECT_EQ(spans[k].To, std::get<1>(want[k]));
      EXPECT_EQ(spans[k].Is, std::get<2>(want[k]));
    }
  }
  const support::Result<Recording> whole = formats::ReadRecording(At("m").string());
  ASSERT_TRUE(whole) << whole.Why();
  const std::vector<double>& p = whole.Value().Signals[0].Samples;
  const std::vector<double>& e = whole.Value().Signals[1].Samples;
  for (long t = 0; t < 1000; ++t) {
    const bool stored = t < 300 || (t >= 350 && t < 800);
    if (stored)
      ASSERT_NEAR(p[t], Abp(t), 1e-9) << t;
    else
      ASSERT_TRUE(std::isnan(p[t])) << t;
    const bool ecg = t < 300 || (t >= 550 && t < 800);
    for (int j = 0; j < 2; ++j) {
      if (ecg)
        ASSERT_NEAR(e[2 * t + j], Ecg(t, j), 1e-9) << t;
      else
        ASSERT_TRUE(std::isnan(e[2 * t + j])) << t;
    }
  }
  // Each segment's checksums compared, the absent one's not.
  EXPECT_EQ(whole.Value().Signals[0].SegmentsChecked, 3);
  EXPECT_EQ(whole.Value().Signals[1].SegmentsChecked, 2);
  ExpectStretchesAsWhole(*opened.Value().Reader, whole.Value(),
                         {{290, 70}, {0, 1000}, {540, 20}, {795, 10}, {999, 5}, {5, 3}});

  // Without a layout every segment holds the same signals, in the same order.
  WriteSegment(dir.Path, "t1", 0, 120, true, true, "10(-800)/mmHg", 10, -800);
  WriteSegment(dir.Path, "t2", 130, 70, true, true, "4(1)/mmHg", 4, 1, 212);
  Text("n.hea", "n/3 2 100\nt1 120\n~ 10\nt2 70\n");
  const support::Result<Recording> plain = formats::ReadRecording(At("n").string());
  ASSERT_TRUE(plain) << plain.Why();
  ASSERT_EQ(plain.Value().Signals.size(), 2u);
  EXPECT_EQ(plain.Value().Signals[0].Name, "II");
  const std::vector<double>& q = plain.Value().Signals[1].Samples;
  ASSERT_EQ(q.size(), 200u);
  for (long t = 0; t < 200; ++t) {
    if (t >= 120 && t < 130)
      EXPECT_TRUE(std::isnan(q[t])) << t;
    else
      EXPECT_NEAR(q[t], Abp(t), 1e-9) << t;
  }
}

// What a multi-segment record may not name, or say of its segments.
TEST_F(Streaming, MultiSegmentRecordsRefuseWhatTheyMayNot) {
  WriteSegment(dir.Path, "s1", 0, 100, true, true, "1/mmHg", 1, 0);
  WriteSegment(dir.Path, "fast", 0, 100, false, false, "1/mmHg", 1, 0);
  Text("fast.hea", "fast 1 250 100\nfast.dat 16 1/mmHg 16 0 0 0 0 ABP\n");
  Text("inner.hea", "inner/1 2 100\ns1 100\n");
  Text("spf.hea", "spf 1 100 100\ns1.dat 16x3 1/mmHg 16 0 0 0 0 II\n");
  Text("lay.hea", "lay 1 100 0\n~ 0 1/mV 16 0 0 0 0 II\n");
  fs::create_directories(At("out"));
  fs::create_directories(At("rec"));
  WriteSegment(At("out"), "far", 0, 100, true, true, "1/mmHg", 1, 0);
  fs::create_symlink(At("out/far.hea"), At("rec/far.hea"));
  fs::create_symlink(At("out/far.dat"), At("rec/far.dat"));
  Text("rec/m.hea", "m/1 2 100\nfar 100\n");
  struct Case {
    const char* Master;
    const char* Said;
  };
  for (const Case& c : {
           Case{"m/1 2 100\ninner 100\n", "the segment inner is itself a multi-segment record"},
           Case{"m/2 2 100\ns1 100\nm 100\n", "the segment m is the record itself"},
           Case{"m/1 2 100\n../s1 100\n", "is not a record beside the header"},
           Case{"m/1 2 100\n/etc/passwd 100\n", "is not a record beside the header"},
           Case{"m/1 2 100\nout/far 100\n", "is not a record beside the header"},
           Case{"m/2 2 100\ngone 100\ns1 100\n", "the header of its first segment is not there"},
           Case{"m/2 2 100\nnolayout 0\ns1 100\n", "the layout of m is not there"},
           Case{"m/2 2 100\n~ 10\ns1 100\n", "is a gap and there is no layout segment"},
           Case{"m/1 2 100\ns1 90\n",
                "the segment s1 holds 100 samples, the record's header says 90"},
           Case{"m/2 1 100\nlay 0\nfast 100\n", "runs at 250 Hz, the record at 100"},
           Case{"m/2 1 100\nlay 0\nspf 100\n", "has 3 samples a frame in segment spf, 1 elsewhere"},
       }) {
    SCOPED_TRACE(c.Said);
    Text("m.hea", c.Master);
    const support::Result<formats::OpenedRecording> r = Open(At("m"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.Why().find(c.Said), std::string::npos) << r.Why();
  }
  // A segment a link leads out of the record's folder to is the user's to allow.
  const support::Result<formats::OpenedRecording> out = Open(At("rec/m"));
  ASSERT_FALSE(out);
  EXPECT_NE(out.Why().find("leads out of the record's folder"), std::string::npos) << out.Why();
  formats::ReadOptions follow;
  follow.FollowLinks = true;
  const support::Result<formats::OpenedRecording> followed = Open(At("rec/m"), follow);
  ASSERT_TRUE(followed) << followed.Why();
  EXPECT_EQ(followed.Value().Header.Parts[0].Is, formats::Part::Data);
}

// The real record of a partial download: a layout of four signals, 32 segments and gaps
// over 117 hours, the files of two segments here. It opens from its headers; the two
// segments read as those records read alone, their checksums match; the rest is absent.
TEST_F(Streaming, SharedMultiSegmentRecordOpensWithItsAbsentSegments) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path folder =
      fs::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb" / "multi-segment" / "p000878";
  if (!fs::exists(folder / "p000878-2137-10-26-16-57.hea"))
    GTEST_SKIP() << "the shared data is not at " << folder;
  support::Result<formats::OpenedRecording> opened = Open(folder / "p000878-2137-10-26-16-57");
  ASSERT_TRUE(opened) << opened.Why();
  formats::Recording& h = opened.Value().Header;
  ASSERT_EQ(h.Signals.size(), 4u);
  const char* names[] = {"PLETH", "II", "V", "ABP"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(h.Signals[i].Name, names[i]);
    EXPECT_EQ(h.Signals[i].Length, 52725000u);
  }
  ASSERT_EQ(h.Parts.size(), 36u);
  EXPECT_EQ(h.Parts[0].Is, formats::Part::Layout);
  int absent = 0;
  for (const formats::Part& p : h.Parts) absent += p.Is == formats::Part::Absent;
  EXPECT_EQ(absent, 30);
  EXPECT_EQ(h.Parts[4].Why, "no 3269321_0003.hea");
  // ABP is in neither segment here: missing up to the first absent segment, then absent.
  ASSERT_GE(h.Signals[3].Spans.size(), 2u);
  EXPECT_EQ(h.Signals[3].Spans[0].Is, formats::Span::Missing);
  EXPECT_EQ(h.Signals[3].Spans[0].To, 7500u);
  EXPECT_EQ(h.Signals[3].Spans[1].Is, formats::Span::Absent);
  ASSERT_TRUE(opened.Value().Reader->Check(h, {0, 1, 2, 3}));
  EXPECT_EQ(h.Signals[0].SegmentsChecked, 2);
  EXPECT_EQ(h.Signals[1].SegmentsChecked, 1);
  for (const formats::Signal& s : h.Signals) EXPECT_EQ(s.Refusal, "") << s.Name;
  // Too long to hold whole; each segment read from the record as it reads alone.
  EXPECT_FALSE(formats::ReadRecording((folder / "p000878-2137-10-26-16-57").string()));
  for (const auto& [segment, first] :
       {std::pair{"3269321_0002", 5750}, std::pair{"3269321_0001", 3750}}) {
    SCOPED_TRACE(segment);
    const support::Result<Recording> alone = formats::ReadRecording((folder / segment).string());
    ASSERT_TRUE(alone) << alone.Why();
    for (const formats::Signal& s : alone.Value().Signals) {
      const size_t i = s.Name == "PLETH" ? 0 : 1;
      std::vector<double> got(s.Samples.size());
      ASSERT_TRUE(
          opened.Value().Reader->Read({{i, static_cast<uint64_t>(first), got.size(), got.data()}}));
      for (size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(Same(got[k], s.Samples[k])) << k;
    }
  }
}

// ---- The grid ------------------------------------------------------------------------

// A signal of `rate` with gaps (one sample, half a second, five seconds), written as a
// WFDB record at that rate.
void WriteGappy(const fs::path& dir, double rate, long seconds) {
  TestSignal p;
  p.Format = 16;
  p.Name = "ABP";
  p.Gain = "100/mmHg";
  const long n = std::lround(rate * static_cast<double>(seconds));
  for (long k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / rate;
    const bool gap = k == n / 3 || (t >= 20 && t < 20.5) || (t >= 40 && t < 45);
    p.Digital.push_back(
        gap ? -32768
            : static_cast<int32_t>(std::lround(100 * (90 + 25 * std::sin(2 * kPi * 1.3 * t) +
                                                      5 * std::sin(2 * kPi * 7.1 * t)))));
  }
  wfdbtest::WriteRecord(dir, "g", rate, n, {p});
}

// The grid made a block at a time, with blocks that begin and end anywhere, is the
// whole signal's grid sample for sample: for every rate whose samples meet the grid
// (125, 250, 360, 500, 1000, 62.5 Hz), bit for bit; at a rate that never meets it again,
// within a ten-thousandth of a mmHg.
TEST_F(Streaming, TheGridReadInBlocksIsTheWholeSignals) {
  for (double rate : {125.0, 250.0, 360.0, 500.0, 1000.0, 62.5, 270.27}) {
    SCOPED_TRACE(rate);
    WriteGappy(dir.Path, rate, 60);
    const support::Result<Recording> whole = formats::ReadRecording(At("g").string());
    ASSERT_TRUE(whole) << whole.Why();
    const formats::GridSignal all = formats::ResampleSignal(whole.Value().Signals[0]);
    ASSERT_EQ(all.Length, formats::GridLength(whole.Value().Signals[0]));
    support::Result<formats::OpenedRecording> opened = Open(At("g"));
    ASSERT_TRUE(opened) << opened.Why();
    const bool exact = rate != 270.27;
    std::mt19937 rng(7);
    for (int block = 0; block < 12; ++block) {
      const int64_t from = std::uniform_int_distribution<int64_t>(-50, all.Length)(rng);
      const int64_t to = from + std::uniform_int_distribution<int64_t>(1, 3000)(rng);
      support::Result<std::vector<formats::GridSignal>> read =
          formats::ReadGrid(*opened.Value().Reader, opened.Value().Header, {0}, from, to);
      ASSERT_TRUE(read) << read.Why();
      const formats::GridSignal& g = read.Value()[0];
      for (int64_t k = std::max<int64_t>(from, 0); k < std::min(to, all.Length); ++k) {
        const double a = all.At(k), b = g.At(k);
        if (exact)
          ASSERT_TRUE(Same(a, b)) << k << ": " << b << " for " << a;
        else
          ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-4)
              << k << ": " << b << " for " << a << " (block " << from << " to " << to << ")";
      }
    }
    // The gaps are missing as far as the filter reaches, no further.
    EXPECT_TRUE(std::isnan(all.At(20 * 128 + 10)));
    EXPECT_TRUE(std::isnan(all.At(40 * 128 + 300)));
    EXPECT_FALSE(std::isnan(all.At(30 * 128)));
    EXPECT_NEAR(all.At(30 * 128),
                90 + 25 * std::sin(2 * kPi * 1.3 * 30) + 5 * std::sin(2 * kPi * 7.1 * 30), 0.02);
  }
}

// The resampler's block: output k at (phase + k) / 128 s after the block's first sample,
// whatever the phase, from every rate.
TEST(ResampleBlock, PutsItsOutputsWhereThePhaseSays) {
  for (double rate : {125.0, 270.27, 500.0}) {
    for (double phase : {0.0, 0.25, 0.5, 0.999}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, phase " + std::to_string(phase));
      std::vector<double> in;
      for (int i = 0; i < static_cast<int>(rate * 20); ++i)
        in.push_back(50 * std::sin(2 * kPi * 2.5 * i / rate));
      const std::vector<float> out = formats::ResampleBlock(in, rate, phase, 2000);
      ASSERT_EQ(out.size(), 2000u);
      double worst = 0;
      for (int k = 300; k < 2000; ++k)
        worst =
            std::max(worst, std::fabs(out[k] - 50 * std::sin(2 * kPi * 2.5 * (phase + k) / 128)));
      // A tenth of a grid period off would be 0.6 here.
      EXPECT_LT(worst, 0.01);
    }
  }
}

// A stretch that would need a segment that is not there is refused as such; one with a
// gap as a gap, first; the grid says which samples need the absent segment.
TEST_F(Streaming, AStretchNeedingAnAbsentSegmentIsToldFromAGap) {
  Text("lay.hea", "lay 2 100 0\n~ 0 1/mmHg 16 0 0 0 0 ABP\n~ 0x2 200/mV 16 0 0 0 0 II\n");
  WriteSegment(dir.Path, "s1", 0, 3000, true, true, "10(-800)/mmHg", 10, -800);
  WriteSegment(dir.Path, "s3", 6000, 3000, true, true, "10(-800)/mmHg", 10, -800);
  Text("m.hea", "m/4 2 100\nlay 0\ns1 3000\nabsent 3000\ns3 3000\n");
  support::Result<formats::OpenedRecording> opened = Open(At("m"));
  ASSERT_TRUE(opened) << opened.Why();
  const Recording& h = opened.Value().Header;
  support::Result<std::vector<formats::GridSignal>> read =
      formats::ReadGrid(*opened.Value().Reader, h, {0, 1}, 0, formats::GridLength(h.Signals[0]));
  ASSERT_TRUE(read) << read.Why();
  const formats::GridSignal& p = read.Value()[0];
  const formats::GridSignal& e = read.Value()[1];
  ASSERT_EQ(p.Absent.size(), 1u);
  // 30 s to 60 s, and the filter's reach either side.
  EXPECT_NEAR(static_cast<double>(p.Absent[0].From), 30 * 128 - 0.42 * 128, 1.0);
  EXPECT_NEAR(static_cast<double>(p.Absent[0].To), 60 * 128 + 0.42 * 128, 2.0);
  EXPECT_EQ(p.Absent[0].Why, "absent (no absent.hea)");
  const formats::Calibration cal{400, 20};
  EXPECT_TRUE(formats::CutStretch(p, e, 10, cal));
  EXPECT_TRUE(formats::CutStretch(p, e, 70, cal));
  for (double start : {25.0, 40.0, 59.0}) {
    SCOPED_TRACE(start);
    const support::Result<formats::Stretch> cut = formats::CutStretch(p, e, start, cal);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.Kind(), formats::kStretchAbsent);
    EXPECT_NE(cut.Why().find("needs the segment absent (no absent.hea)"), std::string::npos)
        << cut.Why();
  }
  // A gap beside the absent segment is a gap: reading the segment would not fill it.
  formats::GridSignal gap = p;
  gap.Samples[static_cast<size_t>(27 * 128)] = std::nanf("");
  const support::Result<formats::Stretch> cut = formats::CutStretch(gap, e, 25, cal);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.Kind(), formats::kStretchGap);
  // The stretches are placed where the record may hold both signals.
  EXPECT_EQ(formats::FirstPresent({&p, &e}, 0), 54);  // past 0.42 s of the start
  EXPECT_EQ(formats::FirstPresent({&p, &e}, 29 * 128), 29 * 128);
}

// Read from /proc/self/io: the bytes this process has read so far.
long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// A stretch of a long record reads the input of that stretch alone: ten seconds at the
// end of a day of 500 Hz samples (86 MB of file) read some tens of kilobytes of it.
TEST_F(Streaming, AStretchReadsOnlyTheInputItNeeds) {
  if (BytesRead() < 0) GTEST_SKIP() << "no /proc/self/io to count the bytes read";
  const uint64_t samples = 500ull * 86400;
  {
    std::ofstream out(At("day.dat"), std::ios::binary);
    out.seekp(static_cast<std::streamoff>(2 * samples - 1));
    out.put('\0');
  }
  Text("day.hea",
       "day 1 500 " + std::to_string(samples) + "\nday.dat 16 200/mmHg 16 0 0 0 0 ABP\n");
  support::Result<formats::OpenedRecording> opened = Open(At("day"));
  ASSERT_TRUE(opened) << opened.Why();
  const int64_t from = 86380 * 128, to = from + formats::kStretchSamples;
  const long long before = BytesRead();
  support::Result<std::vector<formats::GridSignal>> read =
      formats::ReadGrid(*opened.Value().Reader, opened.Value().Header, {0}, from, to);
  ASSERT_TRUE(read) << read.Why();
  const long long used = BytesRead() - before;
  EXPECT_GT(used, 2 * 500 * 10);
  // The grid is resampled in pieces of 16 s: a stretch touches at most two of them, read
  // with the filter's reach around them.
  EXPECT_LT(used, 2 * 500 * 36) << "ten seconds' stretch: its pieces and the filter's reach";
  EXPECT_EQ(read.Value()[0].At(from + 100), 0.0);
  // The checksum would read it all: a day is more than an import compares before a
  // stretch.
  EXPECT_EQ(opened.Value().Reader->CheckCost({0}), samples);
}

}  // namespace
