// The README's Slurm recipe on a real cluster of one node: this machine, with a munged,
// a slurmctld and a slurmd of the test's own (its own key, socket, state folders and
// ports, nothing of the machine's configuration), the array job submitted over a list
// of records, its tables joined by scan --merge and compared with the table of one scan
// process. Only the daemons the test started are stopped, by their process ids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/analysis/pulse_generator.h"
#include "tests/common/program.h"
#include "tests/common/tempdir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The whole run is bounded: CI gives the suite little time, and a daemon that never
// answers must fail the test, not hang it.
constexpr int kStartSeconds = 60;  // daemons up and the node idle
constexpr int kJobSeconds = 180;   // the array job and the merge

std::optional<fs::path> FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A TCP port nobody listens on now, on the loopback address.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string ShortHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  std::string s = name;
  return s.substr(0, s.find('.'));
}

// A daemon in the foreground, a child of the test: its process id is the daemon's, and
// it is ended with the test even if the test itself dies.
struct Daemon {
  std::string Name;
  pid_t Pid = -1;
  fs::path Log;
};

class Daemons {
 public:
  ~Daemons() { StopAll(); }

  bool Start(const std::string& name, const fs::path& program, std::vector<std::string> args,
             const fs::path& log, const std::vector<std::pair<std::string, std::string>>& env) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) std::_Exit(1);
      ::setpgid(0, 0);  // a terminal's Ctrl-C reaches the test, which stops them in order
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) std::_Exit(121);
      ::dup2(null, STDIN_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> words = {program.string()};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::_Exit(127);
    }
    Started.push_back({name, pid, log});
    return true;
  }

  // The first daemon that has ended by itself, if any.
  const Daemon* Ended() {
    for (Daemon& d : Started) {
      if (d.Pid < 0) continue;
      int status = 0;
      if (::waitpid(d.Pid, &status, WNOHANG) == d.Pid) {
        d.Pid = -1;
        return &d;
      }
    }
    return nullptr;
  }

  // Last started first: slurmd, slurmctld, then munged, which both still talk to while
  // they stop. SIGTERM, and SIGKILL for one that has not ended within 15 seconds.
  void StopAll() {
    for (auto d = Started.rbegin(); d != Started.rend(); ++d) {
      if (d->Pid < 0) continue;
      ::kill(d->Pid, SIGTERM);
      int status = 0;
      const auto until = Clock::now() + std::chrono::seconds(15);
      while (::waitpid(d->Pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
          ::kill(d->Pid, SIGKILL);
          ::waitpid(d->Pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      d->Pid = -1;
    }
  }

  bool Running(const std::string& name) const {
    for (const Daemon& d : Started)
      if (d.Name == name && d.Pid > 0) return ::kill(d.Pid, 0) == 0;
    return false;
  }

 private:
  std::vector<Daemon> Started;
};

// A CSV record at `hz` of the synthetic pulse: `rate` beats a minute, 120/80 mmHg,
// missing cells from gapFrom to gapTo (seconds).
void WritePulseRecord(const fs::path& path, double seconds, double rate, int hz,
                      double gapFrom = -1, double gapTo = -1) {
  const synthetic::Shape shape;
  const double period = 60.0 / rate;
  const double top = synthetic::SystolicTop(shape, period);
  std::string text = "time,ABP (mmHg)\n";
  char line[64];
  for (int i = 0; i < static_cast<int>(seconds * hz); ++i) {
    const double t = static_cast<double>(i) / hz;
    if (t >= gapFrom && t < gapTo) {
      std::snprintf(line, sizeof line, "%.4f,\n", t);
    } else {
      const double u = std::fmod(t + 0.3, period);
      std::snprintf(line, sizeof line, "%.4f,%.3f\n", t,
                    80.0 + synthetic::Beat(shape, u, period, 40.0, top));
    }
    text += line;
  }
  WriteText(path, text);
}

// The indented block of the README that begins with `first` (its first line without the
// indent), and the indented block after it; lines without their four-space indent.
struct Recipe {
  std::string Script, Submit;
};

std::optional<Recipe> ReadmeRecipe(const fs::path& readme, const std::string& first) {
  std::ifstream in(readme);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto block = [&](size_t& i) {
    std::string text;
    for (; i < lines.size() && (lines[i].rfind("    ", 0) == 0 || lines[i].empty()); ++i) {
      if (lines[i].empty()) {
        // A blank line inside a block belongs to it only when the block goes on.
        if (i + 1 < lines.size() && lines[i + 1].rfind("    ", 0) == 0)
          text += "\n";
        else
          break;
      } else {
        text += lines[i].substr(4) + "\n";
      }
    }
    return text;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "    " + first) continue;
    Recipe r;
    r.Script = block(i);
    while (i < lines.size() && lines[i].rfind("    ", 0) != 0) ++i;
    r.Submit = block(i);
    if (r.Submit.empty()) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

class ClusterTest : public ::testing::Test {
 protected:
  TempDir Dir;
  fs::path At(const std::string& name) const { return Dir / name; }
};

TEST_F(ClusterTest, ArrayJobTablesJoinedAreTheTableOfOneScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Slurm daemons need root (slurmd starts the jobs)";
  std::vector<std::string> missing;
  std::map<std::string, fs::path> tool;
  for (const char* name : {"munged", "slurmctld", "slurmd", "sbatch", "sinfo"}) {
    if (auto p = FindProgram(name))
      tool[name] = *p;
    else
      missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    GTEST_SKIP() << "no " << list << " (Debian's munge, slurmctld, slurmd: scripts/setup)";
  }

  const std::optional<Recipe> recipe =
      ReadmeRecipe(fs::path(TONO_SOURCE_DIR) / "README.md", "#!/bin/bash");
  ASSERT_TRUE(recipe) << "the README's Slurm recipe (an indented block beginning #!/bin/bash, "
                         "then the block that submits it) is not there";
  ASSERT_NE(recipe->Script.find("#SBATCH"), std::string::npos) << recipe->Script;
  ASSERT_NE(recipe->Submit.find("sbatch"), std::string::npos) << recipe->Submit;
  ASSERT_NE(recipe->Submit.find("--merge"), std::string::npos) << recipe->Submit;

  // munged insists on a key only root reads and a socket folder everyone may enter.
  fs::permissions(Dir.Path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  for (const char* d : {"key", "run", "state", "spool", "log", "work"}) fs::create_directory(At(d));
  fs::permissions(At("key"), fs::perms::owner_all);
  fs::permissions(At("run"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string key(1024, '\0');
    random.read(key.data(), static_cast<std::streamsize>(key.size()));
    ASSERT_TRUE(random) << "cannot read /dev/urandom for the munge key";
    const int fd = ::open(At("key/munge.key").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0400);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    ::close(fd);
  }

  const std::string host = ShortHostName();
  ASSERT_FALSE(host.empty());
  const int controllerPort = FreePort(), nodePort = FreePort();
  ASSERT_GT(controllerPort, 0);
  ASSERT_GT(nodePort, 0);
  ASSERT_NE(controllerPort, nodePort);
  const fs::path conf = At("slurm.conf");
  // One node, this machine, at the loopback address only. The node offers 32 processors
  // whatever this machine has (config_overrides): the recipe asks 8 for each task, and
  // the four tasks then start together instead of one after another at the scheduler's
  // pace (the scans themselves take a fraction of a second). No cgroups, no accounting,
  // no mail.
  WriteText(conf,
            "ClusterName=tonotest\n"
            "SlurmctldHost=" +
                host +
                "(127.0.0.1)\n"
                "SlurmctldPort=" +
                std::to_string(controllerPort) +
                "\n"
                "SlurmdPort=" +
                std::to_string(nodePort) +
                "\n"
                "SlurmUser=root\nSlurmdUser=root\n"
                "AuthType=auth/munge\nCredType=cred/munge\n"
                "AuthInfo=socket=" +
                At("run/munge.socket").string() +
                "\n"
                "StateSaveLocation=" +
                At("state").string() +
                "\n"
                "SlurmdSpoolDir=" +
                At("spool").string() +
                "\n"
                "SlurmctldPidFile=" +
                At("run/slurmctld.pid").string() +
                "\n"
                "SlurmdPidFile=" +
                At("run/slurmd.pid").string() +
                "\n"
                "SlurmctldLogFile=" +
                At("log/slurmctld.log").string() +
                "\n"
                "SlurmdLogFile=" +
                At("log/slurmd.log").string() +
                "\n"
                "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                "JobAcctGatherType=jobacct_gather/none\n"
                "AccountingStorageType=accounting_storage/none\n"
                "SlurmdParameters=config_overrides\n"
                "MpiDefault=none\nSwitchType=switch/none\nMailProg=/bin/true\n"
                "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                "ReturnToService=2\nSchedulerType=sched/builtin\n"
                "NodeName=tono NodeHostname=" +
                host +
                " NodeAddr=127.0.0.1 CPUs=32 State=UNKNOWN\n"
                "PartitionName=scan Nodes=tono Default=YES MaxTime=10 State=UP\n");
  const std::vector<std::pair<std::string, std::string>> env = {{"SLURM_CONF", conf.string()}};

  Daemons daemons;
  ASSERT_TRUE(daemons.Start(
      "munged", tool["munged"],
      {"--foreground", "--key-file=" + At("key/munge.key").string(),
       "--socket=" + At("run/munge.socket").string(), "--pid-file=" + At("run/munged.pid").string(),
       "--log-file=" + At("key/munged.log").string(),
       "--seed-file=" + At("key/munged.seed").string()},
      At("log/munged.out"), env));
  const auto startBy = Clock::now() + std::chrono::seconds(kStartSeconds);
  auto logs = [&] {
    std::string all;
    for (const char* f : {"key/munged.log", "log/munged.out", "log/slurmctld.out",
                          "log/slurmctld.log", "log/slurmd.out", "log/slurmd.log"})
      if (fs::exists(At(f))) all += std::string("--- ") + f + "\n" + ReadWholeFile(At(f));
    return all;
  };
  while (!fs::exists(At("run/munge.socket"))) {
    const Daemon* ended = daemons.Ended();
    ASSERT_EQ(ended, nullptr) << "munged ended at once\n" << logs();
    ASSERT_LT(Clock::now(), startBy) << "munged made no socket\n" << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(daemons.Start("slurmctld", tool["slurmctld"], {"-D", "-f", conf.string()},
                            At("log/slurmctld.out"), env));
  ASSERT_TRUE(daemons.Start("slurmd", tool["slurmd"], {"-D", "-N", "tono", "-f", conf.string()},
                            At("log/slurmd.out"), env));

  ProgramOptions slurm;
  for (const auto& [k, v] : env) slurm.Env[k] = v;
  slurm.TimeoutSeconds = 20;
  for (;;) {
    const Daemon* ended = daemons.Ended();
    ASSERT_EQ(ended, nullptr) << ended->Name << " ended by itself\n" << logs();
    const ProgramRun s = RunProgram(Dir.Path, tool["sinfo"].string(),
                                    {"--noheader", "--nodes=tono", "--format=%T"}, slurm);
    if (s.ExitCode == 0 && s.Out.rfind("idle", 0) == 0) break;
    ASSERT_LT(Clock::now(), startBy) << "the node did not become idle: " << s.Out << s.Err << "\n"
                                     << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  // The records: two sample rates, a gap, a name with a blank, a folder, and one that
  // is not there (its task fails, and its row still says why).
  fs::create_directory(At("work/ward 2"));
  WritePulseRecord(At("work/r1.csv"), 40, 62, 125);
  WritePulseRecord(At("work/ward 2/r2.csv"), 50, 84, 250, 21.0, 23.5);
  WritePulseRecord(At("work/r3 with blank.csv"), 35, 70, 100);
  WriteText(At("work/records.txt"), "r1.csv\nward 2/r2.csv\nabsent.csv\nr3 with blank.csv\n");
  WriteText(At("work/scan.sbatch"), recipe->Script);
  const ProgramRun one =
      RunProgram(At("work"), "frontend", {"scan", "--list", "records.txt", "--out", "one.csv"});
  ASSERT_EQ(one.ExitCode, 1) << "the absent record makes the scan's status 1\n" << one.Err;
  ASSERT_TRUE(fs::exists(At("work/one.csv")));

  // The recipe as the README gives it, with this build's frontend first on the path.
  ProgramOptions submit = slurm;
  submit.Env["PATH"] = ProgramPath("frontend").parent_path().string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  submit.TimeoutSeconds = kJobSeconds;
  submit.ErrorIntoOutput = true;
  const auto submitted = Clock::now();
  const ProgramRun run = RunProgram(At("work"), "/bin/bash", {"-c", recipe->Submit}, submit);
  const double took = std::chrono::duration<double>(Clock::now() - submitted).count();
  std::string jobLogs;
  for (const auto& e : fs::directory_iterator(At("work")))
    if (e.path().extension() == ".out")
      jobLogs += "--- " + e.path().filename().string() + "\n" + ReadWholeFile(e.path());
  ASSERT_EQ(run.Signal, 0) << "the recipe did not finish within " << kJobSeconds << " s\n"
                           << run.Out << jobLogs << logs();
  EXPECT_EQ(run.ExitCode, 0) << run.Out << jobLogs;
  ASSERT_TRUE(fs::exists(At("work/all.csv"))) << run.Out << jobLogs << logs();
  // Every task ran on the cluster: a table of its own for each line of the list.
  for (int task = 1; task <= 4; ++task)
    EXPECT_TRUE(fs::exists(At("work/part-" + std::to_string(task) + ".csv"))) << task;
  EXPECT_EQ(ReadWholeFile(At("work/all.csv")), ReadWholeFile(At("work/one.csv")))
      << run.Out << jobLogs;
  std::printf("the array job and the merge took %.1f s\n", took);

  // All three still up after the job: none gave up on the way.
  EXPECT_TRUE(daemons.Running("munged"));
  EXPECT_TRUE(daemons.Running("slurmctld"));
  EXPECT_TRUE(daemons.Running("slurmd"));
}

}  // namespace
