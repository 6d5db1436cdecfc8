// The two record files on disk as one unit: what a save leaves behind it, and how the
// next program finds a whole pair whatever happened to the one before.
//
//   A save, under an exclusive lock on the folder (flock on the folder itself):
//     1. both new files are written whole beside their targets and flushed
//        ("Patient.new-XXXXXX", "Visit.new-XXXXXX"), and the old Patient is kept under
//        a second name ("Patient.old-XXXXXX", a hard link, or a copy where links fail);
//     2. the intent file kIntentFile, naming all of them, is written and flushed;
//     3. Patient.new is renamed over Patient, then Visit.new over Visit;
//     4. the kept old Patient and the intent file are removed.
//   A failed step 3 marks the intent "back" and puts the old Patient back.
//   The next writer that finds the intent finishes the save (forward) or undoes it
//   (back) before anything else; readers take the pair the intent stands for and never
//   wait or write. Any new or kept file that no intent names is removed by the next
//   writer. A recorder (acquire, replay) claims the folder and does this recovery before
//   it loads the pair, so that it reads a settled one.
//
//   Target             the file a record name stands for (a symbolic link's target), as
//                      found once and handed on; PairTargets both of them
//   CheckReplaceable   whether a save could replace it (file and folder writable)
//   ReadRecordFile     the first bytes of a regular file, refusing anything else
//   SaveIntent         the content of the intent file; EncodeIntent / DecodeIntent,
//                      ReadIntent
//   FolderLock         the save lock
//   FinishInterruptedSave   the writer's recovery, under the lock
//   WritePair          steps 1 to 4
//   ClaimForRecording  the whole-run claim of acquire and replay
//   CheckSaveable      whether the save at the end of a recording can succeed
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace records {

inline constexpr const char* kIntentFile = ".Patient+Visit.saving";
inline constexpr const char* kClaimFile = ".Patient+Visit.recording";

// Where a record name leads: the name itself or, for a symbolic link, the absolute path
// it leads to, and whether there is a file there, with its status as found then.
struct FileTarget {
  std::string Path;
  bool Exists = false;
  struct stat Status {};  // of the regular file at Path when it exists
};

// Refusals carry the run-time error number in Code (104 for a folder, device, FIFO or
// socket) and the reason in Why.
Result<FileTarget> Target(const std::string& name);

// The targets of "Patient" and "Visit", each found once.
struct PairTargets {
  Result<FileTarget> Patient, Visit;
};
PairTargets Targets();

// Done when a file may be made beside the target and, if it exists, the target itself may
// be replaced by this user (judged by the status found with it).
Result<> CheckReplaceable(const FileTarget& target);

// Up to `limit` bytes from the start of the regular file `path` (all of it for 0).
Result<std::vector<uint8_t>> ReadRecordFile(const std::string& path, size_t limit);
// The same for a target that Target found to be a regular file.
Result<std::vector<uint8_t>> ReadRecordFile(const FileTarget& target, size_t limit);

struct SaveIntent {
  bool Back = false;       // the save is being undone
  std::string Patient;     // Target of "Patient"
  std::string PatientNew;  // the new Patient beside it
  std::string PatientOld;  // the old Patient kept; empty when there was none
  std::string Visit;
  std::string VisitNew;
};

std::string EncodeIntent(const SaveIntent& intent);
// Refused for anything that is not a whole intent whose names belong to its targets.
Result<SaveIntent> DecodeIntent(const std::string& bytes);

// The intent left in the current folder, if any: refused with the run-time error number
// when the regular file there cannot be read, with none when it is no whole intent, no
// regular file or its targets are no longer those of "Patient" and "Visit" (`pair`, or
// found here when there is an intent to check).
Result<std::optional<SaveIntent>> ReadIntent();
Result<std::optional<SaveIntent>> ReadIntent(const PairTargets& pair);

// The exclusive save lock of the current folder, held while it lives. Waits for another
// saver; a signal while waiting ends the program with the signal's code.
class FolderLock {
 public:
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int Fd = -1;
};

// Under the lock: finishes or undoes a save that an intent file names and removes every
// new or kept file no intent names; halts, touching nothing, when the intent file is
// there but cannot be read. `pair` is the targets as found under the lock; they
// are found again when a save was finished or undone. Halts when an undo is impossible.
void FinishInterruptedSave(PairTargets& pair);

// Under the lock, after FinishInterruptedSave: the pair written as above onto `pair`.
// Halts through the run time's file error on any failure, with both old files in place.
void WritePair(const std::vector<uint8_t>& patient, const std::vector<uint8_t>& visit,
               const PairTargets& pair);

// Holds kClaimFile locked for the whole run, with `program` and the process number in it,
// so that a second recorder is refused naming this one. Halts when another holds it or
// when the folder is not writable. Removed at every program end.
void ClaimForRecording(const std::string& program);

// Halts with the run-time error unless a save onto `pair` could succeed now: both files
// there, regular and writable, their folders writable.
void CheckSaveable(const PairTargets& pair);

}  // namespace records
