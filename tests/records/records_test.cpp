/*
 * Pins the byte layout of the Patient and Visit records and the way the pair is loaded and saved.
 * The layout tests encode and decode in memory; the others lay a random pair in a temporary
 * folder, damage or change it, run a load and perhaps a save, and compare the files byte for byte.
 * Where a refusal should end the program, the run happens in a child process, which reports
 * through its exit code and output; the tests of returned refusals run in the test process and use
 * the global Patient and Visit there. The last tests lay out by hand the folders that an
 * interrupted save leaves.
 */
#include "records/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "runtime/runtime.h"
#include "records/pair.h"
#include "tests/common/child.h"
#include "tests/common/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Takes the low eight bits of each draw. The generators have fixed seeds, so a failing image comes
// back on the next run.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, int size) {
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Puts the float together lowest byte first, whatever the machine's own order and the offset's
// alignment. The bytes 00 00 60 40 give 0x40600000, which is 3.5.
float FloatAt(const std::vector<uint8_t>& bytes, int offset) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// Low byte first, and the cast brings the sign back: FE FF gives 0xFFFE, which is -2.
int16_t IntAt(const std::vector<uint8_t>& bytes, int offset) {
  return static_cast<int16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// As the programs take a refusal of the record files: the run time's report of it, and the
// end of the program with its number.
void OrRunError(const support::Result<>& done) {
  // Meant for children, as it ends the process; the number becomes the child's exit code and the
  // report its output, which the tests compare.
  if (!done) runtime::RunError(done.Code(), done.Why());
}

// Runs `body` in a child whose current folder is `dir`.
ChildResult RunIn(const fs::path& dir, const std::function<void()>& body) {
  return RunInChild([&] {
    // 99 is a number that no test expects, so a failed change of folder cannot pass for a refusal
    // of the records.
    if (::chdir(dir.c_str()) != 0) std::_Exit(99);
    body();
  });
}

struct RecordFolder : ::testing::Test {
  TempDir dir;
  // A member, so a second SetUp within one test goes on in the sequence and lays a pair that
  // differs from the first.
  std::mt19937 rng{12345};
  std::vector<uint8_t> patient, visit;
  // Also called by the tests themselves to lay a fresh pair between cases. It overwrites the files
  // by name, so whatever else stands under those names, such as a folder or a link, has to be
  // removed first. Afterwards `patient` and `visit` hold what the files hold.
  void SetUp() override {
    patient = RandomBytes(rng, records::kPatientRecordSize);
    visit = RandomBytes(rng, records::kVisitRecordSize);
    WriteBytes(dir / "Patient", patient);
    WriteBytes(dir / "Visit", visit);
  }
  // Compares with the pair of the latest SetUp, whole files at a time, so a changed length fails
  // too.
  void ExpectUnchanged() {
    EXPECT_EQ(ReadBytes(dir / "Patient"), patient);
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit);
  }
  void ExpectNoLeftovers() {
    // Counts entries without looking at their names: the pair makes two, and a new file, a kept
    // old one, an intent or a claim would make more.
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.Path)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 2) << "a new file was left behind";
  }
  // The run stopped with run-time error `code` and a message that begins with `text`, and
  // left both old files as they were and nothing beside them.
  void ExpectRefused(const ChildResult& r, int code, const std::string& text) {
    EXPECT_EQ(r.ExitCode, code) << r.Output;
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(r.Output.rfind(text, 0), 0u) << r.Output;
    ExpectUnchanged();
    ExpectNoLeftovers();
  }
};

}  // namespace

TEST(RecordLayout, RandomImagesComeBackByteForByte) {
  std::mt19937 rng(7);
  // Random bytes reach values that a program would hardly write, such as length bytes above a
  // string's capacity and floats that are not numbers. They too must come back unchanged, since a
  // save must not alter what it did not edit.
  for (int round = 0; round < 300; ++round) {
    auto p = RandomBytes(rng, records::kPatientRecordSize);
    auto v = RandomBytes(rng, records::kVisitRecordSize);
    records::PatientRecord pr;
    records::VisitRecord vr;
    records::DecodePatient(p.data(), pr);
    records::DecodeVisit(v.data(), vr);
    // Filled with 0xEE so that a byte the encoder skips stays visible. In a zeroed buffer a
    // skipped byte would pass whenever the image had a zero there.
    std::vector<uint8_t> p2(records::kPatientRecordSize, 0xEE), v2(records::kVisitRecordSize, 0xEE);
    records::EncodePatient(pr, p2.data());
    records::EncodeVisit(vr, v2.data());
    ASSERT_EQ(p2, p) << "round " << round;
    ASSERT_EQ(v2, v) << "round " << round;
  }
}

TEST(RecordLayout, FieldsLieAtTheirOffsets) {
  records::PatientRecord p;
  p.PatientName.Set("DOE, JANE");
  p.PatientAge = -2;
  p.PatientSex.Set("F");
  p.PatientAddress.Set("1 MAIN ST");
  p.TransferFilters[2][0] = 3.5f;  // set 3, element 1
  p.TransferFilters[7][32] = -1.25f;
  std::vector<uint8_t> pb(records::kPatientRecordSize);
  records::EncodePatient(p, pb.data());
  EXPECT_EQ(pb[0], 9);
  EXPECT_EQ(std::string(pb.begin() + 1, pb.begin() + 10), "DOE, JANE");
  EXPECT_EQ(IntAt(pb, 52), -2);
  EXPECT_EQ(pb[54], 1);
  EXPECT_EQ(pb[55], 'F');
  EXPECT_EQ(pb[57], 9);
  // One set is 33 floats of 4 bytes, so 132 bytes. Set index 2 begins at 114 + 264 = 378; the last
  // element of index 7 is at 114 + 924 + 128 = 1166 and fills the record's last four bytes, up to
  // 1170.
  EXPECT_EQ(FloatAt(pb, 114 + 132 * 2), 3.5f);
  EXPECT_EQ(FloatAt(pb, 114 + 132 * 7 + 4 * 32), -1.25f);

  records::VisitRecord v;
  v.VisitStamp.Set("2026/12/21/1|09:05:03:07");
  v.Medication2.Set("X");
  v.OperatorId = 0xBEEF;
  v.TriggerChannel = 1;
  v.NewRecording = 7;
  v.CalibrationGain = 20.0f;
  v.CalibrationZero = 400.0f;
  v.BeatOnsets[0] = 98;
  v.BeatOnsets[127] = -5;
  v.Waveform1.SiteIndex = 1;
  v.Waveform1.Samples[0] = 1234;
  v.Waveform1.PulseLength = 128;
  // The mark for a value that was not measured is stored as an ordinary float, -32767, and is
  // looked for as such below.
  v.Waveform1.AugmentationIndex = records::MissingValue;
  v.Waveform2.SiteIndex = 8;
  v.Waveform2.Samples[1023] = -1;
  v.Waveform2.AveragedPulse[255] = 99.5f;
  v.Waveform2.OnsetIndex = 3;
  v.Waveform2.LowerMarkIndex = 4;
  v.Waveform2.FirstPeakIndex = 5;
  v.Waveform2.SecondPeakIndex = 6;
  v.HeartRate = 72.0f;
  v.EndSystolicPressure = 101.0f;
  std::vector<uint8_t> vb(records::kVisitRecordSize);
  records::EncodeVisit(v, vb.data());
  EXPECT_EQ(vb[41], 24);
  EXPECT_EQ(vb[42], '2');
  EXPECT_EQ(vb[123], 1);
  EXPECT_EQ(vb[124], 'X');
  // Low byte first: 0xBEEF lies in the file as EF BE.
  EXPECT_EQ(vb[205], 0xEF);
  EXPECT_EQ(vb[206], 0xBE);
  EXPECT_EQ(vb[207], 1);
  EXPECT_EQ(vb[208], 7);
  EXPECT_EQ(FloatAt(vb, 209), 20.0f);
  EXPECT_EQ(FloatAt(vb, 213), 400.0f);
  EXPECT_EQ(IntAt(vb, 217), 98);
  EXPECT_EQ(IntAt(vb, 217 + 2 * 127), -5);
  // The two waveform blocks have the same inner layout, 3113 bytes each: the first at 473, the
  // second at 3586, and HeartRate follows at 6699. Inside a block the site is at 0, the 1024
  // samples of two bytes at 1, the 256 floats of the pulse at 2049, and PulseLength at 3073.
  EXPECT_EQ(vb[473], 1);
  EXPECT_EQ(IntAt(vb, 474), 1234);
  EXPECT_EQ(IntAt(vb, 473 + 3073), 128);
  EXPECT_EQ(FloatAt(vb, 473 + 3109), -32767.0f);
  EXPECT_EQ(vb[3586], 8);
  // The last sample, at 3586 + 1 + 2046 = 5633, ends right before the averaged pulse at 3586 +
  // 2049 = 5635.
  EXPECT_EQ(IntAt(vb, 3586 + 1 + 2 * 1023), -1);
  EXPECT_EQ(FloatAt(vb, 3586 + 2049 + 4 * 255), 99.5f);
  EXPECT_EQ(IntAt(vb, 3586 + 3099), 3);
  EXPECT_EQ(IntAt(vb, 3586 + 3101), 4);
  EXPECT_EQ(IntAt(vb, 3586 + 3105), 5);
  EXPECT_EQ(IntAt(vb, 3586 + 3107), 6);
  EXPECT_EQ(FloatAt(vb, 6699), 72.0f);
  // The last field: 6731 + 4 = 6735, the size of the whole Visit record.
  EXPECT_EQ(FloatAt(vb, 6731), 101.0f);
}

// The list of named fields against the layout: known places, no name twice, and each
// field's member in the structure goes to its offset in the file.
TEST(RecordLayout, NamedFieldsListTheirPlaces) {
  // Width is that of one element, so an array takes Rows * Columns * Width bytes: TransferFilters
  // has 8 * 33 * 4 = 1056. A string has a width one above its capacity, for the length byte; a
  // number has capacity 0.
  struct Case {
    const char* Name;
    bool InPatient;
    int Offset, Rows, Columns, Width, Capacity;
  } cases[] = {
      {"PatientName", true, 0, 1, 1, 41, 40},
      {"PatientAge", true, 52, 1, 1, 2, 0},
      {"TransferFilters", true, 114, 8, 33, 4, 0},
      {"VisitStamp", false, 41, 1, 1, 41, 40},
      {"OperatorId", false, 205, 1, 1, 2, 0},
      {"BeatOnsets", false, 217, 1, 128, 2, 0},
      {"Waveform1.SiteIndex", false, 473, 1, 1, 1, 0},
      {"Waveform1.AveragedPulse", false, 473 + 2049, 1, 256, 4, 0},
      {"Waveform2.Samples", false, 3586 + 1, 1, 1024, 2, 0},
      {"Waveform2.AugmentationIndex", false, 3586 + 3109, 1, 1, 4, 0},
      {"EndSystolicPressure", false, 6731, 1, 1, 4, 0},
  };
  const auto& fields = records::RecordFields();
  for (const auto& c : cases) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const records::RecordField& f) { return f.Name == c.Name; });
    // An assertion rather than an expectation, because the lines below dereference the iterator.
    ASSERT_NE(it, fields.end()) << c.Name;
    EXPECT_EQ(it->InPatient, c.InPatient) << c.Name;
    EXPECT_EQ(it->Offset, c.Offset) << c.Name;
    EXPECT_EQ(it->Rows, c.Rows) << c.Name;
    EXPECT_EQ(it->Columns, c.Columns) << c.Name;
    EXPECT_EQ(it->Width, c.Width) << c.Name;
    EXPECT_EQ(it->Capacity, c.Capacity) << c.Name;
  }
  // 6 + 18 + 28 = 52. A field added to a record has to be added to the list and to this sum.
  EXPECT_EQ(fields.size(), 6u + 18u + 2u * 14u);  // the patient's, the visit's, two blocks'
  for (size_t i = 0; i < fields.size(); ++i)
    for (size_t j = i + 1; j < fields.size(); ++j) EXPECT_NE(fields[i].Name, fields[j].Name);
  // Ties the two places of a field together: Member counts bytes in the structure in memory,
  // Offset counts them in the file. One marked byte put at the first must come out at the second,
  // through the real encoder.
  for (const records::RecordField& f : fields) {
    records::PatientRecord p;
    records::VisitRecord v;
    uint8_t* base = f.InPatient ? reinterpret_cast<uint8_t*>(&p) : reinterpret_cast<uint8_t*>(&v);
    base[f.Member] = 0x5A;
    std::vector<uint8_t> bytes(f.InPatient ? records::kPatientRecordSize
                                           : records::kVisitRecordSize);
    if (f.InPatient)
      records::EncodePatient(p, bytes.data());
    else
      records::EncodeVisit(v, bytes.data());
    EXPECT_EQ(bytes[static_cast<size_t>(f.Offset)], 0x5A) << f.Name;
    // Exactly one marked byte shows that no other field was written from the same member, and that
    // the untouched members hold no such value of their own.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x5A), 1) << f.Name;
  }
}

TEST(RecordLayout, OverlongLengthByteReadsOnlyTheFieldsOwnCharacters) {
  // The neighbouring fields hold 'A' as well, so a read that trusted the length byte would give a
  // longer run of the same letter, and the comparison of lengths finds it.
  std::vector<uint8_t> p(records::kPatientRecordSize, 'A');
  p[41] = 200;  // PatientId, String[10]
  records::PatientRecord r;
  records::DecodePatient(p.data(), r);
  EXPECT_EQ(r.PatientId.Text(), std::string(10, 'A'));
  std::vector<uint8_t> back(records::kPatientRecordSize);
  records::EncodePatient(r, back.data());
  EXPECT_EQ(back[41], 200) << "the length byte goes back as it was read";
}

TEST(SiteTableAndFilters, NamesAndBuiltInSets) {
  EXPECT_STREQ(records::SiteTable[0], "ECG");
  EXPECT_STREQ(records::SiteTable[7], "DORSALIS PEDIS");
  EXPECT_STREQ(records::SiteTable[8], "AORTIC");
  // 9 is the first index after AORTIC and 255 the largest a byte can hold. SiteIndex comes from a
  // file and may be any byte, so a name is given even for these.
  EXPECT_EQ(records::SiteName(9), "?");
  EXPECT_EQ(records::SiteName(255), "?");
  for (int set = 0; set < records::kFilterSets; ++set) {
    // Summed in long double so that rounding in the addition stays far below the tolerance, which
    // is left for the rounded coefficients themselves.
    long double sum = 0;
    for (float c : records::BuiltInFilters[set]) sum += c;
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 0.000005) << "set " << set + 1;
  }
  // The array index is the slot plus 16: slot -16 is at 0, slot 0 at 16 and slot 16 at 32.
  EXPECT_EQ(records::BuiltInFilters[0][0], 0.009862f);   // radial, slot -16
  EXPECT_EQ(records::BuiltInFilters[0][16], 0.034989f);  // slot 0
  EXPECT_EQ(records::BuiltInFilters[0][32], 0.14791f);   // slot 16
  // The last set is a single 1 at slot 0, so filtering with it gives the input back as it was.
  for (int k = 0; k < records::kFilterTaps; ++k)
    EXPECT_EQ(records::BuiltInFilters[7][k], k == 16 ? 1.0f : 0.0f);
}

TEST_F(RecordFolder, LoadThenSaveGivesTheSameBytesAndTheFilterOfASite) {
  // Run in a child, so the globals of the test process are not loaded by this; the lines further
  // down fill Patient themselves.
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    OrRunError(records::SaveRecords());
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  ExpectUnchanged();
  ExpectNoLeftovers();

  records::PatientRecord p;
  records::DecodePatient(patient.data(), p);
  records::Patient = p;
  // Sites count from 1 here and the sets from 0, so site 3 has set index 2. Comparing addresses
  // shows that the filter is the one inside the global record and not a copy.
  EXPECT_EQ(&records::TransferFilterOf(3), &records::Patient.TransferFilters[2]);
}

TEST_F(RecordFolder, LoadFailuresStopWithTheRunTimeError) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    int code;
    const char* text;
  } cases[] = {
      {"missing Patient", [&] { fs::remove(dir / "Patient"); }, 2,
       "Runtime error 2: file not found: Patient"},
      {"missing Visit", [&] { fs::remove(dir / "Visit"); }, 2,
       "Runtime error 2: file not found: Visit"},
      {"short Visit", [&] { fs::resize_file(dir / "Visit", 6734); }, 100, "Runtime error 100"},
      {"empty Patient", [&] { fs::resize_file(dir / "Patient", 0); }, 100, "Runtime error 100"},
      {"Visit is a folder",
       [&] {
         fs::remove(dir / "Visit");
         fs::create_directory(dir / "Visit");
       },
       104, "Runtime error 104: not a regular file: Visit (it is a folder)"},
      {"Visit is a FIFO",
       [&] {
         fs::remove(dir / "Visit");
         ASSERT_EQ(::mkfifo((dir / "Visit").c_str(), 0644), 0);
       },
       104, "Runtime error 104: not a regular file: Visit (it is a FIFO)"},
      {"Visit leads to a device",
       [&] {
         fs::remove(dir / "Visit");
         // A device that gives zeros without end would fill a whole record if it were read. The
         // refusal has to rest on the kind of file at the end of the link, not on a short read.
         fs::create_symlink("/dev/zero", dir / "Visit");
       },
       104, "Runtime error 104: not a regular file: Visit (it is a character device)"},
  };
  // A recorder's load says the same, and takes its claim on the folder away again.
  const std::pair<const char*, std::function<void()>> loads[] = {
      {"load", [] { OrRunError(records::LoadRecords()); }},
      {"recorder's load", [] { OrRunError(records::LoadRecordsForRecording("test")); }}};
  for (const auto& [how, load] : loads) {
    for (auto& c : cases) {
      // Before the damage, so that every case starts from a whole pair, whatever the last one did.
      SetUp();
      c.damage();
      auto r = RunIn(dir.Path, load);
      EXPECT_EQ(r.ExitCode, c.code) << how << ", " << c.what;
      EXPECT_EQ(r.Output.rfind(c.text, 0), 0u) << how << ", " << c.what << ": " << r.Output;
      // One line end means one report: the refusal is neither printed twice nor followed by other
      // output.
      EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << how << ", " << c.what;
      EXPECT_FALSE(fs::exists(dir / records::kClaimFile)) << how << ", " << c.what;
      // The next SetUp writes to this name. A FIFO left here would block it, a folder would refuse
      // it, and a link to the device would swallow the bytes.
      fs::remove(dir / "Visit");
    }
  }
}

// The test's current folder for as long as it lives: the record files are "Patient" and
// "Visit" there.
struct InFolder {
  // Read before the constructor's body moves to the new folder.
  fs::path Was = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(Was); }
  // A copy would go back to the old folder when it ends, while the first object still counts on
  // the new one.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
};

// A failed load is handed back to the caller with its kind, its run-time error number and
// the run time's text, the records in memory as they were; the caller goes on, and loads
// the pair once it is whole again.
TEST_F(RecordFolder, ALoadOfDamagedRecordsIsRefusedWithItsKindAndTheCallerGoesOn) {
  // The zero byte is added on its own because a string built from a literal stops at the first
  // one.
  const std::string another = std::string("tonoscope record pair save 1") + '\0';
  const struct {
    const char* What;
    std::function<void()> Damage;
    support::refusal::Kind Kind;
    int Code;
    std::string Why;
  } cases[] = {
      {"missing Visit", [&] { fs::remove(dir / "Visit"); }, support::refusal::FileFailed, 2,
       "file not found: Visit (No such file or directory)"},
      {"short Visit", [&] { fs::resize_file(dir / "Visit", records::kVisitRecordSize - 1); },
       support::refusal::ShortRecord, 100,
       "read past the end of the file: Visit (shorter than one record of 6735 bytes)"},
      {"empty Patient", [&] { fs::resize_file(dir / "Patient", 0); }, support::refusal::ShortRecord,
       100, "read past the end of the file: Patient (shorter than one record of 1170 bytes)"},
      {"Patient is a folder",
       [&] {
         fs::remove(dir / "Patient");
         fs::create_directory(dir / "Patient");
       },
       support::refusal::FileFailed, 104, "not a regular file: Patient (it is a folder)"},
      {"a save cut short by another version",
       [&] {
         WriteBytes(dir / records::kIntentFile, {another.begin(), another.end()});
       },
       support::refusal::InterruptedSave, 100,
       std::string("read past the end of the file: ") + records::kIntentFile +
           " (an interrupted save cannot be read: it was written by another version of the "
           "programs)"},
  };
  // Loads run in the test process here, so the folder has to change for the test itself. It goes
  // back before the fixture removes the temporary folder.
  const InFolder here(dir.Path);
  for (const auto& c : cases) {
    SetUp();
    c.Damage();
    records::Patient = records::PatientRecord{};
    // Marks that the load has to leave alone. With a short Visit the Patient can be read perfectly
    // well, so these show that neither record is taken until both are good.
    records::Patient.PatientAge = 4242;
    records::Visit = records::VisitRecord{};
    records::Visit.OperatorId = 4242;
    const support::Result<> loaded = records::LoadRecords();
    ASSERT_FALSE(loaded) << c.What;
    EXPECT_EQ(loaded.Kind(), c.Kind) << c.What;
    EXPECT_EQ(loaded.Code(), c.Code) << c.What;
    EXPECT_EQ(loaded.Why(), c.Why) << c.What;
    EXPECT_EQ(records::Patient.PatientAge, 4242)
        << c.What << ": the records in memory were changed";
    EXPECT_EQ(records::Visit.OperatorId, 4242) << c.What << ": the records in memory were changed";

    // Clears a folder or an intent that the case left. An intent still lying here would make the
    // next load refuse again, even over a whole pair.
    fs::remove_all(dir / "Patient");
    fs::remove(dir / records::kIntentFile);
    SetUp();
    ASSERT_TRUE(records::LoadRecords()) << c.What << ": once the pair is whole again";
    // Encoded again because the test compares file images: memory holds structures, and the pair
    // on disk is plain bytes.
    std::vector<uint8_t> p(records::kPatientRecordSize), v(records::kVisitRecordSize);
    records::EncodePatient(records::Patient, p.data());
    records::EncodeVisit(records::Visit, v.data());
    EXPECT_EQ(p, patient) << c.What;
    EXPECT_EQ(v, visit) << c.What;
  }
}

// A refused save writes nothing and says why, in kinds the caller can tell apart: a file
// the save may not replace, and fields that another program changed since the load. The
// caller may save again once the cause is gone.
TEST_F(RecordFolder, ARefusedSaveSaysWhichKindAndASecondSaveMayFollow) {
  const InFolder here(dir.Path);
  ASSERT_TRUE(records::LoadRecords());
  // Exclusive or with a value other than zero gives a different number whatever the random field
  // held, so the save has something to write.
  records::Visit.OperatorId = static_cast<uint16_t>(records::Visit.OperatorId ^ 0x5A5A);

  fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::group_read);
  const support::Result<> denied = records::SaveRecords();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.Kind(), support::refusal::FileFailed);
  EXPECT_EQ(denied.Code(), 5);
  EXPECT_EQ(denied.Why(), "access denied: Visit (the file is read-only)");
  ExpectUnchanged();
  ExpectNoLeftovers();

  // Another program records into the Visit meanwhile.
  fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::owner_write);
  std::vector<uint8_t> recorded = visit;
  // 474 is the low byte of the first sample. Flipping its bits gives a value that surely differs
  // from the loaded one.
  const int samples = 473 + 1;  // Waveform1.Samples
  recorded[samples] = static_cast<uint8_t>(recorded[samples] ^ 0xFF);
  WriteBytes(dir / "Visit", recorded);
  // The named field is one the edit depends on. It differs on disk from what was loaded, so the
  // save is called off before any field is written.
  const support::Result<> changed =
      records::SaveRecordsUnchanged({&records::Visit.Waveform1.Samples});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.Kind(), support::refusal::FieldsChanged);
  // No run-time error stands behind this refusal, so the number is 0, and the text is just the
  // name of the changed field.
  EXPECT_EQ(changed.Code(), 0);
  EXPECT_EQ(changed.Why(), "Waveform1.Samples");
  EXPECT_EQ(ReadBytes(dir / "Visit"), recorded);

  // Without that condition the same edit goes onto the files as they are now.
  ASSERT_TRUE(records::SaveRecords());
  records::VisitRecord saved;
  records::DecodeVisit(ReadBytes(dir / "Visit").data(), saved);
  EXPECT_EQ(saved.OperatorId, records::Visit.OperatorId);
  // Memory still holds the sample as it was loaded. Since this program did not change it, the
  // file's newer value stays, while the edited OperatorId goes in.
  EXPECT_EQ(ReadBytes(dir / "Visit")[samples], recorded[samples]);
  EXPECT_EQ(ReadBytes(dir / "Patient"), patient);
}

// A second recorder is refused with a kind of its own, naming the one that records; the
// claim stays that recorder's.
TEST_F(RecordFolder, ARecorderIsRefusedWhileAnotherRecords) {
  const InFolder here(dir.Path);
  // Plays the other recorder. A flock belongs to one opening of the file, so the claim made below
  // conflicts with it although both come from the same process.
  const int held = ::open(records::kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The refusal repeats this text without its line end, so the claim file's content is what tells
  // the user who records.
  const std::string who = "replay (process " + std::to_string(::getpid()) + ")\n";
  ASSERT_EQ(::write(held, who.data(), who.size()), static_cast<ssize_t>(who.size()));
  // A granted claim has to be taken away at the program's end, which needs an exit handler. A
  // refused one must not add it, or this program's end would touch a claim that belongs to
  // another.
  const runtime::ExitHandler before = runtime::ExitProc;
  const support::Result<> claimed = records::LoadRecordsForRecording("acquire");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.Kind(), support::refusal::Recording);
  EXPECT_EQ(claimed.Code(), 5);
  EXPECT_EQ(claimed.Why(), "access denied: Visit (replay (process " + std::to_string(::getpid()) +
                               ") is recording in this folder)");
  EXPECT_EQ(runtime::ExitProc, before) << "a refused claim left a handler behind";
  ::close(held);
  ExpectUnchanged();
}

TEST_F(RecordFolder, LongerFilesLoadTheirFirstRecordAndAreSavedAsOne) {
  // Patient is two records long and Visit one byte too long. The load takes the first record of
  // each, and the save writes exactly one, so the whole files equal the short ones again.
  auto longer = patient;
  longer.insert(longer.end(), patient.begin(), patient.end());
  WriteBytes(dir / "Patient", longer);
  auto visitLonger = visit;
  visitLonger.push_back(0x42);
  WriteBytes(dir / "Visit", visitLonger);
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    OrRunError(records::SaveRecords());
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  ExpectUnchanged();
}

TEST_F(RecordFolder, SaveKeepsPermissions) {
  fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read);
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    records::Visit.NewRecording = 1;
    OrRunError(records::SaveRecords());
  });
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // The save puts a new file in place, which would have the default mode of a new file unless the
  // old one's were carried over.
  EXPECT_EQ(fs::status(dir / "Visit").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // 208 is the offset of NewRecording; it shows that the file was really written and did not keep
  // its mode by being left alone.
  EXPECT_EQ(ReadBytes(dir / "Visit")[208], 1);
}

TEST_F(RecordFolder, AReadOnlyVisitIsNotReplacedEvenForRoot) {
  // No write bit for anyone. The system lets root write such a file all the same, so the refusal
  // must come from looking at the mode itself.
  fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::group_read);
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    records::Visit.NewRecording = 1;
    OrRunError(records::SaveRecords());
  });
  ExpectRefused(r, 5, "Runtime error 5: access denied: Visit");
}

TEST_F(RecordFolder, AFullDiskLeavesBothOldFiles) {
  // A file-size limit below one Visit record makes the write fail as a full disk does.
  auto r = RunIn(dir.Path, [] {
    // The load comes before the limit, as it may have to write when it settles an interrupted
    // save.
    OrRunError(records::LoadRecords());
    records::Visit.NewRecording = 1;
    // Going over the limit raises a signal that would kill the child. Ignored, it lets the write
    // fail with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      // Between the 1170 bytes of Patient and the 6735 of Visit, so only the new Visit can fail.
      // Whatever was already made for Patient has to be cleared away too.
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    OrRunError(records::SaveRecords());
  });
  ExpectRefused(r, 101, "Runtime error 101: write failed: Visit");
}

TEST_F(RecordFolder, AFolderThatRefusesTheWriteLeavesBothOldFiles) {
  // Both files are writable by anyone, so the refusal can come only from the folder, which loses
  // its write permission next.
  fs::permissions(dir / "Patient", fs::perms::all);
  fs::permissions(dir / "Visit", fs::perms::all);
  fs::permissions(dir.Path, fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::others_read | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::group_exec);
  auto r = RunIn(dir.Path, [] {
    // Root writes anywhere; take an ordinary user's rights for the save.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(98);
    OrRunError(records::LoadRecords());
    OrRunError(records::SaveRecords());
  });
  ExpectRefused(r, 5, "Runtime error 5: access denied: Patient");
  EXPECT_NE(r.Output.find("no new file can be made in its folder"), std::string::npos) << r.Output;
}

// A new file renamed over the old needs only the folder's permission; the old file's own
// must allow the user to write it too.
TEST_F(RecordFolder, AFileTheUserMayNotWriteIsNotReplacedInAFolderTheyMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  // The reverse of a closed folder: the user may make and rename files here, but root's Patient
  // has no write bit for them. A rename alone would succeed, so the save has to ask about the old
  // file.
  fs::permissions(dir.Path, fs::perms::all);
  fs::permissions(dir / "Patient", fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
  auto r = RunIn(dir.Path, [] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(98);
    OrRunError(records::LoadRecords());
    OrRunError(records::SaveRecords());
  });
  ExpectRefused(r, 5, "Runtime error 5: access denied: Patient");
  EXPECT_EQ(fs::status(dir / "Patient").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(RecordFolder, ASaveByRootLeavesTheFilesTheirOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  for (const char* name : {"Patient", "Visit"}) {
    // The child keeps root's rights, so a new file would belong to root. Without handing it over,
    // the first owner could no longer write their own records.
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0) << name;
  }
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    records::Visit.NewRecording = 1;
    OrRunError(records::SaveRecords());
  });
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  for (const char* name : {"Patient", "Visit"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
  }
  EXPECT_EQ(ReadBytes(dir / "Visit")[208], 1);
}

// A record name that is a link stays a link: the save replaces the file it leads to.
TEST_F(RecordFolder, ALinkedRecordIsSavedThroughToItsTarget) {
  // Two kinds of link: Visit leads to another folder by a full path, Patient to a subfolder by a
  // relative one. The new file has to be made beside the target, as a rename cannot cross file
  // systems.
  TempDir elsewhere;
  fs::create_directory(dir / "sub");
  WriteBytes(elsewhere / "Visit", visit);
  fs::remove(dir / "Visit");
  fs::create_symlink(elsewhere / "Visit", dir / "Visit");
  fs::rename(dir / "Patient", dir / "sub" / "Patient");
  fs::create_symlink("sub/Patient", dir / "Patient");
  auto r = RunIn(dir.Path, [] {
    OrRunError(records::LoadRecords());
    records::Patient.PatientAge = 77;
    records::Visit.NewRecording = 9;
    OrRunError(records::SaveRecords());
  });
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_TRUE(fs::is_symlink(dir / "Visit"));
  EXPECT_TRUE(fs::is_symlink(dir / "Patient"));
  EXPECT_EQ(ReadBytes(elsewhere / "Visit")[208], 9);
  EXPECT_EQ(IntAt(ReadBytes(dir / "sub" / "Patient"), 52), 77);
  // One entry in each target folder means that the save also cleared its temporary files there,
  // where a count of the record folder would miss them.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.Path), {}), 1) << "a file was left";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), {}), 1) << "a file was left";
}

// Another program's save between this one's load and save survives it: only the fields
// this one changed, and those it names, go onto the files as they are then.
TEST_F(RecordFolder, ASaveWritesOnlyItsOwnFieldsOntoTheFilesAsTheyAreThen) {
  // Differs from the loaded value for certain, so the check on 208 below can tell whose value was
  // written.
  const uint8_t theirs = static_cast<uint8_t>(visit[208] ^ 0xFF);
  auto r = RunIn(dir.Path, [&] {
    OrRunError(records::LoadRecords());
    // Read and written back between this program's load and its save, as another program's save
    // would do.
    auto p = ReadBytes("Patient");
    auto v = ReadBytes("Visit");
    p[1] = 'Z';                    // their PatientName
    v[205] = 0x34;                 // their OperatorId
    v[208] = theirs;               // their NewRecording
    WriteBytes("Patient", p);
    WriteBytes("Visit", v);
    records::Visit.Medication1.Set("MINE");  // this program's edit
    // A named field is written even though it was not edited, so it wins over the other program's
    // value: 208 ends as it was loaded. OperatorId is neither edited nor named, so theirs stays.
    OrRunError(records::SaveRecords(
        {&records::Visit.NewRecording}));  // written as this program holds it, unchanged
  });
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  auto p = ReadBytes(dir / "Patient");
  auto v = ReadBytes(dir / "Visit");
  auto expectedPatient = patient;
  // This program changed nothing in Patient, so their one byte is the whole difference.
  expectedPatient[1] = 'Z';
  EXPECT_EQ(p, expectedPatient);
  records::VisitRecord saved;
  records::DecodeVisit(v.data(), saved);
  EXPECT_EQ(saved.Medication1.Text(), "MINE");
  EXPECT_EQ(v[205], 0x34);
  EXPECT_EQ(v[208], visit[208]);
  int others = 0;
  // Medication1 takes 82 to 122, a length byte and 40 characters. Those bytes and the two set by
  // hand are left out; anything else that differs was written without cause.
  for (int i = 0; i < records::kVisitRecordSize; ++i)
    if (i != 205 && i != 208 && (i < 82 || i > 122) && v[i] != visit[i]) ++others;
  EXPECT_EQ(others, 0);
  ExpectNoLeftovers();
}

// The intent of a save in folder `here` that writes these new records.
records::SaveIntent IntentIn(const std::string& here, const std::vector<uint8_t>& newPatient,
                             const std::vector<uint8_t>& newVisit) {
  // The suffixes are fixed so that the tests can lay the same files by hand. Only Patient has a
  // kept old file: it is renamed first, so between the renames it is the one to be put back, and
  // the old Visit still stands. The fingerprints tell by content whether a file is the one that
  // the save wrote.
  records::SaveIntent in;
  in.Patient = here + "/Patient";
  in.PatientNew = here + "/Patient.new-aaaaaa";
  in.PatientOld = here + "/Patient.old-bbbbbb";
  in.Visit = here + "/Visit";
  in.VisitNew = here + "/Visit.new-cccccc";
  in.NewPatient = records::FingerprintOf(newPatient);
  in.NewVisit = records::FingerprintOf(newVisit);
  return in;
}

// Every state a save can be cut short in, laid out by hand: a reader takes the pair it
// stands for, without touching a file while another program holds the lock, and finishes
// or undoes it when nobody does; so does the next save, which leaves nothing beside the
// pair; and so does a recorder, before it loads the pair.
TEST_F(RecordFolder, ASaveCutShortAtAnyPointGivesAWholePair) {
  const auto newPatient = RandomBytes(rng, records::kPatientRecordSize);
  const auto newVisit = RandomBytes(rng, records::kVisitRecordSize);
  // Resolved of links, as the intent holds full paths and the temporary folder itself may lie
  // behind a link.
  const std::string here = fs::canonical(dir.Path).string();
  records::SaveIntent in = IntentIn(here, newPatient, newVisit);
  auto intent = [&](bool back) {
    records::SaveIntent i = in;
    i.Back = back;
    // Each SetUp draws another pair, so this has to be called after it. An earlier fingerprint
    // would not fit the Patient that lies there.
    i.OldPatient = records::FingerprintOf(patient);  // the old pair is laid out afresh
    const std::string text = records::EncodeIntent(i, here);
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  struct Case {
    const char* What;
    std::function<void()> Lay;  // from the old pair
    bool New;                   // the pair it stands for
  };
  // A new file of its own, as a rename leaves it (never written into a kept link).
  auto put = [&](const char* name, const std::vector<uint8_t>& bytes) {
    fs::remove(dir / name);
    WriteBytes(dir / name, bytes);
  };
  // Must come before the new Patient is put in place, as it gives a second name to the file that
  // is there at that moment.
  auto keepOld = [&] { fs::create_hard_link(dir / "Patient", dir / in.PatientOld); };
  // A whole intent decides. Until it is written the old pair stands, however many new files lie
  // there; from then on the new pair does, even before any rename. With Back set the save is being
  // undone, and the old pair stands again.
  const Case cases[] = {
      {"new files written, no intent yet",
       [&] {
         put("Patient.new-aaaaaa", newPatient);
         put("Visit.new-cccccc", newVisit);
         keepOld();
       },
       false},
      {"intent written in part",
       [&] {
         put("Patient.new-aaaaaa", newPatient);
         put("Visit.new-cccccc", newVisit);
         keepOld();
         auto half = intent(false);
         // Half an intent must count as none. The save had renamed nothing yet when it was writing
         // it, so the old pair is still complete.
         half.resize(half.size() / 2);
         put(records::kIntentFile, half);
       },
       false},
      {"intent flushed, no rename yet",
       [&] {
         put("Patient.new-aaaaaa", newPatient);
         put("Visit.new-cccccc", newVisit);
         keepOld();
         put(records::kIntentFile, intent(false));
       },
       true},
      {"between the renames",
       [&] {
         keepOld();
         put("Patient", newPatient);
         // Patient is new and Visit is old, so the two plain names make a mixed pair. A reader has
         // to take Visit.new in place of Visit.
         put("Visit.new-cccccc", newVisit);
         put(records::kIntentFile, intent(false));
       },
       true},
      {"both renamed",
       [&] {
         keepOld();
         put("Patient", newPatient);
         // Only the clearing up is left: the kept old Patient, and then the intent.
         put("Visit", newVisit);
         put(records::kIntentFile, intent(false));
       },
       true},
      {"being undone, Patient not yet back",
       [&] {
         keepOld();
         put("Patient", newPatient);
         put("Visit.new-cccccc", newVisit);
         put(records::kIntentFile, intent(true));
       },
       false},
      {"a link where the intent goes, to no file",
       [&] {
         put("Patient.new-aaaaaa", newPatient);
         put("Visit.new-cccccc", newVisit);
         keepOld();
         // Following the link finds no file, though the name is taken. Such a link stands for no
         // intent, and the reader below has to clear it away like one.
         fs::create_symlink("nowhere", dir / records::kIntentFile);
       },
       false},
      {"being undone, Patient back",
       [&] {
         // No kept Patient lies here because it has been renamed back. Its content shows that this
         // step of the undoing is done, so its absence is no fault.
         put("Visit.new-cccccc", newVisit);
         put(records::kIntentFile, intent(true));
       },
       false},
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto readsWhole = [&](const std::vector<uint8_t>& wantPatient,
                        const std::vector<uint8_t>& wantVisit) {
    return RunIn(dir.Path, [&] {
      OrRunError(records::LoadRecords());
      std::vector<uint8_t> p(records::kPatientRecordSize), v(records::kVisitRecordSize);
      records::EncodePatient(records::Patient, p.data());
      records::EncodeVisit(records::Visit, v.data());
      // Both outcomes print a word, so a child that ended early with a report can be told from one
      // that loaded the wrong pair.
      std::printf("%s", p == wantPatient && v == wantVisit ? "whole" : "mixed");
    });
  };
  for (const Case& c : cases) {
    // Run before each of the three programs, since each one settles the folder and leaves the next
    // nothing to do.
    auto layOut = [&] {
      for (const auto& e : fs::directory_iterator(dir.Path)) fs::remove(e.path());
      SetUp();
      c.Lay();
    };
    layOut();
    // References, so when a later layOut draws a new old pair into the fixture's members, the
    // comparisons follow it.
    const auto& wantPatient = c.New ? newPatient : patient;
    const auto& wantVisit = c.New ? newVisit : visit;
    const std::vector<std::string> before = entries();
    // Goes by the name alone, so half an intent and the link to nowhere count as well: a reader
    // clears these up too.
    const bool interrupted = std::count(before.begin(), before.end(), records::kIntentFile) > 0;

    // While another program holds the lock the reader only reads.
    const int held = ::open(dir.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto r = readsWhole(wantPatient, wantVisit);
    ::close(held);
    EXPECT_EQ(r.Output, "whole") << c.What << ": what a reader sees beside a save";
    EXPECT_EQ(entries(), before) << c.What << ": a reader changed the folder beside a save";

    // Alone, it finishes what was cut short.
    r = readsWhole(wantPatient, wantVisit);
    EXPECT_EQ(r.Output, "whole") << c.What << ": what a reader sees";
    EXPECT_EQ(ReadBytes(dir / "Patient"), wantPatient) << c.What;
    EXPECT_EQ(ReadBytes(dir / "Visit"), wantVisit) << c.What;
    if (interrupted) {
      ExpectNoLeftovers();
    } else {
      // Without an intent a reader leaves stray new files where they are; clearing them is left to
      // the next save.
      EXPECT_EQ(entries(), before) << c.What << ": a reader changed a folder with no intent";
    }

    layOut();
    r = RunIn(dir.Path, [] {
      OrRunError(records::LoadRecords());
      // Nothing was edited, and still the save has to clear the stray files, with or without an
      // intent.
      OrRunError(records::SaveRecords());
    });
    EXPECT_EQ(r.ExitCode, 0) << c.What << ": " << r.Output;
    EXPECT_EQ(ReadBytes(dir / "Patient"), wantPatient) << c.What;
    EXPECT_EQ(ReadBytes(dir / "Visit"), wantVisit) << c.What;
    ExpectNoLeftovers();

    layOut();
    r = RunIn(dir.Path, [&] {
      OrRunError(records::LoadRecordsForRecording("test"));
      std::vector<uint8_t> p(records::kPatientRecordSize), v(records::kVisitRecordSize);
      records::EncodePatient(records::Patient, p.data());
      records::EncodeVisit(records::Visit, v.data());
      // Looked at while the recorder is still running: the files must already be the pair it
      // loaded, before it records over them.
      const bool settled = ReadBytes("Patient") == p && ReadBytes("Visit") == v;
      std::printf("%s %s", p == wantPatient && v == wantVisit ? "whole" : "mixed",
                  settled ? "settled" : "unsettled");
      // Ending through the run time runs the exit handlers, which remove the claim file; otherwise
      // it would count as a third entry below.
      runtime::Halt(0);  // as the program ends: the claim goes
    });
    EXPECT_EQ(r.ExitCode, 0) << c.What;
    EXPECT_EQ(r.Output, "whole settled") << c.What << ": what a recorder loads";
    EXPECT_EQ(ReadBytes(dir / "Patient"), wantPatient) << c.What;
    EXPECT_EQ(ReadBytes(dir / "Visit"), wantVisit) << c.What;
    ExpectNoLeftovers();
  }
}

// A save cut short whose files are no longer as it wrote them (one removed or changed by
// hand since): neither the next save nor a reader finishes or undoes it; each refuses,
// naming the file and the intent, and the folder stays as it is.
TEST_F(RecordFolder, ASaveWhoseFilesAreGoneIsNeitherFinishedNorUndone) {
  const auto newPatient = RandomBytes(rng, records::kPatientRecordSize);
  const auto newVisit = RandomBytes(rng, records::kVisitRecordSize);
  const std::string here = fs::canonical(dir.Path).string();
  records::SaveIntent in = IntentIn(here, newPatient, newVisit);
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::remove(dir / name);
    WriteBytes(dir / name, bytes);
  };
  auto intent = [&](bool back) {
    records::SaveIntent i = in;
    i.Back = back;
    i.OldPatient = records::FingerprintOf(patient);
    const std::string text = records::EncodeIntent(i, here);
    put(records::kIntentFile, std::vector<uint8_t>(text.begin(), text.end()));
  };
  auto changed = [](std::vector<uint8_t> bytes) {
    // One flipped byte leaves the size as it was, so only the content gives the change away.
    bytes[100] ^= 0xFF;
    return bytes;
  };
  const struct {
    const char* What;
    std::function<void()> Lay;
    std::string Says;
  } cases[] = {
      {"its new Visit removed between the renames",
       [&] {
         // The new Patient is in place, Visit is still the old one, and the new Visit is nowhere.
         // Finishing is impossible, and loading what is there would give a mixed pair.
         put("Patient", newPatient);
         intent(false);
       },
       "Runtime error 2: file not found: " + in.VisitNew +
           " (an interrupted save cannot be finished: its new Visit is gone and Visit is not "
           "it; see " +
           records::kIntentFile + ")"},
      {"its new Visit changed before the renames",
       [&] {
         put("Patient.new-aaaaaa", newPatient);
         put("Visit.new-cccccc", changed(newVisit));
         // The old pair is still whole here, but the intent says that the save was to be finished.
         // The changed file must not be renamed into place.
         fs::create_hard_link(dir / "Patient", dir / "Patient.old-bbbbbb");
         intent(false);
       },
       "Runtime error 2: file not found: " + in.VisitNew +
           " (an interrupted save cannot be finished: its new Visit is not as it was written"},
      {"its kept Patient removed while it was undone",
       [&] {
         put("Patient", newPatient);
         put("Visit.new-cccccc", newVisit);
         // Undoing needs the old Patient, and neither the kept name nor Patient itself holds it.
         intent(true);
       },
       "Runtime error 2: file not found: " + in.PatientOld +
           " (an interrupted save cannot be undone: its kept old Patient is gone and Patient is "
           "not it"},
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::pair<const char*, std::function<void()>> programs[] = {
      {"a save",
       [] {
         // The refusal already comes from the load, so this program says the same as the reader
         // and its edit is never written.
         OrRunError(records::LoadRecords());
         records::Visit.OperatorId = 9;
         OrRunError(records::SaveRecords());
       }},
      {"a reader", [] { OrRunError(records::LoadRecords()); }},
      {"a recorder", [] { OrRunError(records::LoadRecordsForRecording("test")); }},
  };
  for (const auto& c : cases) {
    for (const auto& [who, run] : programs) {
      // A refused program leaves everything where it was, so the folder has to be emptied before
      // the next one.
      for (const auto& e : fs::directory_iterator(dir.Path)) fs::remove(e.path());
      SetUp();
      c.Lay();
      const std::vector<std::string> before = entries();
      // Taken after the case is laid out, because the folder must stay as it was damaged, not
      // return to the pair of SetUp.
      const auto p = ReadBytes(dir / "Patient"), v = ReadBytes(dir / "Visit");
      const ChildResult r = RunIn(dir.Path, run);
      EXPECT_EQ(r.ExitCode, 2) << c.What << ", " << who << ": " << r.Output;
      EXPECT_EQ(r.Output.rfind(c.Says, 0), 0u) << c.What << ", " << who << ": " << r.Output;
      EXPECT_EQ(entries(), before) << c.What << ", " << who;
      EXPECT_EQ(ReadBytes(dir / "Patient"), p) << c.What << ", " << who;
      EXPECT_EQ(ReadBytes(dir / "Visit"), v) << c.What << ", " << who;
    }
  }
}
