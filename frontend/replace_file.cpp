#include "frontend/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/runtime.h"

namespace {

Result<> CannotWrite(const std::string& path, int err) {
  return Refused{"cannot write " + path + ": " + std::strerror(err)};
}

// A name beside `path` that no file has, taken by creating the file empty (so that no
// other writer, and no file of the user's, can be it); "" when none could be made.
std::string ReserveBeside(const std::string& path, int& err) {
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        path + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) {
      err = errno;
      return "";
    }
  }
  err = EEXIST;
  return "";
}

// The written file on the disk before it takes the name: a crash after the rename finds
// the new content, not an empty file.
int Flush(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

Result<> ReplaceFile(const std::string& path,
                     const std::function<Result<>(const std::string& temp)>& write) {
  int err = 0;
  const std::string temp = ReserveBeside(path, err);
  if (temp.empty()) return CannotWrite(path, err);
  Result<> written = write(temp);
  if (written && (err = Flush(temp)) != 0) written = CannotWrite(path, err);
  if (written && std::rename(temp.c_str(), path.c_str()) != 0) written = CannotWrite(path, errno);
  if (!written) std::remove(temp.c_str());
  return written;
}

Result<> ReplaceFile(const std::string& path, const std::string& bytes) {
  return ReplaceFile(path, [&](const std::string& temp) -> Result<> {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return CannotWrite(path, errno);
    int err = platform::WriteAll(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return CannotWrite(path, err);
    return {};
  });
}
