// The report program's run: appending to the report file, the Ctrl-Z cut, and the
// failures, each of which leaves the report file exactly as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/common/tempdir.h"
#include "tests/report/documents.h"
#include "tests/report/report_fixture.h"

namespace fs = std::filesystem;

namespace {

// Reads the stored page of that name. It carries a fixed creation date, so a page the program
// wrote goes through WithFixedDate before the two are compared.
std::string Expected(const std::string& name) {
  return ReadWholeFile(SourcePath() / "tests/report/data" / (name + ".eps"));
}

void OrdinaryRecords(const TempDir& dir) {
  records::PatientRecord p;
  records::VisitRecord v;
  fixture::Ordinary(p, v);
  fixture::WriteRecords(dir.Path, p, v);
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The status is that of the name itself, not of what a link points to, so a dangling link still
// counts as a leftover. With the error code passed in, a path that cannot be looked up gives false
// instead of an exception.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// One run-time error line on standard output and nothing else anywhere.
void ExpectErrorLine(const ProgramRun& run, int code, const std::string& name) {
  EXPECT_EQ(run.ExitCode, code) << run.Out;
  EXPECT_EQ(run.Err, "");
  const std::string start = "Runtime error " + std::to_string(code) + ": ";
  // Searching backwards from position 0 can match only there, so this tests how the output begins.
  EXPECT_EQ(run.Out.rfind(start, 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find(name), std::string::npos) << run.Out;
  // One line end in the whole output, and that one at its very end, means exactly one complete
  // line.
  EXPECT_EQ(Occurrences(run.Out, "\n"), 1) << run.Out;
  EXPECT_EQ(run.Out.back(), '\n');
  EXPECT_EQ(run.Out.find("%!PS"), std::string::npos) << "a partial page on standard output";
}

// In the child: the rights of an ordinary user, when the tests run as root (root may
// write anywhere, so the permission cases need someone who may not).
void AsOrdinaryUser() {
  // The group has to change first: once the user id is given up, the process may no longer change
  // its group. If either step fails, the child ends at once with 122, which matches none of the
  // expected codes, so the case fails instead of running with root's rights.
  if (::geteuid() == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(122);
  }
}

// Files may grow to `bytes` and no further, as on a disk that fills up; standard output
// goes to `stdoutPath` when one is given.
ProgramOptions FileSizeLimit(rlim_t bytes, const std::string& stdoutPath = "") {
  // The limit is on a file's total size, not on the bytes added, so a caller with an existing file
  // adds that file's size. An ignored signal and a resource limit both outlive an exec. The lambda
  // copies `bytes` because it runs after this function has returned.
  ProgramOptions options;
  options.StdoutPath = stdoutPath;
  options.InChild = [bytes] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
    rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(123);
  };
  return options;
}

// 51 bytes without a Ctrl-Z. Being shorter than 128 bytes, it lies wholly within the part of a
// file that is searched for the mark.
const std::string kEarlier = "%!PS-Adobe-1.0 EPSF-1.2\r\n(an earlier page)\r\n%%Eof\r\n";

}  // namespace

TEST(ReportRun, NewFileHoldsOneDocumentAndTwoRunsGiveTwo) {
  TempDir dir;
  OrdinaryRecords(dir);
  const std::string one = Expected("ordinary");
  ProgramRun first = RunProgram(dir.Path, "report", {"out.eps"});
  ASSERT_EQ(first.ExitCode, 0) << first.Out;
  EXPECT_TRUE(SameDocument(WithFixedDate(ReadWholeFile(dir / "out.eps")), one));
  ProgramRun second = RunProgram(dir.Path, "report", {"out.eps"});
  ASSERT_EQ(second.ExitCode, 0) << second.Out;
  const std::string both = ReadWholeFile(dir / "out.eps");
  // The two pages follow each other with nothing between them. Each has its own creation date, so
  // the comparison holds only if both dates are replaced.
  EXPECT_TRUE(SameDocument(WithFixedDate(both), one + one));
  EXPECT_EQ(Occurrences(both, "%!PS-Adobe-1.0 EPSF-1.2"), 2);
  EXPECT_EQ(Occurrences(both, "%%Eof\r\n"), 2);
  EXPECT_EQ(GhostscriptProblems(dir / "out.eps"), "");
}

// A Ctrl-Z counts only within the last 128 bytes. Of a 200-byte file these are the indices 72 to
// 199: a mark at 72 leaves 72 bytes, while one at 71 is ordinary content and all 200 stay.
TEST(ReportRun, ExistingFileKeepsItsContentOrIsCutAtACtrlZNearItsEnd) {
  struct Case {
    const char* name;
    std::string old;
    size_t kept;  // bytes of the old content that stay
  };
  const std::string x200(200, 'x');
  std::string atBlockStart = x200, beforeBlock = x200, twice = x200;
  atBlockStart[200 - 128] = 26;  // the first byte of the last 128
  beforeBlock[200 - 129] = 26;   // just outside them: not looked at
  // Both marks lie in the searched part. The earlier one decides, so 150 bytes stay and not 190.
  twice[150] = 26;
  twice[190] = 26;
  const Case cases[] = {
      {"plain", kEarlier, kEarlier.size()},
      {"empty", "", 0},
      {"last byte", kEarlier + "\x1a", kEarlier.size()},
      {"mark and rest", kEarlier + "\x1a" + "garbage after the mark", kEarlier.size()},
      {"only a mark", "\x1a", 0},
      {"first of the last 128", atBlockStart, 200 - 128},
      {"before the last 128", beforeBlock, 200},
      {"first of two", twice, 150},
  };
  for (const Case& c : cases) {
    TempDir dir;
    OrdinaryRecords(dir);
    WriteText(dir / "out.eps", c.old);
    ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"});
    ASSERT_EQ(run.ExitCode, 0) << c.name << ": " << run.Out;
    // The new page starts right where the kept bytes end: neither the mark nor anything after it
    // survives, and no separator is added.
    EXPECT_TRUE(SameDocument(WithFixedDate(ReadWholeFile(dir / "out.eps")),
                             c.old.substr(0, c.kept) + Expected("ordinary")))
        << c.name;
  }
}

TEST(ReportRun, OnlyTheFirstRecordOfEachFileIsUsed) {
  TempDir dir;
  OrdinaryRecords(dir);
  std::vector<uint8_t> patient = ReadBytes(dir / "Patient");
  std::vector<uint8_t> visit = ReadBytes(dir / "Visit");
  patient.insert(patient.end(), patient.size(), 0xEE);  // a second, different record
  // These are Ctrl-Z bytes. Behind a complete record they must neither be taken for data nor make
  // the run fail.
  visit.insert(visit.end(), 100, 0x1A);
  WriteBytes(dir / "Patient", patient);
  WriteBytes(dir / "Visit", visit);
  ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_TRUE(SameDocument(WithFixedDate(ReadWholeFile(dir / "out.eps")), Expected("ordinary")));
  EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << "report never writes the records";
  EXPECT_EQ(ReadBytes(dir / "Visit"), visit);
}

// A missing record file gives 2, and one that is too short gives 100, whether it lacks one byte or
// all of them. The error line has to name the damaged file.
TEST(ReportRun, MissingOrShortRecordsStopTheRunAndLeaveTheReportFileAsItWas) {
  struct Case {
    const char* name;
    const char* file;  // the record file to damage
    int size;          // its new size; -1 removes it
    int code;
  };
  const Case cases[] = {
      {"no Patient", "Patient", -1, 2},
      {"no Visit", "Visit", -1, 2},
      {"short Patient", "Patient", records::kPatientRecordSize - 1, 100},
      {"short Visit", "Visit", records::kVisitRecordSize - 1, 100},
      {"empty Visit", "Visit", 0, 100},
  };
  // The mark lies within the last 128 bytes, so a successful run would cut this file to 51 bytes.
  // Finding all 56 afterwards shows that a failed run does not even make the cut.
  const std::string old = kEarlier + "\x1a" + "tail";
  for (const Case& c : cases) {
    // Both records are written whole first and then one is damaged, so the error can come only
    // from the file the case names.
    const auto damaged = [&c](const TempDir& dir) {
      OrdinaryRecords(dir);
      if (c.size < 0) {
        fs::remove(dir / c.file);
      } else {
        fs::resize_file(dir / c.file, static_cast<uintmax_t>(c.size));
      }
    };
    // The report file is tried in both states, because a failed run must neither alter an existing
    // one nor create a new one.
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existing ? ", report file there" : ", no report file"));
      TempDir dir;
      damaged(dir);
      if (existing) WriteText(dir / "out.eps", old);
      ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"});
      ExpectErrorLine(run, c.code, c.file);
      if (existing) {
        EXPECT_TRUE(SameDocument(ReadWholeFile(dir / "out.eps"), old));
      } else {
        EXPECT_FALSE(Exists(dir / "out.eps")) << "a failed run left a report file";
      }
    }
    // To standard output: the error line and no part of a page.
    TempDir dir;
    damaged(dir);
    ExpectErrorLine(RunProgram(dir.Path, "report", {}), c.code, c.file);
  }
}

// The code depends on what stands in the way: 3 when a folder on the path is missing or is a plain
// file, 5 when the name itself is a folder or the rights do not allow writing.
TEST(ReportRun, ReportFileThatCannotBeOpenedIsARunTimeError) {
  struct Case {
    const char* name;
    std::string file;
    int code;
    bool ordinaryUser;
  };
  const Case cases[] = {
      {"missing folder", "nowhere/out.eps", 3, false},
      {"folder is a file", "plain/out.eps", 3, false},
      {"name is a folder", "sub", 5, false},
      {"folder not writable", "locked/out.eps", 5, true},
      {"file not writable", "readonly.eps", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OrdinaryRecords(dir);
    // The ordinary user has to be able to enter this folder and read both records. Otherwise the
    // run would stop at a record, and the error line would not name the report file.
    fs::permissions(dir.Path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "Patient", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::permissions(dir / "Visit", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    WriteText(dir / "plain", "a file");
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    WriteText(dir / "readonly.eps", kEarlier);
    // The mode is set after the content is written, since it takes the write right from the owner
    // as well.
    fs::permissions(dir / "readonly.eps", fs::perms::owner_read | fs::perms::others_read);

    ProgramOptions options;
    if (c.ordinaryUser) options.InChild = AsOrdinaryUser;
    ProgramRun run = RunProgram(dir.Path, "report", {c.file}, options);
    ExpectErrorLine(run, c.code, c.file);
    // These checks run for each case, whichever name was given: no missing folder is created on
    // the way, and the files already there keep their content.
    EXPECT_FALSE(Exists(dir / "nowhere"));
    EXPECT_FALSE(Exists(dir / "locked" / "out.eps"));
    EXPECT_EQ(ReadWholeFile(dir / "readonly.eps"), kEarlier);
    EXPECT_EQ(ReadWholeFile(dir / "plain"), "a file");
  }
}

// Linux lets this device be opened but fails each write to it for lack of space, which tells the
// write error 101 apart from the errors of opening.
TEST(ReportRun, FullDeviceIsAWriteError) {
  TempDir dir;
  OrdinaryRecords(dir);
  ExpectErrorLine(RunProgram(dir.Path, "report", {"/dev/full"}), 101, "/dev/full");
  // Standard output on the full device: the error line cannot be shown there either, but
  // the exit code tells.
  ProgramOptions toFull;
  toFull.StdoutPath = "/dev/full";
  EXPECT_EQ(RunProgram(dir.Path, "report", {}, toFull).ExitCode, 101);
}

TEST(ReportRun, DiskFillingUpDuringTheWriteLeavesTheFileAsItWas) {
  // The file may grow by 1000 bytes: less than a page, so the write fails part way.
  const std::string old = kEarlier + std::string(300, '.') + "\x1a" + "old tail";
  {
    // The old file has 360 bytes with its mark at index 351, and the limit is 1360. After the cut,
    // 1009 bytes of the page fit before the write fails. The run then has to take those away and
    // also put back the nine bytes it cut.
    TempDir dir;
    OrdinaryRecords(dir);
    WriteText(dir / "out.eps", old);
    ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"}, FileSizeLimit(old.size() + 1000));
    ExpectErrorLine(run, 101, "out.eps");
    EXPECT_TRUE(SameDocument(ReadWholeFile(dir / "out.eps"), old)) << "the Ctrl-Z cut and the tail are back";
  }
  {
    TempDir dir;
    OrdinaryRecords(dir);
    // Here the run itself created the file, so undoing the write means removing it, not leaving it
    // empty.
    ProgramRun run = RunProgram(dir.Path, "report", {"new.eps"}, FileSizeLimit(1000));
    ExpectErrorLine(run, 101, "new.eps");
    EXPECT_FALSE(Exists(dir / "new.eps"));
  }
  {
    // Standard output redirected into a file that fills up: the part of the page goes away
    // again, and the error line (which goes to standard output) follows the old content.
    TempDir dir;
    OrdinaryRecords(dir);
    WriteText(dir / "collected.eps", kEarlier);
    // The error line fits only if the partial page is gone: the file is then back at 51 bytes,
    // with 1000 to spare. With the partial page still there, it would already be at its limit.
    ProgramRun run = RunProgram(dir.Path, "report", {},
                                FileSizeLimit(kEarlier.size() + 1000, (dir / "collected.eps").string()));
    EXPECT_EQ(run.ExitCode, 101);
    const std::string collected = ReadWholeFile(dir / "collected.eps");
    EXPECT_EQ(collected.rfind(kEarlier, 0), 0u);
    EXPECT_EQ(collected.substr(kEarlier.size()),
              "Runtime error 101: write failed: standard output (File too large)\n");
  }
  {
    // The same limit with room enough: the page is written whole.
    TempDir dir;
    OrdinaryRecords(dir);
    WriteText(dir / "out.eps", old);
    // The result needs 351 bytes plus the page, and the limit is 360 plus the page plus 16. That
    // leaves 25 bytes to spare for a page of the stored size.
    const size_t page = Expected("ordinary").size();
    ProgramRun run =
        RunProgram(dir.Path, "report", {"out.eps"}, FileSizeLimit(old.size() + page + 16));
    ASSERT_EQ(run.ExitCode, 0) << run.Out;
    EXPECT_TRUE(SameDocument(WithFixedDate(ReadWholeFile(dir / "out.eps")),
                             old.substr(0, old.find('\x1a')) + Expected("ordinary")));
  }
}

TEST(ReportRun, RecordFilesAreNeverWritten) {
  // A Visit record whose last 128 bytes hold a Ctrl-Z: appending would cut the record.
  TempDir dir;
  OrdinaryRecords(dir);
  std::vector<uint8_t> visit = ReadBytes(dir / "Visit");
  visit[visit.size() - 3] = 26;
  WriteBytes(dir / "Visit", visit);
  const std::vector<uint8_t> patient = ReadBytes(dir / "Patient");
  // The link's target is relative, so it is looked up in the link's own folder and leads to the
  // Visit record.
  fs::create_symlink("Visit", dir / "link");
  // Three of these names lead to the same Visit file, so comparing the name's text alone would not
  // protect it. The error line has to show the name as it was given.
  for (const char* name : {"Visit", "Patient", "./Visit", "link"}) {
    ProgramRun run = RunProgram(dir.Path, "report", {name});
    ExpectErrorLine(run, 5, name);
    EXPECT_EQ(ReadBytes(dir / "Visit"), visit) << name;
    EXPECT_EQ(ReadBytes(dir / "Patient"), patient) << name;
  }
}

// The first parameter alone names the report file. The others are neither further files nor
// options, not even the one with a dash.
TEST(ReportRun, FurtherParametersAreIgnored) {
  TempDir dir;
  OrdinaryRecords(dir);
  ProgramRun run = RunProgram(dir.Path, "report", {"out.eps", "other.eps", "-x"});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  EXPECT_TRUE(SameDocument(WithFixedDate(ReadWholeFile(dir / "out.eps")), Expected("ordinary")));
  EXPECT_FALSE(Exists(dir / "other.eps"));
  EXPECT_FALSE(Exists(dir / "-x"));
}

TEST(ReportRun, AVisitTheFrontEndMadeAndNobodyAnalysedPrintsQuestionMarks) {
  // This test needs a second program, so a build without it skips the test instead of failing.
  if (!fs::exists(ProgramPath("frontend"))) GTEST_SKIP() << "frontend is not built";
  TempDir dir;
  ProgramRun made = RunProgram(dir.Path, "frontend", {"new", "--trigger"});
  ASSERT_EQ(made.ExitCode, 0) << made.Out << made.Err;
  ProgramRun run = RunProgram(dir.Path, "report", {"out.eps"});
  ASSERT_EQ(run.ExitCode, 0) << run.Out;
  const std::string page = ReadWholeFile(dir / "out.eps");
  EXPECT_EQ(page.find("32767"), std::string::npos) << "the missing marker's number is on the page";
  // Some question marks are escaped because two of them followed by a slash form a trigraph, which
  // older C++ standards turn into a backslash. The doubled backslashes put one before each inner
  // parenthesis on the page, as PostScript strings allow.
  for (const char* line :
       {"gs 165 572 m2 (  ?? ) show gr", "gs 330 572 m2 (  ?? ) show gr",
        "gs 185 467 m2 ( BP = \?\?/\?\?/\\(\?\?\\) mmHg ) show gr",
        "gs 185 457 m2 ( First Peak= ?? mSec ) show gr",
        "gs 185 427 m2 ( dp/dt Max =  ?? mmHg/Sec ) show gr",
        "gs 185 417 m2 ( Systolic Onset= ?? mSec ) show gr", "gs 260 115 m2 (  ?? ) show gr",
        "gs 100 30 m2 ( Not Analysed: no averaged pulse is stored for this "
        "recording ) show gr"})
    EXPECT_EQ(Occurrences(page, std::string(line) + "\r\n"), 1) << line;
  EXPECT_EQ(page.find("Poor Recording"), std::string::npos) << "never graded, so no grade";
  EXPECT_EQ(page.find("Low dp/dt"), std::string::npos) << "no pulse, so no rate of rise to judge";
  EXPECT_EQ(GhostscriptProblems(dir / "out.eps"), "");
}
