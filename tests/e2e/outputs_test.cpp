// Every file a program writes on request, named so that it is one of the record files:
// by the record's own name, through a symbolic link, through a hard link. Each program
// refuses it and says why, and both record files stay byte for byte, the links too.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace fs = std::filesystem;

namespace {

// An output of a program: how it is asked for with `path` in `dir`, the extension its
// name needs, and whether a refusal is the program's exit code 1 (a screenshot that
// cannot be written is said on standard error, and the program goes on).
struct Output {
  const char* What;
  std::function<ProgramRun(const fs::path& dir, const std::string& path)> Run;
  const char* Extension;
  bool Refuses;
  bool AnyName;  // a bare record name can be given (export takes .csv or .edf only)
};

ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  ProgramOptions o;
  o.TimeoutSeconds = 60;
  return RunProgram(dir, "frontend", args, o);
}

ProgramRun Replay(const fs::path& dir, const std::map<std::string, std::string>& env) {
  ProgramOptions o;
  o.TimeoutSeconds = 60;
  o.Input = "pulse.txt\n";
  o.Env = env;
  return RunProgram(dir, "replay", {}, o);
}

const Output kOutputs[] = {
    {"scan --out",
     [](const fs::path& d, const std::string& p) {
       return Frontend(d, {"scan", "record.csv", "--out", p});
     },
     ".csv", true, true},
    {"scan --plot",
     [](const fs::path& d, const std::string& p) {
       return Frontend(d, {"scan", "record.csv", "--out", "table.csv", "--plot", p});
     },
     ".png", true, true},
    {"scan --merge",
     [](const fs::path& d, const std::string& p) {
       return Frontend(d, {"scan", "--merge", p, "part.csv"});
     },
     ".csv", true, true},
    {"export",
     [](const fs::path& d, const std::string& p) {
       return Frontend(d, {"export", p});
     },
     ".csv", true, false},
    {"TONO_SCREENSHOT",
     [](const fs::path& d, const std::string& p) {
       return Replay(d, {{"TONO_SCREENSHOT", p}, {"TONO_KEYS", "@20 Esc"}});
     },
     ".png", false, true},
    {"the key script's shot:",
     [](const fs::path& d, const std::string& p) {
       return Replay(d, {{"TONO_KEYS", "@20 shot:" + p + " Esc"}});
     },
     ".png", false, true},
};

// A record of 20 s for scan and import: a pulse a second at 125 samples a second.
std::string PulseRecord() {
  std::string text = "time,ABP (mmHg)\n";
  for (int i = 0; i < 20 * 125; ++i) {
    const double t = i / 125.0, u = std::fmod(t, 0.8) / 0.8;
    text += std::to_string(t) + "," +
            std::to_string(80 + 40 * (u < 0.3 ? std::sin(u / 0.3 * 3.14159) : 0)) + "\n";
  }
  return text;
}

struct RecordOutputs : ::testing::Test {
  TempDir laid;
  void SetUp() override {
    ASSERT_EQ(Frontend(laid.Path, {"new"}).ExitCode, 0);
    ASSERT_EQ(Frontend(laid.Path, {"set", "Waveform1.Samples[1]=500"}).ExitCode, 0);
    const std::string record = PulseRecord();
    WriteBytes(laid / "record.csv", std::vector<uint8_t>(record.begin(), record.end()));
    std::string pulse;
    for (int i = 0; i < 400; ++i) pulse += std::to_string(1000 + (i % 100)) + "\n";
    WriteBytes(laid / "pulse.txt", std::vector<uint8_t>(pulse.begin(), pulse.end()));
    ASSERT_EQ(Frontend(laid.Path, {"scan", "record.csv", "--out", "part.csv"}).ExitCode, 0);
  }
  // A fresh copy of the folder as laid out.
  void Fresh(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    fs::copy(laid.Path, dir, fs::copy_options::recursive);
  }
};

void ExpectNoPartialFiles(const fs::path& dir, const std::string& what) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << what;
}

TEST_F(RecordOutputs, NoProgramWritesOverARecordFileByAnyName) {
  TempDir dir;
  for (const Output& out : kOutputs) {
    for (const char* record : {"Patient", "Visit"}) {
      const struct {
        const char* How;
        std::function<std::string(const fs::path&)> Name;  // made in the folder
      } names[] = {
          {"by its name", [&](const fs::path&) { return std::string(record); }},
          {"through a symbolic link",
           [&](const fs::path& d) {
             const std::string name = std::string("link") + out.Extension;
             fs::create_symlink(record, d / name);
             return name;
           }},
          {"through a hard link",
           [&](const fs::path& d) {
             const std::string name = std::string("hard") + out.Extension;
             fs::create_hard_link(d / record, d / name);
             return name;
           }},
      };
      for (const auto& n : names) {
        if (!out.AnyName && std::string(n.How) == "by its name") continue;
        const std::string what = std::string(out.What) + " onto " + record + " " + n.How;
        Fresh(dir.Path);
        const std::string path = n.Name(dir.Path);
        const auto patient = ReadBytes(dir / "Patient"), visit = ReadBytes(dir / "Visit");
        const ProgramRun r = out.Run(dir.Path, path);
        if (out.Refuses) {
          EXPECT_EQ(r.ExitCode, 1) << what << ": " << r.Err;
        }
        EXPECT_NE(r.Err.find(std::string("it is the record file ") + record), std::string::npos)
            << what << ": " << r.Err;
        EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << what;
        EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << what;
        if (path != record) {
          EXPECT_TRUE(fs::equivalent(dir / path, dir / record))
              << what << ": the name was replaced";
        }
        ExpectNoPartialFiles(dir.Path, what);
      }
    }
  }
}

// import --to-text writes two files of fixed names into the folder it is given: neither
// may be a record file, and neither is written when one is.
TEST_F(RecordOutputs, ImportToTextWritesNeitherFileWhenOneIsARecordFile) {
  TempDir dir;
  for (const char* record : {"Patient", "Visit"}) {
    for (const bool hard : {false, true}) {
      const std::string what = std::string(record) + (hard ? " by a hard link" : " by a link");
      Fresh(dir.Path);
      fs::create_directory(dir / "text");
      if (hard) {
        fs::create_hard_link(dir / record, dir / "text" / "pressure.txt");
      } else {
        fs::create_symlink(fs::path("..") / record, dir / "text" / "pressure.txt");
      }
      const auto patient = ReadBytes(dir / "Patient"), visit = ReadBytes(dir / "Visit");
      const ProgramRun r = Frontend(
          dir.Path, {"import", "record.csv", "--zero", "400", "--gain", "20", "--to-text", "text"});
      EXPECT_EQ(r.ExitCode, 1) << what << ": " << r.Out << r.Err;
      EXPECT_NE(
          r.Err.find(std::string("it is the record file ") + record + "; nothing was written"),
          std::string::npos)
          << what << ": " << r.Err;
      EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << what;
      EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << what;
      EXPECT_FALSE(fs::exists(dir / "text" / "trigger.txt")) << what;
      ExpectNoPartialFiles(dir.Path, what);
    }
  }
}

}  // namespace
