// Record files of random bytes, and ordinary records with random damage, never crash the
// report program and always give a document that Ghostscript renders.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/report/documents.h"
#include "tests/report/report_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> RandomBytes(std::mt19937& rng, int size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// The offsets in "Visit" that steer the drawing: the counts, indices, pressures and sites of
// both blocks, and the text length bytes.
std::vector<int> SteeringOffsets() {
  std::vector<int> offsets = {41, 82, 123, 205, 207};
  for (int block : {473, 3586}) {
    for (int at : {0, 3073, 3075, 3079, 3083, 3095, 3099, 3101, 3105, 3107, 3109})
      offsets.push_back(block + at);
  }
  return offsets;
}

void Damage(std::mt19937& rng, std::vector<uint8_t>& bytes, const std::vector<int>& offsets) {
  for (int at : offsets) {
    if (rng() % 2 == 0) continue;
    const int width = rng() % 3 == 0 ? 1 : 4;
    for (int i = 0; i < width && at + i < static_cast<int>(bytes.size()); ++i)
      bytes[static_cast<size_t>(at + i)] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0 && at + 4 <= static_cast<int>(bytes.size())) {
      // Values that break arithmetic: not a number, infinity, the widest float.
      const uint32_t specials[] = {0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x00000001u};
      uint32_t v = specials[rng() % 5];
      std::memcpy(&bytes[static_cast<size_t>(at)], &v, 4);
    }
  }
}

}  // namespace

TEST(ReportRandomRecords, NeverCrashAndAlwaysGiveADocumentThatRenders) {
  constexpr int kRounds = 300;
  std::mt19937 rng(20261221);
  TempDir dir;
  const fs::path all = dir / "all.eps";
  const std::vector<int> steering = SteeringOffsets();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> patient, visit;
    if (round % 2 == 0) {
      patient = RandomBytes(rng, records::kPatientRecordSize);
      visit = RandomBytes(rng, records::kVisitRecordSize);
    } else {
      records::PatientRecord p;
      records::VisitRecord v;
      fixture::Ordinary(p, v);
      patient.resize(records::kPatientRecordSize);
      visit.resize(records::kVisitRecordSize);
      records::EncodePatient(p, patient.data());
      records::EncodeVisit(v, visit.data());
      Damage(rng, visit, steering);
      Damage(rng, patient, {0, 41, 52, 54, 57});
    }
    WriteBytes(dir / "Patient", patient);
    WriteBytes(dir / "Visit", visit);
    ProgramRun run = RunProgram(dir.Path, "report", {"all.eps"});
    ASSERT_EQ(run.Signal, 0) << "round " << round << " crashed";
    ASSERT_EQ(run.ExitCode, 0) << "round " << round << ": " << run.Out;
    ASSERT_EQ(run.Out, "") << "round " << round;
  }

  const std::string doc = ReadWholeFile(all);
  // Every page is whole: no text from a record cut the file short or split a line.
  int pages = 0;
  for (size_t at = doc.find("%!PS-Adobe-1.0 EPSF-1.2\r\n"); at != std::string::npos;
       at = doc.find("%!PS-Adobe-1.0 EPSF-1.2\r\n", at + 1))
    ++pages;
  EXPECT_EQ(pages, kRounds);
  size_t eofs = 0;
  for (size_t at = doc.find("\r\n%%Eof\r\n"); at != std::string::npos; at = doc.find("\r\n%%Eof\r\n", at + 1))
    ++eofs;
  EXPECT_EQ(eofs, static_cast<size_t>(kRounds));
  for (size_t i = 0; i < doc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < doc.size() && doc[i + 1] == '\n') << "bare CR at " << i;
      ++i;
    } else {
      ASSERT_TRUE(c >= 32 && c != 127) << "control byte " << int(c) << " at " << i;
    }
  }
  EXPECT_EQ(GhostscriptProblems(all), "");
}
