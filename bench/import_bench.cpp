// frontend import's stretch, read and resampled around it as import reads it, against
// the same stretch cut from the whole record read and resampled; in this process, through
// the import's own code, on stretches spread over the record.
//
//   import_bench RECORD [--starts N] [--repeat N]
//
// For each way, the best of --repeat rounds of the mean over the starts: the record
// opened, its signals chosen and their checksums compared as import compares them
// (PrepareRecording), then the grid read and resampled, then the stretch cut and played
// into a Visit. The Visits of the two ways are compared byte for byte.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/stretch.h"
#include "frontend/commands.h"
#include "frontend/import.h"
#include "frontend/prepare.h"
#include "records/records.h"

using namespace frontend;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timed {
  double Prepare = 0, Read = 0, Play = 0;  // seconds
  double Total() const { return Prepare + Read + Play; }
};

// One import of the stretch from `start`: around it, or cut from the whole record.
// The records every import starts from, as `frontend new` makes them (once: they carry
// the time they were made).
struct Templates {
  records::PatientRecord Patient;
  records::VisitRecord Visit;
};

bool ImportOnce(const std::string& path, double start, bool whole, const Templates& from0, Timed& t,
                std::vector<uint8_t>& visitBytes) {
  const double t0 = Now();
  support::Result<frontend::PreparedRecording> prepared =
      frontend::PrepareRecording(path, frontend::ReadChoice{}, Checksums::WhenCheap);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.Why().c_str());
    return false;
  }
  const double t1 = Now();
  const int64_t from = formats::StretchFirstSample(start);
  support::Result<frontend::StretchSignals> read =
      whole ? frontend::ReadSignals(prepared.Value(), 0, prepared.Value().Have)
            : ReadSignals(prepared.Value(), from, from + formats::kStretchSamples);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.Why().c_str());
    return false;
  }
  const double t2 = Now();
  const support::Result<formats::Stretch> cut =
      formats::CutStretch(read.Value().Pressure, read.Value().Trigger, start, {400.0, 20.0});
  if (!cut) {
    std::fprintf(stderr, "%s\n", cut.Why().c_str());
    return false;
  }
  records::VisitRecord visit = from0.Visit;
  frontend::PlayStretch(cut.Value(), from0.Patient, visit);
  const double t3 = Now();
  visitBytes.assign(records::kVisitRecordSize, 0);
  records::EncodeVisit(visit, visitBytes.data());
  t.Prepare += t1 - t0;
  t.Read += t2 - t1;
  t.Play += t3 - t2;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  int starts = 10, repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--starts" && i + 1 < argc)
      starts = std::max(1, std::atoi(argv[++i]));
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (record.empty() && a[0] != '-')
      record = a;
    else {
      std::fprintf(stderr, "usage: import_bench RECORD [--starts N] [--repeat N]\n");
      return 64;
    }
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: import_bench RECORD [--starts N] [--repeat N]\n");
    return 64;
  }
  support::Result<frontend::PreparedRecording> prepared =
      frontend::PrepareRecording(record, frontend::ReadChoice{}, Checksums::WhenCheap);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.Why().c_str());
    return 1;
  }
  const double seconds = static_cast<double>(prepared.Value().Have) / formats::kRate;
  // Starts spread over the record, clear of its ends by the stretch and a second.
  std::vector<double> at;
  const double room = seconds - formats::kStretchSamples / formats::kRate - 2;
  for (int k = 0; k < starts; ++k) at.push_back(1 + room * k / std::max(1, starts - 1));

  Templates made;
  frontend::NewRecords(made.Patient, made.Visit);
  Timed best[2];
  int same = 0;
  for (int r = 0; r < repeat; ++r) {
    // Each way over every start in turn, so that neither runs in what the other left.
    Timed round[2];
    std::vector<std::vector<uint8_t>> visits[2];
    for (int w = 0; w < 2; ++w)
      for (double start : at) {
        visits[w].emplace_back();
        if (!ImportOnce(record, start, w == 1, made, round[w], visits[w].back())) return 1;
      }
    same = 0;
    for (size_t k = 0; k < at.size(); ++k) same += visits[0][k] == visits[1][k];
    for (int w = 0; w < 2; ++w)
      if (r == 0 || round[w].Total() < best[w].Total()) best[w] = round[w];
  }
  const double n = static_cast<double>(at.size());
  std::printf("record %s (%.0f s): import of a stretch, mean of %zu starts, best of %d rounds\n",
              record.c_str(), seconds, at.size(), repeat);
  const char* names[2] = {"around the stretch (as import reads)", "the whole record resampled"};
  for (int w = 0; w < 2; ++w)
    std::printf(
        "  %-38s %7.2f ms: open, choose, checksums %.2f; read and resample %.2f; cut "
        "and play %.2f\n",
        names[w], best[w].Total() / n * 1000, best[w].Prepare / n * 1000, best[w].Read / n * 1000,
        best[w].Play / n * 1000);
  std::printf(
      "  around the stretch is %.1fx faster in all, %.1fx in reading and resampling; "
      "Visits byte for byte the same: %d of %zu\n",
      best[1].Total() / best[0].Total(), best[1].Read / best[0].Read, same, at.size());
  return same == static_cast<int>(at.size()) ? 0 : 1;
}
