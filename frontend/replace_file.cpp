/*
 * Both forms end in one rename and one clean-up: the byte form only supplies a callback that fills
 * the temporary file.
 */
#include "frontend/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/runtime.h"

namespace {

Result<> CannotWrite(const std::string& path, int err) {
  return Refused{"cannot write " + path + ": " + std::strerror(err)};
}

}  // namespace

Result<> ReplaceFile(const std::string& path,
                     const std::function<Result<>(const std::string& temp)>& write) {
  // Same folder as the target, since rename cannot move a file across file systems.
  const std::string temp = path + ".part";
  Result<> written = write(temp);
  if (written && std::rename(temp.c_str(), path.c_str()) != 0) written = CannotWrite(path, errno);
  if (!written) std::remove(temp.c_str());
  return written;
}

Result<> ReplaceFile(const std::string& path, const std::string& bytes) {
  return ReplaceFile(path, [&](const std::string& temp) -> Result<> {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return CannotWrite(path, errno);
    int err = platform::WriteAll(fd, bytes.data(), bytes.size());
    // Closes even after a failed write and keeps the earlier error; close itself can report a
    // write that failed late.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return CannotWrite(path, err);
    return {};
  });
}
