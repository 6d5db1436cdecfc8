// The scan's threads: records opened, blocks of a record read and resampled, stretches
// analysed, rows handed back in order.
//
// A thread takes, in this order of preference: the next block of a record while fewer
// than MostBlocks are held (so that no block is still being read while the other threads
// have nothing left to analyse), the next run of a record whose stretches are being
// placed (under the same bound), the earliest stretch ready to analyse, the next record
// to open.
// A block is the stretches whose first sample lies within a run of whole pieces of the
// grid: each block is resampled by one thread, and its stretches analysed by any. While
// one thread looks for where a record's stretches begin, the others read its first runs
// (the signals a run's stretches can need, whichever they turn out to be), and each run
// read becomes the block of its stretches once they are placed.
#include "frontend/scan_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "formats/recording.h"
#include "formats/stretch.h"
#include "frontend/prepare.h"

namespace frontend {

namespace {

// The grid is resampled in pieces of 16 s (formats/grid.cpp): a block of whole pieces
// resamples none of them twice but where a stretch reaches into the next block's.
constexpr int64_t kGridPiece = 2048;

// Blocks a record is cut into for each thread when it is short beside --block, so that
// the threads read it at once.
constexpr int64_t kBlocksPerThread = 2;

// How long a stop waits for the threads to end the step each is on before it leaves
// them to themselves (when the work allows it).
constexpr auto kLongestWaitWhenStopped = std::chrono::milliseconds(50);

// An open record's reader shared by the threads at work on the record: one read at a
// time goes through it, as a reader keeps where it is in its files (a FLAC decoder, the
// running sums of format 8, EDFlib's handle); the resampling of what each has read is
// done by every thread at once.
class TakingTurns : public formats::RecordReader {
 public:
  explicit TakingTurns(formats::RecordReader& inner) : Inner(inner) {}
  support::Result<> Read(const std::vector<formats::SampleRequest>& requests) override {
    const std::lock_guard<std::mutex> turn(Turn);
    return Inner.Read(requests);
  }
  uint64_t CheckCost(const std::vector<size_t>& signals) const override {
    const std::lock_guard<std::mutex> turn(Turn);
    return Inner.CheckCost(signals);
  }
  support::Result<> Check(formats::Recording& record, const std::vector<size_t>& signals) override {
    const std::lock_guard<std::mutex> turn(Turn);
    return Inner.Check(record, signals);
  }

 private:
  formats::RecordReader& Inner;
  mutable std::mutex Turn;
};

struct Block;

struct RecordWork {
  enum Phase { Waiting, Opening, Ready } Is = Waiting;
  std::unique_ptr<PreparedRecording> Prepared;  // while blocks are left or at work
  std::unique_ptr<TakingTurns> Reader;
  ScanRecordStart Start;
  int64_t BlockSamples = 0;  // grid samples a block's stretches begin within
  int NextStretch = 0;       // the first no block has taken
  int BlocksAtWork = 0;      // being read, or with stretches not done
  bool Noted = false;
  std::map<int, ScanRow> Rows;  // done and not yet handed over
  int Done = 0;                 // rows done
  bool Told = false;            // its start handed over
  int Handed = 0;               // rows handed over
  // A record opened with its checksums yet to be compared has its blocks read and its
  // stretches analysed meanwhile, and nothing of it handed over until they are. Should
  // they change the choice of signals, what was done is dropped and the record opened
  // again, compared first, once no block of it is at work.
  bool Confirmed = true;
  bool CheckPending = false;            // not yet taken by a thread
  bool Checking = false;                // being compared
  bool Redo = false;                    // to be opened again
  std::optional<std::string> HeldNote;  // a read refused part way, told once confirmed
  // Opened, its stretches not yet placed: runs of BlockSamples are read meanwhile.
  bool Early = false;                             // runs may be taken
  int64_t NextRun = 0;                            // the first no block has taken
  int EarlyReading = 0;                           // runs being read
  std::vector<std::shared_ptr<Block>> EarlyRead;  // runs read, waiting for the plan

  int Count() const { return Start.Plan ? Start.Plan->Count : 0; }
};

// A block read, its stretches being analysed.
struct Block {
  int Record = 0;
  int First = 0, End = 0;  // stretches [First, End)
  StretchSignals Signals;
  int Next = 0;  // the first stretch not taken
  int Left = 0;  // stretches not done
  // A run read before the stretches were placed: its number, until they are (then -1);
  // and why it could not be read, if so.
  int64_t Run = -1;
  std::optional<std::string> Failed;
};

class Pool {
 public:
  explicit Pool(const ScanWork& work)
      : Work(work),
        Records(work.Paths.size()),
        MostBlock(
            std::max<int64_t>(formats::kStretchSamples, std::llround(work.Block * formats::kRate))),
        Window(std::max(2, work.Jobs + 1)),
        MostBlocks(2 * work.Jobs + 1) {}

  ScanOutcome Run(const ScanCalls& calls);

 private:
  void Guarded();
  void Loop();
  void Open(int r, bool compared);
  void Confirm(int r);
  void Reset(int r);
  int RecordToCheck() const;
  int RecordToReopen() const;
  bool AnyToConfirm() const;
  void ReadBlock(std::shared_ptr<Block> b);
  void Analyse(Block& b, int k);
  void TakeBlock(int r, Block& b);
  int RecordWithRunsLeft() const;
  void TakeRun(int r, Block& b);
  void PlaceRun(std::shared_ptr<Block> b);
  void RefuseBlock(const Block& b, const std::string& why);
  void BlockDone(int r);
  int RecordWithBlocksLeft() const;
  int64_t BlockSamplesOf(const PreparedRecording& prepared) const;
  bool AnyOpening() const;
  double Share() const;

  const ScanWork Work;  // a copy: threads left to themselves outlive the caller's
  std::vector<RecordWork> Records;
  const int64_t MostBlock;
  const int Window;      // records open ahead of the one being handed over, at the most
  const int MostBlocks;  // blocks read or being read and not done, at the most

  std::mutex Lock;
  std::condition_variable WorkChanged;             // to the threads
  std::condition_variable RowsChanged;             // to the caller
  long long Changes = 0;                           // told by RowsChanged so far
  std::deque<std::shared_ptr<Block>> ReadyBlocks;  // with stretches not taken, in order
  int BlocksHeld = 0;
  int BlocksReading = 0;
  int NextToOpen = 0, NextToHand = 0;
  int Running = 0;
  long long RowsDone = 0;
  std::atomic<bool> Stop{false};
  std::string Failure;
  std::vector<std::pair<int, std::string>> Notes;
};

// The earliest open record whose checksums no thread compares yet; -1 when none.
int Pool::RecordToCheck() const {
  for (int r = NextToHand; r < NextToOpen; ++r)
    if (Records[r].Is == RecordWork::Ready && Records[r].CheckPending) return r;
  return -1;
}

// The earliest record to be opened again whose blocks are all done; -1 when none.
int Pool::RecordToReopen() const {
  for (int r = NextToHand; r < NextToOpen; ++r) {
    const RecordWork& w = Records[r];
    if (w.Is == RecordWork::Ready && w.Redo && w.BlocksAtWork == 0) return r;
  }
  return -1;
}

bool Pool::AnyToConfirm() const {
  for (int r = NextToHand; r < NextToOpen; ++r) {
    const RecordWork& w = Records[r];
    if (w.CheckPending || w.Checking || w.Redo) return true;
  }
  return false;
}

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

// The grid samples the stretches of a block begin within: --block shared among the
// threads (they read at once, so a scan reads about --block at a time in all), whole
// pieces of the grid; and for a record short beside that, so many pieces that every
// thread has a block or two.
int64_t Pool::BlockSamplesOf(const PreparedRecording& prepared) const {
  if (Work.Jobs <= 1) return MostBlock;
  const int64_t share = std::max<int64_t>(1, MostBlock / Work.Jobs / kGridPiece) * kGridPiece;
  const int64_t pieces = (prepared.Have + kGridPiece - 1) / kGridPiece;
  const int64_t blocks = kBlocksPerThread * Work.Jobs;
  const int64_t perBlock = std::max<int64_t>(1, (pieces + blocks - 1) / blocks);
  return std::min(share, perBlock * kGridPiece);
}

// The earliest open record with stretches no block has taken; -1 when none.
int Pool::RecordWithBlocksLeft() const {
  for (int r = NextToHand; r < NextToOpen; ++r)
    if (Records[r].Is == RecordWork::Ready && !Records[r].Redo &&
        Records[r].NextStretch < Records[r].Count())
      return r;
  return -1;
}

// The next block of record r: the stretches from the first not taken whose samples lie
// within --block of its first sample and (when the record is cut for several threads)
// that begin within the same run of whole pieces. Called with the lock held.
void Pool::TakeBlock(int r, Block& b) {
  RecordWork& w = Records[r];
  const ScanPlan& plan = *w.Start.Plan;
  b.Record = r;
  b.First = w.NextStretch;
  const int64_t from = StretchFirstOf(plan, b.First);
  const int64_t run = w.BlockSamples;
  const int64_t runEnd = run >= MostBlock
                             ? std::numeric_limits<int64_t>::max()
                             : (from >= 0 ? from / run : (from - run + 1) / run) * run + run;
  b.End = b.First + 1;
  while (b.End < plan.Count) {
    const int64_t next = StretchFirstOf(plan, b.End);
    if (next + formats::kStretchSamples > from + MostBlock || next >= runEnd) break;
    ++b.End;
  }
  b.Next = b.First;
  b.Left = b.End - b.First;
  w.NextStretch = b.End;
  ++w.BlocksAtWork;
  ++BlocksHeld;
}

// The earliest record being opened whose runs may be read ahead of its plan, with a run
// left within its samples; -1 when none.
int Pool::RecordWithRunsLeft() const {
  for (int r = NextToHand; r < NextToOpen; ++r) {
    const RecordWork& w = Records[r];
    if (w.Is == RecordWork::Opening && w.Early && w.NextRun * w.BlockSamples < w.Prepared->Have)
      return r;
  }
  return -1;
}

// The next run of record r, read before its stretches are placed. Called with the lock
// held.
void Pool::TakeRun(int r, Block& b) {
  RecordWork& w = Records[r];
  b.Record = r;
  b.Run = w.NextRun++;
  ++w.EarlyReading;
  ++w.BlocksAtWork;
  ++BlocksHeld;
}

// The first stretch of the plan whose first sample lies at or after `sample` (Count when
// none does).
int FirstStretchFrom(const ScanPlan& plan, int64_t sample) {
  int lo = 0, hi = plan.Count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (StretchFirstOf(plan, mid) < sample)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// A run read ahead, its record's stretches now placed: the block of the stretches that
// begin within it, to be analysed (or refused, or none). Called with the lock held.
void Pool::PlaceRun(std::shared_ptr<Block> b) {
  RecordWork& w = Records[b->Record];
  const ScanPlan& plan = *w.Start.Plan;
  b->First = FirstStretchFrom(plan, b->Run * w.BlockSamples);
  b->End = std::max(b->First, FirstStretchFrom(plan, (b->Run + 1) * w.BlockSamples));
  b->Run = -1;
  b->Next = b->First;
  b->Left = b->End - b->First;
  if (b->First == b->End) {
    BlockDone(b->Record);
  } else if (b->Failed) {
    RefuseBlock(*b, *b->Failed);
  } else {
    ReadyBlocks.push_back(std::move(b));
    WorkChanged.notify_all();
  }
}

// A block of record r is done: the last one gives the record's files back. Called with
// the lock held.
void Pool::BlockDone(int r) {
  RecordWork& w = Records[r];
  --BlocksHeld;
  if (--w.BlocksAtWork == 0 && w.NextStretch >= w.Count() && w.Confirmed) {
    w.Reader.reset();
    w.Prepared.reset();
  }
  WorkChanged.notify_all();
}

// Opens record r. Not `compared`, its checksums are left to compare (by any thread) while
// its blocks are read: so when it gives stretches; otherwise it is opened again, compared,
// for the reason it gives none to be the one it gave before.
void Pool::Open(int r, bool compared) {
  RecordWork& w = Records[r];
  if (!compared) {
    support::Result<PreparedRecording> made =
        PrepareRecording(Work.Paths[r], Work.Choice.Read, Checksums::Later);
    if (made) {
      {
        // The other threads may read its runs meanwhile (when it is cut into runs).
        const std::lock_guard<std::mutex> hold(Lock);
        w.Prepared = std::make_unique<PreparedRecording>(std::move(made.Value()));
        w.Reader = std::make_unique<TakingTurns>(*w.Prepared->Opened.Reader);
        w.BlockSamples = BlockSamplesOf(*w.Prepared);
        w.Confirmed = false;
        w.Early = w.BlockSamples < MostBlock;
        w.NextRun = 0;
        if (w.Early) WorkChanged.notify_all();
      }
      support::Result<ScanPlan> plan =
          PlanStretches(*w.Prepared, Work.Choice.Every, MostBlock, *w.Reader);
      std::unique_lock<std::mutex> hold(Lock);
      w.Early = false;
      if (plan) {
        w.Start.Record = r;
        w.Start.Plan = std::move(plan.Value());
        w.NextStretch = FirstStretchFrom(*w.Start.Plan, w.NextRun * w.BlockSamples);
        w.CheckPending = true;
        w.Is = RecordWork::Ready;
        std::vector<std::shared_ptr<Block>> read;
        read.swap(w.EarlyRead);
        for (std::shared_ptr<Block>& b : read) PlaceRun(std::move(b));
        WorkChanged.notify_all();
        return;
      }
      // No stretches: the runs read ahead are dropped, once none is still being read
      // (they read through the record opened here).
      WorkChanged.wait(hold, [&] { return w.EarlyReading == 0; });
      BlocksHeld -= static_cast<int>(w.EarlyRead.size());
      w.BlocksAtWork -= static_cast<int>(w.EarlyRead.size());
      w.EarlyRead.clear();
      w.Reader.reset();
      w.Prepared.reset();
      w.Confirmed = true;
    }
  }
  ScanRecordStart start;
  start.Record = r;
  auto prepared = std::make_unique<PreparedRecording>();
  support::Result<PreparedRecording> made =
      PrepareRecording(Work.Paths[r], Work.Choice.Read, Checksums::Compared);
  std::optional<std::string> why;
  if (made) {
    *prepared = std::move(made.Value());
    support::Result<ScanPlan> plan = PlanStretches(*prepared, Work.Choice.Every, MostBlock);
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
    w.BlockSamples = BlockSamplesOf(*prepared);
    w.Reader = std::make_unique<TakingTurns>(*prepared->Opened.Reader);
    w.Prepared = std::move(prepared);
  }
  w.Confirmed = true;
  w.Is = RecordWork::Ready;
  WorkChanged.notify_all();
  ++Changes;
  RowsChanged.notify_one();
}

// Compares record r's checksums: its rows may go, or it is to be opened again.
void Pool::Confirm(int r) {
  RecordWork& w = Records[r];
  // Through the record opened afresh, so that the blocks' reads need not wait for it.
  support::Result<formats::OpenedRecording> again = OpenWithChoice(Work.Paths[r], Work.Choice.Read);
  const bool kept =
      again && ChecksumsKeepChoice(*w.Prepared, Work.Choice.Read, *again.Value().Reader);
  const std::lock_guard<std::mutex> hold(Lock);
  w.Checking = false;
  if (kept) {
    w.Confirmed = true;
    if (w.HeldNote) Notes.emplace_back(r, std::move(*w.HeldNote));
    w.HeldNote.reset();
    if (w.BlocksAtWork == 0 && w.NextStretch >= w.Count()) {
      w.Reader.reset();
      w.Prepared.reset();
    }
  } else {
    w.Redo = true;
  }
  WorkChanged.notify_all();
  ++Changes;
  RowsChanged.notify_one();
}

// Drops what was done of record r, to be opened again. Called with the lock held.
void Pool::Reset(int r) {
  RecordWork& w = Records[r];
  RowsDone -= w.Done;
  w.Rows.clear();
  w.Done = 0;
  w.NextStretch = 0;
  w.Noted = false;
  w.HeldNote.reset();
  w.Redo = false;
  w.Reader.reset();
  w.Prepared.reset();
  w.Start = ScanRecordStart{};
  w.Is = RecordWork::Opening;
}

void Pool::ReadBlock(std::shared_ptr<Block> b) {
  RecordWork& w = Records[b->Record];
  if (b->Run >= 0) {
    // A run ahead of the plan: every grid sample a stretch that begins within it feeds.
    const int64_t from = b->Run * w.BlockSamples;
    const int64_t to =
        std::min(w.Prepared->Have, from + w.BlockSamples - 1 + formats::kStretchSamples);
    std::optional<support::Result<StretchSignals>> got;
    try {
      got.emplace(ReadSignals(*w.Prepared, from, to, *w.Reader));
    } catch (...) {
      // Out of memory: the run is no longer read, so that a thread placing the stretches
      // that waits for the runs being read does not wait for this one.
      const std::lock_guard<std::mutex> hold(Lock);
      --w.EarlyReading;
      WorkChanged.notify_all();
      throw;
    }
    support::Result<StretchSignals>& read = *got;
    const std::lock_guard<std::mutex> hold(Lock);
    if (read)
      b->Signals = std::move(read.Value());
    else
      b->Failed = read.Why();
    --w.EarlyReading;
    if (w.Is == RecordWork::Ready)
      PlaceRun(std::move(b));
    else
      w.EarlyRead.push_back(std::move(b));
    WorkChanged.notify_all();
    return;
  }
  const ScanPlan& plan = *w.Start.Plan;
  const int64_t from = StretchFirstOf(plan, b->First);
  const int64_t to = StretchFirstOf(plan, b->End - 1) + formats::kStretchSamples;
  support::Result<StretchSignals> read = ReadSignals(*w.Prepared, from, to, *w.Reader);
  if (read) {
    b->Signals = std::move(read.Value());
    const std::lock_guard<std::mutex> hold(Lock);
    ReadyBlocks.push_back(std::move(b));
    WorkChanged.notify_all();
    return;
  }
  const std::lock_guard<std::mutex> hold(Lock);
  RefuseBlock(*b, read.Why());
}

// The block's stretches refused, for `why`: they say it; the record's note once. Called
// with the lock held.
void Pool::RefuseBlock(const Block& b, const std::string& why) {
  RecordWork& w = Records[b.Record];
  const ScanPlan& plan = *w.Start.Plan;
  std::vector<ScanRow> rows;
  for (int k = b.First; k < b.End; ++k) {
    ScanRow row;
    row.Record = b.Record;
    row.Index = k;
    row.Start = formats::StretchStart(StretchStartOf(plan, k));
    row.Status = ScanStatus::Refused;
    row.Reason = why;
    rows.push_back(std::move(row));
  }
  if (!w.Noted) {
    w.Noted = true;
    if (w.Confirmed)
      Notes.emplace_back(b.Record, why);
    else
      w.HeldNote = why;
  }
  for (ScanRow& row : rows) {
    const int k = row.Index;
    w.Rows.emplace(k, std::move(row));
  }
  w.Done += b.End - b.First;
  RowsDone += b.End - b.First;
  BlockDone(b.Record);
  ++Changes;
  RowsChanged.notify_one();
}

void Pool::Analyse(Block& b, int k) {
  RecordWork& w = Records[b.Record];
  ScanRow row = ScanStretch(b.Signals, *w.Start.Plan, b.Record, k);
  const std::lock_guard<std::mutex> hold(Lock);
  w.Rows.emplace(k, std::move(row));
  ++w.Done;
  ++RowsDone;
  if (--b.Left == 0) BlockDone(b.Record);
  ++Changes;
  RowsChanged.notify_one();
}

void Pool::Loop() {
  std::unique_lock<std::mutex> lock(Lock);
  for (;;) {
    if (Stop.load()) return;
    // The checksums first: the record's rows wait for them.
    if (const int r = RecordToCheck(); r >= 0) {
      Records[r].CheckPending = false;
      Records[r].Checking = true;
      lock.unlock();
      Confirm(r);
      lock.lock();
      continue;
    }
    if (const int r = RecordToReopen(); r >= 0) {
      Reset(r);
      lock.unlock();
      Open(r, true);
      lock.lock();
      continue;
    }
    // Every block read as soon as there is room for it: the reading of a block takes
    // far longer than a stretch, and one read last would hold up the end of the record.
    // Then a record's first runs while its stretches are being placed.
    int reading = -1, early = -1;
    if (BlocksHeld < MostBlocks &&
        ((reading = RecordWithBlocksLeft()) >= 0 || (early = RecordWithRunsLeft()) >= 0)) {
      auto b = std::make_shared<Block>();
      if (reading >= 0) {
        TakeBlock(reading, *b);
      } else {
        TakeRun(early, *b);
      }
      ++BlocksReading;
      lock.unlock();
      ReadBlock(std::move(b));
      lock.lock();
      --BlocksReading;
      continue;
    }
    if (!ReadyBlocks.empty()) {
      std::shared_ptr<Block> b = ReadyBlocks.front();
      const int k = b->Next++;
      if (b->Next >= b->End) ReadyBlocks.pop_front();
      lock.unlock();
      Analyse(*b, k);
      lock.lock();
      continue;
    }
    // Else the next record, while few enough are open ahead of the one being handed over.
    if (NextToOpen < static_cast<int>(Records.size()) && NextToOpen < NextToHand + Window) {
      const int next = NextToOpen++;
      Records[next].Is = RecordWork::Opening;
      lock.unlock();
      Open(next, false);
      lock.lock();
      continue;
    }
    // Nothing more will come: no record to open or being opened, no block to read or
    // being read, no checksums to compare or being compared.
    if (NextToOpen >= static_cast<int>(Records.size()) && !AnyOpening() &&
        RecordWithBlocksLeft() < 0 && BlocksReading == 0 && !AnyToConfirm())
      return;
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
  ++Changes;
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
  std::chrono::steady_clock::time_point stoppedAt{};

  // What is ready to be handed over, taken under the lock and handed over without it:
  // each record's start before its rows.
  struct Handover {
    std::vector<ScanRecordStart> Starts;
    std::vector<size_t> RowsBefore;  // per start: the rows of h.Rows that come before it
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
      if (w.Is != RecordWork::Ready || !w.Confirmed) break;
      if (!w.Told) {
        w.Told = true;
        h.Starts.push_back(w.Start);
        h.RowsBefore.push_back(h.Rows.size());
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
    const long long seen = Changes;
    const bool allHanded = NextToHand >= records;
    const bool idle = Running == 0;
    const double share = Share();
    const long long done = RowsDone;
    lock.unlock();

    size_t row = 0;
    for (size_t s = 0; s < h.Starts.size(); ++s) {
      for (; row < h.RowsBefore[s]; ++row)
        if (calls.Row) calls.Row(h.Rows[row]);
      if (calls.Record) calls.Record(h.Starts[s]);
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
      stoppedAt = std::chrono::steady_clock::now();
      WorkChanged.notify_all();
    }

    lock.lock();
    // Done when every row is handed over; or, the threads having ended (stopped, or one
    // failed), with what they did; or, stopped, when the threads are left to themselves.
    if (allHanded || (idle && Notes.empty())) break;
    if (outcome.Stopped && Work.LeaveWhenStopped &&
        std::chrono::steady_clock::now() - stoppedAt > kLongestWaitWhenStopped) {
      outcome.Left = true;
      break;
    }
    // What changed while the rows were handed over without the lock was told then: it is
    // waited for only when nothing has.
    RowsChanged.wait_for(lock, std::chrono::milliseconds(outcome.Stopped ? 10 : 100),
                         [&] { return Changes != seen; });
  }
  outcome.Complete = NextToHand >= static_cast<int>(Records.size());
  outcome.Failure = Failure;
  Stop.store(true);
  WorkChanged.notify_all();
  lock.unlock();
  for (std::thread& t : threads) {
    if (outcome.Left)
      t.detach();
    else
      t.join();
  }
  return outcome;
}

}  // namespace

ScanOutcome RunScan(const ScanWork& work, const ScanCalls& calls) {
  // Threads left to themselves go on with the pool (and the work it refers to): both are
  // then kept to the end of the program.
  auto* pool = new Pool(work);
  const ScanOutcome outcome = pool->Run(calls);
  if (!outcome.Left) delete pool;
  return outcome;
}

}  // namespace frontend
