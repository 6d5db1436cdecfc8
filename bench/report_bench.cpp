// The time report takes to put one page together, in memory and into a report file, set
// against the start-up of a process that does nothing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "postscript/document.h"
#include "records/records.h"
#include "report/report.h"
#include "tests/report/report_fixture.h"

extern char** environ;

static void BM_ReportPageInMemory(benchmark::State& state) {
  fixture::Ordinary(records::Patient, records::Visit);
  size_t bytes = 0;
  for (auto _ : state) {
    postscript::DiscardDocument();
    postscript::BeginDocument(0, 1);
    report::DrawPage();
    postscript::EndDocument();
    bytes = postscript::DocumentText().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReportPageInMemory)->Unit(benchmark::kMicrosecond);

// Page and write: a new report file each time, written in one go and flushed to the disk.
static void BM_ReportPageIntoFile(benchmark::State& state) {
  fixture::Ordinary(records::Patient, records::Visit);
  char folder[] = "/tmp/tono-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string name = std::string(folder) + "/page.eps";
  for (auto _ : state) {
    if (!postscript::OpenOutput(name)) {
      state.SkipWithError("cannot create the report file");
      break;
    }
    postscript::BeginDocument(0, 1);
    report::DrawPage();
    postscript::EndDocument();
    if (!postscript::CloseOutput()) {
      state.SkipWithError("cannot write the report file");
      break;
    }
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
  ::rmdir(folder);
}
BENCHMARK(BM_ReportPageIntoFile)->Unit(benchmark::kMicrosecond);

// For scale: starting and ending a process that does nothing at all.
static void BM_ProcessStartUp(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /bin/true");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ProcessStartUp)->Unit(benchmark::kMicrosecond);
