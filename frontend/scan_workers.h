// The work of a scan shared among threads. A record is opened, its signals chosen and
// their checksums compared by one thread; its stretches then go out in units of whole
// pieces of its grid, each read, resampled and analysed by the thread that takes it,
// through a reader shared by turns (the readers keep where they are in their files), so
// that a single record keeps every thread at work. The rows come back to the caller's
// thread in record and time order, whatever the number of threads.
//
//   ScanWork       what is scanned: the records, the read options and --every, the
//                  samples read at a time at the most, the threads
//   ScanRecordStart   what a record is before its rows: its plan, or why it gives none
//   ScanCalls      what the caller is told, on its own thread: each record's start and
//                  rows in order, a record read in part as it happens, the share done;
//                  and what it is asked: whether to stop
//   ScanOutcome    whether every row was handed over, or why not
//   RunScan        runs the work to its end, or until the caller says stop
//   kMostScanJobs  the threads a scan takes at the most
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/scan_stretch.h"
#include "frontend/scan_table.h"

namespace frontend {

inline constexpr int kMostScanJobs = 512;

struct ScanWork {
  std::vector<std::string> Paths;
  ScanChoice Choice;
  double Block = 1024;  // seconds of a record read and resampled at a time, at the most
  int Jobs = 1;         // threads, 1..kMostScanJobs
  // Once stopped, leave a thread that is still in a long step (a day-long record's
  // checksums) to itself after a moment, rather than wait for it: for a program that
  // ends as soon as RunScan returns.
  bool LeaveWhenStopped = false;
};

struct ScanRecordStart {
  int Record = 0;
  std::optional<ScanPlan> Plan;  // none: the record gives no stretch, and Unreadable says why
  ScanRow Unreadable;
};

struct ScanCalls {
  // A record, before its rows; then its rows (Plan->Count of them), in time order. The
  // records come in the order of ScanWork::Paths.
  std::function<void(const ScanRecordStart&)> Record;
  std::function<void(const ScanRow&)> Row;
  // A record that could not be read part way: its stretches there are rows refused with
  // the reason, and this is said once, when it happens.
  std::function<void(int record, const std::string& why)> Note;
  // The share of the work done (each record counting alike) and the rows done.
  std::function<void(double share, long long rows)> Progress;
  // Asked a few times a second: true stops the threads after the stretch each is on.
  std::function<bool()> Stop;
};

struct ScanOutcome {
  bool Complete = false;  // every row handed over
  bool Stopped = false;   // Stop said so
  bool Left = false;      // stopped, and threads still at work were left to themselves
  std::string Failure;    // a thread failed (out of memory): why
};

ScanOutcome RunScan(const ScanWork& work, const ScanCalls& calls);

}  // namespace frontend
