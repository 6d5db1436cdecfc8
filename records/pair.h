// The two record files on disk as one unit: what a save leaves behind it, and how the
// next program finds a whole pair whatever happened to the one before.
//
// Everything belongs to the files, wherever their names lead: a record name may be a
// link, so that one Patient serves many visit folders, or one Visit two folders. Each
// file is taken at its real place (its folder's real path and its own name), and a save
// locks and journals in the folder that holds it, so that any two programs that reach
// one file, by whatever names, meet there.
//
//   A save, under an exclusive lock on the folder of each file (flock on the folder
//   itself; both, in a fixed order, when the files lie in two folders):
//     1. both new files are written whole beside their targets and flushed
//        ("Patient.new-XXXXXX", "Visit.new-XXXXXX"), and the old Patient is kept under
//        a second name ("Patient.old-XXXXXX", a hard link, or a copy where links fail);
//     2. the intent file kIntentFile, naming all of them with the length and a hash of
//        each one's content, is written and flushed in the folder of each file (one copy
//        a folder, the same intent in each);
//     3. Patient.new is renamed over Patient, then Visit.new over Visit;
//     4. the kept old Patient and the intent files are removed.
//   A failed step 3 marks the intent "back" and puts the old Patient back.
//   The next writer that finds an intent beside one of its files finishes that save
//   (forward) or undoes it (back) before anything else, holding the folders of every
//   file that save names. It checks that each file the intent names is there, or, where
//   a rename has already moved it, that the record file is it; otherwise it refuses,
//   touching nothing. An intent whose copy is missing from a folder it names never
//   reached its first rename: its own new and kept files go, the record files stay.
//   Under the lock, new and kept files beside the record files that no intent names are
//   those of a save that ended before its intent: they are removed.
//
//   A reader takes no lock while it reads: it notes the intents beside both files, reads
//   both (the pair an intent stands for while there is one: its new files going
//   forward, the old Patient being undone), then looks again; when anything it went by
//   has changed, it reads again, and after a few changes it reads under a shared lock,
//   which a save holds off only for the few milliseconds it writes. A reader that finds
//   an interrupted save finishes it when it can take the lock at once and may write
//   there; otherwise it reads the pair the intent stands for. A recorder (acquire,
//   replay) claims its folder and does the recovery before it loads the pair, so that
//   it reads a settled one.
//
//   Target             the real place of the file a record name stands for, as found
//                      once and handed on; PairTargets both of them
//   CheckReplaceable   whether a save could replace it (file and folder writable)
//   ReadRecordFile     the first bytes of a regular file, refusing anything else
//   Fingerprint        a file's length and the hash of its content, as an intent holds it
//   SaveIntent         the content of an intent file; EncodeIntent / DecodeIntent
//   PairLock           the save lock over the folders of both files
//   FinishInterruptedSave   the writer's recovery, under the lock
//   WritePair          steps 1 to 4
//   ReadPair           the reader's whole pair
//   ClaimForRecording  the whole-run claim of acquire and replay
//   CheckSaveable      whether the save at the end of a recording can succeed
//
// Nothing here ends the program on a failure (a signal aside, which ends it where the
// run time's signal path says): the operations that can fail are refused with the run
// time's report of the failure as the reason ("file not found: Visit (...)", as
// runtime::FileRefusal forms it), the run-time error number as the Code and a kind
// (refusal::FileFailed; InterruptedSave for a save cut short that cannot be read,
// finished or undone; Recording for another recorder's claim). The program decides what
// to do with it.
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

// Where a record name leads: the real path of its folder and the file's own name there
// (through a symbolic link, the file the link leads to), and whether there is a file
// there, with its status as found then.
struct FileTarget {
  std::string Path;  // absolute, in the folder's real path
  bool Exists = false;
  struct stat Status {};  // of the regular file at Path when it exists
};

// Refusals carry the run-time error number in Code (104 for a folder, device, FIFO or
// socket) and the reason in Why.
support::Result<FileTarget> Target(const std::string& name);

// The targets of "Patient" and "Visit", each found once.
struct PairTargets {
  support::Result<FileTarget> Patient = support::Refused{"not looked for"},
                              Visit = support::Refused{"not looked for"};
};
PairTargets Targets();

// Done when a file may be made beside the target and, if it exists, the target itself may
// be replaced by this user (judged by the status found with it).
support::Result<> CheckReplaceable(const FileTarget& target);

// Up to `limit` bytes from the start of the regular file `path` (all of it for 0).
support::Result<std::vector<uint8_t>> ReadRecordFile(const std::string& path, size_t limit);
// The same for a target that Target found to be a regular file.
support::Result<std::vector<uint8_t>> ReadRecordFile(const FileTarget& target, size_t limit);

// What a save writes, to be known again: the length and a 64-bit hash (FNV-1a) of the
// first kFingerprintBytes of the content.
inline constexpr size_t kFingerprintBytes = 1 << 20;
struct Fingerprint {
  uint64_t Size = 0;
  uint64_t Hash = 0;
  bool operator==(const Fingerprint&) const = default;
};
// Of `bytes`, the start of a content `size` bytes long (all of it when it is no longer).
Fingerprint FingerprintOf(const std::vector<uint8_t>& bytes, uint64_t size);
Fingerprint FingerprintOf(const std::vector<uint8_t>& bytes);

// Every path absolute, as Target gives them.
struct SaveIntent {
  bool Back = false;       // the save is being undone
  std::string Patient;     // Target of "Patient"
  std::string PatientNew;  // the new Patient beside it
  std::string PatientOld;  // the old Patient kept; empty when there was none
  std::string Visit;
  std::string VisitNew;
  Fingerprint NewPatient, OldPatient, NewVisit;
};

// The intent as the copy in `folder` holds it: a file in that folder by its name alone
// (so that the folder may move), any other by its whole path.
std::string EncodeIntent(const SaveIntent& intent, const std::string& folder);
// Refused with Code 0 for bytes that are no whole intent, or whose names do not belong
// to its targets; with a run-time error number for the intent of another version of the
// programs, which is left for a program that can read it.
support::Result<SaveIntent> DecodeIntent(const std::string& bytes, const std::string& folder);

// The save lock: a lock on the folder of each record file and of every file an
// interrupted save beside them names, held while it lives. The targets are found under
// it.
class PairLock {
 public:
  enum class Mode {
    Wait,    // exclusive; waits for another saver, a signal meanwhile ends the program
    Try,     // exclusive, only if no other program holds any of the folders now
    Shared,  // shared with other readers; waits for a saver
  };
  // Refused when a folder cannot be opened or locked, when the names keep leading
  // elsewhere, or (Wait) when an interrupted save names a folder that is no folder now.
  // Try gives a lock not Held where another program holds a folder or one cannot be had.
  static support::Result<PairLock> Take(Mode mode = Mode::Wait);

  PairLock() = default;  // holds nothing
  PairLock(PairLock&& other) noexcept;
  PairLock& operator=(PairLock&& other) noexcept;
  ~PairLock();
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;

  bool Held() const { return HeldAll; }
  // The targets as found under the lock (found again by FinishInterruptedSave).
  PairTargets& Pair() { return Found; }
  const PairTargets& Pair() const { return Found; }
  // Whether this user may make and remove files in every folder held.
  bool MayWrite() const;

 private:
  struct Folder {
    std::string Path;
    dev_t Dev = 0;
    ino_t Ino = 0;
    int Fd = -1;
  };
  support::Result<> Lock(Mode mode);
  // Whether all of `paths` are held now (Try: false when one is not to be had).
  support::Result<bool> LockAll(const std::vector<std::string>& paths, Mode mode);
  bool Holds(const std::string& path) const;
  void Release();

  std::vector<Folder> Locked;
  PairTargets Found;
  bool HeldAll = false;
};

// Under the exclusive lock: finishes or undoes every save that an intent beside the
// record files names and removes every new or kept file beside them that no intent
// names; refused (InterruptedSave), touching nothing, when an intent file is there but
// cannot be read, or when the files it names are not there as it wrote them. The lock's
// targets are found again when a save was finished or undone. Refused when an undo is
// impossible.
support::Result<> FinishInterruptedSave(PairLock& lock);

// Under the lock, after FinishInterruptedSave: the pair written as above onto the lock's
// targets. Refused on any failure, with both old files in place.
support::Result<> WritePair(const std::vector<uint8_t>& patient, const std::vector<uint8_t>& visit,
                            const PairLock& lock);

// Both record files as one pair, read as the reader above does: up to `patientSize` and
// `visitSize` bytes of each, or the refusal of each that cannot be read (with the
// run-time error number, and the host's reason alone as its Why). The whole read is
// refused when an intent beside them cannot be read, or, under the shared lock, when the
// files of an interrupted save are not as it wrote them.
struct PairRead {
  support::Result<std::vector<uint8_t>> Patient = support::Refused{"not read"},
                                        Visit = support::Refused{"not read"};
};
support::Result<PairRead> ReadPair(size_t patientSize, size_t visitSize);

// Holds kClaimFile locked for the whole run, with `program` and the process number in it,
// so that a second recorder is refused naming this one (kind Recording). Refused when
// the folder is not writable. Removed at every program end.
support::Result<> ClaimForRecording(const std::string& program);

// Refused with the run-time error unless a save onto `pair` could succeed now: both files
// there, regular and writable, their folders writable, and not one file.
support::Result<> CheckSaveable(const PairTargets& pair);

}  // namespace records
