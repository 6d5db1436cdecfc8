#include "records/pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "platform/runtime.h"

namespace records {

namespace {

using platform::IoErrorCode;
using platform::IoOp;

std::string HostReason(int err) {
  return std::strerror(err);
}

constexpr char kMagic[] = "tonoscope record pair save 1";
constexpr size_t kStateAt = sizeof kMagic;  // the state byte follows the magic's NUL
constexpr int kSuffixLength = 6;            // the XXXXXX of a new or kept file's name
constexpr size_t kMaxIntentBytes = 64 * 1024;

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode)) return "it is a character device";
  if (S_ISBLK(mode)) return "it is a block device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is no regular file";
}

bool Present(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

void SyncFolder(const std::string& path) {
  int dfd = ::open(platform::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void SyncFolders(const SaveIntent& in) {
  SyncFolder(in.Patient);
  if (platform::FolderOf(in.Visit) != platform::FolderOf(in.Patient)) SyncFolder(in.Visit);
  if (platform::FolderOf(in.Patient) != ".") SyncFolder(kIntentFile);
}

// `path` + `tag` + six characters: a name for a new or kept file beside `path`.
bool HasSuffix(const std::string& name, const std::string& path, const char* tag) {
  const std::string head = path + tag;
  return name.size() == head.size() + kSuffixLength && name.compare(0, head.size(), head) == 0;
}

// Up to `limit` bytes of `path` (all for 0), opened without a look first; refused when
// the file open is no regular file.
Result<std::vector<uint8_t>> ReadOpened(const std::string& path, size_t limit) {
  std::vector<uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Refused{HostReason(err), IoErrorCode(err, IoOp::Open, path)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refused{KindOf(st.st_mode), platform::kNotRegularFile};
  }
  uint8_t buf[8192];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != 0 && limit - bytes.size() < want) want = limit - bytes.size();
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;  // the signal is acted on once the save is whole
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Refused{HostReason(err), IoErrorCode(err, IoOp::Read, path)};
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    return Refused{HostReason(err), IoErrorCode(err, IoOp::Close, path)};
  }
  return bytes;
}

// A new file beside `path` named `path` + `tag` + six random characters, written whole
// and flushed, with the permissions and, where this user may, the owner that `like` (the
// old file's status) gives, if any. Gives the new file's name.
Result<std::string> WriteBeside(const std::string& path, const char* tag,
                                const std::vector<uint8_t>& data, const struct stat* like) {
  std::string pattern = path + tag + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Refused{"no new file can be made in its folder: " + HostReason(err),
                   IoErrorCode(err, IoOp::Create, path)};
  }
  const std::string made = name.data();
  mode_t mode;
  if (like != nullptr) {
    mode = like->st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The file stays its owner's where this user may give it to them (root may); the mode
  // is set after, since a change of owner can clear bits of it.
  if (like != nullptr && (like->st_uid != ::geteuid() || like->st_gid != ::getegid())) {
    if (::fchown(fd, like->st_uid, like->st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), like->st_gid) != 0) {
      // Neither is this user's to give: the new file is theirs, with the old mode.
    }
  }
  int err = 0;
  bool ok = ::fchmod(fd, mode) == 0 || (err = errno, false);
  ok = ok && ((err = platform::WriteAll(fd, data.data(), data.size())) == 0);
  ok = ok && (::fsync(fd) == 0 || (err = errno, false));
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(made.c_str());
    const int code = IoErrorCode(err, IoOp::Write, path);
    return Refused{HostReason(err),
                   code == platform::kFileNotFound ? platform::kWriteFailed : code};
  }
  return made;
}

// The old file, whose status is `status`, kept under a name of its own until the save is
// through: a second link to it, or, on a file system without them, a copy. Gives the name.
Result<std::string> KeepOld(const std::string& path, const struct stat& status) {
  std::random_device rd;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + ".old-";
    for (int i = 0; i < kSuffixLength; ++i) name += kLetters[rd() % (sizeof kLetters - 1)];
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    err = errno;
    if (err != EEXIST) break;
  }
  if (err == EEXIST) return Refused{HostReason(err), platform::kWriteFailed};
  Result<std::vector<uint8_t>> old = ReadOpened(path, 0);
  if (!old) return Refused{old.Why(), old.Code()};
  return WriteBeside(path, ".old-", old.Value(), &status);
}

void RemoveIfThere(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The new file `made` renamed over the target of the record `name`, unless that is done.
Result<> MoveOver(const std::string& made, const std::string& target, const char* name) {
  if (!Present(made) || ::rename(made.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  return Refused{HostReason(err), IoErrorCode(err, IoOp::Write, name)};
}

// Both new files over the old ones, as far as that is not done yet.
Result<> RollForward(const SaveIntent& in) {
  if (Result<> moved = MoveOver(in.PatientNew, in.Patient, "Patient"); !moved) return moved;
  return MoveOver(in.VisitNew, in.Visit, "Visit");
}

// The intent turned to "back" in place: one byte, flushed, before anything is undone.
void MarkBack() {
  int fd = ::open(kIntentFile, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const char back = 'B';
  if (::pwrite(fd, &back, 1, static_cast<off_t>(kStateAt)) == 1) ::fsync(fd);
  ::close(fd);
}

// The old Patient back in place and every new file gone.
Result<> RollBack(const SaveIntent& in) {
  if (!in.PatientOld.empty()) {
    if (Result<> back = MoveOver(in.PatientOld, in.Patient, "Patient"); !back) return back;
    RemoveIfThere(in.PatientOld);  // still there when both names were the same file
  } else if (!Present(in.PatientNew)) {
    ::unlink(in.Patient.c_str());  // there was no Patient before: the new one goes again
  }
  RemoveIfThere(in.PatientNew);
  RemoveIfThere(in.VisitNew);
  return {};
}

// The intent written whole and flushed, its folder too.
Result<> WriteIntent(const SaveIntent& in) {
  const std::string text = EncodeIntent(in);
  int err = 0;
  int fd = ::open(kIntentFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  bool ok = fd >= 0 || (err = errno, false);
  ok = ok && ((err = platform::WriteAll(fd, text.data(), text.size())) == 0);
  ok = ok && (::fsync(fd) == 0 || (err = errno, false));
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(kIntentFile);
    return Refused{HostReason(err), IoErrorCode(err, IoOp::Write, kIntentFile)};
  }
  SyncFolder(kIntentFile);
  return {};
}

void Done(const SaveIntent& in) {
  RemoveIfThere(in.PatientOld);
  SyncFolders(in);
  ::unlink(kIntentFile);
  SyncFolder(kIntentFile);
}

// New and kept files beside a record's target that no intent names any more.
void RemoveStrays(const std::string& target) {
  const std::string folder = platform::FolderOf(target);
  const std::string base = target.substr(target.find_last_of('/') + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> strays;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (HasSuffix(name, base, ".new-") || HasSuffix(name, base, ".old-"))
      strays.push_back(folder == "." ? name : folder + "/" + name);
  }
  ::closedir(dir);
  for (const auto& s : strays) ::unlink(s.c_str());
}

// The claim of a recorder that was killed: nobody holds its lock any more.
void RemoveStaleClaim() {
  int fd = ::open(kClaimFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::unlink(kClaimFile);
  ::close(fd);
}

[[noreturn]] void Fail(int code, const std::string& name, const std::string& detail) {
  platform::FileError(code, name, detail);
}

const FileTarget& TargetOrFail(const Result<FileTarget>& target, const char* name) {
  if (!target) Fail(target.Code(), name, target.Why());
  return target.Value();
}

// Whether the intent's targets are still where "Patient" and "Visit" lead.
bool BelongsTo(const SaveIntent& in, const PairTargets& pair) {
  return pair.Patient && pair.Patient.Value().Path == in.Patient && pair.Visit &&
         pair.Visit.Value().Path == in.Visit;
}

// ReadIntent, with the targets found here when none are `known`.
Result<std::optional<SaveIntent>> ReadIntentOf(const PairTargets* known) {
  struct stat st {};
  if (::lstat(kIntentFile, &st) != 0) return std::optional<SaveIntent>{};
  // A save writes its intent as a regular file, never through a link.
  if (!S_ISREG(st.st_mode)) return Refused{KindOf(st.st_mode)};
  Result<std::vector<uint8_t>> bytes = ReadRecordFile(kIntentFile, kMaxIntentBytes);
  if (!bytes) return Refused{bytes.Why(), bytes.Code()};
  Result<SaveIntent> in = DecodeIntent(std::string(bytes.Value().begin(), bytes.Value().end()));
  if (!in) return Refused{in.Why()};
  // An intent whose targets are no longer where the names lead is not this pair's.
  if (!(known != nullptr ? BelongsTo(in.Value(), *known) : BelongsTo(in.Value(), Targets())))
    return Refused{"the intent names files that Patient and Visit no longer lead to"};
  return std::optional<SaveIntent>(in.Value());
}

}  // namespace

Result<FileTarget> Target(const std::string& name) {
  FileTarget target;
  target.Path = name;
  struct stat& st = target.Status;
  if (::lstat(name.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return target;
    return Refused{HostReason(err), IoErrorCode(err, IoOp::Open, name)};
  }
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(name.c_str(), nullptr);
    if (real == nullptr) {
      const int err = errno;
      return Refused{err == ENOENT ? "a link to a file that does not exist" : HostReason(err),
                     IoErrorCode(err, IoOp::Open, name)};
    }
    target.Path = real;
    std::free(real);
    if (::stat(target.Path.c_str(), &st) != 0) {
      const int err = errno;
      return Refused{HostReason(err), IoErrorCode(err, IoOp::Open, name)};
    }
  }
  if (!S_ISREG(st.st_mode)) {
    return Refused{KindOf(st.st_mode), platform::kNotRegularFile};
  }
  target.Exists = true;
  return target;
}

PairTargets Targets() {
  return {Target("Patient"), Target("Visit")};
}

Result<> CheckReplaceable(const FileTarget& found) {
  const std::string& target = found.Path;
  if (found.Exists) {
    if ((found.Status.st_mode & 0222) == 0) {
      // A file no one may write is read-only by intent, whoever runs the program.
      return Refused{"the file is read-only", platform::kAccessDenied};
    }
    // Renaming over the file needs only the folder's permission; the file's own must
    // allow this user to write it too, as writing it in place would.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      const int err = errno;
      return Refused{HostReason(err), IoErrorCode(err, IoOp::Write, target)};
    }
  }
  if (::faccessat(AT_FDCWD, platform::FolderOf(target).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return Refused{"no new file can be made in its folder: " + HostReason(err),
                   IoErrorCode(err, IoOp::Create, target)};
  }
  return {};
}

Result<std::vector<uint8_t>> ReadRecordFile(const std::string& path, size_t limit) {
  struct stat st {};
  // A FIFO would block the open and a device would give bytes of its own: neither is
  // opened at all. O_NONBLOCK guards against one put there after the look.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Refused{KindOf(st.st_mode), platform::kNotRegularFile};
  }
  return ReadOpened(path, limit);
}

Result<std::vector<uint8_t>> ReadRecordFile(const FileTarget& target, size_t limit) {
  // Target has looked already, and found a regular file.
  return target.Exists ? ReadOpened(target.Path, limit) : ReadRecordFile(target.Path, limit);
}

std::string EncodeIntent(const SaveIntent& in) {
  std::string out(kMagic, sizeof kMagic);
  out += in.Back ? 'B' : 'F';
  out += '\0';
  for (const std::string* s :
       {&in.Patient, &in.PatientNew, &in.PatientOld, &in.Visit, &in.VisitNew}) {
    out += *s;
    out += '\0';
  }
  out += "end";
  out += '\0';
  return out;
}

Result<SaveIntent> DecodeIntent(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) return Refused{"the intent is cut short"};
    parts.push_back(bytes.substr(at, nul - at));
    at = nul + 1;
  }
  if (parts.size() != 8 || parts[0] != kMagic || parts[7] != "end" ||
      (parts[1] != "F" && parts[1] != "B"))
    return Refused{"the intent is cut short or no intent of a save"};
  SaveIntent r;
  r.Back = parts[1] == "B";
  r.Patient = parts[2];
  r.PatientNew = parts[3];
  r.PatientOld = parts[4];
  r.Visit = parts[5];
  r.VisitNew = parts[6];
  if (r.Patient.empty() || r.Visit.empty() || r.Patient == r.Visit ||
      !HasSuffix(r.PatientNew, r.Patient, ".new-") || !HasSuffix(r.VisitNew, r.Visit, ".new-") ||
      (!r.PatientOld.empty() && !HasSuffix(r.PatientOld, r.Patient, ".old-")))
    return Refused{"the intent names files that do not belong to its targets"};
  return r;
}

Result<std::optional<SaveIntent>> ReadIntent() {
  return ReadIntentOf(nullptr);
}

Result<std::optional<SaveIntent>> ReadIntent(const PairTargets& pair) {
  return ReadIntentOf(&pair);
}

FolderLock::FolderLock() {
  Fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) {
    const int err = errno;
    Fail(IoErrorCode(err, IoOp::Open, "."), ".",
         "the folder of the record files cannot be locked: " + HostReason(err));
  }
  while (::flock(Fd, LOCK_EX) != 0) {
    const int err = errno;
    if (err == EINTR) {
      platform::PollSignals();  // nothing is done yet: the signal ends the program here
      continue;
    }
    Fail(IoErrorCode(err, IoOp::Open, "."), ".",
         "the folder of the record files cannot be locked: " + HostReason(err));
  }
}

FolderLock::~FolderLock() {
  if (Fd >= 0) ::close(Fd);
}

void FinishInterruptedSave(PairTargets& pair) {
  Result<std::optional<SaveIntent>> found = ReadIntent(pair);
  // One that cannot be read may stand for a rename already made: it stays, and so does
  // every file it may name, for a program that can read it.
  if (!found && found.Code() != 0)
    Fail(found.Code(), kIntentFile, "an interrupted save cannot be read: " + found.Why());
  if (!found) ::unlink(kIntentFile);  // written only in part: no rename had begun
  if (found && found.Value()) {
    SaveIntent& in = *found.Value();
    if (!in.Back && !RollForward(in)) {
      MarkBack();
      in.Back = true;
    }
    if (in.Back) {
      if (Result<> back = RollBack(in); !back)
        Fail(back.Code(), "Patient",
             "an interrupted save cannot be undone: " + back.Why() + "; see " + kIntentFile);
    }
    Done(in);
    pair = Targets();  // the same paths, with other files there now
  }
  RemoveStaleClaim();
  for (const Result<FileTarget>* target : {&pair.Patient, &pair.Visit})
    if (*target) RemoveStrays(target->Value().Path);
}

void WritePair(const std::vector<uint8_t>& patient, const std::vector<uint8_t>& visit,
               const PairTargets& pair) {
  const FileTarget& patientTarget = TargetOrFail(pair.Patient, "Patient");
  const FileTarget& visitTarget = TargetOrFail(pair.Visit, "Visit");
  SaveIntent in;
  in.Patient = patientTarget.Path;
  in.Visit = visitTarget.Path;
  if (Result<> ok = CheckReplaceable(patientTarget); !ok) Fail(ok.Code(), "Patient", ok.Why());
  if (Result<> ok = CheckReplaceable(visitTarget); !ok) Fail(ok.Code(), "Visit", ok.Why());

  // Everything that can fail for want of space or rights is done before the first rename.
  Result<std::string> made = WriteBeside(in.Patient, ".new-", patient,
                                         patientTarget.Exists ? &patientTarget.Status : nullptr);
  if (!made) Fail(made.Code(), "Patient", made.Why());
  in.PatientNew = made.Value();
  made = WriteBeside(in.Visit, ".new-", visit, visitTarget.Exists ? &visitTarget.Status : nullptr);
  if (!made) {
    RemoveIfThere(in.PatientNew);
    Fail(made.Code(), "Visit", made.Why());
  }
  in.VisitNew = made.Value();
  if (patientTarget.Exists) {
    Result<std::string> kept = KeepOld(in.Patient, patientTarget.Status);
    if (!kept) {
      RemoveIfThere(in.PatientNew);
      RemoveIfThere(in.VisitNew);
      Fail(kept.Code(), "Patient", kept.Why());
    }
    in.PatientOld = kept.Value();
  }
  if (Result<> written = WriteIntent(in); !written) {
    RemoveIfThere(in.PatientNew);
    RemoveIfThere(in.VisitNew);
    RemoveIfThere(in.PatientOld);
    Fail(written.Code(), kIntentFile, written.Why());
  }
  Result<> moved = MoveOver(in.PatientNew, in.Patient, "Patient");
  const bool patientMoved = moved.Ok();
  if (patientMoved) moved = MoveOver(in.VisitNew, in.Visit, "Visit");
  if (!moved) {
    MarkBack();
    in.Back = true;
    std::string undo;
    if (Result<> back = RollBack(in); !back) {
      // The intent stays: the next program that saves here tries the undo again.
      undo = "; the old Patient could not be put back (" + back.Why() + "): see " + kIntentFile;
    } else {
      Done(in);
      if (patientMoved) undo = "; Patient was put back as it was";
    }
    Fail(moved.Code(), patientMoved ? "Visit" : "Patient", moved.Why() + undo);
  }
  Done(in);
}

namespace {

int ClaimFd = -1;
platform::ExitHandler SavedExit = nullptr;

void ReleaseClaim() {
  platform::ExitProc = SavedExit;
  if (ClaimFd >= 0) {
    ::unlink(kClaimFile);  // still locked: a recorder that waits takes a fresh one
    ::close(ClaimFd);
    ClaimFd = -1;
  }
}

std::string CurrentFolder() {
  char* here = ::getcwd(nullptr, 0);
  std::string s = here != nullptr ? here : ".";
  std::free(here);
  return s;
}

}  // namespace

void ClaimForRecording(const std::string& program) {
  for (int attempt = 0; ClaimFd < 0; ++attempt) {
    int fd = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
      const int err = errno;
      Fail(IoErrorCode(err, IoOp::Create, kClaimFile), CurrentFolder(),
           "a recording could not be saved in this folder: " + HostReason(err));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      Fail(platform::kNotRegularFile, kClaimFile, KindOf(held.st_mode));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char text[256] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      ::close(fd);
      std::string who = n > 0 ? std::string(text, static_cast<size_t>(n)) : "another program";
      while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
      if (err == EWOULDBLOCK)
        Fail(platform::kAccessDenied, "Visit", who + " is recording in this folder");
      Fail(IoErrorCode(err, IoOp::Open, kClaimFile), kClaimFile, HostReason(err));
    }
    // The one that held it may have removed the name meanwhile: only the file the name
    // still leads to counts.
    if (::stat(kClaimFile, &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      ::close(fd);
      if (attempt < 100) continue;
      Fail(platform::kAccessDenied, "Visit", "the recording claim keeps changing");
    }
    const std::string who = program + " (process " + std::to_string(::getpid()) + ")\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.data(), who.size(), 0) < 0) {
      // The lock is what counts; the name in it only helps the message of a second one.
    }
    ClaimFd = fd;
    SavedExit = platform::ExitProc;
    platform::ExitProc = ReleaseClaim;
  }
}

void CheckSaveable(const PairTargets& pair) {
  const std::pair<const char*, const Result<FileTarget>*> both[] = {{"Patient", &pair.Patient},
                                                                    {"Visit", &pair.Visit}};
  for (const auto& [name, found] : both) {
    const FileTarget& target = TargetOrFail(*found, name);
    if (!target.Exists) Fail(platform::kFileNotFound, name, "");
    if (Result<> ok = CheckReplaceable(target); !ok) Fail(ok.Code(), name, ok.Why());
  }
}

}  // namespace records
