/*
 * Writes new content under a reserved name in the destination's own folder and renames it over the
 * destination as the last step. A caller opens an OutputFile, fills it by name or through its
 * stream, then either commits it or keeps it aside; a failed commit or destruction before either
 * goes through Discard. The Done flag is what they share: while it is false, the object owns a
 * file that must be unlinked. Destinations that are neither regular files nor folders skip the
 * reservation and the rename.
 */
#include "records/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/runtime.h"

namespace records {

namespace {

using runtime::IoErrorCode;
using runtime::IoOp;

support::Refused CannotWrite(const std::string& path, const std::string& why, int code) {
  return support::Refused{"cannot write " + path + ": " + why, code};
}

support::Refused CannotWrite(const std::string& path, int err, IoOp op) {
  return CannotWrite(path, std::strerror(err), IoErrorCode(err, op, path));
}

// A name beside `place` that no file has, taken by creating the file empty (so that no
// other writer, and no file of the user's, can be it); "" when none could be made.
std::string ReserveBeside(const std::string& place, int& err) {
  // The counter outlives the call, so a process does not reuse a name it has tried: for "out.png"
  // and process 4242, the first is "out.png.part-4242-0" and the next "out.png.part-4242-1".
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        place + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a taken name is worth another try; a missing folder or denied permission would fail the
    // same way under the next number.
    if (errno != EEXIST) {
      err = errno;
      return "";
    }
  }
  err = EEXIST;
  return "";
}

// Best effort: the rename has already happened when this runs, so a failure here is not reported.
void SyncFolder(const std::string& path) {
  const int dfd = ::open(runtime::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

support::Result<> CheckNotRecordFile(const std::string& path) {
  // stat follows links, and device plus inode identify the file itself, so a differently spelled
  // path or a hard link still matches.
  struct stat out {};
  if (::stat(path.c_str(), &out) != 0) return {};
  for (const char* name : {"Patient", "Visit"}) {
    struct stat record {};
    if (::stat(name, &record) != 0) continue;
    if (record.st_dev == out.st_dev && record.st_ino == out.st_ino)
      return CannotWrite(path, std::string("it is the record file ") + name,
                         runtime::kAccessDenied);
  }
  return {};
}

support::Result<OutputFile> OutputFile::Open(const std::string& path) {
  if (support::Result<> ok = CheckNotRecordFile(path); !ok)
    return support::Refused{ok.Why(), ok.Code()};
  OutputFile file;
  file.Path = file.Place = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return CannotWrite(path, "it is a folder", runtime::kNotRegularFile);
    if (!S_ISREG(st.st_mode)) {
      // A FIFO, a terminal, /dev/null: written as it is.
      file.Direct = true;
      file.Writing = path;
      return file;
    }
    file.Existed = true;
    // Keeps the permission and set-id bits and drops the file type: 0100644 becomes 0644.
    file.Mode = static_cast<int>(st.st_mode & 07777);
    file.Owner = static_cast<int>(st.st_uid);
    file.Group = static_cast<int>(st.st_gid);
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
      // Through a link, the file it leads to is replaced; the link stays.
      char* real = ::realpath(path.c_str(), nullptr);
      if (real == nullptr) return CannotWrite(path, errno, IoOp::Open);
      file.Place = real;
      std::free(real);
    }
  }
  int err = 0;
  // Reserving beside Place, not Path, puts the new file in the folder of a link's target, where
  // the final rename needs no move between folders.
  file.Writing = ReserveBeside(file.Place, err);
  if (file.Writing.empty()) return CannotWrite(path, err, IoOp::Create);
  // Set only once a file is reserved, so the earlier returns leave the destructor nothing to
  // unlink.
  file.Done = false;
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept {
  *this = std::move(other);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    Path = std::move(other.Path);
    Place = std::move(other.Place);
    Writing = std::move(other.Writing);
    Direct = other.Direct;
    Existed = other.Existed;
    Done = other.Done;
    Mode = other.Mode;
    Owner = other.Owner;
    Group = other.Group;
    Out = other.Out;
    // The source gives up both the file and the stream; otherwise its destructor would close and
    // remove what this object now owns.
    other.Done = true;
    other.Out = nullptr;
  }
  return *this;
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (Out != nullptr) {
    std::fclose(Out);
    Out = nullptr;
  }
  // A direct destination is the user's own FIFO or device, so it is never unlinked.
  if (!Done && !Direct) ::unlink(Writing.c_str());
  Done = true;
}

std::FILE* OutputFile::Stream() {
  if (Out == nullptr && !Writing.empty()) Out = std::fopen(Writing.c_str(), Direct ? "w" : "wb");
  return Out;
}

support::Result<> OutputFile::Commit() {
  int err = 0;
  if (Out != nullptr) {
    const bool flushed = std::fflush(Out) == 0 && std::ferror(Out) == 0;
    // errno is taken before fclose can change it; a stream error that left errno at 0 is reported
    // as EIO.
    err = flushed ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(Out) != 0 && err == 0) err = errno;
    Out = nullptr;
  }
  if (Direct || err != 0) {
    Discard();
    if (err != 0) return CannotWrite(Path, err, IoOp::Write);
    return {};
  }
  // The written file on the disk, with the old one's mode and owner, before it takes the
  // name: a crash after the rename finds the new content, not an empty file.
  const int fd = ::open(Writing.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) err = errno;
  if (fd >= 0 && Existed) {
    if ((static_cast<int>(::geteuid()) != Owner || static_cast<int>(::getegid()) != Group) &&
        ::fchown(fd, static_cast<uid_t>(Owner), static_cast<gid_t>(Group)) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(Group)) != 0) {
      // Neither is this user's to give: the new file is theirs, with the old mode.
    }
    // The mode comes after the owner because a change of owner can clear set-id bits.
    if (::fchmod(fd, static_cast<mode_t>(Mode)) != 0) err = errno;
  }
  if (fd >= 0 && err == 0 && ::fsync(fd) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  if (err == 0 && std::rename(Writing.c_str(), Place.c_str()) != 0) err = errno;
  if (err != 0) {
    Discard();
    return CannotWrite(Path, err, IoOp::Write);
  }
  // The reserved name is gone after the rename, so Discard must not try to unlink it.
  Done = true;
  SyncFolder(Place);
  return {};
}

std::string OutputFile::KeepAside() {
  if (Out != nullptr) {
    std::fclose(Out);
    Out = nullptr;
  }
  // Hands the file to the caller: the destructor will no longer remove it.
  Done = true;
  return Writing;
}

support::Result<> ReplaceFile(
    const std::string& path,
    const std::function<support::Result<>(const std::string& file)>& write) {
  support::Result<OutputFile> opened = OutputFile::Open(path);
  if (!opened) return support::Refused{opened.Why(), opened.Code()};
  OutputFile& out = opened.Value();
  if (support::Result<> written = write(out.Name()); !written) return written;  // the file goes
  return out.Commit();
}

support::Result<> ReplaceFile(const std::string& path, const std::string& bytes) {
  return ReplaceFile(path, [&](const std::string& file) -> support::Result<> {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Messages name the path asked for, not the temporary file.
    if (fd < 0) return CannotWrite(path, errno, IoOp::Create);
    int err = runtime::WriteAll(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return CannotWrite(path, err, IoOp::Write);
    return {};
  });
}

}  // namespace records
