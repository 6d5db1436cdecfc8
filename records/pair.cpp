#include "records/pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "runtime/runtime.h"

namespace records {

namespace {

using runtime::IoErrorCode;
using runtime::IoOp;

std::string HostReason(int err) {
  return std::strerror(err);
}

constexpr char kMagic[] = "tonoscope record pair save 2";
constexpr char kMagicStem[] = "tonoscope record pair save ";
constexpr size_t kStateAt = sizeof kMagic;  // the state byte follows the magic's NUL
constexpr int kSuffixLength = 6;            // the XXXXXX of a new or kept file's name
constexpr size_t kMaxIntentBytes = 64 * 1024;
// Rounds of finding the folders to lock before the names are taken to keep changing.
constexpr int kLockRounds = 16;
// Reads without a lock before the reader takes the shared one; between them it gives a
// save under way the moment it needs (a save takes about a millisecond).
constexpr int kFreeReads = 8;
constexpr useconds_t kFirstPause = 200;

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

std::string BaseOf(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The real path of `folder`; empty when it has none.
std::string RealPath(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  std::string s = real != nullptr ? real : "";
  std::free(real);
  return s;
}

std::string IntentIn(const std::string& folder) {
  return Join(folder, kIntentFile);
}

// The intent file of `folder` as messages name it: by its name alone in the current
// folder.
std::string ShownIntent(const std::string& folder) {
  return folder == RealPath(".") ? std::string(kIntentFile) : IntentIn(folder);
}

void SyncFolder(const std::string& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The folders of both files of a save, each once, the Visit's first.
std::vector<std::string> FoldersOf(const SaveIntent& in) {
  std::vector<std::string> folders = {runtime::FolderOf(in.Visit)};
  if (runtime::FolderOf(in.Patient) != folders[0])
    folders.push_back(runtime::FolderOf(in.Patient));
  return folders;
}

void SyncFolders(const SaveIntent& in) {
  for (const std::string& folder : FoldersOf(in)) SyncFolder(folder);
}

// `path` + `tag` + six characters: a name for a new or kept file beside `path`.
bool HasSuffix(const std::string& name, const std::string& path, const char* tag) {
  const std::string head = path + tag;
  return name.size() == head.size() + kSuffixLength && name.compare(0, head.size(), head) == 0;
}

// An open regular file, read; the descriptor stays open while it lives, so that the
// file it read cannot make way for another of the same number.
struct OpenedFile {
  int Fd = -1;
  struct stat Status {};
  std::vector<uint8_t> Bytes;
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  OpenedFile(OpenedFile&& o) noexcept : Fd(o.Fd), Status(o.Status), Bytes(std::move(o.Bytes)) {
    o.Fd = -1;
  }
  OpenedFile& operator=(OpenedFile&& o) noexcept {
    std::swap(Fd, o.Fd);
    std::swap(Status, o.Status);
    std::swap(Bytes, o.Bytes);
    return *this;
  }
  ~OpenedFile() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Up to `limit` bytes of `path` (all for 0), opened without a look first; refused when
// the file open is no regular file.
support::Result<OpenedFile> OpenAndRead(const std::string& path, size_t limit) {
  OpenedFile file;
  file.Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file.Fd < 0) {
    const int err = errno;
    return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Open, path)};
  }
  if (::fstat(file.Fd, &file.Status) != 0 || !S_ISREG(file.Status.st_mode)) {
    return support::Refused{KindOf(file.Status.st_mode), runtime::kNotRegularFile};
  }
  uint8_t buf[8192];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != 0 && limit - file.Bytes.size() < want) want = limit - file.Bytes.size();
    if (want == 0) break;
    ssize_t n = ::read(file.Fd, buf, want);
    if (n < 0 && errno == EINTR) continue;  // the signal is acted on once the save is whole
    if (n < 0) {
      const int err = errno;
      return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Read, path)};
    }
    if (n == 0) break;
    file.Bytes.insert(file.Bytes.end(), buf, buf + n);
  }
  return file;
}

support::Result<std::vector<uint8_t>> ReadOpened(const std::string& path, size_t limit) {
  support::Result<OpenedFile> file = OpenAndRead(path, limit);
  if (!file) return support::Refused{file.Why(), file.Code()};
  const int fd = file.Value().Fd;
  file.Value().Fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Close, path)};
  }
  return std::move(file.Value().Bytes);
}

// The fingerprint of the file at `path`, none when it cannot be read.
std::optional<Fingerprint> FingerprintOfFile(const std::string& path) {
  support::Result<OpenedFile> file = OpenAndRead(path, kFingerprintBytes);
  if (!file) return std::nullopt;
  return FingerprintOf(file.Value().Bytes, static_cast<uint64_t>(file.Value().Status.st_size));
}

bool IsFile(const std::string& path, const Fingerprint& print) {
  const std::optional<Fingerprint> found = FingerprintOfFile(path);
  return found && *found == print;
}

// A new file beside `path` named `path` + `tag` + six random characters, written whole
// and flushed, with the permissions and, where this user may, the owner that `like` (the
// old file's status) gives, if any. Gives the new file's name.
support::Result<std::string> WriteBeside(const std::string& path, const char* tag,
                                         const std::vector<uint8_t>& data,
                                         const struct stat* like) {
  std::string pattern = path + tag + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return support::Refused{"no new file can be made in its folder: " + HostReason(err),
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
  ok = ok && ((err = runtime::WriteAll(fd, data.data(), data.size())) == 0);
  ok = ok && (::fsync(fd) == 0 || (err = errno, false));
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(made.c_str());
    const int code = IoErrorCode(err, IoOp::Write, path);
    return support::Refused{HostReason(err),
                            code == runtime::kFileNotFound ? runtime::kWriteFailed : code};
  }
  return made;
}

// The old file, whose status is `status`, kept under a name of its own until the save is
// through: a second link to it, or, on a file system without them, a copy. Gives the name.
support::Result<std::string> KeepOld(const std::string& path, const struct stat& status) {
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
  if (err == EEXIST) return support::Refused{HostReason(err), runtime::kWriteFailed};
  support::Result<std::vector<uint8_t>> old = ReadOpened(path, 0);
  if (!old) return support::Refused{old.Why(), old.Code()};
  return WriteBeside(path, ".old-", old.Value(), &status);
}

void RemoveIfThere(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// ---- Intent files -----------------------------------------------------------------------

// What lies at the intent's name in a folder.
struct FoundIntent {
  enum State { Absent, NotAFile, Unreadable, CutShort, Whole } Is = Absent;
  std::string Folder;
  std::vector<uint8_t> Bytes;  // as read (Unreadable: none)
  int Code = 0;                // Unreadable: the run-time error number
  std::string Why;             // Unreadable: why
  SaveIntent Intent;           // Whole
  bool operator==(const FoundIntent& o) const { return Is == o.Is && Bytes == o.Bytes; }
};

FoundIntent ReadIntentIn(const std::string& folder) {
  FoundIntent found;
  found.Folder = folder;
  const std::string path = IntentIn(folder);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return found;
    found.Is = FoundIntent::Unreadable;
    found.Code = IoErrorCode(err, IoOp::Read, path);
    found.Why = HostReason(err);
    return found;
  }
  // A save writes its intent as a regular file, never through a link.
  if (!S_ISREG(st.st_mode)) {
    found.Is = FoundIntent::NotAFile;
    return found;
  }
  support::Result<std::vector<uint8_t>> bytes = ReadRecordFile(path, kMaxIntentBytes);
  if (!bytes && bytes.Code() == runtime::kFileNotFound) return found;  // just removed
  if (!bytes) {
    found.Is = FoundIntent::Unreadable;
    found.Code = bytes.Code() != 0 ? bytes.Code() : runtime::kReadPastEnd;
    found.Why = bytes.Why();
    return found;
  }
  found.Bytes = bytes.Value();
  support::Result<SaveIntent> in =
      DecodeIntent(std::string(found.Bytes.begin(), found.Bytes.end()), folder);
  if (!in && in.Code() != 0) {
    found.Is = FoundIntent::Unreadable;
    found.Code = in.Code();
    found.Why = in.Why();
  } else if (!in) {
    found.Is = FoundIntent::CutShort;
  } else {
    found.Is = FoundIntent::Whole;
    found.Intent = in.Value();
  }
  return found;
}

// The same save, whatever state each copy has reached.
bool SameSave(const SaveIntent& a, const SaveIntent& b) {
  return a.Patient == b.Patient && a.PatientNew == b.PatientNew && a.PatientOld == b.PatientOld &&
         a.Visit == b.Visit && a.VisitNew == b.VisitNew && a.NewPatient == b.NewPatient &&
         a.OldPatient == b.OldPatient && a.NewVisit == b.NewVisit;
}

// The save `in`, found in `folder`, when it has its copy in every folder it names (so
// that its renames may have begun), as `look` finds the intent of a folder: marked back
// when any copy is. Nothing when a copy is not there; `look` gives null for a folder it
// cannot tell.
template <typename Look>
std::optional<SaveIntent> Committed(SaveIntent in, const std::string& folder, Look look) {
  for (const std::string& other : FoldersOf(in)) {
    if (other == folder) continue;
    const FoundIntent* copy = look(other);
    if (copy == nullptr || copy->Is != FoundIntent::Whole || !SameSave(copy->Intent, in))
      return std::nullopt;
    in.Back = in.Back || copy->Intent.Back;
  }
  return in;
}

using runtime::FileRefusal;

// An intent that cannot be read may stand for a rename already made: it stays, and so does
// every file it may name, for a program that can read it.
support::Refused UnreadableRefusal(const FoundIntent& found) {
  return FileRefusal(found.Code, ShownIntent(found.Folder),
                     "an interrupted save cannot be read: " + found.Why,
                     support::refusal::InterruptedSave);
}

// The intent turned to "back" in place in every copy: one byte, flushed, before anything
// is undone.
void MarkBack(const SaveIntent& in) {
  for (const std::string& folder : FoldersOf(in)) {
    int fd = ::open(IntentIn(folder).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    const char back = 'B';
    if (::pwrite(fd, &back, 1, static_cast<off_t>(kStateAt)) == 1) ::fsync(fd);
    ::close(fd);
  }
}

// The intent written whole and flushed in the folder of each file, the folders too. On a
// failure no copy is left.
support::Result<> WriteIntent(const SaveIntent& in) {
  std::vector<std::string> written;
  for (const std::string& folder : FoldersOf(in)) {
    const std::string path = IntentIn(folder);
    const std::string text = EncodeIntent(in, folder);
    int err = 0;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    bool ok = fd >= 0 || (err = errno, false);
    ok = ok && ((err = runtime::WriteAll(fd, text.data(), text.size())) == 0);
    ok = ok && (::fsync(fd) == 0 || (err = errno, false));
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      err = errno;
      ok = false;
    }
    if (!ok) {
      ::unlink(path.c_str());
      for (const std::string& w : written) ::unlink(IntentIn(w).c_str());
      return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Write, path)};
    }
    SyncFolder(folder);
    written.push_back(folder);
  }
  return {};
}

void Done(const SaveIntent& in) {
  RemoveIfThere(in.PatientOld);
  SyncFolders(in);
  for (const std::string& folder : FoldersOf(in)) {
    ::unlink(IntentIn(folder).c_str());
    SyncFolder(folder);
  }
}

// ---- Finishing and undoing --------------------------------------------------------------

// Refused with the file and the reason when a file the intent names is neither there as
// it was written nor already in its place.
struct Missing {
  std::string File, Why;
};

std::optional<Missing> CheckForward(const SaveIntent& in) {
  const struct {
    const std::string& Made;
    const std::string& Target;
    const Fingerprint& Print;
    const char* Name;
  } files[] = {{in.PatientNew, in.Patient, in.NewPatient, "Patient"},
               {in.VisitNew, in.Visit, in.NewVisit, "Visit"}};
  for (const auto& f : files) {
    if (Present(f.Made)) {
      if (!IsFile(f.Made, f.Print))
        return Missing{f.Made, std::string("its new ") + f.Name + " is not as it was written"};
    } else if (!IsFile(f.Target, f.Print)) {
      return Missing{f.Made,
                     std::string("its new ") + f.Name + " is gone and " + f.Name + " is not it"};
    }
  }
  return std::nullopt;
}

std::optional<Missing> CheckBack(const SaveIntent& in) {
  if (in.PatientOld.empty()) {
    // There was no Patient before: one there now must be the new one, to go again.
    if (Present(in.Patient) && !Present(in.PatientNew) && !IsFile(in.Patient, in.NewPatient))
      return Missing{in.Patient, "there was no Patient before it, and this one is not its own"};
    return std::nullopt;
  }
  if (Present(in.PatientOld)) {
    if (!IsFile(in.PatientOld, in.OldPatient))
      return Missing{in.PatientOld, "its kept old Patient is not as it was kept"};
  } else if (!IsFile(in.Patient, in.OldPatient)) {
    return Missing{in.PatientOld, "its kept old Patient is gone and Patient is not it"};
  }
  return std::nullopt;
}

// The new file `made` renamed over the target of the record `name`, unless that is done.
support::Result<> MoveOver(const std::string& made, const std::string& target, const char* name) {
  if (!Present(made) || ::rename(made.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Write, name)};
}

// Both new files over the old ones, as far as that is not done yet.
support::Result<> RollForward(const SaveIntent& in) {
  if (support::Result<> moved = MoveOver(in.PatientNew, in.Patient, "Patient"); !moved)
    return moved;
  return MoveOver(in.VisitNew, in.Visit, "Visit");
}

// The old Patient back in place and every new file gone.
support::Result<> RollBack(const SaveIntent& in) {
  if (!in.PatientOld.empty()) {
    if (support::Result<> back = MoveOver(in.PatientOld, in.Patient, "Patient"); !back) return back;
    RemoveIfThere(in.PatientOld);  // still there when both names were the same file
  } else if (!Present(in.PatientNew) && Present(in.Patient)) {
    ::unlink(in.Patient.c_str());  // there was no Patient before: the new one goes again
  }
  RemoveIfThere(in.PatientNew);
  RemoveIfThere(in.VisitNew);
  return {};
}

// The save `in`, found in `folder` with all the folders it names held: finished, undone,
// or, when it never reached its renames, its own files removed. Refused, touching nothing,
// when a copy of it cannot be read or its files are not as it wrote them; refused when
// the undo fails.
support::Result<> Settle(SaveIntent in, const std::string& folder) {
  // The copies in the other folders, each read before anything is decided.
  std::vector<FoundIntent> copies;
  for (const std::string& other : FoldersOf(in)) {
    if (other == folder) continue;
    copies.push_back(ReadIntentIn(other));
    if (copies.back().Is == FoundIntent::Unreadable) return UnreadableRefusal(copies.back());
  }
  const std::optional<SaveIntent> committed =
      Committed(in, folder, [&](const std::string& other) -> const FoundIntent* {
        for (const FoundIntent& copy : copies)
          if (copy.Folder == other) return &copy;
        return nullptr;
      });
  if (!committed) {
    // Its writer ended before the intent was everywhere: no rename had begun. Its files
    // here go; those in another folder are strays to the next save there.
    for (const std::string* made : {&in.PatientNew, &in.VisitNew, &in.PatientOld})
      if (!made->empty() && runtime::FolderOf(*made) == folder) RemoveIfThere(*made);
    ::unlink(IntentIn(folder).c_str());
    SyncFolder(folder);
    return {};
  }
  in.Back = committed->Back;
  const std::string shown = ShownIntent(folder);
  if (!in.Back) {
    if (std::optional<Missing> missing = CheckForward(in))
      return FileRefusal(
          runtime::kFileNotFound, missing->File,
          "an interrupted save cannot be finished: " + missing->Why + "; see " + shown,
          support::refusal::InterruptedSave);
    if (!RollForward(in)) {
      MarkBack(in);
      in.Back = true;
    }
  }
  if (in.Back) {
    if (std::optional<Missing> missing = CheckBack(in))
      return FileRefusal(runtime::kFileNotFound, missing->File,
                         "an interrupted save cannot be undone: " + missing->Why + "; see " + shown,
                         support::refusal::InterruptedSave);
    if (support::Result<> back = RollBack(in); !back)
      return FileRefusal(back.Code(), "Patient",
                         "an interrupted save cannot be undone: " + back.Why() + "; see " + shown,
                         support::refusal::InterruptedSave);
  }
  Done(in);
  return {};
}

// New and kept files beside a record's target that no intent names any more.
void RemoveStrays(const std::string& target) {
  const std::string folder = runtime::FolderOf(target);
  const std::string base = BaseOf(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> strays;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (HasSuffix(name, base, ".new-") || HasSuffix(name, base, ".old-"))
      strays.push_back(Join(folder, name));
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

// The folders that hold the record files, each once; the current folder for a name
// that leads nowhere usable, so that its refusal is still made under a lock.
std::vector<std::string> PairFolders(const PairTargets& pair) {
  std::vector<std::string> folders;
  for (const support::Result<FileTarget>* t : {&pair.Patient, &pair.Visit}) {
    const std::string folder = *t ? runtime::FolderOf(t->Value().Path) : RealPath(".");
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

bool SameTargets(const PairTargets& a, const PairTargets& b) {
  auto same = [](const support::Result<FileTarget>& x, const support::Result<FileTarget>& y) {
    return x.Ok() == y.Ok() && (!x || x.Value().Path == y.Value().Path);
  };
  return same(a.Patient, b.Patient) && same(a.Visit, b.Visit);
}

std::string FingerprintText(const Fingerprint& f) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%" PRIx64 ":%016" PRIx64, f.Size, f.Hash);
  return buf;
}

std::optional<Fingerprint> ParseFingerprint(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || text.size() - colon - 1 != 16)
    return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  if (colon > 16) return std::nullopt;
  Fingerprint f;
  f.Size = std::strtoull(text.substr(0, colon).c_str(), nullptr, 16);
  f.Hash = std::strtoull(text.substr(colon + 1).c_str(), nullptr, 16);
  return f;
}

}  // namespace

support::Result<FileTarget> Target(const std::string& name) {
  FileTarget target;
  struct stat& st = target.Status;
  if (::lstat(name.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Open, name)};
    const std::string folder = RealPath(runtime::FolderOf(name));
    if (folder.empty()) {
      const int why = errno;
      return support::Refused{HostReason(why), IoErrorCode(why, IoOp::Open, name)};
    }
    target.Path = Join(folder, BaseOf(name));
    return target;
  }
  const bool link = S_ISLNK(st.st_mode);
  char* real = ::realpath(name.c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    return support::Refused{
        link && err == ENOENT ? "a link to a file that does not exist" : HostReason(err),
        IoErrorCode(err, IoOp::Open, name)};
  }
  target.Path = real;
  std::free(real);
  if (link && ::stat(target.Path.c_str(), &st) != 0) {
    const int err = errno;
    return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Open, name)};
  }
  if (!S_ISREG(st.st_mode)) {
    return support::Refused{KindOf(st.st_mode), runtime::kNotRegularFile};
  }
  target.Exists = true;
  return target;
}

PairTargets Targets() {
  return {Target("Patient"), Target("Visit")};
}

support::Result<> CheckReplaceable(const FileTarget& found) {
  const std::string& target = found.Path;
  if (found.Exists) {
    if ((found.Status.st_mode & 0222) == 0) {
      // A file no one may write is read-only by intent, whoever runs the program.
      return support::Refused{"the file is read-only", runtime::kAccessDenied};
    }
    // Renaming over the file needs only the folder's permission; the file's own must
    // allow this user to write it too, as writing it in place would.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      const int err = errno;
      return support::Refused{HostReason(err), IoErrorCode(err, IoOp::Write, target)};
    }
  }
  if (::faccessat(AT_FDCWD, runtime::FolderOf(target).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return support::Refused{"no new file can be made in its folder: " + HostReason(err),
                            IoErrorCode(err, IoOp::Create, target)};
  }
  return {};
}

support::Result<std::vector<uint8_t>> ReadRecordFile(const std::string& path, size_t limit) {
  struct stat st {};
  // A FIFO would block the open and a device would give bytes of its own: neither is
  // opened at all. O_NONBLOCK guards against one put there after the look.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return support::Refused{KindOf(st.st_mode), runtime::kNotRegularFile};
  }
  return ReadOpened(path, limit);
}

support::Result<std::vector<uint8_t>> ReadRecordFile(const FileTarget& target, size_t limit) {
  // Target has looked already, and found a regular file.
  return target.Exists ? ReadOpened(target.Path, limit) : ReadRecordFile(target.Path, limit);
}

Fingerprint FingerprintOf(const std::vector<uint8_t>& bytes, uint64_t size) {
  uint64_t hash = 14695981039346656037ull;
  const size_t n = std::min(bytes.size(), kFingerprintBytes);
  for (size_t i = 0; i < n; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return {size, hash};
}

Fingerprint FingerprintOf(const std::vector<uint8_t>& bytes) {
  return FingerprintOf(bytes, bytes.size());
}

std::string EncodeIntent(const SaveIntent& in, const std::string& folder) {
  std::string out(kMagic, sizeof kMagic);
  out += in.Back ? 'B' : 'F';
  out += '\0';
  for (const std::string* s :
       {&in.Patient, &in.PatientNew, &in.PatientOld, &in.Visit, &in.VisitNew}) {
    out += !s->empty() && runtime::FolderOf(*s) == folder ? BaseOf(*s) : *s;
    out += '\0';
  }
  for (const Fingerprint* f : {&in.NewPatient, &in.OldPatient, &in.NewVisit}) {
    out += FingerprintText(*f);
    out += '\0';
  }
  out += "end";
  out += '\0';
  return out;
}

support::Result<SaveIntent> DecodeIntent(const std::string& bytes, const std::string& folder) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) return support::Refused{"the intent is cut short"};
    parts.push_back(bytes.substr(at, nul - at));
    at = nul + 1;
  }
  if (!parts.empty() && parts[0] != kMagic &&
      parts[0].compare(0, sizeof kMagicStem - 1, kMagicStem) == 0)
    return support::Refused{"it was written by another version of the programs",
                            runtime::kReadPastEnd};
  if (parts.size() != 11 || parts[0] != kMagic || parts[10] != "end" ||
      (parts[1] != "F" && parts[1] != "B"))
    return support::Refused{"the intent is cut short or no intent of a save"};
  // A name alone lies in the intent's own folder; any other is a whole path.
  bool named = true;
  auto path = [&](const std::string& part) {
    if (part.empty()) return part;
    if (part[0] == '/') return part;
    if (part.find('/') != std::string::npos) named = false;
    return Join(folder, part);
  };
  SaveIntent r;
  r.Back = parts[1] == "B";
  r.Patient = path(parts[2]);
  r.PatientNew = path(parts[3]);
  r.PatientOld = path(parts[4]);
  r.Visit = path(parts[5]);
  r.VisitNew = path(parts[6]);
  const std::optional<Fingerprint> newPatient = ParseFingerprint(parts[7]),
                                   oldPatient = ParseFingerprint(parts[8]),
                                   newVisit = ParseFingerprint(parts[9]);
  const bool printed = newPatient && oldPatient && newVisit;
  if (printed) {
    r.NewPatient = *newPatient;
    r.OldPatient = *oldPatient;
    r.NewVisit = *newVisit;
  }
  // A copy lies in the folder of a file it names.
  const bool here =
      runtime::FolderOf(r.Patient) == folder || runtime::FolderOf(r.Visit) == folder;
  if (!named || !printed || !here || r.Patient.empty() || r.Visit.empty() || r.Patient == r.Visit ||
      !HasSuffix(r.PatientNew, r.Patient, ".new-") || !HasSuffix(r.VisitNew, r.Visit, ".new-") ||
      (!r.PatientOld.empty() && !HasSuffix(r.PatientOld, r.Patient, ".old-")))
    return support::Refused{"the intent names files that do not belong to its targets"};
  return r;
}

// ---- The lock ---------------------------------------------------------------------------

support::Result<PairLock> PairLock::Take(Mode mode) {
  PairLock lock;
  if (support::Result<> taken = lock.Lock(mode); !taken) return taken.Refusal();
  return lock;
}

support::Result<> PairLock::Lock(Mode mode) {
  std::vector<std::string> extra;
  for (int round = 0;; ++round) {
    if (round == kLockRounds) {
      Release();
      return FileRefusal(runtime::kAccessDenied, "Patient",
                         "the record files keep moving while their folders are locked");
    }
    Found = Targets();
    std::vector<std::string> want = PairFolders(Found);
    want.insert(want.end(), extra.begin(), extra.end());
    const support::Result<bool> all = LockAll(want, mode);
    if (!all || !all.Value()) {
      Release();
      if (!all) return all.Refusal();
      return {};
    }
    // A link changed before the lock was had: lock where the names lead now.
    if (!SameTargets(Found, Targets())) {
      Release();
      continue;
    }
    // Finishing a save found beside the files touches every folder it names.
    std::vector<std::string> missing;
    for (const std::string& folder : PairFolders(Found)) {
      const FoundIntent found = ReadIntentIn(folder);
      if (found.Is != FoundIntent::Whole) continue;
      for (const std::string& named : FoldersOf(found.Intent)) {
        if (Holds(named)) continue;
        struct stat st {};
        if (::stat(named.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          if (mode == Mode::Try) {
            Release();
            return {};
          }
          if (mode == Mode::Wait) {
            Release();
            return FileRefusal(
                runtime::kPathNotFound, named,
                "an interrupted save names files in it, and it is no folder now; see " +
                    ShownIntent(folder),
                support::refusal::InterruptedSave);
          }
          continue;  // a reader reads the files that are there
        }
        missing.push_back(named);
      }
    }
    if (missing.empty()) {
      HeldAll = true;
      return {};
    }
    Release();
    extra.insert(extra.end(), missing.begin(), missing.end());
  }
}

PairLock::PairLock(PairLock&& other) noexcept {
  *this = std::move(other);
}

PairLock& PairLock::operator=(PairLock&& other) noexcept {
  if (this != &other) {
    Release();
    Locked = std::move(other.Locked);
    Found = std::move(other.Found);
    HeldAll = other.HeldAll;
    other.Locked.clear();
    other.HeldAll = false;
  }
  return *this;
}

PairLock::~PairLock() {
  Release();
}

void PairLock::Release() {
  for (Folder& f : Locked)
    if (f.Fd >= 0) ::close(f.Fd);
  Locked.clear();
  HeldAll = false;
}

bool PairLock::Holds(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  for (const Folder& f : Locked)
    if (f.Dev == st.st_dev && f.Ino == st.st_ino) return true;
  return false;
}

support::Result<bool> PairLock::LockAll(const std::vector<std::string>& paths, Mode mode) {
  for (const std::string& path : paths) {
    Folder f;
    f.Path = path;
    f.Fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (f.Fd < 0 || ::fstat(f.Fd, &st) != 0) {
      const int err = errno;
      if (f.Fd >= 0) ::close(f.Fd);
      if (mode == Mode::Try) return false;
      return FileRefusal(IoErrorCode(err, IoOp::Open, path), path,
                         "the folder of the record files cannot be locked: " + HostReason(err));
    }
    f.Dev = st.st_dev;
    f.Ino = st.st_ino;
    const bool again = std::any_of(Locked.begin(), Locked.end(), [&](const Folder& l) {
      return l.Dev == f.Dev && l.Ino == f.Ino;
    });
    if (again) {
      ::close(f.Fd);
      continue;
    }
    Locked.push_back(f);
  }
  // Always in the same order, so that two programs that want the same folders cannot
  // each hold one the other waits for.
  std::sort(Locked.begin(), Locked.end(), [](const Folder& a, const Folder& b) {
    return a.Dev != b.Dev ? a.Dev < b.Dev : a.Ino < b.Ino;
  });
  const int how = mode == Mode::Shared ? LOCK_SH : mode == Mode::Try ? LOCK_EX | LOCK_NB : LOCK_EX;
  for (const Folder& f : Locked) {
    while (::flock(f.Fd, how) != 0) {
      const int err = errno;
      if (err == EINTR) {
        runtime::PollSignals();  // nothing is done yet: the signal ends the program here
        continue;
      }
      if (mode == Mode::Try) return false;
      return FileRefusal(IoErrorCode(err, IoOp::Open, f.Path), f.Path,
                         "the folder of the record files cannot be locked: " + HostReason(err));
    }
  }
  return true;
}

bool PairLock::MayWrite() const {
  for (const Folder& f : Locked)
    if (::faccessat(AT_FDCWD, f.Path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  return !Locked.empty();
}

support::Result<> FinishInterruptedSave(PairLock& lock) {
  PairTargets& pair = lock.Pair();
  bool settled = false;
  for (const std::string& folder : PairFolders(pair)) {
    const FoundIntent found = ReadIntentIn(folder);
    switch (found.Is) {
      case FoundIntent::Absent:
        break;
      case FoundIntent::NotAFile:  // no save of ours made it
      case FoundIntent::CutShort:  // written only in part: no rename had begun
        ::unlink(IntentIn(folder).c_str());
        break;
      case FoundIntent::Unreadable:
        return UnreadableRefusal(found);
      case FoundIntent::Whole:
        if (support::Result<> done = Settle(found.Intent, folder); !done) return done;
        settled = true;
        break;
    }
  }
  if (settled) pair = Targets();  // the same paths, with other files there now
  RemoveStaleClaim();
  for (const support::Result<FileTarget>* target : {&pair.Patient, &pair.Visit})
    if (*target) RemoveStrays(target->Value().Path);
  return {};
}

support::Result<> WritePair(const std::vector<uint8_t>& patient, const std::vector<uint8_t>& visit,
                            const PairLock& lock) {
  const PairTargets& pair = lock.Pair();
  if (!pair.Patient) return FileRefusal(pair.Patient.Code(), "Patient", pair.Patient.Why());
  if (!pair.Visit) return FileRefusal(pair.Visit.Code(), "Visit", pair.Visit.Why());
  const FileTarget& patientTarget = pair.Patient.Value();
  const FileTarget& visitTarget = pair.Visit.Value();
  if (patientTarget.Path == visitTarget.Path)
    return FileRefusal(runtime::kAccessDenied, "Visit", "it is the same file as Patient");
  SaveIntent in;
  in.Patient = patientTarget.Path;
  in.Visit = visitTarget.Path;
  if (support::Result<> ok = CheckReplaceable(patientTarget); !ok)
    return FileRefusal(ok.Code(), "Patient", ok.Why());
  if (support::Result<> ok = CheckReplaceable(visitTarget); !ok)
    return FileRefusal(ok.Code(), "Visit", ok.Why());

  // Everything that can fail for want of space or rights is done before the first rename.
  support::Result<std::string> made = WriteBeside(
      in.Patient, ".new-", patient, patientTarget.Exists ? &patientTarget.Status : nullptr);
  if (!made) return FileRefusal(made.Code(), "Patient", made.Why());
  in.PatientNew = made.Value();
  in.NewPatient = FingerprintOf(patient);
  made = WriteBeside(in.Visit, ".new-", visit, visitTarget.Exists ? &visitTarget.Status : nullptr);
  if (!made) {
    RemoveIfThere(in.PatientNew);
    return FileRefusal(made.Code(), "Visit", made.Why());
  }
  in.VisitNew = made.Value();
  in.NewVisit = FingerprintOf(visit);
  if (patientTarget.Exists) {
    support::Result<std::string> kept = KeepOld(in.Patient, patientTarget.Status);
    std::optional<Fingerprint> old;
    if (kept) {
      in.PatientOld = kept.Value();
      old = FingerprintOfFile(in.PatientOld);
    }
    if (!kept || !old) {
      RemoveIfThere(in.PatientNew);
      RemoveIfThere(in.VisitNew);
      RemoveIfThere(in.PatientOld);
      if (!kept) return FileRefusal(kept.Code(), "Patient", kept.Why());
      return FileRefusal(runtime::kReadPastEnd, "Patient", "the old Patient cannot be read back");
    }
    in.OldPatient = *old;
  }
  if (support::Result<> written = WriteIntent(in); !written) {
    RemoveIfThere(in.PatientNew);
    RemoveIfThere(in.VisitNew);
    RemoveIfThere(in.PatientOld);
    return FileRefusal(written.Code(), kIntentFile, written.Why());
  }
  support::Result<> moved = MoveOver(in.PatientNew, in.Patient, "Patient");
  const bool patientMoved = moved.Ok();
  if (patientMoved) moved = MoveOver(in.VisitNew, in.Visit, "Visit");
  if (!moved) {
    MarkBack(in);
    in.Back = true;
    std::string undo;
    if (support::Result<> back = RollBack(in); !back) {
      // The intent stays: the next program that saves here tries the undo again.
      undo = "; the old Patient could not be put back (" + back.Why() + "): see " +
             ShownIntent(runtime::FolderOf(in.Patient));
    } else {
      Done(in);
      if (patientMoved) undo = "; Patient was put back as it was";
    }
    return FileRefusal(moved.Code(), patientMoved ? "Visit" : "Patient", moved.Why() + undo);
  }
  Done(in);
  return {};
}

// ---- Reading ----------------------------------------------------------------------------

namespace {

// What a reader went by: the targets and every intent file it looked at, the committed
// saves among them that stand for one of the two files.
struct Look {
  PairTargets Pair;
  std::vector<FoundIntent> Intents;
  std::optional<SaveIntent> ForPatient, ForVisit;
  bool Interrupted = false;  // an intent file of any kind lies beside the files
};

const FoundIntent* LookedAt(std::vector<FoundIntent>& intents, const std::string& folder) {
  for (const FoundIntent& f : intents)
    if (f.Folder == folder) return &f;
  intents.push_back(ReadIntentIn(folder));
  return &intents.back();
}

// Refused when an intent beside the files cannot be read.
support::Result<Look> LookAtPair() {
  Look look;
  look.Pair = Targets();
  for (const std::string& folder : PairFolders(look.Pair)) {
    look.Intents.push_back(ReadIntentIn(folder));
    if (look.Intents.back().Is == FoundIntent::Unreadable)
      return UnreadableRefusal(look.Intents.back());
    if (look.Intents.back().Is != FoundIntent::Absent) look.Interrupted = true;
  }
  const size_t beside = look.Intents.size();
  for (size_t i = 0; i < beside; ++i) {
    if (look.Intents[i].Is != FoundIntent::Whole) continue;
    const std::string folder = look.Intents[i].Folder;
    const std::optional<SaveIntent> in =
        Committed(look.Intents[i].Intent, folder,
                  [&](const std::string& other) { return LookedAt(look.Intents, other); });
    if (!in) continue;  // stands for the old pair: the record files as they are
    if (look.Pair.Patient && in->Patient == look.Pair.Patient.Value().Path) look.ForPatient = *in;
    if (look.Pair.Visit && in->Visit == look.Pair.Visit.Value().Path) look.ForVisit = *in;
  }
  return look;
}

// One record file as a reader took it.
struct Taken {
  support::Result<OpenedFile> File = support::Refused{""};
  std::string From, Target;             // the file opened, where the record name leads
  std::optional<Fingerprint> Expected;  // what an intent says the file must be
};

Taken Take(const char* name, const support::Result<FileTarget>& target,
           const std::optional<SaveIntent>& in, bool patient, size_t limit) {
  Taken t;
  if (!target) {
    // From the name itself, so that its refusal says why.
    support::Result<std::vector<uint8_t>> read = ReadRecordFile(name, limit);
    t.File = support::Refused{read.Why(), read.Code()};
    return t;
  }
  t.Target = t.From = target.Value().Path;
  if (in) {
    const std::string& made = patient ? in->PatientNew : in->VisitNew;
    if (!in->Back) {
      if (Present(made)) t.From = made;
      t.Expected = patient ? in->NewPatient : in->NewVisit;
    } else if (patient && in->PatientOld.empty()) {
      // Undone, the pair had no Patient.
      t.File = support::Refused{HostReason(ENOENT), runtime::kFileNotFound};
      return t;
    } else if (patient) {
      if (Present(in->PatientOld)) t.From = in->PatientOld;
      t.Expected = in->OldPatient;
    }
    if (t.Expected) limit = std::max(limit, kFingerprintBytes);
  }
  t.File = OpenAndRead(t.From, limit);
  // A new file of a save under way has just been renamed into place.
  if (!t.File && t.File.Code() == runtime::kFileNotFound && t.From != t.Target) {
    t.From = t.Target;
    t.File = OpenAndRead(t.From, limit);
  }
  return t;
}

bool SameFile(const std::string& path, const struct stat& held) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
}

// Whether what the reader took is what it went by: nothing changed since it looked.
bool Still(const Look& look, const Taken& patient, const Taken& visit) {
  if (!SameTargets(look.Pair, Targets())) return false;
  for (const FoundIntent& f : look.Intents)
    if (!(ReadIntentIn(f.Folder) == f)) return false;
  for (const Taken* t : {&patient, &visit}) {
    if (!t->File) continue;
    const OpenedFile& file = t->File.Value();
    if (!SameFile(t->From, file.Status) && !SameFile(t->Target, file.Status)) return false;
    if (t->Expected &&
        FingerprintOf(file.Bytes, static_cast<uint64_t>(file.Status.st_size)) != *t->Expected)
      return false;
  }
  return true;
}

support::Result<std::vector<uint8_t>> BytesOf(Taken& t, size_t limit) {
  if (!t.File) return support::Refused{t.File.Why(), t.File.Code()};
  std::vector<uint8_t> bytes = std::move(t.File.Value().Bytes);
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

}  // namespace

support::Result<PairRead> ReadPair(size_t patientSize, size_t visitSize) {
  bool finishing = true;
  for (int attempt = 0; attempt < kFreeReads; ++attempt) {
    const support::Result<Look> looked = LookAtPair();
    if (!looked) return looked.Refusal();
    const Look& look = looked.Value();
    if (look.Interrupted && finishing) {
      // An interrupted save that nobody is finishing now is finished here, where this
      // user may.
      support::Result<PairLock> lock = PairLock::Take(PairLock::Mode::Try);
      if (!lock) return lock.Refusal();
      if (lock.Value().Held() && lock.Value().MayWrite()) {
        if (support::Result<> done = FinishInterruptedSave(lock.Value()); !done)
          return done.Refusal();
        continue;
      }
      if (lock.Value().Held()) finishing = false;  // not this user's to finish
    }
    Taken patient = Take("Patient", look.Pair.Patient, look.ForPatient, true, patientSize);
    Taken visit = Take("Visit", look.Pair.Visit, look.ForVisit, false, visitSize);
    if (Still(look, patient, visit))
      return PairRead{BytesOf(patient, patientSize), BytesOf(visit, visitSize)};
    // Another program is saving: give it the moment it needs, a longer one each time.
    if (attempt < 2) {
      ::sched_yield();
    } else {
      ::usleep(kFirstPause << (attempt - 2));
    }
  }
  // Saves keep coming: read while they wait, which they do for this read alone.
  const support::Result<PairLock> lock = PairLock::Take(PairLock::Mode::Shared);
  if (!lock) return lock.Refusal();
  for (int attempt = 0;; ++attempt) {
    const support::Result<Look> looked = LookAtPair();
    if (!looked) return looked.Refusal();
    const Look& look = looked.Value();
    Taken patient = Take("Patient", look.Pair.Patient, look.ForPatient, true, patientSize);
    Taken visit = Take("Visit", look.Pair.Visit, look.ForVisit, false, visitSize);
    if (Still(look, patient, visit))
      return PairRead{BytesOf(patient, patientSize), BytesOf(visit, visitSize)};
    const std::optional<SaveIntent>& in = look.ForVisit ? look.ForVisit : look.ForPatient;
    // No save can change the files under the lock: these are not as the save wrote them.
    if (in)
      return FileRefusal(runtime::kFileNotFound, ShownIntent(runtime::FolderOf(in->Visit)),
                         "an interrupted save names files that are not there as it wrote them",
                         support::refusal::InterruptedSave);
    if (attempt == 3)
      return FileRefusal(runtime::kAccessDenied, "Patient",
                         "the record files keep moving while they are read");
  }
}

// ---- The recorder's claim ---------------------------------------------------------------

namespace {

int ClaimFd = -1;
runtime::ExitHandler SavedExit = nullptr;

void ReleaseClaim() {
  runtime::ExitProc = SavedExit;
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

// The process a claim's text names ("replay (process 4242)"), 0 when it names none.
pid_t ClaimedBy(const std::string& who) {
  const size_t at = who.rfind("(process ");
  if (at == std::string::npos) return 0;
  const long pid = std::strtol(who.c_str() + at + 9, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool Alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// How long a claim held by no living recorder is waited for: another program that found
// it stale holds its lock for the moment it takes to remove it.
constexpr int kClaimTries = 500;
constexpr useconds_t kClaimPause = 2000;

}  // namespace

support::Result<> ClaimForRecording(const std::string& program) {
  for (int attempt = 0; ClaimFd < 0; ++attempt) {
    int fd = ::open(kClaimFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
      const int err = errno;
      return FileRefusal(IoErrorCode(err, IoOp::Create, kClaimFile), CurrentFolder(),
                         "a recording could not be saved in this folder: " + HostReason(err));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return FileRefusal(runtime::kNotRegularFile, kClaimFile, KindOf(held.st_mode));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char text[256] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      ::close(fd);
      std::string who = n > 0 ? std::string(text, static_cast<size_t>(n)) : "another program";
      while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
      if (err != EWOULDBLOCK)
        return FileRefusal(IoErrorCode(err, IoOp::Open, kClaimFile), kClaimFile, HostReason(err));
      // The lock of a claim whose recorder is gone is held only by a program that is
      // removing it, or by a recorder that has not yet written its name: a moment.
      if (!Alive(ClaimedBy(who)) && attempt < kClaimTries) {
        runtime::PollSignals();
        ::usleep(kClaimPause);
        continue;
      }
      return FileRefusal(runtime::kAccessDenied, "Visit", who + " is recording in this folder",
                         support::refusal::Recording);
    }
    // The one that held it may have removed the name meanwhile: only the file the name
    // still leads to counts.
    if (::stat(kClaimFile, &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      ::close(fd);
      if (attempt < kClaimTries) continue;
      return FileRefusal(runtime::kAccessDenied, "Visit", "the recording claim keeps changing",
                         support::refusal::Recording);
    }
    const std::string who = program + " (process " + std::to_string(::getpid()) + ")\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, who.data(), who.size(), 0) < 0) {
      // The lock is what counts; the name in it only helps the message of a second one.
    }
    ClaimFd = fd;
    SavedExit = runtime::ExitProc;
    runtime::ExitProc = ReleaseClaim;
  }
  return {};
}

support::Result<> CheckSaveable(const PairTargets& pair) {
  const std::pair<const char*, const support::Result<FileTarget>*> both[] = {
      {"Patient", &pair.Patient}, {"Visit", &pair.Visit}};
  for (const auto& [name, found] : both) {
    if (!*found) return FileRefusal(found->Code(), name, found->Why());
    const FileTarget& target = found->Value();
    if (!target.Exists) return FileRefusal(runtime::kFileNotFound, name, "");
    if (support::Result<> ok = CheckReplaceable(target); !ok)
      return FileRefusal(ok.Code(), name, ok.Why());
  }
  if (pair.Patient.Value().Path == pair.Visit.Value().Path)
    return FileRefusal(runtime::kAccessDenied, "Visit", "it is the same file as Patient");
  return {};
}

}  // namespace records
