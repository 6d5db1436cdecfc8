// Record files that several folders reach through links, as a Patient shared by many
// visits or a Visit kept in one place for two folders: the real programs save through
// every folder at once, some of their saves killed at random or at each system call, and
// read meanwhile. No save acknowledged with exit 0 may be lost, no reader may see one
// save's Patient beside another's Visit, and nothing may be left beside the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/pair.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"
#include "tests/common/traced.h"

namespace fs = std::filesystem;

namespace {

// One folder's two record names: a file of its own (""), or a link to another folder's
// file ("T/Patient").
struct FolderSpec {
  std::string Name, Patient, Visit;
};

// A program that edits through one folder: one field of the Patient and one of the Visit
// that folder's names lead to, both given the same value each time ("a3", "a3").
struct Editor {
  std::string Folder, Tag, PatientField, VisitField;
};

struct Layout {
  const char* What;
  std::vector<FolderSpec> Folders;
  std::vector<Editor> Editors;
};

const Layout kLayouts[] = {
    {"a linked pair",
     {{"T", "", ""}, {"L", "T/Patient", "T/Visit"}},
     {{"T", "t", "PatientName", "Medication1"}, {"L", "l", "PatientId", "Medication2"}}},
    {"a Patient shared by three visits",
     {{"S", "", ""}, {"A", "S/Patient", ""}, {"B", "S/Patient", ""}, {"C", "S/Patient", ""}},
     {{"A", "a", "PatientName", "Medication1"},
      {"B", "b", "PatientId", "Medication1"},
      {"C", "c", "PatientAddress", "Medication1"}}},
    {"a Visit linked from two folders",
     {{"W", "", ""}, {"F", "", "W/Visit"}, {"G", "", "W/Visit"}},
     {{"F", "f", "PatientName", "Medication1"}, {"G", "g", "PatientName", "Medication2"}}},
    {"a pair across two folders",
     {{"P", "", ""}, {"V", "", ""}, {"L", "P/Patient", "V/Visit"}},
     {{"L", "l", "PatientName", "Medication1"},
      {"P", "p", "PatientId", "Medication2"},
      {"V", "v", "PatientId", "Medication2"}}},
};

ProgramRun Frontend(const fs::path& dir, const std::vector<std::string>& args) {
  ProgramOptions o;
  o.TimeoutSeconds = 60;
  return RunProgram(dir, "frontend", args, o);
}

std::vector<std::string> Assignments(const Editor& e, const std::string& value) {
  return {"set", e.PatientField + "=" + value, e.VisitField + "=" + value};
}

// The editor's two fields as a reader in its folder sees them, or why none could be read.
std::pair<std::string, std::string> Seen(const fs::path& dir, const Editor& e, std::string& why) {
  const ProgramRun r = Frontend(dir / e.Folder, {"get", e.PatientField, e.VisitField});
  if (r.ExitCode != 0) why = "get ended with " + std::to_string(r.ExitCode) + ": " + r.Err;
  std::istringstream lines(r.Out);
  std::pair<std::string, std::string> seen;
  std::getline(lines, seen.first);
  std::getline(lines, seen.second);
  return seen;
}

// The folders laid out, every editor's fields at its value 0.
void Build(const fs::path& dir, const Layout& layout) {
  for (const FolderSpec& f : layout.Folders) {
    fs::create_directory(dir / f.Name);
    ASSERT_EQ(Frontend(dir / f.Name, {"new"}).ExitCode, 0);
  }
  for (const FolderSpec& f : layout.Folders) {
    for (const auto& [name, link] :
         {std::pair{"Patient", f.Patient}, std::pair{"Visit", f.Visit}}) {
      if (link.empty()) continue;
      fs::remove(dir / f.Name / name);
      fs::create_symlink("../" + link, dir / f.Name / name);
    }
  }
  for (const Editor& e : layout.Editors)
    ASSERT_EQ(Frontend(dir / e.Folder, Assignments(e, e.Tag + "0")).ExitCode, 0) << e.Folder;
}

// Every folder holds its two names and nothing else: no intent, no new or kept file.
void ExpectOnlyTheRecords(const fs::path& dir, const Layout& layout, const std::string& what) {
  for (const FolderSpec& f : layout.Folders) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / f.Name))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Patient", "Visit"})) << what << ", folder " << f.Name;
  }
}

// A worker process: `body` gets a log to write each fault it finds to, one a line.
struct Worker {
  pid_t Pid = -1;
  fs::path Log;
};

Worker Fork(const fs::path& log, const std::function<void(std::ostream&)>& body) {
  Worker w;
  w.Log = log;
  std::fflush(nullptr);
  w.Pid = ::fork();
  if (w.Pid == 0) {
    // The child never returns into the test: whatever happens, it ends here.
    ::alarm(120);
    std::ofstream out(log);
    try {
      body(out);
    } catch (const std::exception& e) {
      out << "the worker stopped: " << e.what() << "\n";
    }
    out.close();
    std::_Exit(0);
  }
  return w;
}

// The faults the workers logged, after they have all ended.
std::string Collect(const std::vector<Worker>& workers) {
  std::string faults;
  for (const Worker& w : workers) {
    int status = 0;
    ::waitpid(w.Pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) faults += "a worker did not end well\n";
    faults += ReadWholeFile(w.Log);
  }
  return faults;
}

// Reads the editor's two fields until `stop` exists: they must always be one save's.
Worker Reader(const fs::path& dir, const Editor& e, const fs::path& logs, const fs::path& stop) {
  return Fork(logs / ("read-" + e.Tag), [=](std::ostream& log) {
    int reads = 0;
    while (!fs::exists(stop) || reads < 5) {
      std::string why;
      const auto [p, v] = Seen(dir, e, why);
      if (!why.empty())
        log << e.Folder << ": " << why << "\n";
      else if (p != v)
        log << e.Folder << ": torn read " << p << " / " << v << "\n";
      ++reads;
    }
  });
}

// A program started in `dir` without waiting for it, its output thrown away.
pid_t StartFrontend(const fs::path& dir, const std::vector<std::string>& args) {
  const std::string path = ProgramPath("frontend").string();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(120);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    std::_Exit(127);
  }
  return pid;
}

struct LinkedFolders : ::testing::TestWithParam<Layout> {
  TempDir dir;
};

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
  std::string name;
  bool up = true;
  for (const char* c = info.param.What; *c != '\0'; ++c) {
    if (*c == ' ') {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return name;
}

// Every editor saves through its folder at once with the others, each reading its own
// fields back after each save, while a reader in each folder reads them.
TEST_P(LinkedFolders, EditsAtOnceLoseNothingAndReadWhole) {
  const Layout& layout = GetParam();
  Build(dir.Path, layout);
  TempDir logs;
  const fs::path stop = logs / "stop";
  std::vector<Worker> editors, readers;
  for (const Editor& e : layout.Editors) {
    editors.push_back(Fork(logs / ("edit-" + e.Tag), [&, e](std::ostream& log) {
      for (int i = 1; i <= 40; ++i) {
        const std::string value = e.Tag + std::to_string(i);
        const ProgramRun r = Frontend(dir.Path / e.Folder, Assignments(e, value));
        if (r.ExitCode != 0) {
          log << e.Folder << ": set ended with " << r.ExitCode << ": " << r.Err << "\n";
          continue;
        }
        std::string why;
        const auto [p, v] = Seen(dir.Path, e, why);
        if (p != value || v != value)
          log << e.Folder << ": " << value << " was saved with exit 0 and reads back as " << p
              << " / " << v << " " << why << "\n";
      }
    }));
    readers.push_back(Reader(dir.Path, e, logs.Path, stop));
  }
  const std::string edited = Collect(editors);
  std::ofstream(stop) << "";
  const std::string read = Collect(readers);
  EXPECT_EQ(edited, "") << layout.What;
  EXPECT_EQ(read, "") << layout.What;
  ExpectOnlyTheRecords(dir.Path, layout, layout.What);
}

// Whether a save was cut short in any folder of the layout: an intent, a new or a kept
// file left there.
bool Cut(const fs::path& dir, const Layout& layout) {
  for (const FolderSpec& f : layout.Folders)
    for (const auto& e : fs::directory_iterator(dir / f.Name)) {
      const std::string name = e.path().filename().string();
      if (name == records::kIntentFile || name.find(".new-") != std::string::npos ||
          name.find(".old-") != std::string::npos)
        return true;
    }
  return false;
}

// Saves killed at random moments through every folder, between saves that are not: those
// are never lost, a reader never sees half of a killed one, and the next save in each
// folder leaves nothing beside the files. The kills fall late in the run of the program,
// where its save is, as long as a whole run takes here.
TEST_P(LinkedFolders, SavesKilledAtRandomLeaveWholePairs) {
  const Layout& layout = GetParam();
  Build(dir.Path, layout);
  TempDir logs;
  const fs::path stop = logs / "stop";
  std::vector<Worker> editors, readers;
  unsigned seed = 1;
  for (const Editor& e : layout.Editors) {
    editors.push_back(Fork(logs / ("edit-" + e.Tag), [&, e, seed](std::ostream& log) {
      std::mt19937 rng(seed);
      std::ofstream cuts(logs.Path / ("cuts-" + e.Tag));
      double run = 0.004;  // seconds a save takes from start to end, as last measured
      // Thirty rounds, and more (up to ninety) until a kill has fallen into a save: on a
      // loaded machine the times a save takes vary, and a kill may miss every one.
      int cut = 0;
      for (int i = 1; i <= 30 || (cut == 0 && i <= 90); ++i) {
        const std::string value = e.Tag + std::to_string(i);
        if (i % 3 != 1) {
          std::uniform_real_distribution<double> when(0.3 * run, 1.1 * run);
          const pid_t pid = StartFrontend(dir.Path / e.Folder, Assignments(e, value));
          std::this_thread::sleep_for(std::chrono::duration<double>(when(rng)));
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
          if (Cut(dir.Path, layout)) cuts << "cut\n" << std::flush, ++cut;
          continue;
        }
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun r = Frontend(dir.Path / e.Folder, Assignments(e, value));
        run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string why;
        const auto [p, v] = Seen(dir.Path, e, why);
        if (r.ExitCode != 0)
          log << e.Folder << ": set ended with " << r.ExitCode << ": " << r.Err << "\n";
        else if (p != value || v != value)
          log << e.Folder << ": " << value << " was saved with exit 0 and reads back as " << p
              << " / " << v << " " << why << "\n";
      }
    }));
    readers.push_back(Reader(dir.Path, e, logs.Path, stop));
    ++seed;
  }
  const std::string edited = Collect(editors);
  std::ofstream(stop) << "";
  const std::string read = Collect(readers);
  EXPECT_EQ(edited, "") << layout.What;
  EXPECT_EQ(read, "") << layout.What;
  std::string cuts;
  for (const Editor& e : layout.Editors) cuts += ReadWholeFile(logs / ("cuts-" + e.Tag));
  EXPECT_GT(cuts.size(), 0u) << layout.What << ": no kill fell into a save";
  int operatorId = 10;  // another each time, so that each of these saves writes
  for (const FolderSpec& f : layout.Folders) {
    const ProgramRun r =
        Frontend(dir.Path / f.Name, {"set", "OperatorId=" + std::to_string(++operatorId)});
    EXPECT_EQ(r.ExitCode, 0) << layout.What << ", folder " << f.Name << ": " << r.Err;
  }
  ExpectOnlyTheRecords(dir.Path, layout, layout.What);
}

// The first editor's save killed at each of its system calls that may change the disk,
// in turn; then one ordinary save in every other folder. Every folder then reads every
// editor's fields whole, the killed save's as both old or both new, and nothing is left
// beside the files.
TEST_P(LinkedFolders, ASaveKilledAtAnyStepStaysWholeThroughTheOtherFolders) {
  NEED_STRACE();
  const Layout& layout = GetParam();
  const Editor& killed = layout.Editors[0];
  const std::string fresh = killed.Tag + "new";
  TempDir laid;
  Build(laid.Path, layout);
  // Each round starts from a copy of the folders as laid out (the links lead within).
  auto fresh_copy = [&] {
    for (const auto& e : fs::directory_iterator(dir.Path)) fs::remove_all(e.path());
    fs::copy(laid.Path, dir.Path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  fresh_copy();
  const auto calls =
      CallsOfASave(dir.Path / killed.Folder, Assignments(killed, fresh), "frontend", true);
  ASSERT_GT(calls.size(), 10u) << "the traced save was not seen";
  int old = 0, made = 0;
  for (const auto& [name, n] : calls) {
    fresh_copy();
    const std::string what =
        std::string(layout.What) + ", kill at " + name + " #" + std::to_string(n);
    Traced(dir.Path / killed.Folder, "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(n),
           "frontend", Assignments(killed, fresh));
    int operatorId = 10;  // another each time, so that each of these saves writes
    for (const FolderSpec& f : layout.Folders) {
      if (f.Name == killed.Folder) continue;
      const ProgramRun r =
          Frontend(dir.Path / f.Name, {"set", "OperatorId=" + std::to_string(++operatorId)});
      EXPECT_EQ(r.ExitCode, 0) << what << ", folder " << f.Name << ": " << r.Err;
    }
    for (const Editor& e : layout.Editors) {
      std::string why;
      const auto [p, v] = Seen(dir.Path, e, why);
      EXPECT_EQ(why, "") << what;
      if (&e == &killed) {
        EXPECT_TRUE((p == v) && (p == e.Tag + "0" || p == fresh))
            << what << ": " << e.Folder << " reads " << p << " / " << v;
        (p == fresh ? made : old)++;
        // Once the intent is written everywhere, the save goes forward whatever cuts it.
        if (name == "rename") {
          EXPECT_EQ(p, fresh) << what;
        }
      } else {
        EXPECT_EQ(p + " / " + v, e.Tag + "0 / " + e.Tag + "0") << what << ", " << e.Folder;
      }
    }
    const ProgramRun next = Frontend(dir.Path / killed.Folder, {"set", "OperatorId=9"});
    EXPECT_EQ(next.ExitCode, 0) << what << ": " << next.Err;
    ExpectOnlyTheRecords(dir.Path, layout, what);
  }
  EXPECT_GT(old, 0);
  EXPECT_GT(made, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LinkedFolders, ::testing::ValuesIn(kLayouts), LayoutName);

// A reader held for 5 ms after it opens Patient, before it opens Visit, while saves go
// on through the other name of the pair: every read is still of one save.
TEST(LinkedReader, AReaderHeldBetweenItsTwoOpensStillReadsOneSave) {
  NEED_STRACE();
  TempDir dir;
  const Layout& layout = kLayouts[0];
  Build(dir.Path, layout);
  const Editor& writer = layout.Editors[0];  // saves in T
  const Editor reading{"L", "t", writer.PatientField, writer.VisitField};
  TempDir logs;
  const fs::path stop = logs / "stop";
  Worker editor = Fork(logs / "edit", [&](std::ostream& log) {
    for (int i = 1; !fs::exists(stop); ++i) {
      const ProgramRun r = Frontend(dir.Path / "T", Assignments(writer, "t" + std::to_string(i)));
      if (r.ExitCode != 0) log << "set ended with " << r.ExitCode << ": " << r.Err << "\n";
    }
  });
  const std::string patient = fs::canonical(dir.Path / "T" / "Patient").string();
  int torn = 0, failed = 0;
  for (int i = 0; i < 30; ++i) {
    const ProgramRun r =
        Traced(dir.Path / "L", "inject=openat:delay_exit=5000", "frontend",
               {"get", reading.PatientField, reading.VisitField}, "", "/dev/null", {"-P", patient});
    std::istringstream lines(r.Out);
    std::string p, v;
    std::getline(lines, p);
    std::getline(lines, v);
    if (r.ExitCode != 0) {
      ++failed;
    } else if (p != v) {
      ++torn;
    }
  }
  std::ofstream(stop) << "";
  EXPECT_EQ(Collect({editor}), "");
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  ExpectOnlyTheRecords(dir.Path, layout, "after the reads");
}

}  // namespace
