// frontend scan end to end: synthetic records whose truth is known (heart rate,
// pressures, a gap, a flat stretch), the table's order and bytes whatever the number of
// processes, the same results as import and analyse stretch by stretch, the joining of
// tables made apart (GNU parallel on this machine), Ctrl-C, the trend picture, and the
// shared intensive care record against its QRS annotations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/wfdb.h"
#include "frontend/trend_plot.h"
#include "records/records.h"
#include "tests/analysis/pulse_generator.h"
#include "tests/common/png_read.h"
#include "tests/common/program.h"
#include "tests/common/qrs_reference.h"
#include "tests/common/tempdir.h"
#include "tests/formats/wfdb_writer.h"

using namespace frontend;

// Runs the built frontend program as a child process and checks what its scan command leaves
// behind: exit code, standard error, CSV table and trend picture. Most tests first write a record
// whose heart rate, pressures and faults they choose, scan it in the fixture's temporary folder,
// and split the table into cells with ParseCsv, so that numbers can be held against what was put
// in. Others compare whole outputs as bytes, between job counts, between joined and single runs,
// and between an interrupted and a finished run. Rows are reached through the Col numbers with the
// header at index 0, so the first stretch is row 1.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using Table = std::vector<std::vector<std::string>>;

// Column numbers of the table.
enum Col {
  // These follow the table's column order, so a column added to or moved in the table must be
  // added or moved here too. kColumns comes last and is therefore the column count, which the
  // first test holds every row against.
  kRecord,
  kStart,
  kClock,
  // The tests here meet "ok", "gap", "no beats" and "unreadable"; the measured cells that they
  // look at in rows of the last three are empty.
  kStatus,
  kHeartRate,
  kSys,
  kDia,
  kMap,
  kCentralSys,
  kCentralDia,
  kCentralMap,
  // Both augmentation indices and kSevr stand in the table as 100 times the value that analyse
  // writes to its JSON, so 0.25 there is 25.0 here.
  kAi,
  kCentralAi,
  kEjection,
  kDpDt,
  kSevr,
  kHeight,
  kHeightVar,
  kDiaVar,
  kShapeVar,
  kOperator,
  kAveraged,
  kMarked,
  kGrade,
  kReason,
  kColumns
};

// Splits CSV text character by character, with `quoted` telling whether commas and newlines are
// data or separators. A row is stored only when its newline comes, so text after the last newline
// is dropped and empty text gives an empty table. An empty line gives a row of one empty cell.
Table ParseCsv(const std::string& text) {
  Table t;
  // A row starts with one empty cell, here and after each newline, because row.back() needs a cell
  // to append to.
  std::vector<std::string> row(1);
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character, and the extra ++i steps over
      // its second half. For example "a""b" gives a"b. The bounds check keeps a quote at the very
      // end of the text from looking past it.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
        row.back() += '"', ++i;
      else if (c == '"')
        quoted = false;
      else
        row.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.emplace_back();
    } else if (c == '\n') {
      t.push_back(row);
      row.assign(1, "");
    } else {
      row.back() += c;
    }
  }
  return t;
}

// The program runs in `dir`, so bare names such as pulse.csv in the arguments, and those inside
// list files, are looked up there.
ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  return RunProgram(dir, "frontend", args);
}

// A CSV record at 125 Hz of the synthetic pulse: `rate` beats a minute, 120/80 mmHg;
// missing cells from gapFrom to gapTo, a flat 80 mmHg from flatFrom to flatTo (seconds).
void WritePulseRecord(const fs::path& path, double seconds, double rate, double gapFrom = -1,
                      double gapTo = -1, double flatFrom = -1, double flatTo = -1) {
  const synthetic::Shape shape;
  const double period = 60.0 / rate;
  // The top depends on the beat's period, so it is worked out anew for each rate, but only once
  // for a record.
  const double top = synthetic::SystolicTop(shape, period);
  std::string text = "time,ABP (mmHg)\n";
  char line[64];
  // 60 s make 7500 lines, the last at 59.992 s. One sample lasts 0.008 s, so the three decimals of
  // the time column hold each time exactly.
  for (int i = 0; i < static_cast<int>(seconds * 125); ++i) {
    const double t = i / 125.0;
    // Both ranges take in their start and leave out their end: a gap from 20 to 22 s empties
    // samples 2500 to 2749. With the default of -1 for both ends no time fits, so there is no gap
    // and no flat part.
    if (t >= gapFrom && t < gapTo) {
      std::snprintf(line, sizeof line, "%.3f,\n", t);
    } else {
      // The position within the current beat. The 0.3 s shift makes the record begin in the middle
      // of a beat: at 72 a minute the period is 0.833 s, and the first new beat starts at about
      // 0.533 s.
      const double u = std::fmod(t + 0.3, period);
      const double p =
          t >= flatFrom && t < flatTo ? 80.0 : 80.0 + synthetic::Beat(shape, u, period, 40.0, top);
      std::snprintf(line, sizeof line, "%.3f,%.3f\n", t, p);
    }
    text += line;
  }
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The program of argv[0] started in `dir` with its standard error to `err`, not waited
// for; its process id, or -1 when it could not be started.
pid_t Spawn(const fs::path& dir, const std::vector<const char*>& argv, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr,
                                  const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// The folder named in the environment goes before the one built in. The path has no extension, as
// WFDB names records, so callers add .hea to ask whether the record is there and other endings for
// its annotations.
fs::path SharedRecord() {
  const char* root = std::getenv("TONO_SHARED_DATA");
  return fs::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb" / "03700181";
}

class ScanTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test sees the files of another, and names
  // such as pulse.csv can be used again.
  TempDir Dir;
  fs::path At(const std::string& name) const { return Dir / name; }
};

// The synthetic pulse of WritePulseRecord at time t, mmHg.
double PulseAt(double t, double rate) {
  const synthetic::Shape shape;
  const double period = 60.0 / rate;
  return 80.0 + synthetic::Beat(shape, std::fmod(t + 0.3, period), period, 40.0,
                                synthetic::SystolicTop(shape, period));
}

// The pulse at 125 Hz in format 16 as the WFDB segment NAME of frames [from, to).
void WritePulseSegment(const fs::path& dir, const std::string& name, long from, long to,
                       double rate) {
  wfdbtest::TestSignal abp;
  abp.File = name + ".dat";
  abp.Name = "ABP";
  abp.Gain = "100(-5000)/mmHg";
  for (long t = from; t < to; ++t)
    abp.Digital.push_back(static_cast<int32_t>(std::lround(PulseAt(t / 125.0, rate) * 100 - 5000)));
  wfdbtest::WriteRecord(dir, name, 125, to - from, {abp});
}

// A record of the pulse for 160 s, in one piece ("whole") and in segments ("parts"):
// 0-60 s here, 60-90 s not downloaded, a gap 90-100 s, 100-160 s here.
void WritePulseParts(const fs::path& dir) {
  WritePulseSegment(dir, "whole", 0, 160 * 125, 66);
  WritePulseSegment(dir, "p1", 0, 60 * 125, 66);
  WritePulseSegment(dir, "p3", 100 * 125, 160 * 125, 66);
  std::ofstream(dir / "parts.hea")
      << "parts/4 1 125 20000 08:00:00\np1 7500\np2 3750\n~ 1250\np3 7500\n";
}

TEST_F(ScanTest, SyntheticRecordRowsFollowTheTruthGapAndFlatStretch) {
  WritePulseRecord(At("pulse.csv"), 60, 72, 20.0, 22.0, 38.0, 52.0);
  const ProgramRun r = Frontend(Dir.Path, {"scan", "pulse.csv", "--out", "pulse-table.csv"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Err, "") << "no progress bar when standard error is no terminal";
  EXPECT_EQ(r.Out, "");
  // Nothing but the table: no record files.
  EXPECT_TRUE(fs::exists(At("pulse-table.csv")));
  EXPECT_FALSE(fs::exists(At("Patient")));
  EXPECT_FALSE(fs::exists(At("Visit")));
  const Table t = ParseCsv(ReadWholeFile(At("pulse-table.csv")));
  ASSERT_EQ(t.size(), 8u);  // header and 7 stretches, 1 s to 49 s
  for (const auto& row : t) ASSERT_EQ(row.size(), static_cast<size_t>(kColumns));
  EXPECT_EQ(t[0][kRecord], "record");
  EXPECT_EQ(t[0][kHeartRate], "hr_bpm");
  const char* starts[] = {"1.0000",  "9.0000",  "17.0000", "25.0000",
                          "33.0000", "41.0000", "49.0000"};
  for (int k = 0; k < 7; ++k) {
    SCOPED_TRACE(starts[k]);
    const auto& row = t[k + 1];
    EXPECT_EQ(row[kRecord], "pulse.csv");
    EXPECT_EQ(row[kStart], starts[k]);
    EXPECT_EQ(row[kClock], "") << "a CSV record has no clock";
  }
  for (int k : {0, 1, 3}) {
    SCOPED_TRACE(starts[k]);
    const auto& row = t[k + 1];
    ASSERT_EQ(row[kStatus], "ok") << row[kReason];
    EXPECT_NEAR(std::stod(row[kHeartRate]), 72.0, 0.5);
    EXPECT_NEAR(std::stod(row[kSys]), 120.0, 2.0);
    EXPECT_NEAR(std::stod(row[kDia]), 80.0, 2.0);
    EXPECT_EQ(row[kReason], "");
    // Every stretch of a record read from a file is an arterial line's, graded as one;
    // this steady pulse by every rule.
    EXPECT_EQ(row[kGrade], "acceptable arterial line");
    EXPECT_GE(std::stoi(row[kAveraged]), 8);
  }
  EXPECT_EQ(t[3][kStatus], "gap") << "the stretch from 17 s holds the missing 20..22 s";
  EXPECT_NE(t[3][kReason], "");
  EXPECT_EQ(t[3][kHeartRate], "");
  EXPECT_EQ(t[6][kStatus], "flat") << "the stretch from 41 s lies in the flat 38..52 s";
  EXPECT_EQ(t[6][kSys], "");
}

// A whole record of what is no pulse between clean beats, as an intensive-care record
// holds it: a flat line at -16 mmHg, the monitor's calibration square wave, a flush
// (250 mmHg held, then 0), a ringing line, noise. A stretch within one of them is refused
// with its cause; no stretch that more than 2 s of them reach is ever a row called ok;
// the clean stretches are.
TEST_F(ScanTest, WhatIsNoPulseNeverMakesAnOkRow) {
  struct Segment {
    double From, To;
    const char* Status;  // of a stretch lying within it
  };
  const Segment segments[] = {{0, 16, "ok"},         {16, 32, "flat"},
                              {32, 48, "square-wave"}, {48, 56, "saturation"},
                              {56, 64, "ok"},          {64, 80, "ringing"},
                              {80, 96, "noise"},       {96, 112, "ok"}};
  const synthetic::Shape shape;
  const double rate = 72, period = 60.0 / rate, top = synthetic::SystolicTop(shape, period);
  const double fs = 125;
  auto pulse = [&](double t) {
    return 80.0 + synthetic::Beat(shape, std::fmod(t + 0.3, period), period, 40.0, top);
  };
  std::mt19937 rng(17);
  std::normal_distribution<double> unit(0, 1);
  // The ringing line: the pulse through a second-order system of 8 Hz, damping 0.05.
  const double w = 2 * 3.14159265358979 * 8, zeta = 0.05;
  double y = 80, dy = 0;
  std::string text = "time,ABP (mmHg)\n";
  char line[64];
  for (int i = 0; i < static_cast<int>(112 * fs); ++i) {
    const double t = i / fs;
    double p = pulse(t);
    for (int k = 0; k < 32; ++k) {
      dy += (w * w * (p - y) - 2 * zeta * w * dy) / (fs * 32);
      y += dy / (fs * 32);
    }
    if (t >= 16 && t < 32) p = -16 + 0.2 * unit(rng);
    if (t >= 32 && t < 48) p = std::fmod(t, 0.5) < 0.25 ? 12 : -46;
    if (t >= 48 && t < 54) p = 250 + 0.2 * unit(rng);
    if (t >= 54 && t < 56) p = 0.2 * unit(rng);
    if (t >= 64 && t < 80) p = y;
    if (t >= 80 && t < 96) p += 8 * unit(rng);
    std::snprintf(line, sizeof line, "%.3f,%.3f\n", t, p);
    text += line;
  }
  WriteBytes(At("icu.csv"), std::vector<uint8_t>(text.begin(), text.end()));
  const ProgramRun r = Frontend(Dir.Path, {"scan", "icu.csv"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const Table t = ParseCsv(r.Out);
  ASSERT_GE(t.size(), 12u);
  int clean = 0, refused = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    const double from = std::stod(t[i][kStart]), to = from + 8;
    SCOPED_TRACE(t[i][kStart] + " " + t[i][kStatus] + ": " + t[i][kReason]);
    double artefact = 0;
    const char* within = nullptr;
    for (const auto& g : segments) {
      const double overlap = std::max(0.0, std::min(to, g.To) - std::max(from, g.From));
      if (std::string(g.Status) != "ok") artefact += overlap;
      if (from >= g.From && to <= g.To) within = g.Status;
    }
    if (within) {
      EXPECT_EQ(t[i][kStatus], within);
      clean += std::string(within) == "ok";
    }
    if (artefact > 2) {
      EXPECT_NE(t[i][kStatus], "ok");
      EXPECT_EQ(t[i][kHeartRate], "");
      ++refused;
    }
    if (t[i][kStatus] == "ok") {
      EXPECT_NEAR(std::stod(t[i][kHeartRate]), rate, 1.0);
    }
  }
  EXPECT_EQ(clean, 2);  // the stretches from 1 s and from 97 s
  EXPECT_GE(refused, 8);
}

// A pulse so slow that a stretch holds only one whole beat has no beats to analyse; a
// stretch with beats but too few clean ones is another status.
TEST_F(ScanTest, AStretchWithTooFewBeatsFoundSaysTooFewBeats) {
  WritePulseRecord(At("slow.csv"), 30, 15);
  const ProgramRun r = Frontend(Dir.Path, {"scan", "slow.csv"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const Table t = ParseCsv(r.Out);
  ASSERT_GE(t.size(), 2u);
  for (size_t i = 1; i < t.size(); ++i) {
    SCOPED_TRACE(t[i][kStart]);
    EXPECT_EQ(t[i][kStatus], "too-few-beats");
    EXPECT_EQ(t[i][kReason].rfind("too few beats (", 0), 0u) << t[i][kReason];
    EXPECT_EQ(t[i][kHeartRate], "");
  }
}

// The clock column is the record's clock at each start, the date turning over at
// midnight (here into a new year).
TEST_F(ScanTest, ClockFollowsTheRecordsStartOverMidnight) {
  const synthetic::Shape shape;
  const double period = 60.0 / 80;
  const double top = synthetic::SystolicTop(shape, period);
  wfdbtest::TestSignal abp;
  abp.Name = "ABP";
  abp.Gain = "100/mmHg";
  // The gain is 100 units to the mmHg, so the samples are pressures times 100, rounded: 120 mmHg
  // is stored as 12000.
  for (int i = 0; i < 40 * 125; ++i)
    abp.Digital.push_back(static_cast<int32_t>(std::lround(
        100 * (80 + synthetic::Beat(shape, std::fmod(i / 125.0, period), period, 40, top)))));
  wfdbtest::WriteRecord(Dir.Path, "late", 125, 40 * 125, {abp}, " 23:59:50 31/12/1999");
  const ProgramRun r = Frontend(Dir.Path, {"scan", "late"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const Table t = ParseCsv(r.Out);
  // The header and four stretches, from 1, 9, 17 and 25 s; one from 33 s would end at 41 s, past
  // the 40 s of the record. The start at 23:59:50 puts midnight between the second and the third.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1][kClock], "1999-12-31 23:59:51.000");
  EXPECT_EQ(t[2][kClock], "1999-12-31 23:59:59.000");
  EXPECT_EQ(t[3][kClock], "2000-01-01 00:00:07.000");
  EXPECT_EQ(t[4][kClock], "2000-01-01 00:00:15.000");
  for (size_t i = 1; i < t.size(); ++i) {
    ASSERT_EQ(t[i][kStatus], "ok") << t[i][kReason];
    EXPECT_NEAR(std::stod(t[i][kHeartRate]), 80.0, 0.5);
  }
}

// The rows are the same bytes whatever the number of processes, in the order the
// records were given; a record that cannot be read has its row and makes the exit 1.
TEST_F(ScanTest, TableIsTheSameWhateverTheJobs) {
  WritePulseRecord(At("a.csv"), 40, 60);
  WritePulseRecord(At("b.csv"), 30, 90);
  WritePulseRecord(At("c.csv"), 50, 75);
  // The list also tries what a reader of it must pass over: a comment line, an empty line, and
  // blanks round a name. 16 jobs below are more than there are records.
  const std::string list =
      "# three records and one that is not there\na.csv\n\nmissing.csv\nb.csv\n  c.csv  \n";
  WriteBytes(At("list.txt"), std::vector<uint8_t>(list.begin(), list.end()));
  std::string first;
  for (const char* jobs : {"1", "2", "3", "16"}) {
    SCOPED_TRACE(jobs);
    const ProgramRun r = Frontend(Dir.Path, {"scan", "--list", "list.txt", "--jobs", jobs});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err.rfind("frontend scan: missing.csv: ", 0), 0u) << r.Err;
    // One newline means one message: the missing record is reported once, not once by each
    // process.
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    // The table of the run with one job is kept, and the runs with more jobs are held against it.
    if (first.empty()) first = r.Out;
    EXPECT_EQ(r.Out, first);
  }
  const Table t = ParseCsv(first);
  std::vector<std::string> order;
  // Only neighbouring repeats are folded together, so a record whose rows were split by those of
  // another would appear twice in `order` and fail the comparison.
  for (size_t i = 1; i < t.size(); ++i)
    if (order.empty() || order.back() != t[i][kRecord]) order.push_back(t[i][kRecord]);
  EXPECT_EQ(order, (std::vector<std::string>{"a.csv", "missing.csv", "b.csv", "c.csv"}));
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i][kRecord] == "missing.csv") {
      EXPECT_EQ(t[i][kStatus], "unreadable");
      EXPECT_EQ(t[i][kStart], "");
      EXPECT_NE(t[i][kReason], "");
      continue;
    }
    ASSERT_EQ(t[i][kStatus], "ok") << t[i][kRecord] << " " << t[i][kStart] << " " << t[i][kReason];
    const double rate = t[i][kRecord] == "a.csv" ? 60 : t[i][kRecord] == "b.csv" ? 90 : 75;
    EXPECT_NEAR(std::stod(t[i][kHeartRate]), rate, 0.5);
    if (i > 1 && t[i - 1][kRecord] == t[i][kRecord]) {
      EXPECT_NEAR(std::stod(t[i][kStart]) - std::stod(t[i - 1][kStart]), 8.0, 1e-9);
    }
  }
}

// A stretch of the table is what import --start and analyse make of the same seconds.
TEST_F(ScanTest, RowIsWhatImportAndAnalyseGive) {
  WritePulseRecord(At("pulse.csv"), 40, 66);
  std::vector<fs::path> records = {At("pulse.csv")};
  if (fs::exists(SharedRecord().string() + ".hea")) records.push_back(SharedRecord());
  for (const fs::path& record : records) {
    SCOPED_TRACE(record.string());
    const ProgramRun s = Frontend(Dir.Path, {"scan", record.string(), "--every", "13"});
    ASSERT_EQ(s.ExitCode, 0) << s.Err;
    const Table t = ParseCsv(s.Out);
    ASSERT_GE(t.size(), 3u);
    for (size_t i : {size_t{1}, t.size() - 1}) {
      const auto& row = t[i];
      ASSERT_EQ(row[kStatus], "ok") << row[kReason];
      const fs::path f = Dir / (record.filename().string() + "-" + std::to_string(i));
      fs::create_directory(f);
      ASSERT_EQ(Frontend(f, {"new"}).ExitCode, 0);
      ASSERT_EQ(Frontend(f, {"set", "CalibrationZero=400", "CalibrationGain=20"}).ExitCode, 0);
      ProgramRun r = Frontend(f, {"import", record.string(), "--start", row[kStart]});
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      r = Frontend(f, {"analyse", "--json"});
      ASSERT_EQ(r.ExitCode, 0) << r.Err;
      const nlohmann::json j = nlohmann::json::parse(r.Out);
      auto text = [](const nlohmann::json& v, int decimals, double scale = 1) {
        if (v.is_null()) return std::string();
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<float>() * scale);
        return std::string(buf);
      };
      EXPECT_EQ(row[kHeartRate], text(j["HeartRate"], 1));
      EXPECT_EQ(row[kSys], text(j["Waveform1"]["SystolicPressure"], 1));
      EXPECT_EQ(row[kDia], text(j["Waveform1"]["DiastolicPressure"], 1));
      EXPECT_EQ(row[kMap], text(j["Waveform1"]["MeanPressure"], 1));
      EXPECT_EQ(row[kCentralSys], text(j["Waveform2"]["SystolicPressure"], 1));
      EXPECT_EQ(row[kCentralAi], text(j["Waveform2"]["AugmentationIndex"], 1, 100));
      EXPECT_EQ(row[kAi], text(j["Waveform1"]["AugmentationIndex"], 1, 100));
      EXPECT_EQ(row[kEjection], text(j["Waveform2"]["EjectionDuration"], 1));
      EXPECT_EQ(row[kDpDt], text(j["Waveform1"]["DpDtMax"], 0));
      EXPECT_EQ(row[kSevr], text(j["SubendocardialViability"], 1, 100));
      // The grades as stored, each to the one decimal it was made with, and the grade
      // they give, in the import's kind.
      EXPECT_EQ(row[kHeight], text(j["Quality"]["AveragePulseHeight"], 1));
      EXPECT_EQ(row[kHeightVar], text(j["Quality"]["PulseHeightVariation"], 1));
      EXPECT_EQ(row[kDiaVar], text(j["Quality"]["DiastolicVariation"], 1));
      EXPECT_EQ(row[kShapeVar], text(j["Quality"]["ShapeVariation"], 1));
      EXPECT_EQ(row[kOperator], text(j["Quality"]["OperatorIndex"], 1));
      EXPECT_EQ(j["Quality"]["Kind"], "arterial line");
      EXPECT_EQ(row[kGrade], j["Quality"]["Grade"].get<std::string>());
    }
  }
}

// Tables made apart (here by GNU parallel through its remote-login path to this
// machine) and joined in order are the table of one run.
TEST_F(ScanTest, ParallelRunsJoinedAreTheSameAsOneRun) {
  ASSERT_EQ(std::system("command -v parallel >/dev/null 2>&1"), 0)
      << "GNU parallel is needed (scripts/setup)";
  WritePulseRecord(At("r1.csv"), 30, 62);
  WritePulseRecord(At("r2.csv"), 45, 84);
  WritePulseRecord(At("r3 with blank.csv"), 35, 70);
  const std::string list = "r1.csv\nr2.csv\nr3 with blank.csv\n";
  WriteBytes(At("list.txt"), std::vector<uint8_t>(list.begin(), list.end()));
  const ProgramRun one =
      Frontend(Dir.Path, {"scan", "--list", "list.txt", "--out", "one.csv", "--jobs", "1"});
  ASSERT_EQ(one.ExitCode, 0) << one.Err;

  // parallel replaces {#} by the job's number in the order of the list, so part-2.csv belongs to
  // r2.csv whichever job ends first, and the merge can name the parts in list order. It quotes {}
  // for the shell, which keeps the name with blanks in one piece.
  const std::string command =
      "cd '" + Dir.Path.string() + "' && parallel --will-cite --sshlogin 2/: '" +
      ProgramPath("frontend").string() + "' scan {} --jobs 1 --out part-{#}.csv :::: list.txt";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const ProgramRun merged =
      Frontend(Dir.Path, {"scan", "--merge", "all.csv", "part-1.csv", "part-2.csv", "part-3.csv"});
  ASSERT_EQ(merged.ExitCode, 0) << merged.Err;
  EXPECT_EQ(ReadWholeFile(At("all.csv")), ReadWholeFile(At("one.csv")));
  // Keeps two empty tables from passing as equal: the records give 3, 5 and 4 stretches, 13 rows
  // with the header.
  EXPECT_GT(ParseCsv(ReadWholeFile(At("all.csv"))).size(), 10u);

  // A table cut off in the middle of a row, or no table of ours, joins nothing.
  std::string cut = ReadWholeFile(At("part-2.csv"));
  // Five bytes take away the last newline and the end of the row before it.
  cut.resize(cut.size() - 5);
  WriteBytes(At("cut.csv"), std::vector<uint8_t>(cut.begin(), cut.end()));
  const std::string other = "a,b\n1,2\n";
  WriteBytes(At("other.csv"), std::vector<uint8_t>(other.begin(), other.end()));
  for (const char* bad : {"cut.csv", "other.csv", "absent.csv"}) {
    SCOPED_TRACE(bad);
    const ProgramRun r = Frontend(Dir.Path, {"scan", "--merge", "joined.csv", "part-1.csv", bad});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(bad), std::string::npos) << r.Err;
    EXPECT_FALSE(fs::exists(At("joined.csv")));
    // A merge that fails must not leave a partly written file beside the target either.
    for (const auto& entry : fs::directory_iterator(Dir.Path))
      EXPECT_EQ(entry.path().filename().string().find("joined.csv.part"), std::string::npos);
  }
}

// The joined table never goes into one of the tables it joins: not by the same name,
// not through a symbolic or hard link either way. Each is refused, saying so, with every
// table as it was.
TEST_F(ScanTest, MergeNeverWritesIntoOneOfItsInputs) {
  WritePulseRecord(At("r1.csv"), 25, 62);
  WritePulseRecord(At("r2.csv"), 25, 84);
  for (const char* r : {"r1", "r2"}) {
    const ProgramRun one = Frontend(Dir.Path, {"scan", std::string(r) + ".csv", "--out",
                                               std::string(r) + "-t.csv", "--jobs", "1"});
    ASSERT_EQ(one.ExitCode, 0) << one.Err;
  }
  fs::create_symlink("r1-t.csv", At("soft.csv"));
  fs::create_hard_link(At("r1-t.csv"), At("hard.csv"));
  fs::create_directories(At("sub"));
  fs::create_symlink("../r2-t.csv", At("sub/via-link.csv"));
  const std::string t1 = ReadWholeFile(At("r1-t.csv")), t2 = ReadWholeFile(At("r2-t.csv"));
  struct Case {
    std::vector<std::string> Args;
    const char* Input;  // the input OUT is
  };
  for (const Case& c : {
           Case{{"r1-t.csv", "r1-t.csv", "r2-t.csv"}, "r1-t.csv"},
           Case{{"soft.csv", "r2-t.csv", "r1-t.csv"}, "r1-t.csv"},
           Case{{"hard.csv", "r1-t.csv", "r2-t.csv"}, "r1-t.csv"},
           Case{{"r2-t.csv", "r1-t.csv", "sub/via-link.csv"}, "sub/via-link.csv"},
           Case{{"./r2-t.csv", "r2-t.csv"}, "r2-t.csv"},
       }) {
    SCOPED_TRACE(c.Args[0]);
    std::vector<std::string> args = {"scan", "--merge"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ProgramRun r = Frontend(Dir.Path, args);
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find("is the table "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(std::string("/") + c.Input + " given to be joined"), std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("nothing was written"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadWholeFile(At("r1-t.csv")), t1);
    EXPECT_EQ(ReadWholeFile(At("r2-t.csv")), t2);
    EXPECT_TRUE(fs::is_symlink(At("soft.csv")));
  }
  // A file of its own joins both.
  const ProgramRun ok = Frontend(Dir.Path, {"scan", "--merge", "all.csv", "soft.csv", "r2-t.csv"});
  ASSERT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_EQ(ReadWholeFile(At("all.csv")), t1 + t2.substr(t2.find('\n') + 1));
}

// A record downloaded in part: each stretch that needs the segment that is not there is
// a row "missing" that names it, a stretch in the gap is a gap, and the scan goes on to
// the end of the record; the stretches clear of both are the rows of the record in one
// piece.
TEST_F(ScanTest, ARecordInPartGivesMissingRowsAndGoesOn) {
  WritePulseParts(Dir.Path);
  const ProgramRun parts = Frontend(Dir.Path, {"scan", "parts", "--every", "4", "--jobs", "2"});
  ASSERT_EQ(parts.ExitCode, 0) << parts.Err;
  const ProgramRun whole = Frontend(Dir.Path, {"scan", "whole", "--every", "4", "--jobs", "2"});
  ASSERT_EQ(whole.ExitCode, 0) << whole.Err;
  const Table p = ParseCsv(parts.Out), w = ParseCsv(whole.Out);
  ASSERT_EQ(p.size(), w.size());
  int missing = 0, gap = 0, ok = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    ASSERT_EQ(p[i].size(), static_cast<size_t>(kColumns));
    const double from = std::stod(p[i][kStart]) - 33 / 128.0, to = from + 1312 / 128.0;
    SCOPED_TRACE(p[i][kStart]);
    EXPECT_EQ(p[i][kStart], w[i][kStart]);
    if (to > 90 - 0.5 && from < 100 + 0.5) {
      EXPECT_EQ(p[i][kStatus], "gap");
      ++gap;
    } else if (to > 60 - 0.5 && from < 90 + 0.5) {
      EXPECT_EQ(p[i][kStatus], "missing");
      EXPECT_NE(p[i][kReason].find("needs the segment p2 (no p2.hea), whose files are not here"),
                std::string::npos)
          << p[i][kReason];
      ++missing;
    } else if (to < 60 - 2 || from > 100 + 2) {
      // Clear of the resampler's reach of both.
      std::vector<std::string> a = p[i], b = w[i];
      a[kRecord] = b[kRecord] = a[kClock] = b[kClock] = "";
      EXPECT_EQ(a, b);
      ok += p[i][kStatus] == "ok";
    }
  }
  EXPECT_GE(missing, 7);
  EXPECT_GE(gap, 3);
  EXPECT_GE(ok, 20);
}

// The checksums are compared while the record's blocks are read: a record whose pressure
// or trigger does not match its header's checksum is unreadable, the reason said, and no
// row of its stretches comes out, whatever the jobs and the block; the records beside it
// are scanned as alone.
TEST_F(ScanTest, AChecksumMismatchMakesTheRecordUnreadableWhateverTheJobs) {
  auto write = [&](const std::string& name, bool badPressure, bool badTrigger) {
    wfdbtest::TestSignal abp, ecg;
    abp.File = ecg.File = name + ".dat";
    abp.Name = "ABP";
    abp.Gain = "100(-5000)/mmHg";
    ecg.Name = "II";
    ecg.Gain = "200/mV";
    for (long t = 0; t < 90 * 125; ++t) {
      abp.Digital.push_back(static_cast<int32_t>(std::lround(PulseAt(t / 125.0, 72) * 100 - 5000)));
      ecg.Digital.push_back(static_cast<int32_t>(t % 104 == 0 ? 300 : 0));
    }
    if (badPressure) abp.ChecksumShift = 1;
    if (badTrigger) ecg.ChecksumShift = -3;
    wfdbtest::WriteRecord(Dir.Path, name, 125, 90 * 125, {abp, ecg});
  };
  write("good", false, false);
  write("pressure", true, false);
  write("trigger", false, true);
  const ProgramRun alone = Frontend(Dir.Path, {"scan", "good", "--jobs", "1"});
  ASSERT_EQ(alone.ExitCode, 0) << alone.Err;
  const Table good = ParseCsv(alone.Out);
  ASSERT_GT(good.size(), 8u);
  std::string first;
  for (const char* jobs : {"1", "8"})
    for (const char* block : {"1024", "16"}) {
      SCOPED_TRACE(std::string("--jobs ") + jobs + " --block " + block);
      const ProgramRun r = Frontend(
          Dir.Path, {"scan", "pressure", "good", "trigger", "--jobs", jobs, "--block", block});
      EXPECT_EQ(r.ExitCode, 1);
      if (first.empty()) first = r.Out;
      EXPECT_EQ(r.Out, first);
      const Table t = ParseCsv(r.Out);
      ASSERT_EQ(t.size(), good.size() + 2);
      for (const auto& [row, record] :
           {std::pair{size_t{1}, "pressure"}, {t.size() - 1, "trigger"}}) {
        EXPECT_EQ(t[row][kRecord], record);
        EXPECT_EQ(t[row][kStatus], "unreadable");
        EXPECT_NE(t[row][kReason].find("checksum"), std::string::npos) << t[row][kReason];
        EXPECT_NE(r.Err.find(std::string("frontend scan: ") + record + ": "), std::string::npos)
            << r.Err;
      }
      for (size_t i = 1; i < good.size(); ++i) EXPECT_EQ(t[i + 1], good[i]) << i;
    }
}

// The rows depend on the record alone: not on the block read and resampled at a time,
// nor on the processes; a block as short as a stretch, one of 37 s, or the whole record.
TEST_F(ScanTest, RowsDoNotChangeWithTheBlockOrTheJobs) {
  WritePulseRecord(At("gaps.csv"), 200, 70, 50.0, 56.0);
  WritePulseParts(Dir.Path);
  for (const char* record : {"gaps.csv", "parts"}) {
    SCOPED_TRACE(record);
    std::string first;
    for (const char* block : {"1024", "16", "37"})
      for (const char* jobs : {"1", "3"}) {
        const ProgramRun r =
            Frontend(Dir.Path, {"scan", record, "--every", "3", "--block", block, "--jobs", jobs});
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        if (first.empty()) first = r.Out;
        EXPECT_EQ(r.Out, first) << "--block " << block << " --jobs " << jobs;
      }
    EXPECT_GT(ParseCsv(first).size(), 40u);
  }
}

// While one job looks for where a record's stretches begin, the others read its first
// blocks: a record whose pulse begins late (those blocks hold no stretch), one with none
// at all and one too short, beside a whole one, give the same table whatever the jobs and
// the block; the late one's first stretch lies past its gap, the others are a row each.
TEST_F(ScanTest, RecordsBegunLateOrWithoutAStretchAreTheSameWhateverTheJobs) {
  WritePulseRecord(At("late.csv"), 200, 70, 0.0, 90.0);
  WritePulseRecord(At("none.csv"), 120, 70, 0.0, 120.0);
  WritePulseRecord(At("short.csv"), 9, 70);
  WritePulseRecord(At("whole.csv"), 150, 70);
  std::string first;
  for (const char* block : {"1024", "40", "16"})
    for (const char* jobs : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string("--jobs ") + jobs + " --block " + block);
      const ProgramRun r = Frontend(Dir.Path, {"scan", "late.csv", "none.csv", "short.csv",
                                               "whole.csv", "--block", block, "--jobs", jobs});
      EXPECT_EQ(r.ExitCode, 1) << r.Err;
      if (first.empty()) first = r.Out;
      EXPECT_EQ(r.Out, first);
    }
  const Table t = ParseCsv(first);
  std::map<std::string, std::vector<const std::vector<std::string>*>> rows;
  for (size_t i = 1; i < t.size(); ++i) rows[t[i][kRecord]].push_back(&t[i]);
  ASSERT_GT(rows["late.csv"].size(), 8u);
  EXPECT_GE(std::stod((*rows["late.csv"][0])[kStart]), 90.0);
  EXPECT_EQ((*rows["late.csv"][0])[kStatus], "ok");
  for (const char* record : {"none.csv", "short.csv"}) {
    ASSERT_EQ(rows[record].size(), 1u) << record;
    EXPECT_EQ((*rows[record][0])[kStatus], "unreadable") << record;
  }
  EXPECT_GT(rows["whole.csv"].size(), 15u);
}

// The shared record of a partial download: 117 hours, two short segments here and
// neither holding the pressure. Every stretch is a row: missing where it needs a segment
// that is not here, gap in the record's gaps; the first where the record may hold both
// signals, a minute in.
TEST_F(ScanTest, SharedPartialDownloadGivesARowForEveryStretch) {
  const char* root = std::getenv("TONO_SHARED_DATA");
  const fs::path record = fs::path(root ? root : TONO_SHARED_DATA_DIR) / "wfdb" / "multi-segment" /
                          "p000878" / "p000878-2137-10-26-16-57";
  if (!fs::exists(record.string() + ".hea")) GTEST_SKIP() << "no shared record at " << record;
  const ProgramRun r = Frontend(Dir.Path, {"scan", record.string(), "--out", "p.csv"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const Table t = ParseCsv(ReadWholeFile(At("p.csv")));
  ASSERT_EQ(t.size(), 52718u);  // 421800 s from 60 s, every 8 s
  EXPECT_EQ(t[1][kStart], "60.0000");
  EXPECT_EQ(t[1][kClock], "2137-10-26 16:58:09.000");
  std::map<std::string, int> statuses;
  for (size_t i = 1; i < t.size(); ++i) ++statuses[t[i][kStatus]];
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses["gap"], 317);  // the record's gap segments, 2198 s and 323 s
  EXPECT_EQ(statuses["missing"], 52400);
  EXPECT_NE(t[1][kReason].find("3269321_0003 (no 3269321_0003.hea)"), std::string::npos);
}

// A reason is written whole, in the table and on standard error, however long: here
// that of a record that is not there, whose path alone is longer than the reason a row
// once held.
TEST_F(ScanTest, AReasonIsWrittenWholeHoweverLong) {
  std::string deep;
  for (char c = 'a'; c < 'g'; ++c) deep += std::string(80, c) + "/";
  fs::create_directories(At(deep));
  const std::string name = deep + "missing.csv";
  const ProgramRun r = Frontend(Dir.Path, {"scan", name, "--out", "t.csv"});
  EXPECT_EQ(r.ExitCode, 1);
  const Table t = ParseCsv(ReadWholeFile(At("t.csv")));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1][kRecord], name);
  EXPECT_EQ(t[1][kStatus], "unreadable");
  const std::string ending = name + ": no such file";
  ASSERT_GT(t[1][kReason].size(), ending.size());
  EXPECT_EQ(t[1][kReason].substr(t[1][kReason].size() - ending.size()), ending);
  EXPECT_NE(r.Err.find(ending + "\n"), std::string::npos) << r.Err;
}

TEST_F(ScanTest, WrongCommandLinesWriteNothing) {
  WritePulseRecord(At("pulse.csv"), 20, 72);
  const std::vector<std::vector<std::string>> cases = {
      {"scan"},
      {"scan", "pulse.csv", "--every", "0", "--out", "t.csv"},
      {"scan", "pulse.csv", "--every", "nan", "--out", "t.csv"},
      {"scan", "pulse.csv", "--jobs", "-2", "--out", "t.csv"},
      {"scan", "--merge", "t.csv"},
      {"scan", "pulse.csv", "--block", "5", "--out", "t.csv"},
      {"scan", "pulse.csv", "--block", "nan", "--out", "t.csv"},
  };
  for (const auto& args : cases) {
    const ProgramRun r = Frontend(Dir.Path, args);
    EXPECT_EQ(r.ExitCode, 64) << args[1];
    EXPECT_NE(r.Err, "");
    EXPECT_FALSE(fs::exists(At("t.csv")));
  }
  const ProgramRun r = Frontend(Dir.Path, {"scan", "--list", "no-such-list.txt", "--out", "t.csv"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("no-such-list.txt"), std::string::npos);
  EXPECT_FALSE(fs::exists(At("t.csv")));
}

// A --rate that is no sampling rate is a wrong command line, and said to be one (not a
// rate missing), for import as for scan.
TEST_F(ScanTest, ARateThatIsNoRateIsAWrongCommandLine) {
  WritePulseRecord(At("pulse.csv"), 20, 72);
  for (const char* rate : {"-1", "0", "nan", "inf"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"scan", "pulse.csv", "--rate", rate, "--out", "t.csv"},
          std::vector<std::string>{"import", "pulse.csv", "--rate", rate}}) {
      const ProgramRun r = Frontend(Dir.Path, args);
      EXPECT_EQ(r.ExitCode, 64) << args[0] << " --rate " << rate << ": " << r.Err;
      EXPECT_NE(r.Err.find("--rate must be a sampling rate above 0 Hz"), std::string::npos)
          << args[0] << " --rate " << rate << ": " << r.Err;
      EXPECT_FALSE(fs::exists(At("t.csv")));
    }
  }
}

// Joining tables, one of which is a FIFO nobody writes: a signal ends the wait with the
// signal's code, and nothing is written.
TEST_F(ScanTest, AMergeWaitingOnAFifoEndsWithTheSignalsCode) {
  ASSERT_EQ(::mkfifo(At("part.fifo").c_str(), 0600), 0);
  const std::string frontend = ProgramPath("frontend").string();
  for (const int signal : {SIGINT, SIGTERM}) {
    std::vector<const char*> argv = {frontend.c_str(), "scan",      "--merge",
                                     "all.csv",        "part.fifo", nullptr};
    const pid_t pid = Spawn(Dir.Path, argv, At("err.txt"));
    ASSERT_GT(pid, 0);
    // Until it waits in the open of the FIFO, for a writer (as Linux names the wait; a
    // third of a second where it names it otherwise).
    std::string state;
    for (int i = 0; i < 30 && state != "wait_for_partner"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
      std::getline(wchan, state);
    }
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << strsignal(signal);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << strsignal(signal);
    EXPECT_NE(ReadWholeFile(At("err.txt")).find("interrupted; nothing was written"),
              std::string::npos)
        << ReadWholeFile(At("err.txt"));
    EXPECT_FALSE(fs::exists(At("all.csv")));
    for (const auto& entry : fs::directory_iterator(Dir.Path))
      EXPECT_EQ(entry.path().filename().string().find("all.csv.part"), std::string::npos);
  }
}

// Ctrl-C: the run stops soon, with exit 130, and the table holds whole rows in order,
// the same rows an uninterrupted run begins with. The table is written beside its place
// while the run goes on; with no file there before, the rows done take the name, and a
// file that was there stays as it was, the rows done beside it.
TEST_F(ScanTest, InterruptKeepsTheWholeRowsDoneSoFar) {
  WritePulseRecord(At("long.csv"), 1200, 70);
  std::string list;
  for (int i = 0; i < 8; ++i) list += "long.csv\n";
  WriteBytes(At("list.txt"), std::vector<uint8_t>(list.begin(), list.end()));
  const ProgramRun whole =
      Frontend(Dir.Path, {"scan", "long.csv", "--out", "whole.csv", "--jobs", "2"});
  ASSERT_EQ(whole.ExitCode, 0) << whole.Err;
  const std::string one = ReadWholeFile(At("whole.csv"));
  // The whole table of eight copies, row by row.
  std::string all = one;
  const std::string body = one.substr(one.find('\n') + 1);
  for (int i = 1; i < 8; ++i) all += body;

  const std::string frontend = ProgramPath("frontend").string(), listPath = At("list.txt").string(),
                    out = At("cut.csv").string();
  // The file the table is being written to, beside cut.csv.
  auto writing = [&] {
    for (const auto& e : fs::directory_iterator(Dir.Path))
      if (e.path().filename().string().rfind("cut.csv.part-", 0) == 0) return e.path();
    return fs::path();
  };
  for (const bool before : {false, true}) {
    const std::string what = before ? "over a table there before" : "with no file there";
    if (before) WriteBytes(out, {'o', 'l', 'd', '\n'});
    std::vector<const char*> argv = {frontend.c_str(), "scan",      "--list",
                                     listPath.c_str(), "--jobs",    "2",
                                     "--out",          out.c_str(), nullptr};
    const pid_t pid = Spawn(Dir.Path, argv, At("err.txt"));
    ASSERT_GT(pid, 0);
    // Wait for some rows, then interrupt.
    auto lines = [&] {
      const std::string text = ReadWholeFile(writing());
      return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 600 && lines() < 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadWholeFile(out), before ? "old\n" : "") << what << ": replaced before its end";
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << what;
    const std::string err = ReadWholeFile(At("err.txt"));
    EXPECT_NE(err.find("interrupted"), std::string::npos) << what;
    const fs::path kept = writing();
    if (before) {
      EXPECT_EQ(ReadWholeFile(out), "old\n") << what;
      ASSERT_FALSE(kept.empty()) << what << ": the rows done are gone";
      EXPECT_NE(
          err.find("the rows done so far are in " + kept.string() + "; " + out + " is as it was"),
          std::string::npos)
          << err;
    } else {
      EXPECT_TRUE(kept.empty()) << what << ": " << kept;
    }
    const std::string cut = ReadWholeFile(before ? kept : fs::path(out));
    ASSERT_FALSE(cut.empty()) << what;
    EXPECT_EQ(cut.back(), '\n') << what;
    EXPECT_LT(cut.size(), all.size()) << what << ": the run was not interrupted";
    EXPECT_EQ(all.compare(0, cut.size(), cut), 0) << what;
    EXPECT_GT(std::count(cut.begin(), cut.end(), '\n'), 20) << what;
  }
}

// The trend figure by its name's extension: in the PNG, grey over the stretch that was
// not analysed (where the figure's layout puts it), none over those that were; a name of
// another kind is a wrong command line, and then nothing is scanned or written.
TEST_F(ScanTest, PlotIsWrittenByItsExtensionWithRefusedStretchesGrey) {
  WritePulseRecord(At("pulse.csv"), 60, 72, 20.0, 22.0);
  const ProgramRun r =
      Frontend(Dir.Path, {"scan", "pulse.csv", "--out", "t.csv", "--plot", "trend.png"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  RgbImage png;
  ASSERT_TRUE(ReadPng(At("trend.png").string(), png));
  const Table t = ParseCsv(ReadWholeFile(At("t.csv")));
  frontend::TrendRecord record{"pulse.csv", {}, {}};
  for (size_t i = 1; i < t.size(); ++i) {
    frontend::ScanRow row;
    row.Index = static_cast<int32_t>(i - 1);
    row.Start = std::stod(t[i][kStart]);
    row.Status = t[i][kStatus] == "ok" ? ScanStatus::Ok : ScanStatus::Gap;
    row.HeartRate = t[i][kHeartRate].empty() ? records::MissingValue : std::stof(t[i][kHeartRate]);
    record.Rows.push_back(row);
  }
  ASSERT_EQ(t[3][kStatus], "gap");
  const trend::Figure figure = trend::LayOut({record}, TrendFormat::Png);
  ASSERT_EQ(png.Width, figure.Pages[0].Width);
  ASSERT_EQ(png.Height, figure.Pages[0].Height);
  for (const trend::Panel& p : figure.Pages[0].Rows[0].Panels)
    for (const ScanRow& row : record.Rows) {
      SCOPED_TRACE(row.Start);
      const int x = static_cast<int>(p.X(row.Start + 4));
      int grey = 0;
      for (int y = static_cast<int>(p.Plot.Y0) + 2; y < p.Plot.Y1 - 1; ++y)
        grey += png.At(x, y) == 0xDEDEDEu;
      if (row.Status == ScanStatus::Ok)
        EXPECT_EQ(grey, 0);
      else
        EXPECT_GT(grey, (p.Plot.Y1 - p.Plot.Y0) / 2);
    }

  for (const char* name : {"trend.pdf", "trend.SVG"}) {
    const ProgramRun other = Frontend(Dir.Path, {"scan", "pulse.csv", "--plot", name});
    ASSERT_EQ(other.ExitCode, 0) << other.Err;
    const std::string head = ReadWholeFile(At(name)).substr(0, 5);
    EXPECT_EQ(head, name[6] == 'p' ? "%PDF-" : "<?xml") << name;
  }
  const ProgramRun jpeg =
      Frontend(Dir.Path, {"scan", "pulse.csv", "--out", "j.csv", "--plot", "trend.jpg"});
  EXPECT_EQ(jpeg.ExitCode, 64);
  EXPECT_NE(jpeg.Err.find(".png, .pdf or .svg"), std::string::npos) << jpeg.Err;
  EXPECT_FALSE(fs::exists(At("j.csv")));
  EXPECT_FALSE(fs::exists(At("trend.jpg")));
}

// The shared intensive care record: plausible, steady rows whose heart rate follows the
// QRS annotations of the same 8 seconds within 2 a minute.
TEST_F(ScanTest, SharedRecordFollowsItsQrsAnnotations) {
  const fs::path record = SharedRecord();
  // The skip leaves the test at once, so machines without the record do not fail.
  if (!fs::exists(record.string() + ".hea")) GTEST_SKIP() << "no shared record at " << record;
  const ProgramRun r = Frontend(Dir.Path, {"scan", record.string(), "--plot", "trend.png"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  const Table t = ParseCsv(r.Out);
  ASSERT_EQ(t.size(), 75u);  // 74 stretches from 1 s to 585 s

  auto loaded = testing_qrs::LoadQrsReference(
      {record.string() + ".sqrs", record.string() + ".gqrsh", record.string() + ".gqrsl"}, 125);
  ASSERT_TRUE(loaded.Ok()) << loaded.Why();
  const testing_qrs::QrsReference& qrs = loaded.Value();
  // Each analysed stretch against the annotations of its 8 seconds, within 2 a minute;
  // what is off is listed.
  int ok = 0;
  // Misses are gathered instead of failing one by one, so that a single run shows them all; the
  // list is printed even when the test passes.
  std::vector<std::string> off;
  std::vector<double> hrs;
  for (size_t i = 1; i < t.size(); ++i) {
    const auto& row = t[i];
    SCOPED_TRACE(row[kStart]);
    EXPECT_EQ(row[kClock].substr(0, 11), "1994-08-15 ");
    if (row[kStatus] != "ok") continue;
    ++ok;
    const double start = std::stod(row[kStart]);
    const double hr = std::stod(row[kHeartRate]);
    const double reference = testing_qrs::ReferenceHeartRate(qrs, start, 8);
    ASSERT_FALSE(std::isnan(reference)) << "fewer than three annotated intervals";
    if (std::fabs(hr - reference) > 2.0)
      off.push_back(row[kStart] + " s: " + row[kHeartRate] + " against " +
                    std::to_string(reference));
    // Only analysed stretches enter, so two neighbours in `hrs` may have a refused stretch between
    // them, and the limit of 5 a minute holds across it too.
    hrs.push_back(hr);
    const double sys = std::stod(row[kSys]), dia = std::stod(row[kDia]), map = std::stod(row[kMap]);
    EXPECT_GT(sys, map);
    EXPECT_GT(map, dia);
    EXPECT_GT(dia, 15.0);
    EXPECT_LT(sys, 80.0);
  }
  std::string list;
  for (const std::string& o : off) list += "\n  " + o;
  std::printf("stretches off the annotations by more than 2 a minute: %zu of %d%s\n", off.size(),
              ok, list.c_str());
  EXPECT_TRUE(off.empty()) << list;
  // Steady: from one stretch to the next the rate moves by less than 5 a minute.
  for (size_t k = 1; k < hrs.size(); ++k)
    EXPECT_LT(std::fabs(hrs[k] - hrs[k - 1]), 5.0) << "stretch " << k;
  // Refused stretches are skipped above, so without this bound a scan that refused nearly
  // everything would pass. Of the 74 at most 4 may be refused.
  EXPECT_GE(ok, 70);
  RgbImage png;
  EXPECT_TRUE(ReadPng(At("trend.png").string(), png));
}

}  // namespace
