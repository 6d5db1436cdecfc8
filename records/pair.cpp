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

// A new file beside `path` named `path` + `tag` + six random characters, written whole
// and flushed, with the permissions and, where this user may, the owner of `like` (the
// old file) when it exists. 0 or the run-time error number.
int WriteBeside(const std::string& path, const char* tag, const std::vector<uint8_t>& data,
                const struct stat* like, std::string& made, std::string& detail) {
  std::string pattern = path + tag + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    detail = "no new file can be made in its folder: " + HostReason(err);
    return IoErrorCode(err, IoOp::Create, path);
  }
  made = name.data();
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
    made.clear();
    detail = HostReason(err);
    int code = IoErrorCode(err, IoOp::Write, path);
    return code == platform::kFileNotFound ? platform::kWriteFailed : code;
  }
  return 0;
}

// The old file kept under a name of its own until the save is through: a second link to
// it, or, on a file system without them, a copy.
int KeepOld(const std::string& path, std::string& kept, std::string& detail) {
  std::random_device rd;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + ".old-";
    for (int i = 0; i < kSuffixLength; ++i) name += kLetters[rd() % (sizeof kLetters - 1)];
    if (::link(path.c_str(), name.c_str()) == 0) {
      kept = name;
      return 0;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  if (err == EEXIST) {
    detail = HostReason(err);
    return platform::kWriteFailed;
  }
  struct stat st {};
  Result<std::vector<uint8_t>> read = ReadRecordFile(path, 0);
  if (!read) {
    detail = read.Why();
    return read.Code();
  }
  const std::vector<uint8_t>& old = read.Value();
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    detail = HostReason(err);
    return IoErrorCode(err, IoOp::Read, path);
  }
  return WriteBeside(path, ".old-", old, &st, kept, detail);
}

void RemoveIfThere(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Both new files over the old ones, as far as that is not done yet; 0 or the host error,
// with the record that failed in `failed`.
int RollForward(const SaveIntent& in, std::string& failed) {
  if (Present(in.PatientNew) && ::rename(in.PatientNew.c_str(), in.Patient.c_str()) != 0) {
    failed = "Patient";
    return errno;
  }
  if (Present(in.VisitNew) && ::rename(in.VisitNew.c_str(), in.Visit.c_str()) != 0) {
    failed = "Visit";
    return errno;
  }
  return 0;
}

// The intent turned to "back" in place: one byte, flushed, before anything is undone.
void MarkBack() {
  int fd = ::open(kIntentFile, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const char back = 'B';
  if (::pwrite(fd, &back, 1, static_cast<off_t>(kStateAt)) == 1) ::fsync(fd);
  ::close(fd);
}

// The old Patient back in place and every new file gone; 0 or the host error.
int RollBack(const SaveIntent& in) {
  if (!in.PatientOld.empty()) {
    if (Present(in.PatientOld) && ::rename(in.PatientOld.c_str(), in.Patient.c_str()) != 0)
      return errno;
    RemoveIfThere(in.PatientOld);  // still there when both names were the same file
  } else if (!Present(in.PatientNew)) {
    ::unlink(in.Patient.c_str());  // there was no Patient before: the new one goes again
  }
  RemoveIfThere(in.PatientNew);
  RemoveIfThere(in.VisitNew);
  return 0;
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

FileTarget TargetOrFail(const char* name) {
  Result<FileTarget> target = Target(name);
  if (!target) Fail(target.Code(), name, target.Why());
  return target.Value();
}

}  // namespace

Result<FileTarget> Target(const std::string& name) {
  FileTarget target{name, false};
  struct stat st {};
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

Result<> CheckReplaceable(const std::string& target, bool exists) {
  if (exists) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      const int err = errno;
      return Refused{HostReason(err), IoErrorCode(err, IoOp::Write, target)};
    }
    if ((st.st_mode & 0222) == 0) {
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
  std::vector<uint8_t> bytes;
  struct stat st {};
  // A FIFO would block the open and a device would give bytes of its own: neither is
  // opened at all. O_NONBLOCK guards against one put there after the look.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Refused{KindOf(st.st_mode), platform::kNotRegularFile};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Refused{HostReason(err), IoErrorCode(err, IoOp::Open, path)};
  }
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

bool DecodeIntent(const std::string& bytes, SaveIntent& in) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) return false;  // cut short
    parts.push_back(bytes.substr(at, nul - at));
    at = nul + 1;
  }
  if (parts.size() != 8 || parts[0] != kMagic || parts[7] != "end") return false;
  if (parts[1] != "F" && parts[1] != "B") return false;
  SaveIntent r;
  r.Back = parts[1] == "B";
  r.Patient = parts[2];
  r.PatientNew = parts[3];
  r.PatientOld = parts[4];
  r.Visit = parts[5];
  r.VisitNew = parts[6];
  if (r.Patient.empty() || r.Visit.empty() || r.Patient == r.Visit) return false;
  if (!HasSuffix(r.PatientNew, r.Patient, ".new-") || !HasSuffix(r.VisitNew, r.Visit, ".new-"))
    return false;
  if (!r.PatientOld.empty() && !HasSuffix(r.PatientOld, r.Patient, ".old-")) return false;
  in = r;
  return true;
}

int ReadIntent(SaveIntent& in) {
  if (!Present(kIntentFile)) return 0;
  Result<std::vector<uint8_t>> bytes = ReadRecordFile(kIntentFile, kMaxIntentBytes);
  if (!bytes) return -1;
  if (!DecodeIntent(std::string(bytes.Value().begin(), bytes.Value().end()), in)) return -1;
  // An intent whose targets are no longer where the names lead is not this pair's.
  Result<FileTarget> patient = Target("Patient"), visit = Target("Visit");
  if (!patient || patient.Value().Path != in.Patient) return -1;
  if (!visit || visit.Value().Path != in.Visit) return -1;
  return 1;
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

void FinishInterruptedSave() {
  SaveIntent in;
  const int found = ReadIntent(in);
  if (found < 0) ::unlink(kIntentFile);  // written only in part: no rename had begun
  if (found > 0) {
    std::string failed;
    if (!in.Back && RollForward(in, failed) != 0) {
      MarkBack();
      in.Back = true;
    }
    if (in.Back) {
      if (const int err = RollBack(in); err != 0)
        Fail(IoErrorCode(err, IoOp::Write, "Patient"), "Patient",
             "an interrupted save cannot be undone: " + HostReason(err) + "; see " + kIntentFile);
    }
    Done(in);
  }
  RemoveStaleClaim();
  for (const char* name : {"Patient", "Visit"})
    if (Result<FileTarget> target = Target(name)) RemoveStrays(target.Value().Path);
}

void WritePair(const std::vector<uint8_t>& patient, const std::vector<uint8_t>& visit) {
  SaveIntent in;
  const FileTarget patientTarget = TargetOrFail("Patient"), visitTarget = TargetOrFail("Visit");
  in.Patient = patientTarget.Path;
  in.Visit = visitTarget.Path;
  const bool patientExists = patientTarget.Exists, visitExists = visitTarget.Exists;
  if (Result<> ok = CheckReplaceable(in.Patient, patientExists); !ok)
    Fail(ok.Code(), "Patient", ok.Why());
  if (Result<> ok = CheckReplaceable(in.Visit, visitExists); !ok)
    Fail(ok.Code(), "Visit", ok.Why());

  struct stat oldPatient {
  }, oldVisit{};
  const bool keepPatientMode = patientExists && ::stat(in.Patient.c_str(), &oldPatient) == 0;
  const bool keepVisitMode = visitExists && ::stat(in.Visit.c_str(), &oldVisit) == 0;
  // Everything that can fail for want of space or rights is done before the first rename.
  std::string detail;
  if (int code = WriteBeside(in.Patient, ".new-", patient, keepPatientMode ? &oldPatient : nullptr,
                             in.PatientNew, detail);
      code != 0)
    Fail(code, "Patient", detail);
  if (int code = WriteBeside(in.Visit, ".new-", visit, keepVisitMode ? &oldVisit : nullptr,
                             in.VisitNew, detail);
      code != 0) {
    RemoveIfThere(in.PatientNew);
    Fail(code, "Visit", detail);
  }
  if (patientExists) {
    if (int code = KeepOld(in.Patient, in.PatientOld, detail); code != 0) {
      RemoveIfThere(in.PatientNew);
      RemoveIfThere(in.VisitNew);
      Fail(code, "Patient", detail);
    }
  }
  {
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
      RemoveIfThere(in.PatientNew);
      RemoveIfThere(in.VisitNew);
      RemoveIfThere(in.PatientOld);
      Fail(IoErrorCode(err, IoOp::Write, kIntentFile), kIntentFile, HostReason(err));
    }
    SyncFolder(kIntentFile);
  }
  std::string failed;
  if (const int err = RollForward(in, failed); err != 0) {
    MarkBack();
    in.Back = true;
    std::string undo;
    if (const int back = RollBack(in); back != 0) {
      // The intent stays: the next program that saves here tries the undo again.
      undo =
          "; the old Patient could not be put back (" + HostReason(back) + "): see " + kIntentFile;
    } else {
      Done(in);
      if (failed == "Visit") undo = "; Patient was put back as it was";
    }
    Fail(IoErrorCode(err, IoOp::Write, failed), failed, HostReason(err) + undo);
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
  {
    FolderLock lock;
    FinishInterruptedSave();
  }
  // The save at the end must be able to succeed: checked now, before anything is shown.
  for (const char* name : {"Patient", "Visit"}) {
    const FileTarget target = TargetOrFail(name);
    if (!target.Exists) Fail(platform::kFileNotFound, name, "");
    if (Result<> ok = CheckReplaceable(target.Path, target.Exists); !ok)
      Fail(ok.Code(), name, ok.Why());
  }
}

}  // namespace records
