// The frontend tool run as a user runs it: files it makes, what it shows, what it changes,
// and the refusals and failures, each of which leaves both record files byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/common/child.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/report/documents.h"

namespace fs = std::filesystem;

namespace {

// Runs the tool once with dir handed to RunProgram and returns its exit code and both output
// streams. The tests below start the tool through this helper, so they see what a user would see
// rather than calling its functions.
ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args,
                    const ProgramOptions& options = {}) {
  return RunProgram(dir, "frontend", args, options);
}

// Text for failure messages. Standard output is cut to 2000 characters because show --json prints
// all 1024 samples of both waveforms; standard error is kept whole, since that is where refusals
// explain themselves.
std::string Show(const ProgramRun& r) {
  return "exit " + std::to_string(r.ExitCode) + "\nstdout: " + r.Out.substr(0, 2000) +
         "\nstderr: " + r.Err;
}

// Counts the names directly inside dir, whatever their kind, without descending. Tests compare the
// count with 2 or 0 to catch a stray temporary file as well as a missing record.
int Entries(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Puts four bytes together lowest first, so the result does not depend on the byte order of the
// machine running the test. The bytes 00 00 91 42 give 0x42910000, which is 72.5. There is no
// bounds check: callers make sure of the image's size first.
float FloatAt(const std::vector<uint8_t>& b, int at) {
  uint32_t bits = static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
                  static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  float f;
  // Copying the bits is the defined way to reinterpret them, and the offsets in the record need
  // not be multiples of four.
  std::memcpy(&f, &bits, 4);
  return f;
}

// Reads two bytes, low byte first, as a signed number: 01 02 gives 513, and FF FF gives -1. A
// stored value above 32767 therefore comes back negative, which matters for fields whose range
// goes up to 65535.
int IntAt(const std::vector<uint8_t>& b, int at) {
  return static_cast<int16_t>(b[at] | (b[at + 1] << 8));
}

// Reads a text stored as a length byte followed by its characters. Bytes after the stated length
// are ignored, so leftovers in the tail of a field never show up here; tests that care about the
// tail compare whole images.
std::string TextAt(const std::vector<uint8_t>& b, int at) {
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + b[at]);
}

// Record files as a recording program leaves them: made by frontend new, then samples,
// beat marks, calibration and random bytes in the unused stretches and text tails, as
// another program may have put there.
struct Recorded : ::testing::Test {
  TempDir dir;
  // The images both files are expected to hold. ExpectUnchanged compares the disk with them, so a
  // test that changes the files on purpose has to read them again before it calls that check.
  std::vector<uint8_t> patient, visit;
  void SetUp() override {
    ProgramRun r = Frontend(dir.Path, {"new", "--name", "DOE, JANE", "--stamp", "2026-12-21 09:05"});
    ASSERT_EQ(r.ExitCode, 0) << Show(r);
    patient = ReadBytes(dir / "Patient");
    visit = ReadBytes(dir / "Visit");
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    // Fills the half-open range from..to, leaving the byte at to alone. The ranges below must stay
    // off live fields other than the samples, or the values the tests expect would no longer hold.
    auto noise = [&](std::vector<uint8_t>& b, int from, int to) {
      for (int i = from; i < to; ++i) b[i] = static_cast<uint8_t>(rng());
    };
    // The name has nine characters after its length byte, so its tail is bytes 10 to 40; byte 41
    // already belongs to the next field.
    noise(patient, 1 + 9, 41);  // the tail of PatientName
    noise(visit, 0, 41);
    noise(visit, 164, 205);
    // Starts one byte in, so that the length byte at 82 stays zero and the text stays empty.
    noise(visit, 82 + 1, 123);  // Medication1 is empty: all of it is tail
    // The two waveform blocks start 3113 bytes apart, and the same layout is used in both: the
    // site byte at +0, then 1024 two-byte samples at +1 to +2048. The two short ranges further on
    // lie between fields and must survive whatever the tool writes.
    for (int block : {473, 3586}) {
      noise(visit, block + 1, block + 2049);  // samples
      noise(visit, block + 3087, block + 3091);
      noise(visit, block + 3103, block + 3105);
    }
    visit[208] = 1;  // NewRecording
    // Writes the marks 100, 228, 356, 484 and 612, each low byte first. For k = 2 the value 356 is
    // 0x0164, stored as 64 01. Later tests look for exactly these numbers.
    for (int k = 0; k < 5; ++k) {
      visit[217 + 2 * k] = static_cast<uint8_t>(100 + 128 * k);
      visit[218 + 2 * k] = static_cast<uint8_t>((100 + 128 * k) >> 8);
    }
    // From here the disk and the two images agree, which is the starting point ExpectUnchanged
    // relies on.
    WriteBytes(dir / "Patient", patient);
    WriteBytes(dir / "Visit", visit);
  }
  // Compares whole files, noise included, so a rewrite that tidied up the unused bytes would fail
  // here even if all the fields still read the same.
  void ExpectUnchanged(const std::string& what) {
    EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << what;
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << what;
    EXPECT_EQ(Entries(dir.Path), 2) << what << ": a file was left behind";
  }
  // A refusal has three parts: the exit code, an empty standard output, and an error text holding
  // each of the mentions. The default code 1 is for refused values; callers pass 64 for a command
  // line that is itself wrong.
  void ExpectRefused(const ProgramRun& r, const std::vector<std::string>& mentions,
                     const std::string& what, int code = 1) {
    EXPECT_EQ(r.ExitCode, code) << what << "\n" << Show(r);
    EXPECT_EQ(r.Out, "") << what;
    for (const auto& m : mentions)
      EXPECT_NE(r.Err.find(m), std::string::npos) << what << ": no \"" << m << "\" in\n" << r.Err;
    ExpectUnchanged(what);
  }
};

}  // namespace

// Reads the fields by fixed byte offsets instead of through the record module, so a layout mistake
// shared by the tool and that module would still be noticed. The module gets its own turn at the
// end.
TEST(FrontendNew, MakesRecordsThatLoadWithEveryFieldAtItsOffset) {
  TempDir dir;
  ProgramRun r = Frontend(dir.Path, {"new", "--name", "M\xC3\xBCller, Anna", "--id", "A-17", "--age", "54",
                              "--sex", "F", "--address", "1 High Street", "--site", "carotid",
                              "--trigger", "--operator", "513", "--medication", "ATENOLOL 50 MG",
                              "--medication", "ASPIRIN", "--stamp", "2026-12-21 09:05:03.07"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  auto p = ReadBytes(dir / "Patient");
  auto v = ReadBytes(dir / "Visit");
  // These must stop the test on failure, because the reading helpers index into the images without
  // checking.
  ASSERT_EQ(p.size(), static_cast<size_t>(records::kPatientRecordSize));
  ASSERT_EQ(v.size(), static_cast<size_t>(records::kVisitRecordSize));
  EXPECT_EQ(TextAt(p, 0), "M\xFCller, Anna");  // Latin-1 in the record
  EXPECT_EQ(TextAt(p, 41), "A-17");
  EXPECT_EQ(IntAt(p, 52), 54);
  EXPECT_EQ(TextAt(p, 54), "F");
  EXPECT_EQ(TextAt(p, 57), "1 High Street");
  // Each set takes 33 four-byte numbers, which is the 132 in the offset. Set 2, tap 1 is at 114 +
  // 132 = 246. Both indices count from 1 here and are shifted down for the table.
  for (int set = 1; set <= records::kFilterSets; ++set)
    for (int tap = 1; tap <= records::kFilterTaps; ++tap)
      ASSERT_EQ(FloatAt(p, 114 + 132 * (set - 1) + 4 * (tap - 1)),
                records::BuiltInFilters[set - 1][tap - 1]);
  // The digit after the date is the weekday, 1 for a Monday, worked out by the tool since the
  // option did not give it. The hundredths after the dot become a fourth part after a colon.
  EXPECT_EQ(TextAt(v, 41), "2026/12/21/1|09:05:03:07");
  EXPECT_EQ(TextAt(v, 82), "ATENOLOL 50 MG");
  EXPECT_EQ(TextAt(v, 123), "ASPIRIN");
  // 513 is 0x0201, with two different bytes, so swapping them would give 258 and be caught.
  EXPECT_EQ(IntAt(v, 205), 513);
  EXPECT_EQ(v[207], 1);  // TriggerChannel
  EXPECT_EQ(v[208], 0);  // no recording yet
  EXPECT_EQ(FloatAt(v, 209), 0.0f);
  for (int k = 0; k < records::kBeatOnsetSlots; ++k) ASSERT_EQ(IntAt(v, 217 + 2 * k), 0);
  EXPECT_EQ(v[473], 2);   // CAROTID
  EXPECT_EQ(v[3586], 8);  // AORTIC
  // In a new record the counts and indices of both blocks are zero, while the measured numbers
  // hold MissingValue. A zero there would read as a real measurement.
  for (int block : {473, 3586}) {
    EXPECT_EQ(IntAt(v, block + 3073), 0) << "PulseLength";
    for (int at : {3099, 3101, 3105, 3107}) EXPECT_EQ(IntAt(v, block + at), 0) << at;
    for (int at : {3075, 3079, 3083, 3091, 3095, 3109})
      EXPECT_EQ(FloatAt(v, block + at), records::MissingValue) << block << "+" << at;
  }
  // The rest of the record is a run of four-byte numbers, from 6699 to the last one at 6731, which
  // ends at byte 6735.
  for (int at = 6699; at < records::kVisitRecordSize; at += 4)
    EXPECT_EQ(FloatAt(v, at), records::MissingValue) << at;

  // The record module of the programs reads them, with the same values.
  ChildResult load = RunInChild([&] {
    // LoadRecords takes no path, so the child has to move into the directory first; doing it in a
    // child leaves the working directory of the test process alone. The exit codes tell the causes
    // apart: 99 for the move, 2 for a failed load, 1 for a wrong value.
    if (::chdir(dir.Path.c_str()) != 0) std::_Exit(99);
    if (support::Result<> loaded = records::LoadRecords(); !loaded) {
      std::printf("%s\n", loaded.Why().c_str());
      std::_Exit(2);
    }
    // TransferFilterOf counts sets from 1 and the built-in table from 0, so set 2 is compared with
    // entry 1.
    bool ok = records::Patient.PatientAge == 54 && records::Visit.Waveform1.SiteIndex == 2 &&
              records::Visit.TriggerChannel == 1 &&
              records::Visit.HeartRate == records::MissingValue &&
              records::TransferFilterOf(2) == records::BuiltInFilters[1] &&
              records::Visit.OperatorId == 513;
    std::_Exit(ok ? 0 : 1);
  });
  EXPECT_EQ(load.ExitCode, 0) << load.Output;
}

// The Visit offsets that differ between two images of the record.
std::vector<int> ChangedOffsets(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<int> changed;
  // Looks only at the length both images share, so a caller must compare the sizes itself, as
  // recorded does below.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i)
    if (before[i] != after[i]) changed.push_back(static_cast<int>(i));
  return changed;
}

// What a recording writes: NewRecording, the beat marks and the samples of both blocks.
bool IsRecordingByte(int at) {
  // The ranges are half-open. 217 to 472 is 128 marks of two bytes, and each sample range is 1024
  // samples of two bytes. The site bytes at 473 and 3586 are left out on purpose: a recording must
  // not change them.
  return at == 208 || (at >= 217 && at < 473) || (at >= 474 && at < 474 + 2048) ||
         (at >= 3587 && at < 3587 + 2048);
}

// Records made by the tool are records the three programs work with: report prints them,
// acquire records into them from the simulated board, replay from a recorded file, and
// report prints the recording.
TEST(FrontendNew, RecordsLoadInReportAcquireAndReplay) {
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    std::string ReplayInput;  // the file names replay asks for
  };
  const Case cases[] = {
      {"radial, no trigger", {}, "p.txt\n"},
      {"carotid with a trigger", {"--site", "CAROTID", "--trigger"}, "p.txt\nt.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir made;
    std::vector<std::string> args = {"new", "--name", "DOE, JANE", "--id", "P-7", "--age", "61",
                                     "--stamp", "2026-12-21 09:05"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    ProgramRun r = Frontend(made.Path, args);
    ASSERT_EQ(r.ExitCode, 0) << Show(r);
    // Kept as the reference for the whole case. Each program below works on its own copy of these
    // images, so what one of them writes cannot help or harm the next.
    const std::vector<uint8_t> patient = ReadBytes(made / "Patient");
    const std::vector<uint8_t> visit = ReadBytes(made / "Visit");
    auto fresh = [&](const TempDir& dir) {
      WriteBytes(dir / "Patient", patient);
      WriteBytes(dir / "Visit", visit);
    };
    // A page counts as good when report ends with 0 and prints nothing, the patient's name is in
    // the file, and Ghostscript has no complaint about it.
    auto printable = [&](const TempDir& dir, const std::string& what) {
      const ProgramRun page = RunProgram(dir.Path, "report", {"page.eps"});
      EXPECT_EQ(page.ExitCode, 0) << what << ": " << page.Out;
      EXPECT_EQ(page.Out, "") << what;
      const std::string doc = ReadWholeFile(dir / "page.eps");
      EXPECT_NE(doc.find("( DOE, JANE )"), std::string::npos) << what;
      EXPECT_EQ(GhostscriptProblems(dir / "page.eps"), "") << what;
    };
    // Checks that a recording took place and that it stayed within its own bytes. The mark at 217
    // is zero in a new record, so a positive value there must have been written by the program.
    // The size is checked first because ChangedOffsets would overlook a shorter or longer file.
    auto recorded = [&](const TempDir& dir, const std::string& what) {
      EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << what;
      const std::vector<uint8_t> after = ReadBytes(dir / "Visit");
      ASSERT_EQ(after.size(), visit.size()) << what;
      EXPECT_EQ(after[208], 1) << what << ": NewRecording";
      EXPECT_GT(IntAt(after, 217), 0) << what << ": a first beat mark";
      // Stops at the first stray byte; carrying on could print thousands of lines for a shifted
      // record.
      for (int at : ChangedOffsets(visit, after))
        ASSERT_TRUE(IsRecordingByte(at)) << what << ": byte " << at << " changed";
    };

    {
      TempDir dir;
      fresh(dir);
      printable(dir, "as made");
      // Printing must leave the records alone, so the files still match the images after report
      // has run.
      EXPECT_EQ(ReadBytes(dir / "Patient"), patient);
      EXPECT_EQ(ReadBytes(dir / "Visit"), visit);
    }
    {
      TempDir dir;
      fresh(dir);
      ProgramOptions live;
      live.Env = {{"TONO_BOARD", "sim"}, {"TONO_KEYS", "@1400 F2"}};
      const ProgramRun run = RunProgram(dir.Path, "acquire", {"0", "1"}, live);
      ASSERT_EQ(run.ExitCode, 0) << "acquire: " << run.Out << run.Err;
      recorded(dir, "acquire");
      printable(dir, "after acquire");
    }
    {
      TempDir dir;
      fresh(dir);
      // 1500 lines of a pulse train: a steep rise, then a slow fall, 128 samples a beat.
      std::string lines;
      // Within a beat the value climbs from 2000 to 3050 in steps of 150 over the first 8 samples,
      // then falls from 3200 to 2010 in steps of 10. 1500 lines make 11 whole beats and 92 samples
      // of a twelfth.
      for (int i = 0; i < 1500; ++i)
        lines += std::to_string(i % 128 < 8 ? 2000 + 150 * (i % 128) : 3200 - 10 * (i % 128 - 8)) + "\n";
      WriteBytes(dir / "p.txt", std::vector<uint8_t>(lines.begin(), lines.end()));
      WriteBytes(dir / "t.txt", std::vector<uint8_t>(lines.begin(), lines.end()));
      ProgramOptions played;
      played.Env = {{"TONO_KEYS", "@100000000"}};  // only the end of the file ends the run
      // Replay takes its file names from standard input, one a line. The second name is supplied
      // just for the case with a trigger; in the other case t.txt lies there unread by name.
      played.Input = c.ReplayInput;
      const ProgramRun run = RunProgram(dir.Path, "replay", {}, played);
      ASSERT_EQ(run.ExitCode, 0) << "replay: " << run.Out << run.Err;
      recorded(dir, "replay");
      printable(dir, "after replay");
    }
  }
}

TEST(FrontendNew, DefaultsAreRadialAorticNoTriggerAndNow) {
  TempDir dir;
  ProgramRun r = Frontend(dir.Path, {"new"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  auto v = ReadBytes(dir / "Visit");
  EXPECT_EQ(v[473], 1);
  EXPECT_EQ(v[3586], 8);
  EXPECT_EQ(v[207], 0);
  // The time is whatever the clock says, so only the shape can be checked: 24 characters, with the
  // bar at index 12 after the date and weekday. The absence of blanks shows that one-digit parts
  // are padded with zeros.
  std::string stamp = TextAt(v, 41);
  ASSERT_EQ(stamp.size(), 24u) << stamp;
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[12], '|');
  EXPECT_EQ(stamp.find(' '), std::string::npos);
}

TEST(FrontendNew, NeverReplacesRecordsWithoutForce) {
  for (int which = 0; which < 3; ++which) {  // Patient, Visit, both
    TempDir dir;
    // Three bytes are no valid record, yet they must be protected too: that a file exists is
    // enough for new to refuse.
    std::vector<uint8_t> old = {1, 2, 3};
    if (which != 1) WriteBytes(dir / "Patient", old);
    if (which != 0) WriteBytes(dir / "Visit", old);
    ProgramRun r = Frontend(dir.Path, {"new", "--name", "X"});
    EXPECT_EQ(r.ExitCode, 1) << Show(r);
    EXPECT_NE(r.Err.find("--force"), std::string::npos) << r.Err;
    // With both files there, the message has to name Patient; Visit is looked for only when it
    // stands alone.
    EXPECT_NE(r.Err.find(which == 1 ? "Visit" : "Patient"), std::string::npos) << r.Err;
    if (which != 1) {
      EXPECT_EQ(ReadBytes(dir / "Patient"), old);
    }
    if (which != 0) {
      EXPECT_EQ(ReadBytes(dir / "Visit"), old);
    }
    // One old file must not gain a partner: a refused new may not create the record that was
    // absent.
    EXPECT_EQ(Entries(dir.Path), which == 2 ? 2 : 1);

    // With --force the old content does not matter, and whichever file was missing is made as
    // well.
    r = Frontend(dir.Path, {"new", "--name", "X", "--force"});
    EXPECT_EQ(r.ExitCode, 0) << Show(r);
    EXPECT_EQ(ReadBytes(dir / "Patient").size(), static_cast<size_t>(records::kPatientRecordSize));
    EXPECT_EQ(ReadBytes(dir / "Visit").size(), static_cast<size_t>(records::kVisitRecordSize));
    EXPECT_EQ(TextAt(ReadBytes(dir / "Patient"), 0), "X");
  }
}

// Each message has to name the option the user typed, and for most cases also the field and its
// limit, so the user can tell what to correct. The limits are tried just outside their edge where
// that is easy: 151 for 150, 41 characters for 40, 11 for 10. The last case holds two bad values,
// and both must be reported in one go.
TEST(FrontendNew, RefusedOptionsMakeNoFiles) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Mentions;
  } cases[] = {
      {{"--age", "151"}, {"--age", "PatientAge", "0..150"}},
      {{"--name", std::string(41, 'N')}, {"--name", "PatientName", "at most 40"}},
      {{"--id", "ABCDEFGHIJK"}, {"--id", "PatientId", "at most 10"}},
      {{"--site", "0"}, {"--site", "Waveform1.SiteIndex", "1..8"}},
      {{"--site", "knee"}, {"--site", "not a site"}},
      {{"--derived-site", "9"}, {"--derived-site", "Waveform2.SiteIndex", "0..8"}},
      {{"--operator", "70000"}, {"--operator", "OperatorId", "0..65535"}},
      {{"--medication", "A", "--medication", "B", "--medication", "C"}, {"--medication", "two"}},
      {{"--stamp", "2026-02-30"}, {"--stamp", "VisitStamp", "day 30"}},
      {{"--age", "200", "--site", "99"}, {"PatientAge", "Waveform1.SiteIndex"}},
  };
  // A fresh directory for each case, so that a file made by one could not hide behind a later one.
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"new"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ProgramRun r = Frontend(dir.Path, args);
    EXPECT_EQ(r.ExitCode, 1) << c.Args[0] << "\n" << Show(r);
    for (const auto& m : c.Mentions)
      EXPECT_NE(r.Err.find(m), std::string::npos) << "no \"" << m << "\" in " << r.Err;
    EXPECT_EQ(Entries(dir.Path), 0) << c.Args[0];
  }
  TempDir dir;
  // Options that contradict each other are a wrong command line, hence 64 and not the 1 of a
  // refused value.
  ProgramRun r = Frontend(dir.Path, {"new", "--trigger", "--no-trigger"});
  EXPECT_EQ(r.ExitCode, 64) << Show(r);
  EXPECT_EQ(Entries(dir.Path), 0);
}

TEST_F(Recorded, ShowSaysMissingAndSummarises) {
  ProgramRun r = Frontend(dir.Path, {"show"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  EXPECT_EQ(r.Err, "");
  EXPECT_NE(r.Out.find("DOE, JANE"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("MON 21/DEC/2026 09:05"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("missing"), std::string::npos);
  // The number must not leak through in place of the word: a user could take it for a measurement.
  EXPECT_EQ(r.Out.find("-32767"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("100 228 356 484 612"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("1024 samples"), std::string::npos);
  ExpectUnchanged("show");

  // -C works from anywhere, and --json is JSON with every sample.
  TempDir elsewhere;
  // The tool is started in one directory and pointed at another. The final count on the starting
  // directory shows that nothing was written there.
  r = Frontend(elsewhere.Path, {"-C", dir.Path.string(), "show", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  auto doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["Patient"]["PatientName"], "DOE, JANE");
  // A missing number is null in the JSON, not a word or a special value.
  EXPECT_TRUE(doc["Visit"]["HeartRate"].is_null());
  EXPECT_EQ(doc["Visit"]["Waveform1"]["Samples"][0], IntAt(visit, 474));
  // The last sample, counted from zero as 1023, lies 2 * 1023 = 2046 bytes after the first one at
  // 3586 + 1.
  EXPECT_EQ(doc["Visit"]["Waveform2"]["Samples"][1023], IntAt(visit, 3586 + 1 + 2046));
  EXPECT_EQ(Entries(elsewhere.Path), 0);
}

TEST_F(Recorded, GetPrintsWhatSetReads) {
  ProgramRun r = Frontend(dir.Path, {"get", "PatientName", "BeatOnsets[2]", "HeartRate",
                              "Waveform1.SiteIndex", "VisitStamp"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  // One value a line, in the order asked for. The index in BeatOnsets[2] counts from 1, so it
  // gives the second mark, 228.
  EXPECT_EQ(r.Out, "DOE, JANE\n228\nmissing\n1\n2026/12/21/1|09:05:00:00\n");
  // The good name comes first, yet nothing may be printed for it: the names are all checked before
  // any output, so a script never receives half an answer.
  r = Frontend(dir.Path, {"get", "PatientName", "Bogus"});
  EXPECT_EQ(r.ExitCode, 1) << Show(r);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("Bogus: no such field"), std::string::npos) << r.Err;
}

// The bytes of the fields set change, and no other byte of either file.
TEST_F(Recorded, SetChangesOnlyTheFieldsItNames) {
  // The five assignments touch both files and cover a whole number, a fraction, a site given by
  // name and both truth values. SetUp left NewRecording at 1, so false is a real change.
  ProgramRun r = Frontend(dir.Path, {"set", "PatientAge=61", "HeartRate=72.5", "Waveform2.SiteIndex=RADIAL",
                              "TriggerChannel=true", "NewRecording=false"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  auto p = ReadBytes(dir / "Patient");
  auto v = ReadBytes(dir / "Visit");
  EXPECT_EQ(IntAt(p, 52), 61);
  EXPECT_EQ(FloatAt(v, 6699), 72.5f);
  EXPECT_EQ(v[3586], 1);
  EXPECT_EQ(v[207], 1);
  EXPECT_EQ(v[208], 0);
  // Puts the old bytes back at the nine offsets that were meant to change, then compares the whole
  // images. Whatever still differs, noise included, was changed without being asked for.
  p[52] = patient[52];
  p[53] = patient[53];
  for (int i = 0; i < 4; ++i) v[6699 + i] = visit[6699 + i];
  v[3586] = visit[3586];
  v[207] = visit[207];
  v[208] = visit[208];
  EXPECT_EQ(p, patient);
  EXPECT_EQ(v, visit);
  EXPECT_EQ(Entries(dir.Path), 2);
}

TEST_F(Recorded, ShowJsonThenLoadGivesTheSameBytes) {
  // Values such as 120.3 have no exact binary form, so they come back to the same bytes only if
  // the JSON carries enough digits.
  ASSERT_EQ(Frontend(dir.Path, {"set", "PatientAddress=2 Low Road", "Medication2=NONE",
                                "Waveform1.PulseLength=3", "Waveform1.AveragedPulse=80,120.3,95.7",
                                "Waveform1.FirstPeakIndex=2", "ReferenceAge=47.25",
                                "TransferFilters[1][1]=0.0123456789",
                                // The largest Singles print as a little more than they are.
                                "CalibrationGain=3.4028235e+38", "CalibrationZero=-3.4028235e+38"})
                .ExitCode,
            0);
  // The set above changed the files, so the images are taken again; both halves of the test
  // compare against these.
  patient = ReadBytes(dir / "Patient");
  visit = ReadBytes(dir / "Visit");
  ProgramRun shown = Frontend(dir.Path, {"show", "--json"});
  ASSERT_EQ(shown.ExitCode, 0) << Show(shown);

  // Onto the same files: nothing changes, and nothing is rewritten.
  WriteBytes(dir.Path.parent_path() / (dir.Path.filename().string() + ".json"),
             std::vector<uint8_t>(shown.Out.begin(), shown.Out.end()));
  // The document sits beside the record directory and not in it, because ExpectUnchanged allows
  // exactly two entries there.
  fs::path doc = dir.Path.parent_path() / (dir.Path.filename().string() + ".json");
  // Equal bytes cannot show whether a file was written again with the same content. A file
  // replaced by a new one gets another inode number, so the numbers before and after are compared.
  struct stat before {};
  ::stat((dir / "Visit").c_str(), &before);
  ProgramRun r = Frontend(dir.Path, {"load", doc.string()});
  EXPECT_EQ(r.ExitCode, 0) << Show(r);
  struct stat after {};
  ::stat((dir / "Visit").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten though nothing changed";
  ExpectUnchanged("load of its own JSON");

  // Onto fresh files whose unused bytes are those of the first: the same bytes as the first.
  TempDir other;
  // Name, trigger and site all differ from the first records, so load has real work to do before
  // the files can match.
  ASSERT_EQ(Frontend(other.Path, {"new", "--name", "SOMEONE ELSE", "--trigger", "--site", "8"})
                .ExitCode,
            0);
  auto p2 = ReadBytes(other / "Patient");
  auto v2 = ReadBytes(other / "Visit");
  // The length byte at 0 is not copied and still says 12, so load has to set the name itself;
  // copying the rest supplies the tail, which JSON does not carry.
  std::copy(patient.begin() + 1, patient.begin() + 41, p2.begin() + 1);  // name tail
  // Half-open ranges of bytes that the JSON leaves out, the same ones SetUp filled with noise. The
  // range from 82 is the empty Medication1 with its length byte, zero in both files.
  for (auto [from, to] : {std::pair{0, 41}, std::pair{82, 123}, std::pair{164, 205},
                          std::pair{473 + 3087, 473 + 3091}, std::pair{473 + 3103, 473 + 3105},
                          std::pair{3586 + 3087, 3586 + 3091}, std::pair{3586 + 3103, 3586 + 3105}})
    std::copy(visit.begin() + from, visit.begin() + to, v2.begin() + from);
  WriteBytes(other / "Patient", p2);
  WriteBytes(other / "Visit", v2);
  ProgramOptions fromInput;
  fromInput.Input = shown.Out;
  r = Frontend(other.Path, {"load", "-"}, fromInput);  // from standard input
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  EXPECT_EQ(ReadBytes(other / "Patient"), patient);
  EXPECT_EQ(ReadBytes(other / "Visit"), visit);
  // It lies outside both record directories, so it is removed by hand.
  fs::remove(doc);
}

// The last case is the important one: two good assignments precede a bad one, so a tool that wrote
// as it went would be caught by the byte comparison.
TEST_F(Recorded, RefusedSetsWriteNothing) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Mentions;
  } cases[] = {
      {{"PatientAge=151"}, {"PatientAge", "0..150"}},
      {{"PatientName=" + std::string(41, 'x')}, {"PatientName", "at most 40"}},
      {{"PatientSex=MALE"}, {"PatientSex", "at most 2"}},
      {{"Bogus=1"}, {"Bogus", "no such field"}},
      {{"Waveform1.SiteIndex=9"}, {"Waveform1.SiteIndex", "1..8"}},
      {{"TriggerChannel=2"}, {"TriggerChannel", "true or false"}},
      {{"TriggerChannel=yes"}, {"TriggerChannel", "true or false"}},
      {{"HeartRate=fast"}, {"HeartRate", "a finite number, or missing"}},
      {{"VisitStamp=2026/12/21/4|09:05:00:00"}, {"VisitStamp", "Monday"}},
      {{"BeatOnsets[129]=1"}, {"BeatOnsets[129]", "1..128"}},
      // One bad assignment among good ones: none of them is written.
      {{"PatientName=NEW NAME", "HeartRate=70", "OperatorId=65536"}, {"OperatorId", "0..65535"}},
  };
  // All the cases share one pair of files. That works because ExpectRefused checks after each that
  // nothing changed.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    ExpectRefused(Frontend(dir.Path, args), c.Mentions, c.Args.back());
  }
}

TEST_F(Recorded, RefusedLoadsWriteNothing) {
  // The documents live in a directory of their own, so that the record directory keeps its two
  // entries.
  TempDir docs;
  // Fields may be named bare or nested under their record, and both forms appear here. The first
  // document puts a valid name before a bad age, so a partial load would show. 0x7FC00000 is the
  // bit pattern of a NaN, which must be refused even when spelled as bits.
  struct Case {
    std::string Document;
    std::vector<std::string> Mentions;
  } cases[] = {
      {R"({"PatientName": "NEW", "PatientAge": 200})", {"PatientAge", "0..150"}},
      {R"({"Visit": {"Waveform2": {"SiteIndex": 12}}})", {"Waveform2.SiteIndex", "0..8"}},
      {R"({"Visit": {"Nonsense": 1}})", {"Visit.Nonsense", "no such field"}},
      {R"({"Medication1": ")" + std::string(41, 'm') + R"("})", {"Medication1", "at most 40"}},
      {R"({"HeartRate": "0x7FC00000"})", {"HeartRate", "NaN"}},
      {R"({"PatientName": "X",)", {"not valid JSON"}},
      {"", {"not valid JSON"}},
      {R"("just a text")", {"not a JSON object"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path file = docs / ("doc" + std::to_string(n++) + ".json");
    WriteBytes(file, std::vector<uint8_t>(c.Document.begin(), c.Document.end()));
    ExpectRefused(Frontend(dir.Path, {"load", file.string()}), c.Mentions, c.Document);
  }
  ExpectRefused(Frontend(dir.Path, {"load", (docs / "absent.json").string()}),
                {"absent.json", "cannot open"}, "absent document");
}

// Refusals of new and of the command line, with both record files there.
TEST_F(Recorded, OtherRefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> Args;
    // 1 where the command was understood but refused, 64 where the command line itself is wrong.
    // For a misplaced command the message must also spell out the line in its right order.
    int Code;
    std::vector<std::string> Mentions;
  } cases[] = {
      {{"new"}, 1, {"--force", "Patient"}},
      {{"new", "--force", "--age", "200"}, 1, {"--age", "0..150"}},
      {{"new", "--force", "--name", "X", "--stamp", "2026-13-01"}, 1, {"--stamp", "VisitStamp"}},
      {{"new", "--force", "--trigger", "--no-trigger"}, 64, {"--no-trigger"}},
      {{"new", "--force", "--age"}, 64, {"--help"}},
      {{"set"}, 64, {"--help"}},
      {{"set", "--bogus", "PatientAge=3"}, 64, {"--help"}},
      {{"load"}, 64, {"--help"}},
      {{"frobnicate", "PatientAge=3"}, 64, {"unknown command \"frobnicate\"", "new, show"}},
      {{"-x", "show"}, 64, {"-x"}},
      {{"-C", "."}, 64, {"a command is needed: new, show"}},
      // A word that is no assignment is a wrong command line, as is the command's place.
      {{"set", "PatientAge"}, 64, {"PatientAge", "FIELD=VALUE"}},
      {{"set", "HeartRate=70", "=3"}, 64, {"=3", "FIELD=VALUE"}},
      {{"03700181", "import"}, 64, {"the command comes first", "frontend import 03700181"}},
      {{"-C", ".", "x.csv", "import", "--list"},
       64,
       {"the command comes first", "frontend -C . import x.csv --list"}},
      {{"PatientAge=3", "set"}, 64, {"the command comes first", "frontend set PatientAge=3"}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.Args) what += a + " ";
    ExpectRefused(Frontend(dir.Path, c.Args), c.Mentions, what, c.Code);
  }
}

TEST_F(Recorded, FailedWritesLeaveBothFilesAsTheyWere) {
  // A read-only Visit is not replaced, by any command that writes the records: each ends
  // with the run time's error and its report, on standard error alone.
  TempDir docs;
  const fs::path doc = docs / "age.json";
  // The temporary stream is closed at the end of this statement, so the document is complete on
  // disk before the tool reads it.
  std::ofstream(doc) << "{\"PatientAge\": 34}\n";
  ::chmod((dir / "Visit").c_str(), 0444);
  // The load changes just an age, which is in Patient, and must still fail over the read-only
  // Visit. Patient has to stay as it was in all three cases, since the pair is written together or
  // not at all.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"set", "PatientAge=33", "HeartRate=70"},
                                             {"load", doc.string()},
                                             {"new", "--force", "--name", "ROE, RICHARD"}}) {
    const ProgramRun r = Frontend(dir.Path, args);
    // The exit code is the number of the run-time error, here 5, and 101 and 100 in the tests
    // further down.
    EXPECT_EQ(r.ExitCode, 5) << args[0] << "\n" << Show(r);
    EXPECT_EQ(r.Err, "Runtime error 5: access denied: Visit (the file is read-only)\n") << args[0];
    EXPECT_EQ(r.Out, "") << args[0] << ": the run time's report belongs on standard error";
    ExpectUnchanged("read-only Visit, " + args[0]);
  }
  ::chmod((dir / "Visit").c_str(), 0644);

  // A disk that fills up after the Patient record.
  ProgramOptions fillsUp;
  // The limit holds for each file on its own: the 6735 bytes of a Visit do not fit into 4096.
  // Going past it would normally kill the process with SIGXFSZ; with the signal ignored the write
  // fails with an error instead, as on a full disk. Both settings survive the start of the
  // program.
  fillsUp.InChild = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(123);
  };
  const ProgramRun r = Frontend(dir.Path, {"set", "PatientAge=33", "HeartRate=70"}, fillsUp);
  EXPECT_EQ(r.ExitCode, 101) << Show(r);
  EXPECT_NE(r.Err.find("Runtime error 101"), std::string::npos) << r.Err;
  ExpectUnchanged("disk full");
}

TEST(FrontendRun, MissingOrShortRecordsAreReportedOnStandardError) {
  TempDir dir;
  for (const char* command : {"show", "get", "analyse"}) {
    std::vector<std::string> args = {command};
    // Without a field name get would be a wrong command line, and the test would see that error in
    // place of the missing file.
    if (std::string(command) == "get") args.push_back("PatientName");
    ProgramRun r = Frontend(dir.Path, args);
    EXPECT_EQ(r.ExitCode, 2) << Show(r);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("no Patient file"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("frontend new"), std::string::npos) << r.Err;
  }
  // Set must not create what it cannot find: the directory stays empty and the code is the same 2.
  ProgramRun r = Frontend(dir.Path, {"set", "PatientAge=3"});
  EXPECT_EQ(r.ExitCode, 2) << Show(r);
  EXPECT_EQ(Entries(dir.Path), 0) << "set made a file";

  ASSERT_EQ(Frontend(dir.Path, {"new"}).ExitCode, 0);
  auto v = ReadBytes(dir / "Visit");
  // One byte short, 6734 of 6735, is the closest case to a whole record.
  v.pop_back();
  WriteBytes(dir / "Visit", v);
  auto p = ReadBytes(dir / "Patient");
  r = Frontend(dir.Path, {"set", "PatientAge=3"});
  EXPECT_EQ(r.ExitCode, 100) << Show(r);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "Runtime error 100: read past the end of the file: Visit (shorter than one record of "
            "6735 bytes)\n");
  // The age belongs to Patient, which is intact, yet it must not be written when its partner
  // cannot be read.
  EXPECT_EQ(ReadBytes(dir / "Patient"), p);
  EXPECT_EQ(ReadBytes(dir / "Visit"), v);

  // A folder that does not exist is a refusal with 1, different from the 2 for a folder without
  // records.
  r = Frontend(dir.Path, {"-C", (dir / "no such folder").string(), "show"});
  EXPECT_EQ(r.ExitCode, 1) << Show(r);
  EXPECT_NE(r.Err.find("no such folder"), std::string::npos) << r.Err;
}

TEST(FrontendRun, OutputThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  ASSERT_EQ(Frontend(dir.Path, {"new"}).ExitCode, 0);
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ProgramOptions toFull;
  // Writes to this Linux device fail as if the disk were full. With buffered output the error may
  // not appear until the flush, so the tool must check at the end and not report success.
  toFull.StdoutPath = "/dev/full";
  ProgramRun r = Frontend(dir.Path, {"show", "--json"}, toFull);
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_NE(r.Err.find("cannot write the output"), std::string::npos) << r.Err;
}

TEST(FrontendRun, EveryCommandHasHelpAndBadCommandLinesAreUsageErrors) {
  TempDir dir;
  // The empty string stands for no command at all, which asks for the general help. Each help text
  // must also explain the exit codes.
  for (const char* command : {"", "new", "show", "get", "set", "load", "fields"}) {
    std::vector<std::string> args;
    if (*command) args.push_back(command);
    args.push_back("--help");
    ProgramRun r = Frontend(dir.Path, args);
    EXPECT_EQ(r.ExitCode, 0) << command << "\n" << Show(r);
    EXPECT_NE(r.Out.find("Usage"), std::string::npos) << command << "\n" << r.Out;
    EXPECT_NE(r.Out.find("Exit status: 0 done; 1 refused"), std::string::npos) << command << "\n" << r.Out;
  }
  // No command, an unknown one, missing operands, an unknown option and an option without its
  // value: all end with 64 and point to --help.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"set"}, {"load"}, {"show", "--yaml"}, {"new", "--age"}}) {
    ProgramRun r = Frontend(dir.Path, args);
    EXPECT_EQ(r.ExitCode, 64) << Show(r);
    EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
  }
  // Covers all the runs above, including those of new, which would otherwise make two files.
  EXPECT_EQ(Entries(dir.Path), 0);
}

TEST(FrontendRun, FieldsListsEveryFieldWithItsLimit) {
  TempDir dir;
  // Run in an empty directory: the list describes the layout and needs no records.
  ProgramRun r = Frontend(dir.Path, {"fields"});
  ASSERT_EQ(r.ExitCode, 0) << Show(r);
  // Samples of the list rather than a full comparison. 6731 is where the last four-byte number of
  // a 6735-byte Visit begins, so finding it shows that the list reaches the end of the record.
  for (const char* part : {"PatientName", "String[40]", "at most 40 characters",
                           "Waveform1.SiteIndex", "TransferFilters", "Single[8][33]",
                           "Waveform2.AugmentationIndex", "a finite number, or missing",
                           "at byte 6731 of Visit", "EndSystolicPressure"})
    EXPECT_NE(r.Out.find(part), std::string::npos) << part;
}
