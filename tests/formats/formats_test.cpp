// The readers and writers of the recording formats, on records made by the tests' own
// writers, and the step from a recording to a stretch of counts.
#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "formats/wfdb.h"
#include "tests/common/tempdir.h"
#include "tests/formats/grid_signal.h"
#include "tests/formats/wfdb_writer.h"

namespace {

using formats::Recording;
using gridtest::Grid;
using wfdbtest::TestSignal;

constexpr double kPi = 3.14159265358979323846;

// Random digital samples within a format's range, holding its invalid value at `gapAt`.
std::vector<int32_t> RandomDigital(int format, size_t n, unsigned seed, size_t gapAt) {
  // The default of 30000 either way serves the formats with no case of their own, such as 16. The
  // ranges are symmetric and stop short of the lowest two's complement code, which WFDB keeps for
  // a missing sample: 212 draws from -2047 to 2047 and so never yields -2048 by chance.
  int32_t lo = -30000, hi = 30000;
  switch (format) {
    case 8:
      lo = -100;
      hi = 100;
      break;
    case 80:
    case 508:
      lo = -127;
      hi = 127;
      break;
    case 212:
      lo = -2047;
      hi = 2047;
      break;
    case 310:
    case 311:
      lo = -511;
      hi = 511;
      break;
    case 24:
    case 524:
      lo = -8000000;
      hi = 8000000;
      break;
    case 32:
      lo = -2000000000;
      hi = 2000000000;
      break;
    default:
      break;
  }
  std::mt19937 rng(seed);
  std::vector<int32_t> v;
  int32_t walk = 0;
  for (size_t k = 0; k < n; ++k) {
    // Format 8 stores each sample as a difference that must fit in 8 bits, so independent draws
    // would not do. The walk starts from 0 and moves at most 100 a step; clamping to 2000 either
    // way can only shorten a step, since the sample before is already inside those bounds.
    if (format == 8) {
      // Differences of at most 100 from the sample before.
      walk = std::clamp<int32_t>(walk + std::uniform_int_distribution<int32_t>(-100, 100)(rng),
                                 -2000, 2000);
      v.push_back(walk);
    } else {
      v.push_back(std::uniform_int_distribution<int32_t>(lo, hi)(rng));
    }
  }
  // A gapAt of n or more asks for no gap: the packed-format test passes 99 with at most 7 samples.
  if (auto invalid = formats::InvalidValue(format == 8 ? 0 : format); invalid && gapAt < n)
    v[gapAt] = *invalid;
  return v;
}

class FormatsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test holds a TempDir of its own
  // and names such as x.csv can be used again in another test.
  TempDir dir;
};

// Every sample format, two signals in one file with 2 and 1 samples a frame and an odd
// number of frames (so 212, 310 and 311 end in a part of a group), back as physical
// values with matching checksums and the invalid value missing.
class EverySampleFormat : public FormatsTest, public ::testing::WithParamInterface<int> {};

TEST_P(EverySampleFormat, ReadsBackEverySampleAndItsChecksum) {
  const int format = GetParam();
  const bool flac = format >= 500;
  const size_t frames = 101;
  TestSignal a, b;
  a.Format = b.Format = format;
  a.Spf = 2;
  b.Spf = flac ? 2 : 1;  // a FLAC file holds one channel a signal, all of one length
  // Gain, baseline and units in one field: a digital value d stands for (d + 30) / 12.5 mmHg, so
  // 95 reads back as 10. The second signal gives neither baseline nor units, so its AdcZero of 7
  // has to serve as the baseline and its units have to come back as mV.
  a.Gain = "12.5(-30)/mmHg";
  b.Gain = "200";
  b.AdcZero = 7;
  a.Name = "ABP";
  b.Name = "ECG lead II";
  // The seeds differ so that the two signals hold different values and a mix-up between them
  // shows. The gaps at 5 and 60 lie inside both lengths, 202 samples for two a frame and 101 for
  // one.
  a.Digital = RandomDigital(format, frames * a.Spf, 1, 5);
  b.Digital = RandomDigital(format, frames * b.Spf, 2, 60);
  wfdbtest::WriteRecord(dir.Path, "rec", 250, static_cast<long>(frames), {a, b});

  const support::Result<Recording> read = formats::ReadRecording((dir / "rec").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  ASSERT_EQ(r.Signals.size(), 2u);
  const formats::Signal& sa = r.Signals[0];
  const formats::Signal& sb = r.Signals[1];
  EXPECT_EQ(sa.Name, "ABP");
  EXPECT_EQ(sb.Name, "ECG lead II");
  EXPECT_EQ(sa.Units, "mmHg");
  EXPECT_EQ(sb.Units, "mV");
  // The header's 250 is the frame rate, so a signal with 2 samples a frame runs at 500.
  EXPECT_DOUBLE_EQ(sa.Rate, 500);
  EXPECT_DOUBLE_EQ(sb.Rate, 250.0 * b.Spf);
  EXPECT_EQ(sa.Refusal, "");
  EXPECT_EQ(sb.Refusal, "");
  ASSERT_TRUE(sa.HeaderChecksum && sa.ComputedChecksum);
  EXPECT_EQ(*sa.HeaderChecksum, *sa.ComputedChecksum);
  EXPECT_EQ(*sb.HeaderChecksum, *sb.ComputedChecksum);
  // The loops below index the samples read by the length of the samples written, so a wrong size
  // has to end the test here.
  ASSERT_EQ(sa.Samples.size(), a.Digital.size());
  ASSERT_EQ(sb.Samples.size(), b.Digital.size());
  // No sample is expected missing in format 8; for the others the reader's own invalid value says
  // which digital values must turn into NaN.
  const std::optional<int32_t> invalid = format == 8 ? std::nullopt : formats::InvalidValue(format);
  for (size_t k = 0; k < a.Digital.size(); ++k) {
    if (invalid && a.Digital[k] == *invalid)
      EXPECT_TRUE(std::isnan(sa.Samples[k])) << k;
    else
      EXPECT_DOUBLE_EQ(sa.Samples[k], (a.Digital[k] + 30) / 12.5) << k;
  }
  for (size_t k = 0; k < b.Digital.size(); ++k) {
    if (invalid && b.Digital[k] == *invalid)
      EXPECT_TRUE(std::isnan(sb.Samples[k])) << k;
    else
      EXPECT_DOUBLE_EQ(sb.Samples[k], (b.Digital[k] - 7) / 200.0) << k;
  }
  // The loops above would also pass if no gap had been planted. This pins the two places where one
  // must be.
  if (invalid) {
    EXPECT_TRUE(std::isnan(sa.Samples[5]));
    EXPECT_TRUE(std::isnan(sb.Samples[60]));
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EverySampleFormat,
                         ::testing::Values(8, 16, 61, 80, 160, 212, 310, 311, 24, 32, 508, 516,
                                           524));

// Every whole count of samples near a group's end, for the packed formats alone in a file.
TEST_F(FormatsTest, PackedFormatsEndInAPartOfAGroup) {
  // Counts of 1 to 7 meet each remainder for groups of two samples (212) and of three (310 and
  // 311): 7 is three pairs and one over, or two triples and one over. The count is also the seed,
  // so the data change with it. The signals set no gain, and their values are expected back
  // divided by 100.
  for (int format : {212, 310, 311})
    for (size_t n : {1, 2, 3, 4, 5, 6, 7}) {
      TestSignal s;
      s.Format = format;
      s.Digital = RandomDigital(format, n, static_cast<unsigned>(n), 99);
      wfdbtest::WriteRecord(dir.Path, "p", 100, static_cast<long>(n), {s});
      const support::Result<Recording> read = formats::ReadRecording((dir / "p.hea").string());
      ASSERT_TRUE(read) << read.Why() << format << " " << n;
      const Recording& r = read.Value();
      ASSERT_EQ(r.Signals[0].Samples.size(), n);
      for (size_t k = 0; k < n; ++k)
        EXPECT_DOUBLE_EQ(r.Signals[0].Samples[k], s.Digital[k] / 100.0) << format << " " << n;
    }
}

// A file of more than a million samples is decoded a piece at a time: two signals of
// different frame sizes and a skew come back whole across the pieces' edges.
TEST_F(FormatsTest, LongFilesReadAlikeAcrossThePiecesTheyAreDecodedIn) {
  for (int format : {8, 16, 212, 310, 311, 24}) {
    SCOPED_TRACE(format);
    const size_t frames = 400001;  // 1.2 million samples: past three pieces, and not a group's end
    TestSignal a, b;
    a.Format = b.Format = format;
    a.Spf = 2;
    b.Skew = 2;
    // The first signal's gap lies deep in the file, at 500000 of 800002 samples. The second's, at
    // 1, is among the two samples that its skew of 2 shifts off the front, so it is in the file
    // but not among the samples compared.
    a.Digital = RandomDigital(format, frames * 2, 7, 500000);
    b.Digital = RandomDigital(format, frames, 8, 1);
    wfdbtest::WriteRecord(dir.Path, "long", 250, static_cast<long>(frames), {a, b});
    const support::Result<Recording> read = formats::ReadRecording((dir / "long").string());
    ASSERT_TRUE(read) << read.Why();
    const Recording& r = read.Value();
    const std::optional<int32_t> invalid =
        format == 8 ? std::nullopt : formats::InvalidValue(format);
    // A fatal assertion leaves only the function it stands in, so a mismatch here ends this call
    // and the loops go on with the next sample.
    auto expect = [&](int32_t digital, double got, size_t k) {
      if (invalid && digital == *invalid)
        ASSERT_TRUE(std::isnan(got)) << k;
      else
        ASSERT_DOUBLE_EQ(got, digital / 100.0) << k;
    };
    ASSERT_EQ(r.Signals[0].Samples.size(), a.Digital.size());
    for (size_t k = 0; k < a.Digital.size(); ++k) expect(a.Digital[k], r.Signals[0].Samples[k], k);
    // The sample of frame k is the one stored at k + 2, so the last two frames have none and are
    // left out of the comparison. The next test looks at what such frames hold.
    for (size_t k = 0; k + 2 < frames; ++k) expect(b.Digital[k + 2], r.Signals[1].Samples[k], k);
    EXPECT_EQ(*r.Signals[0].HeaderChecksum, *r.Signals[0].ComputedChecksum);
    EXPECT_EQ(*r.Signals[1].HeaderChecksum, *r.Signals[1].ComputedChecksum);
  }
}

TEST_F(FormatsTest, SkewShiftsTheSignalAndLeavesItsEndMissing) {
  TestSignal a, b;
  a.Format = b.Format = 16;
  // With a skew of 3 over 20 frames, frame 0 takes the stored value 103, frame 16 takes 119, and
  // frames 17 to 19 would need stored samples 20 to 22, which do not exist.
  b.Skew = 3;
  for (int k = 0; k < 20; ++k) {
    a.Digital.push_back(k);
    b.Digital.push_back(100 + k);
  }
  wfdbtest::WriteRecord(dir.Path, "s", 100, 20, {a, b});
  const support::Result<Recording> read = formats::ReadRecording((dir / "s").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  const auto& x = r.Signals[1].Samples;
  // The sample of frame t is the one stored at frame t + 3.
  for (int t = 0; t < 17; ++t) EXPECT_DOUBLE_EQ(x[t], (103 + t) / 100.0) << t;
  for (int t = 17; t < 20; ++t) EXPECT_TRUE(std::isnan(x[t])) << t;
  // The checksum has to agree even though the first three stored samples, 100 to 102, are shifted
  // out of the signal.
  EXPECT_EQ(*r.Signals[1].HeaderChecksum, *r.Signals[1].ComputedChecksum);
}

TEST_F(FormatsTest, ByteOffsetSkipsTheProlog) {
  TestSignal s;
  s.Format = 212;
  // The samples start 17 bytes into the file, an odd place, and five of them in format 212 end in
  // half a pair. A reader that ignored the offset would decode the prolog as samples.
  s.Offset = 17;
  s.Digital = {5, -6, 7, -8, 9};
  wfdbtest::WriteRecord(dir.Path, "o", 100, 5, {s});
  const support::Result<Recording> read = formats::ReadRecording((dir / "o").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  for (size_t k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(r.Signals[0].Samples[k], s.Digital[k] / 100.0);
}

TEST_F(FormatsTest, AChecksumMismatchIsSaidAndTheSignalRefused) {
  TestSignal p, e;
  p.Name = "ABP";
  p.Gain = "10/mmHg";
  // The header's checksum comes out one above the sum of the samples, as the comparison further
  // down shows.
  p.ChecksumShift = 1;
  e.Name = "II";
  for (int k = 0; k < 6000; ++k) {
    // At 10 units per mmHg this is a wave from 60 to 100 mmHg once a second, a believable
    // pressure, so that the checksum is left as the reason to refuse the signal.
    p.Digital.push_back(static_cast<int32_t>(800 + 200 * std::sin(2 * kPi * k / 100.0)));
    e.Digital.push_back(k % 100 == 0 ? 200 : 0);
  }
  wfdbtest::WriteRecord(dir.Path, "c", 100, 6000, {p, e});
  const support::Result<Recording> read = formats::ReadRecording((dir / "c").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  EXPECT_NE(r.Signals[0].Refusal.find("checksum"), std::string::npos) << r.Signals[0].Refusal;
  EXPECT_EQ(*r.Signals[0].HeaderChecksum, *r.Signals[0].ComputedChecksum + 1);
  EXPECT_EQ(r.Signals[1].Refusal, "");
  // The record itself is still read, and only the signal is refused. The choice must then fail
  // both when the rules look for a pressure and when the caller names signal 1 outright: naming a
  // signal does not override its refusal.
  const support::Result<formats::ChannelChoice> byRule = formats::ChooseChannels(r, "", "");
  EXPECT_NE(byRule.Why().find("checksum"), std::string::npos) << byRule.Why();
  const support::Result<formats::ChannelChoice> named = formats::ChooseChannels(r, "1", "");
  EXPECT_NE(named.Why().find("checksum"), std::string::npos) << named.Why();
}

// A layout segment names ABP and II; segment 1 has both, then a gap, then segment 2
// has only ABP (II missing there).
TEST_F(FormatsTest, MultiSegmentRecordJoinsItsSegments) {
  TestSignal la, lb;
  la.File = lb.File = "~";
  la.Name = "ABP";
  la.Gain = "1/mmHg";
  lb.Name = "II";
  lb.Spf = 2;
  {
    // The inner block closes the stream, and so flushes the header to disk, before the reader
    // opens it. The other hand-written files in these tests do the same.
    std::ofstream h(dir / "lay.hea");
    // The layout has a length of 0 and the file name ~, so it carries no samples. It sets which
    // signals the joined record has, their order and their samples a frame: ABP with one, then II
    // with two.
    h << "lay 2 100 0\n~ 16 1/mmHg 16 0 0 0 0 ABP\n~ 16x2 200 16 0 0 0 0 II\n";
  }
  TestSignal a1, b1, a2;
  a1.File = b1.File = "s1.dat";
  a1.Name = a2.Name = "ABP";
  // The segments give 2 units per mmHg where the layout gives 1. The expected values are halves,
  // 4.5 mmHg for digital 9, so each segment has to be scaled by its own gain and not by the
  // layout's.
  a1.Gain = a2.Gain = "2/mmHg";
  b1.Name = "II";
  b1.Gain = "200";
  b1.Spf = 2;
  for (int k = 0; k < 10; ++k) {
    a1.Digital.push_back(k);
    b1.Digital.push_back(2 * k);
    b1.Digital.push_back(2 * k + 1);
  }
  // II is written before ABP here, the reverse of the layout, so signals have to be matched by
  // name and not by position.
  wfdbtest::WriteRecord(dir.Path, "s1", 100, 10, {b1, a1});
  a2.File = "s2.dat";
  for (int k = 0; k < 4; ++k) a2.Digital.push_back(50 + k);
  // Its header gives no length: it runs to the end of its file.
  wfdbtest::WriteRecord(dir.Path, "s2", 100, 0, {a2});
  {
    std::ofstream h(dir / "m.hea");
    // The /4 counts the segments and the 19 is the sum of their frames: 0 for the layout, 10 for
    // s1, 5 for the gap written as ~, and 4 for s2.
    h << "m/4 2 100 19 12:30:05.5 02/03/2001\nlay 0\ns1 10\n~ 5\ns2 4\n";
  }
  const support::Result<Recording> read = formats::ReadRecording((dir / "m").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  ASSERT_EQ(r.Signals.size(), 2u);
  EXPECT_EQ(r.Signals[0].Name, "ABP");
  EXPECT_DOUBLE_EQ(r.Signals[1].Rate, 200);
  const auto& abp = r.Signals[0].Samples;
  const auto& ii = r.Signals[1].Samples;
  ASSERT_EQ(abp.size(), 19u);
  ASSERT_EQ(ii.size(), 38u);
  for (int k = 0; k < 10; ++k) EXPECT_DOUBLE_EQ(abp[k], k / 2.0);
  for (int k = 10; k < 15; ++k) EXPECT_TRUE(std::isnan(abp[k]));
  // Segment 2 begins at frame 15, after the 10 frames of segment 1 and the 5 of the gap.
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(abp[15 + k], (50 + k) / 2.0);
  for (int k = 0; k < 20; ++k) EXPECT_DOUBLE_EQ(ii[k], k / 200.0);
  // II has two samples a frame, so the gap takes 20 to 29 and segment 2, which has no II, takes 30
  // to 37. Both must read as missing, so that the signal keeps the record's full length of 38.
  for (int k = 20; k < 38; ++k) EXPECT_TRUE(std::isnan(ii[k]));
  // Only the two segments that hold samples count as checked; the layout and the gap do not.
  EXPECT_EQ(r.Signals[0].SegmentsChecked, 2);
  ASSERT_TRUE(r.Start);
  EXPECT_EQ(r.Start->Hour, 12);
  EXPECT_DOUBLE_EQ(r.Start->Second, 5.5);
  EXPECT_EQ(r.Start->Year, 2001);
}

struct BadHeader {
  const char* Header;
  // A fragment looked for anywhere in the refusal, so the wording around it may change without
  // breaking the test.
  const char* Said;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the type. Without it, a failure would show the struct's raw bytes.
void PrintTo(const BadHeader& c, std::ostream* os) {
  *os << c.Said;
}

class RefusedHeaders : public FormatsTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(RefusedHeaders, NameTheCause) {
  // Headers that claim 20 frames agree with this length, so they are refused for their own fault
  // and not for a short file. The case that claims 30 is the one to be told that the file holds
  // 20.
  std::vector<uint8_t> bytes(40, 0);  // 20 samples of format 16
  WriteBytes(dir / "d.dat", bytes);
  {
    std::ofstream h(dir / "r.hea");
    h << GetParam().Header;
  }
  const support::Result<Recording> r = formats::ReadRecording((dir / "r").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.Why().find(GetParam().Said), std::string::npos) << r.Why();
}

INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeaders,
    ::testing::Values(
        BadHeader{"r 1 100 30\nd.dat 16 200 16 0 0 0 0 x\n", "holds 20"},
        BadHeader{"r 1 100 20\nd.dat 99 200 16 0 0 0 0 x\n", "format 99"},
        BadHeader{"r 1 100 20\n../d.dat 16 200 16 0 0 0 0 x\n", "not a file beside the header"},
        BadHeader{"r 1 100 20\n/etc/passwd 16 200 16 0 0 0 0 x\n", "not a file beside the header"},
        BadHeader{"r 2 100 20\nd.dat 16 200 16 0 0 0 0 x\n", "declares 2 signals"},
        BadHeader{"r 1 100 20\nnone.dat 16 200 16 0 0 0 0 x\n", "missing"},
        BadHeader{"r 1 abc\n", "sampling frequency"},
        BadHeader{"r 1 100 20\nd.dat 16 2x0 16\n", "gain field"},
        BadHeader{"r 1 100 20\nd.dat 16 200 16 0 0 0 0 x\nextra line\n", "more lines"},
        BadHeader{"# only a comment\n", "no record line"}));

// The refusal has to speak of the format that the extension promises, even when the contents are
// nothing like it. A path that does not exist gets a message of its own.
TEST_F(FormatsTest, NotARecordIsRefusedByWhatItIs) {
  WriteBytes(dir / "x.edf", {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 3});
  EXPECT_NE(formats::ReadRecording((dir / "x.edf").string()).Why().find("no EDF"),
            std::string::npos);
  WriteBytes(dir / "x.csv", {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
  EXPECT_NE(formats::ReadRecording((dir / "x.csv").string()).Why().find("no CSV"),
            std::string::npos);
  EXPECT_NE(formats::ReadRecording((dir / "absent").string()).Why().find("no such file"),
            std::string::npos);
}

// The records at hand list with matching checksums (when the shared data is there).
TEST(SharedRecords, EverySignalMatchesItsChecksum) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  // The environment variable, when set, takes the place of the directory fixed at compile time.
  const std::filesystem::path data = root ? root : TONO_SHARED_DATA_DIR;
  // This one header stands for the whole set: when it is there and another record is not, the test
  // fails and does not skip.
  if (!std::filesystem::exists(data / "wfdb" / "03700181.hea"))
    GTEST_SKIP() << "no shared records at " << data;
  for (const char* name : {"03700181", "100s"}) {
    const support::Result<Recording> read = formats::ReadRecording((data / "wfdb" / name).string());
    ASSERT_TRUE(read) << read.Why() << name;
    const Recording& r = read.Value();
    for (const formats::Signal& s : r.Signals) {
      ASSERT_TRUE(s.HeaderChecksum) << name << " " << s.Name;
      EXPECT_EQ(*s.HeaderChecksum, *s.ComputedChecksum) << name << " " << s.Name;
      EXPECT_EQ(s.Refusal, "");
    }
  }
  const support::Result<Recording> read =
      formats::ReadRecording((data / "wfdb" / "03700181").string());
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  EXPECT_DOUBLE_EQ(r.Signals[0].Rate, 500);
  EXPECT_EQ(r.Signals[1].Samples.size(), 75000u);
  // The ABP's first sample: digital -943 at baseline -1605 and 12.84 per mmHg.
  EXPECT_NEAR(r.Signals[1].Samples[0], (-943 + 1605) / 12.84, 1e-12);
}

TEST_F(FormatsTest, AnnotationsGiveTimesAndCodes) {
  // A note of the time resolution, then NORMAL after 10, SKIP of 70000, AUX of 3 bytes,
  // NORMAL after 5, PVC (5) after 1023.
  std::vector<uint8_t> b;
  // An annotation word holds a code in its upper 6 bits and, for ordinary labels, the samples
  // since the label before in its lower 10.
  auto word = [&](uint16_t w) { wfdbtest::Put16(b, w); };
  const std::string note = "## time resolution: 500";
  word(22 << 10);
  // For code 63 the low bits give the length of the text in bytes, not a time. The note has 23
  // bytes; the zero that fills up the last word is not counted.
  word(static_cast<uint16_t>(63 << 10 | note.size()));
  b.insert(b.end(), note.begin(), note.end());
  b.push_back(0);  // padded to even
  word(1 << 10 | 10);
  // Ten bits reach no further than 1023, so a longer wait is a code 59 followed by a 32-bit
  // interval, high word first: 1 x 65536 + 0x1170 (4464) = 70000. It adds to the time of the next
  // label.
  word(59 << 10);
  word(1);  // high word of 70000 = 0x00011170
  word(0x1170);
  word(1 << 10 | 5);
  word(63 << 10 | 3);
  b.insert(b.end(), {'a', 'b', 'c', 0});
  // 1023 is the largest interval that one word can hold. The three labels fall at 10, at 10 +
  // 70000 + 5 = 70015 and at 70015 + 1023 = 71038; the text between them takes no time.
  word(5 << 10 | 1023);
  // A word of zero ends the annotations.
  word(0);
  WriteBytes(dir / "a.atr", b);
  auto read = formats::ReadAnnotations((dir / "a.atr").string());
  ASSERT_TRUE(read.Ok()) << read.Why();
  const std::vector<formats::Annotation>& all = read.Value().Labels;
  EXPECT_EQ(read.Value().Resolution, 500);
  std::vector<formats::Annotation> a;
  // Leaves out the note that carries the resolution, so the test holds whether or not the reader
  // lists it among the labels.
  for (const auto& x : all)
    if (x.Code != 22) a.push_back(x);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Sample, 10);
  EXPECT_EQ(a[1].Sample, 70015);
  EXPECT_EQ(a[2].Sample, 71038);
  EXPECT_EQ(a[2].Code, 5);
  EXPECT_TRUE(formats::IsBeatCode(a[2].Code));
  EXPECT_FALSE(formats::IsBeatCode(28));
}

// ---- Resampling and the stretch ----------------------------------------------------

formats::Signal Sine(double rate, double seconds, double hz, double offset, double amplitude) {
  formats::Signal s;
  s.Rate = rate;
  s.Units = "mmHg";
  // Rounding the product keeps the count whole when rate times seconds falls a hair below an
  // integer. The sine starts at phase 0 at time 0, so a test can work out the value at any time
  // without the samples.
  for (long k = 0; k < std::lround(seconds * rate); ++k)
    s.Samples.push_back(offset + amplitude * std::sin(2 * kPi * hz * k / rate));
  return s;
}

TEST(Resample, KeepsTimeAndShapeFromEveryRate) {
  // 128 is also the output rate, so the list covers rates below, at and above it, and ratios that
  // are not whole, such as 360 to 128.
  for (double rate : {125.0, 128.0, 250.0, 360.0, 500.0, 1000.0}) {
    const formats::Signal s = Sine(rate, 20, 3.0, 100, 20);
    const std::vector<float> out = formats::ResampleSignal(s).Samples;
    ASSERT_NEAR(static_cast<double>(out.size()), 20 * 128.0, 2.0) << rate;
    double worst = 0;
    // Leaves out 256 samples, 2 s, at either end, well beyond the part that the filter leaves
    // missing. The bound is written as k + 256 because size() - 256 would wrap round for a short
    // result.
    for (size_t k = 256; k + 256 < out.size(); ++k)
      worst = std::max(worst, std::fabs(out[k] - (100 + 20 * std::sin(2 * kPi * 3.0 * k / 128.0))));
    // A shift of one sample would be an error of 20 x 2 pi x 3 / 128, some 3 mmHg.
    EXPECT_LT(worst, 0.01) << rate;
  }
}

TEST(Resample, AGapStaysMissingAndGoesNoFurtherThanTheFilterReaches) {
  formats::Signal s = Sine(500, 20, 2.0, 80, 10);
  for (size_t k = 5000; k < 5250; ++k) s.Samples[k] = std::nan("");  // 10.0 to 10.5 s
  const std::vector<float> out = formats::ResampleSignal(s).Samples;
  // At 128 a second, 10.0 s is sample 1280 and 10.5 s is sample 1344. The input is present again
  // at exactly 10.5 s, but the filter there still reaches back into the gap, so 1344 is missing
  // too.
  for (size_t k = 1280; k <= 1344; ++k) EXPECT_TRUE(std::isnan(out[k])) << k;
  // The reach at 128 a second is 42 samples; past it the signal is whole and right.
  EXPECT_TRUE(std::isfinite(out[1280 - 45]));
  // 45 is three samples more than the reach of 42, which leaves room for rounding at the gap's
  // edges.
  EXPECT_TRUE(std::isfinite(out[1344 + 45]));
  EXPECT_NEAR(out[1344 + 60], 80 + 10 * std::sin(2 * kPi * 2.0 * (1344 + 60) / 128.0), 0.01);
  // The ends of the signal are missing for the same reach.
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_TRUE(std::isfinite(out[60]));
}

TEST(Stretch, CountsByTheCalibrationFromAQuarterSecondBeforeTheStart) {
  std::vector<double> p(4000), t(4000);
  for (size_t k = 0; k < p.size(); ++k) {
    // A sawtooth from 0 to 99.5 mmHg in steps of 0.5. At 20 counts per mmHg, a cut that is off by
    // one sample is off by 10 counts, so the exact comparison below catches it.
    p[k] = 0.5 * static_cast<double>(k % 200);  // mmHg
    t[k] = (k % 100) / 100.0;                   // mV
  }
  const support::Result<formats::Stretch> cut =
      formats::CutStretch(Grid(p, "mmHg"), Grid(t, "mV"), 5.0, {400, 20});
  ASSERT_TRUE(cut) << cut.Why();
  const formats::Stretch& s = cut.Value();
  ASSERT_EQ(s.Pressure.size(), static_cast<size_t>(formats::kStretchSamples));
  ASSERT_EQ(s.Trigger.size(), s.Pressure.size());
  // 5 x 128 = 640 is the sample at the asked start; the stretch begins kLeadIn samples earlier.
  const size_t first = 5 * 128 - formats::kLeadIn;
  for (size_t k = 0; k < s.Pressure.size(); ++k) {
    // Zero plus gain times pressure: 50 mmHg gives 400 + 20 x 50 = 1400.
    EXPECT_EQ(s.Pressure[k], std::lround(400 + 20 * p[first + k]));
    // The trigger does not follow the pressure's calibration. It has a fixed centre of 2048 and
    // 400 counts per mV, so 0.5 mV gives 2248.
    EXPECT_EQ(s.Trigger[k], std::lround(2048 + 400 * t[first + k]));
  }
  // kPa become mmHg.
  const support::Result<formats::Stretch> kPa =
      formats::CutStretch(Grid(p, "kPa"), Grid({}), 5.0, {0, 1});
  ASSERT_TRUE(kPa) << kPa.Why();
  const formats::Stretch& k = kPa.Value();
  EXPECT_TRUE(k.Trigger.empty());
  EXPECT_EQ(k.Pressure[100], std::lround(p[first + 100] * 760.0 / 101.325));
}

struct StretchRefusal {
  double Start;
  double GapAt;  // seconds, -1 none
  double Zero, Gain;
  const char* Said;
};

void PrintTo(const StretchRefusal& c, std::ostream* os) {
  *os << c.Said;
}

class RefusedStretches : public ::testing::TestWithParam<StretchRefusal> {};

TEST_P(RefusedStretches, NameTheCause) {
  const StretchRefusal& c = GetParam();
  // Thirty seconds of a steady 100 mmHg. CutStretch does not mind a flat pressure; it is FindStart
  // that passes over one.
  std::vector<double> p(30 * 128, 100.0);
  if (c.GapAt >= 0) p[static_cast<size_t>(c.GapAt * 128)] = std::nan("");
  const support::Result<formats::Stretch> s =
      formats::CutStretch(Grid(p, "mmHg"), Grid({}), c.Start, {c.Zero, c.Gain});
  ASSERT_FALSE(s);
  EXPECT_NE(s.Why().find(c.Said), std::string::npos) << s.Why();
}

// A start at 5 s covers 4.75 to 15 s and so meets the gap at 9 s. A start at 0.1 s would begin at
// -0.15 s, and one at 25 s would need data up to 35 s of the 30 there are. A zero of 30000 with a
// gain of 100 gives 40000 counts, above the 32767 that 16 bits hold.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedStretches,
                         ::testing::Values(StretchRefusal{5, 9, 400, 20, "missing at 9 s"},
                                           StretchRefusal{0.1, -1, 400, 20, "before the record"},
                                           StretchRefusal{25, -1, 400, 20, "ends before"},
                                           StretchRefusal{5, -1, 400, 0, "no usable calibration"},
                                           StretchRefusal{5, -1, 30000, 100, "outside the 16-bit"},
                                           // A gap is said before counts out of range.
                                           StretchRefusal{5, 9, 30000, 100, "missing at 9 s"}));

TEST(Stretch, FindStartSkipsFlatAndMissingStretches) {
  // The trigger is flat throughout, and that alone must not rule a stretch out: only the pressure
  // has to move.
  std::vector<double> p(60 * 128, 90.0), t(60 * 128, 0.0);
  for (size_t k = 20 * 128; k < p.size(); ++k) p[k] = 90 + 20 * std::sin(2 * kPi * k / 128.0);
  t[25 * 128] = std::nan("");  // the trigger missing for one sample at 25 s
  const std::optional<double> s = formats::FindStart(Grid(p, "mmHg"), Grid(t, "mV"));
  ASSERT_TRUE(s);
  // The stretch runs from a quarter second before the start for 10.25 s.
  EXPECT_DOUBLE_EQ(*s, 26.0);
  EXPECT_FALSE(formats::FindStart(Grid(std::vector<double>(60 * 128, 90.0), "mmHg"), Grid({})));
  // From a later time: that time itself when it fits, else the next whole second.
  EXPECT_DOUBLE_EQ(*formats::FindStart(Grid(p, "mmHg"), Grid(t, "mV"), 30.5), 30.5);
  EXPECT_DOUBLE_EQ(*formats::FindStart(Grid(p, "mmHg"), Grid(t, "mV"), 17.5), 26.0);
  // From 55 s a stretch would run to 65 s, past the end of the 60 s grid, so there is no start to
  // give.
  EXPECT_FALSE(formats::FindStart(Grid(p, "mmHg"), Grid(t, "mV"), 55));
}

struct ChannelCase {
  std::vector<std::pair<std::string, std::string>> Signals;  // name, units
  // What the caller asks for: a signal's name or its number counted from 1. Empty leaves the
  // choice to the rules.
  std::string Pressure, Trigger;
  // Indexes counted from 0, with -1 for no trigger. They mean nothing in a case that expects a
  // refusal.
  int WantPressure, WantTrigger;
  const char* Said;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
  for (const auto& [name, units] : c.Signals) *os << name << "/" << units << " ";
  *os << "--pressure " << c.Pressure << " --trigger " << c.Trigger;
}

class Channels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channels, FollowTheRules) {
  const ChannelCase& c = GetParam();
  Recording r;
  for (const auto& [name, units] : c.Signals) {
    formats::Signal s;
    s.Name = name;
    s.Units = units;
    // 25 Hz lies below the lowest rate that is accepted for a pressure, and 125 above it. The
    // signals have no samples, so the choice rests on name, units and rate.
    s.Rate = name == "SLOW" ? 25 : 125;
    r.Signals.push_back(s);
  }
  const support::Result<formats::ChannelChoice> got =
      formats::ChooseChannels(r, c.Pressure, c.Trigger);
  if (*c.Said) {
    ASSERT_FALSE(got);
    EXPECT_NE(got.Why().find(c.Said), std::string::npos) << got.Why();
    return;
  }
  ASSERT_TRUE(got) << got.Why();
  EXPECT_EQ(got.Value().Pressure, c.WantPressure);
  EXPECT_EQ(got.Value().Trigger, c.WantTrigger);
}

// With nothing asked for, ART is taken over PAP, and an ABP in mV is passed over for a Radial in
// mmHg. V5 becomes the trigger ahead of a later ECG, while RESP is not used as one. A name is
// matched whatever its case, as cvp shows, and can pick a pressure such as CVP that the rules
// would not take. A signal with no units is accepted when asked for, but one with units that are
// not a pressure's is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Channels,
    ::testing::Values(
        ChannelCase{{{"MCL1", "mV"}, {"ABP", "mmHg"}, {"RESP", "mV"}}, "", "", 1, 0, ""},
        ChannelCase{{{"PAP", "mmHg"}, {"ART", "mmHg"}, {"II", "mV"}}, "", "", 1, 2, ""},
        ChannelCase{{{"CVP", "mmHg"}, {"AOBP", "kPa"}}, "", "", 1, -1, ""},
        ChannelCase{
            {{"ABP", "mV"}, {"Radial", "mmHg"}, {"V5", "mV"}, {"ECG", "mV"}}, "", "", 1, 2, ""},
        ChannelCase{{{"ABP1", "mmHg"}, {"ECG lead II", "uV"}}, "", "", 0, 1, ""},
        ChannelCase{{{"CVP", "mmHg"}, {"II", "mV"}}, "cvp", "", 0, 1, ""},
        ChannelCase{{{"ABP", "mmHg"}, {"II", "mV"}, {"V", "mV"}}, "1", "3", 0, 2, ""},
        ChannelCase{{{"CVP", "mmHg"}, {"II", "mV"}}, "", "", 0, 0, "no arterial pressure"},
        ChannelCase{{{"ABP", "mmHg"}}, "4", "", 0, 0, "no signal number 4"},
        ChannelCase{{{"ABP", "mmHg"}}, "", "ECG", 0, 0, "no signal named \"ECG\""},
        ChannelCase{{{"ABP", "mmHg"}}, "1", "1", 0, 0, "same signal"},
        ChannelCase{{{"SLOW", "mmHg"}}, "SLOW", "", 0, 0, "below the 50 Hz"},
        ChannelCase{{{"PLETH", "NU"}, {"II", "mV"}}, "PLETH", "", 0, 0, "not in mmHg"},
        ChannelCase{{{"column", ""}}, "1", "", 0, -1, ""}));

// ---- EDF and CSV -------------------------------------------------------------------

// What both round trips give back of the first signal: its name, units and rate.
void ExpectRadialBack(const support::Result<Recording>& read, size_t signals, size_t samples) {
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  ASSERT_EQ(r.Signals.size(), signals);
  EXPECT_EQ(r.Signals[0].Name, "RADIAL");
  EXPECT_EQ(r.Signals[0].Units, "mmHg");
  EXPECT_DOUBLE_EQ(r.Signals[0].Rate, 128);
  EXPECT_EQ(r.Signals[0].Samples.size(), samples);
}

TEST_F(FormatsTest, EdfRoundTripWithinItsResolution) {
  formats::Signal a = Sine(128, 8, 1.7, 90, 25), b = Sine(128, 8, 1.7, 80, 15);
  a.Name = "RADIAL";
  b.Name = "AORTIC derived";
  // The missing sample goes into the second signal because the first is compared sample by sample
  // below.
  b.Samples[10] = std::nan("");
  formats::StartClock clock{2026, 12, 24, 10, 11, 12};
  const std::string path = (dir / "x.edf").string();
  ASSERT_TRUE(
      formats::WriteEdf(path, {a, b}, {{0.5, "beat"}, {1.25, "foot"}}, clock, "DOE, JANE", "test")
          .Ok());
  ASSERT_TRUE(formats::LooksLikeEdf(path));
  const support::Result<Recording> read = formats::ReadRecording(path);
  // A fatal assertion inside the helper returns only from the helper. Without this wrapper the
  // test would go on to take the value of a read that failed.
  ASSERT_NO_FATAL_FAILURE(ExpectRadialBack(read, 2, a.Samples.size()));
  const Recording& r = read.Value();
  EXPECT_EQ(r.Kind, "EDF+");
  // Half a step of 16 bits over the samples' range (65 to 115 mmHg), a hundredth wider
  // on either side and then out to whole mmHg: 64 to 116.
  const double halfStep = 52.0 / 65535 / 2 + 1e-9;
  for (size_t k = 0; k < a.Samples.size(); ++k)
    EXPECT_NEAR(r.Signals[0].Samples[k], a.Samples[k], halfStep) << k;
  ASSERT_EQ(r.Marks.size(), 2u);
  EXPECT_DOUBLE_EQ(r.Marks[1].Seconds, 1.25);
  EXPECT_EQ(r.Marks[1].Text, "foot");
  ASSERT_TRUE(r.Start);
  EXPECT_EQ(r.Start->Year, 2026);
  EXPECT_EQ(r.Start->Minute, 11);
}

TEST_F(FormatsTest, CsvRoundTripKeepsEverySample) {
  formats::Signal a = Sine(128, 3, 1.3, 90, 25);
  a.Name = "RADIAL";
  a.Samples[7] = std::nan("");
  const std::string path = (dir / "x.csv").string();
  // The two extra columns hold a table of marks. Only one signal may come back, so the reader must
  // not take them for signals.
  ASSERT_TRUE(formats::WriteCsv(path, {a}, {"beat", "mark (s)"}, {{"1", "0.5"}}).Ok());
  const support::Result<Recording> read = formats::ReadRecording(path);
  ASSERT_NO_FATAL_FAILURE(ExpectRadialBack(read, 1, a.Samples.size()));
  const Recording& r = read.Value();
  // The comparison is exact, not within a tolerance, so the text must carry enough digits to give
  // back the same double.
  for (size_t k = 0; k < a.Samples.size(); ++k) {
    if (k == 7)
      EXPECT_TRUE(std::isnan(r.Signals[0].Samples[k]));
    else
      EXPECT_EQ(r.Signals[0].Samples[k], a.Samples[k]) << k;
  }
}

struct CsvCase {
  const char* Text;
  // Samples a second as the caller gives them, or 0 for none; then the rate has to come from a
  // time column.
  double Rate;
  const char* Said;  // refusal, or "" when read
  double WantRate;
  const char* WantName;
  const char* WantUnits;
  double WantLast;
};

void PrintTo(const CsvCase& c, std::ostream* os) {
  *os << c.Text;
}

class CsvFiles : public FormatsTest, public ::testing::WithParamInterface<CsvCase> {};

TEST_P(CsvFiles, ReadOrRefuse) {
  const CsvCase& c = GetParam();
  {
    // Binary mode writes the line ends just as the case spells them. In text mode, Windows would
    // turn each \n into \r\n and change what is tested.
    std::ofstream f(dir / "c.csv", std::ios::binary);
    f << c.Text;
  }
  const support::Result<Recording> read =
      formats::ReadRecording((dir / "c.csv").string(), {c.Rate});
  if (*c.Said) {
    ASSERT_FALSE(read);
    EXPECT_NE(read.Why().find(c.Said), std::string::npos) << read.Why();
    return;
  }
  ASSERT_TRUE(read) << read.Why();
  const Recording& r = read.Value();
  ASSERT_FALSE(r.Signals.empty());
  EXPECT_DOUBLE_EQ(r.Signals[0].Rate, c.WantRate);
  EXPECT_EQ(r.Signals[0].Name, c.WantName);
  EXPECT_EQ(r.Signals[0].Units, c.WantUnits);
  const double last = r.Signals[0].Samples.back();
  // NaN equals nothing, not even itself, so an expected missing value needs a check of its own.
  if (std::isnan(c.WantLast))
    EXPECT_TRUE(std::isnan(last));
  else
    EXPECT_DOUBLE_EQ(last, c.WantLast);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvFiles,
    ::testing::Values(CsvCase{"time,ABP (mmHg),II [mV]\n0,80,0.1\n0.008,81,0.2\n0.016,82.5,0.3\n",
                              0, "", 125, "ABP", "mmHg", 82.5},
                      CsvCase{"Elapsed time;ART [mmHg]\r\n0;80,5\r\n0,004;81,25\r\n", 0, "", 250,
                              "ART", "mmHg", 81.25},
                      CsvCase{"ABP\tECG\n1\t2\n3\t\n", 500, "", 500, "ABP", "", 3},
                      CsvCase{"t,ABP\n0,1\n0.01,NaN\n", 0, "", 100, "ABP", "", NAN},
                      CsvCase{"ABP,ECG\n1,2\n3,4\n", 0, "--rate", 0, "", "", 0},
                      CsvCase{"time,ABP\n0,1\n0.01,2\n0.03,3\n", 0, "not evenly spaced", 0, "", "",
                              0},
                      CsvCase{"time,ABP\n0,1\n0.01,x\n", 0, "line 3: \"x\"", 0, "", "", 0},
                      CsvCase{"time,ABP\n0,1\n0.01\n", 0, "line 3: 1 cells", 0, "", "", 0}));

}  // namespace

// ---- Damaged input -------------------------------------------------------------------

// What a reader gives for any input: a refusal and no signals, or signals that agree with
// each other (rates above zero, and for WFDB one duration for all).
void ExpectSound(const support::Result<Recording>& read, bool oneDuration) {
  if (!read) {
    EXPECT_NE(read.Why(), "");
    return;
  }
  const Recording& r = read.Value();
  // -1 means that no signal has been seen yet. Each signal is then compared with the one before
  // it.
  double duration = -1;
  for (const formats::Signal& s : r.Signals) {
    // Fatal, because the next line divides by the rate.
    ASSERT_GT(s.Rate, 0) << s.Name;
    const double d = static_cast<double>(s.Samples.size()) / s.Rate;
    if (oneDuration && duration >= 0) {
      EXPECT_NEAR(d, duration, 1e-9) << s.Name;
    }
    duration = d;
  }
}

TEST_F(FormatsTest, DamagedFilesAreRefusedOrReadSoundly) {
  TestSignal a, b;
  a.Spf = 2;
  a.Format = b.Format = 212;
  a.Name = "ABP";
  a.Gain = "10/mmHg";
  a.Digital = RandomDigital(212, 200, 3, 7);
  b.Digital = RandomDigital(212, 100, 4, 9);
  wfdbtest::WriteRecord(dir.Path, "d", 100, 100, {a, b});
  const std::vector<uint8_t> header = ReadBytes(dir / "d.hea"), data = ReadBytes(dir / "d.dat");
  formats::Signal s = Sine(128, 2, 1, 90, 20);
  s.Name = "RADIAL";
  ASSERT_TRUE(
      formats::WriteEdf((dir / "e.edf").string(), {s}, {{0.5, "beat"}}, std::nullopt, "", "").Ok());
  ASSERT_TRUE(formats::WriteCsv((dir / "c.csv").string(), {s}, {}, {}).Ok());
  const std::vector<uint8_t> edf = ReadBytes(dir / "e.edf"), csv = ReadBytes(dir / "c.csv");
  // The fixed seed repeats the same damage on each run with a given standard library, so a round
  // that fails can be run again.
  std::mt19937 rng(11);
  // Takes the bytes by value, so the good copies stay whole and damage does not pile up from round
  // to round. Kind 0 cuts the file short by at least one byte, perhaps to nothing; kind 1
  // overwrites one to four bytes with random values; kind 2 does so with characters that headers
  // are made of, so that fields often still parse but say something else.
  auto damage = [&](std::vector<uint8_t> bytes) {
    const int kind = std::uniform_int_distribution<int>(0, 2)(rng);
    if (kind == 0 && !bytes.empty()) {
      bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng));
    } else {
      const int flips = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int k = 0; k < flips && !bytes.empty(); ++k) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
        // The string has exactly 20 characters, and the modulus must match it: a larger one would
        // take in the terminating zero or read past the end.
        bytes[at] = kind == 1 ? static_cast<uint8_t>(rng())
                              : static_cast<uint8_t>("0123456789 -+x:/()~\n"[rng() % 20]);
      }
    }
    return bytes;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Odd rounds damage the header and even rounds the samples, never both, so each is tried
    // against a good partner. Both files are written anew each round, which undoes the damage of
    // the round before.
    WriteBytes(dir / "d.hea", round % 2 ? damage(header) : header);
    WriteBytes(dir / "d.dat", round % 2 ? data : damage(data));
    ExpectSound(formats::ReadRecording((dir / "d").string()), true);
    WriteBytes(dir / "e.edf", damage(edf));
    ExpectSound(formats::ReadRecording((dir / "e.edf").string()), false);
    WriteBytes(dir / "c.csv", damage(csv));
    ExpectSound(formats::ReadRecording((dir / "c.csv").string()), true);
  }
}

// EDF+ and BDF+ as EDFlib writes them (BDF with 24-bit samples), read back. (EDFlib
// writes no plain EDF or BDF.)
TEST_F(FormatsTest, EveryEdfKindReadsBack) {
  const std::pair<int, const char*> kinds[] = {{EDFLIB_FILETYPE_EDFPLUS, "EDF+"},
                                               {EDFLIB_FILETYPE_BDFPLUS, "BDF+"}};
  for (const auto& [type, name] : kinds) {
    SCOPED_TRACE(name);
    const bool bdf = type == EDFLIB_FILETYPE_BDFPLUS;
    // The largest value of a signed sample of 24 or 16 bits; the smallest is -top - 1.
    const int top = bdf ? 8388607 : 32767;
    const std::string path = (dir / (std::string("k") + (bdf ? ".bdf" : ".edf"))).string();
    const int h = edfopen_file_writeonly(path.c_str(), type, 1);
    ASSERT_GE(h, 0);
    // EDFlib takes these settings only before the first samples are written.
    edf_set_samplefrequency(h, 0, 250);
    edf_set_physical_maximum(h, 0, 300);
    edf_set_physical_minimum(h, 0, -300);
    edf_set_digital_maximum(h, 0, top);
    edf_set_digital_minimum(h, 0, -top - 1);
    edf_set_label(h, 0, "ART");
    edf_set_physical_dimension(h, 0, "mmHg");
    std::vector<int> digital(250);
    // Each write fills one data record, a second long by default, and so takes 250 samples; three
    // of them make the 750 read back.
    for (int rec = 0; rec < 3; ++rec) {
      // A ramp that runs on across the records, so a record lost or out of order shows. It stays
      // in range: for EDF+ from -16383 to 749 x 37 - 16383 = 11330. The steps of 9001 take the
      // BDF+ samples far beyond 16 bits.
      for (int k = 0; k < 250; ++k) digital[k] = (rec * 250 + k) * (bdf ? 9001 : 37) - top / 2;
      ASSERT_EQ(edfwrite_digital_samples(h, digital.data()), 0);
    }
    // The file is complete only once it is closed, so this has to come before the read.
    ASSERT_EQ(edfclose_file(h), 0);
    const support::Result<Recording> read = formats::ReadRecording(path);
    ASSERT_TRUE(read) << read.Why();
    const Recording& r = read.Value();
    EXPECT_EQ(r.Kind, name);
    ASSERT_EQ(r.Signals.size(), 1u);
    EXPECT_EQ(r.Signals[0].Name, "ART");
    EXPECT_DOUBLE_EQ(r.Signals[0].Rate, 250);
    ASSERT_EQ(r.Signals[0].Samples.size(), 750u);
    // The number of steps from the lowest digital value to the highest, 65535 for 16 bits. They
    // span 600 mmHg, so -top - 1 maps to -300 and top to 300.
    const double range = 2.0 * top + 1;
    for (int k = 0; k < 750; k += 7) {
      const double d = k * (bdf ? 9001 : 37) - top / 2;
      EXPECT_NEAR(r.Signals[0].Samples[k], -300 + (d + top + 1) * 600 / range, 1e-9) << k;
    }
  }
}
