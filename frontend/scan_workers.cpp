// The scan's threads: records opened, units of stretches read, resampled and analysed,
// rows handed back in order.
#include "frontend/scan_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "formats/recording.h"
#include "formats/stretch.h"
#include "frontend/prepare.h"

namespace {

// The grid is resampled in pieces of 16 s (formats/grid.cpp): a unit of whole pieces
// resamples none of them twice but where a stretch reaches into the next unit's.
constexpr int64_t kGridPiece = 2048;

// Units a record is cut into for each thread when it is short beside the block: enough
// that threads which finish early find more to do.
constexpr int64_t kUnitsPerThread = 4;

// An open record's reader shared by the threads at work on the record: one read at a
// time goes through it, as a reader keeps where it is in its files (a FLAC decoder, the
// running sums of format 8, EDFlib's handle); the resampling of what each has read is
// done by every thread at once.
class TakingTurns : public formats::RecordReader {
 public:
  explicit TakingTurns(formats::RecordReader& inner) : Inner(inner) {}
  Result<> Read(const std::vector<formats::SampleRequest>& requests) override {
    const std::lock_guard<std::mutex> turn(Turn);
    return Inner.Read(requests);
  }

 private:
  formats::RecordReader& Inner;
  std::mutex Turn;
};

struct RecordWork {
  enum Phase { Waiting, Opening, Ready } Is = Waiting;
  std::unique_ptr<PreparedRecording> Prepared;  // while stretches are left or at work
  std::unique_ptr<TakingTurns> Reader;
  ScanRecordStart Start;
  int64_t UnitSamples = 0;  // grid samples a unit's stretches begin within
  int NextStretch = 0;      // the first no unit has taken
  int AtWork = 0;           // units being done
  bool Noted = false;
  std::map<int, ScanRow> Rows;  // done and not yet handed over
  int Done = 0;                 // rows done
  bool Told = false;            // its start handed over
  int Handed = 0;               // rows handed over

  int Count() const { return Start.Plan ? Start.Plan->Count : 0; }
};

struct Unit {
  int Record = 0;
  int First = 0, End = 0;  // stretches [First, End)
};

class Pool {
 public:
  explicit Pool(const ScanWork& work)
      : Work(work),
        Records(work.Paths.size()),
        Block(std::max<int64_t>(formats::kStretchSamples,
                                std::llround(work.Block * formats::kRate))),
        Window(std::max(2, work.Jobs + 1)) {}

  ScanOutcome Run(const ScanCalls& calls);

 private:
  void Guarded();
  void Loop();
  void Open(int r);
  void Do(const Unit& u);
  Unit NextUnit(int r);
  int64_t UnitSamplesOf(const PreparedRecording& prepared) const;
  bool AnyOpening() const;
  double Share() const;

  const ScanWork& Work;
  std::vector<RecordWork> Records;
  const int64_t Block;
  const int Window;  // records open ahead of the one being handed over, at the most

  std::mutex Lock;
  std::condition_variable WorkChanged;  // to the threads: a record opened, one handed over
  std::condition_variable RowsChanged;  // to the caller: rows done, a record opened
  int NextToOpen = 0, NextToHand = 0;
  int Running = 0;
  long long RowsDone = 0;
  std::atomic<bool> Stop{false};
  std::string Failure;
  std::vector<std::pair<int, std::string>> Notes;
};

bool Pool::AnyOpening() const {
  for (int r = NextToHand; r < NextToOpen; ++r)
    if (Records[r].Is == RecordWork::Opening) return true;
  return false;
}

double Pool::Share() const {
  if (Records.empty()) return 1.0;
  double share = NextToHand;
  for (int r = NextToHand; r < NextToOpen; ++r) {
    const RecordWork& w = Records[r];
    if (w.Is == RecordWork::Ready)
      share += w.Count() == 0 ? 1.0 : static_cast<double>(w.Done) / w.Count();
  }
  return share / static_cast<double>(Records.size());
}

// The grid samples the stretches of one unit begin within: the block, or for a record
// short beside it, so many whole pieces of the grid that every thread has a few units.
int64_t Pool::UnitSamplesOf(const PreparedRecording& prepared) const {
  if (Work.Jobs <= 1) return Block;
  const int64_t pieces = (prepared.Have + kGridPiece - 1) / kGridPiece;
  const int64_t units = kUnitsPerThread * Work.Jobs;
  const int64_t perUnit = std::max<int64_t>(1, (pieces + units - 1) / units);
  return std::min(Block, perUnit * kGridPiece);
}

// The next unit of record r: the stretches from the first not taken whose samples lie
// within a block of its first sample and (when the record is cut for several threads)
// begin within the same run of whole pieces. Called with the lock held.
Unit Pool::NextUnit(int r) {
  RecordWork& w = Records[r];
  const ScanPlan& plan = *w.Start.Plan;
  Unit u;
  u.Record = r;
  u.First = w.NextStretch;
  const int64_t from = StretchFirstOf(plan, u.First);
  const int64_t runEnd =
      w.UnitSamples >= Block
          ? std::numeric_limits<int64_t>::max()
          : (from >= 0 ? from / w.UnitSamples : (from - w.UnitSamples + 1) / w.UnitSamples) *
                    w.UnitSamples +
                w.UnitSamples;
  u.End = u.First + 1;
  while (u.End < plan.Count) {
    const int64_t next = StretchFirstOf(plan, u.End);
    if (next + formats::kStretchSamples > from + Block || next >= runEnd) break;
    ++u.End;
  }
  w.NextStretch = u.End;
  return u;
}

void Pool::Open(int r) {
  RecordWork& w = Records[r];
  ScanRecordStart start;
  start.Record = r;
  auto prepared = std::make_unique<PreparedRecording>();
  Result<PreparedRecording> made =
      PrepareRecording(Work.Paths[r], Work.Choice.Read, Checksums::Compared);
  std::optional<std::string> why;
  if (made) {
    *prepared = std::move(made.Value());
    Result<ScanPlan> plan = PlanStretches(*prepared, Work.Choice.Every, Block);
    if (plan)
      start.Plan = std::move(plan.Value());
    else
      why = plan.Why();
  } else {
    why = made.Why();
  }
  if (why) start.Unreadable = UnreadableRow(r, *why);
  const std::lock_guard<std::mutex> hold(Lock);
  w.Start = std::move(start);
  if (w.Start.Plan) {
    w.UnitSamples = UnitSamplesOf(*prepared);
    w.Reader = std::make_unique<TakingTurns>(*prepared->Opened.Reader);
    w.Prepared = std::move(prepared);
  }
  w.Is = RecordWork::Ready;
  WorkChanged.notify_all();
  RowsChanged.notify_one();
}

void Pool::Do(const Unit& u) {
  RecordWork& w = Records[u.Record];
  const ScanPlan& plan = *w.Start.Plan;
  const int64_t from = StretchFirstOf(plan, u.First);
  const int64_t to = StretchFirstOf(plan, u.End - 1) + formats::kStretchSamples;
  Result<StretchSignals> read = ReadSignals(*w.Prepared, from, to, *w.Reader);
  for (int k = u.First; k < u.End; ++k) {
    if (Stop.load()) break;
    ScanRow row;
    if (read) {
      row = ScanStretch(read.Value(), plan, u.Record, k);
    } else {
      // The unit's stretches say it; the record's note once.
      row.Record = u.Record;
      row.Index = k;
      row.Start = formats::StretchStart(StretchStartOf(plan, k));
      row.Status = ScanStatus::Refused;
      row.Reason = read.Why();
    }
    const std::lock_guard<std::mutex> hold(Lock);
    if (!read && !w.Noted) {
      w.Noted = true;
      Notes.emplace_back(u.Record, read.Why());
    }
    w.Rows.emplace(k, std::move(row));
    ++w.Done;
    ++RowsDone;
    RowsChanged.notify_one();
  }
}

void Pool::Loop() {
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    if (Stop.load()) return;
    // A unit of the earliest record with stretches left.
    int r = NextToHand;
    while (r < NextToOpen && !(Records[r].Is == RecordWork::Ready &&
                               Records[r].NextStretch < Records[r].Count()))
      ++r;
    if (r < NextToOpen) {
      RecordWork& w = Records[r];
      const Unit u = NextUnit(r);
      ++w.AtWork;
      lock.unlock();
      Do(u);
      lock.lock();
      // The last unit done gives the record's files back.
      if (--w.AtWork == 0 && w.NextStretch >= w.Count()) {
        w.Reader.reset();
        w.Prepared.reset();
      }
      continue;
    }
    // Else the next record, while few enough are open ahead of the one being handed over.
    if (NextToOpen < static_cast<int>(Records.size()) && NextToOpen < NextToHand + Window) {
      const int next = NextToOpen++;
      Records[next].Is = RecordWork::Opening;
      lock.unlock();
      Open(next);
      lock.lock();
      continue;
    }
    if (NextToOpen >= static_cast<int>(Records.size()) && !AnyOpening()) return;
    WorkChanged.wait(lock);
  }
}

void Pool::Guarded() {
  try {
    Loop();
  } catch (const std::bad_alloc&) {
    const std::lock_guard<std::mutex> hold(Lock);
    if (Failure.empty()) Failure = "out of memory";
    Stop.store(true);
    WorkChanged.notify_all();
  } catch (const std::exception& e) {
    const std::lock_guard<std::mutex> hold(Lock);
    if (Failure.empty()) Failure = e.what();
    Stop.store(true);
    WorkChanged.notify_all();
  }
  const std::lock_guard<std::mutex> hold(Lock);
  --Running;
  RowsChanged.notify_one();
}

ScanOutcome Pool::Run(const ScanCalls& calls) {
  std::vector<std::thread> threads;
  {
    const std::lock_guard<std::mutex> hold(Lock);
    Running = Work.Jobs;
  }
  for (int t = 0; t < Work.Jobs; ++t) {
    try {
      threads.emplace_back([this] { Guarded(); });
    } catch (const std::system_error&) {
      // Fewer threads: the work is still done, by those there are.
      const std::lock_guard<std::mutex> hold(Lock);
      Running -= Work.Jobs - t;
      break;
    }
  }
  ScanOutcome outcome;
  if (threads.empty()) {
    outcome.Failure = "cannot start a thread";
    return outcome;
  }

  // What is ready to be handed over, taken under the lock and handed over without it.
  struct Handover {
    std::vector<ScanRecordStart> Starts;
    std::vector<std::pair<int, size_t>> Order;  // per start: the rows after it
    std::vector<ScanRow> Rows;
    std::vector<std::pair<int, std::string>> Notes;
  };
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    Handover h;
    h.Notes.swap(Notes);
    const int records = static_cast<int>(Records.size());
    while (NextToHand < records) {
      RecordWork& w = Records[NextToHand];
      if (w.Is != RecordWork::Ready) break;
      if (!w.Told) {
        w.Told = true;
        h.Starts.push_back(w.Start);
        h.Order.emplace_back(static_cast<int>(h.Starts.size()) - 1, h.Rows.size());
      }
      for (auto row = w.Rows.find(w.Handed); row != w.Rows.end() && row->first == w.Handed;
           row = w.Rows.erase(row)) {
        h.Rows.push_back(std::move(row->second));
        ++w.Handed;
      }
      if (w.Handed < w.Count()) break;
      ++NextToHand;
      WorkChanged.notify_all();
    }
    const bool allHanded = NextToHand >= records;
    const bool idle = Running == 0;
    const double share = Share();
    const long long done = RowsDone;
    lock.unlock();

    // Each start before its rows: a start's rows follow it in h.Rows from the index
    // noted with it.
    size_t row = 0;
    for (const auto& [start, firstRow] : h.Order) {
      for (; row < firstRow; ++row)
        if (calls.Row) calls.Row(h.Rows[row]);
      if (calls.Record) calls.Record(h.Starts[static_cast<size_t>(start)]);
    }
    for (; row < h.Rows.size(); ++row)
      if (calls.Row) calls.Row(h.Rows[row]);
    for (const auto& [r, why] : h.Notes)
      if (calls.Note) calls.Note(r, why);
    if (calls.Progress) calls.Progress(share, done);
    if (!Stop.load() && calls.Stop && calls.Stop()) {
      const std::lock_guard<std::mutex> hold(Lock);
      Stop.store(true);
      outcome.Stopped = true;
      WorkChanged.notify_all();
    }

    lock.lock();
    if (allHanded || (idle && Notes.empty())) break;
    RowsChanged.wait_for(lock, std::chrono::milliseconds(100));
  }
  outcome.Complete = NextToHand >= static_cast<int>(Records.size());
  outcome.Failure = Failure;
  Stop.store(true);
  WorkChanged.notify_all();
  lock.unlock();
  for (std::thread& t : threads) t.join();
  return outcome;
}

}  // namespace

ScanOutcome RunScan(const ScanWork& work, const ScanCalls& calls) {
  Pool pool(work);
  return pool.Run(calls);
}
