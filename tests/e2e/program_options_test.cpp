// Every program answers --help and --version, and an argument that starts with "-" is an
// option, never a file name or a run: a file of such a name is given as ./-x.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace {

namespace fs = std::filesystem;

const char* const kPrograms[] = {"acquire", "replay", "report", "frontend", "screentest"};

// The folder holds nothing but what a program wrote there.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ProgramOptions, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
  for (const std::string program : kPrograms) {
    TempDir dir;
    const ProgramRun help = RunProgram(dir.Path, program, {"--help"});
    EXPECT_EQ(help.ExitCode, 0) << program << "\n" << help.Err;
    const std::string usage =
        program == "frontend" ? "Creates, shows and fills" : "usage: " + program;
    EXPECT_EQ(help.Out.rfind(usage, 0), 0u) << program << ": " << help.Out;
    const ProgramRun version = RunProgram(dir.Path, program, {"--version"});
    EXPECT_EQ(version.ExitCode, 0) << program;
    EXPECT_EQ(version.Out.rfind(program + " (tonoscope) ", 0), 0u)
        << program << ": " << version.Out;
    EXPECT_EQ(version.Out.back(), '\n') << program;
    EXPECT_TRUE(Entries(dir.Path).empty()) << program << " wrote into its folder";
  }
}

TEST(ProgramOptions, AnUnknownOptionIsAWrongCommandLine) {
  for (const std::string program : {"acquire", "replay", "report", "screentest"}) {
    TempDir dir;
    const ProgramRun r = RunProgram(dir.Path, program, {"-x"});
    EXPECT_EQ(r.ExitCode, 64) << program;
    EXPECT_EQ(r.Out, "") << program;
    EXPECT_EQ(r.Err.rfind(program + ": unknown option -x\nusage: " + program, 0), 0u) << r.Err;
    EXPECT_TRUE(Entries(dir.Path).empty()) << program;
  }
}

TEST(ProgramOptions, AFileWhoseNameStartsWithADashIsGivenAsAPath) {
  TempDir dir;
  ASSERT_EQ(RunProgram(dir.Path, "frontend", {"new", "--name", "DASH, FILE"}).ExitCode, 0);
  const ProgramRun r = RunProgram(dir.Path, "report", {"./-x"});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string page = ReadWholeFile(dir / "-x");
  EXPECT_NE(page.find("DASH, FILE"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "--help"));
}

TEST(ProgramOptions, ANegativeNumberIsAParameterOfAcquireNotAnOption) {
  TempDir dir;
  // Channel -1 is a number: the run goes as far as the record files, which are missing.
  ProgramOptions options;
  options.Env = {{"TONO_BOARD", "sim"}};
  const ProgramRun r = RunProgram(dir.Path, "acquire", {"-1", "0"}, options);
  EXPECT_EQ(r.Err.find("unknown option"), std::string::npos) << r.Err;
  EXPECT_EQ(r.ExitCode, 2) << r.Out;
}

}  // namespace
