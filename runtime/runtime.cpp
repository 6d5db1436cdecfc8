#include "runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace runtime {

ExitHandler ExitProc = nullptr;

namespace {

volatile std::sig_atomic_t CaughtSignal = 0;
// Written by the handler too, so that a wait that began just after the last look at
// CaughtSignal, but before the signal came, still ends (WaitReadable).
int SignalPipe[2] = {-1, -1};

void RecordSignal(int sig) {
  CaughtSignal = sig;
  if (SignalPipe[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    ssize_t written = ::write(SignalPipe[1], &byte, 1);  // a full pipe wakes the wait anyway
    (void)written;
    errno = saved;
  }
}

constexpr int kMaxHaltActions = 16;
ExitHandler HaltActions[kMaxHaltActions] = {};
int HaltActionCount = 0;

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(FolderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int WriteAll(int fd, const void* data, size_t size, long long offset) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = offset >= 0 ? ::pwrite(fd, bytes + done, size - done,
                                       static_cast<off_t>(offset) + static_cast<off_t>(done))
                            : ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;  // the device takes nothing more
    done += static_cast<size_t>(n);
  }
  return 0;
}

[[noreturn]] void Halt(int code) {
  // Take the handler, clear the slot, call it; a handler may install the one it saved.
  while (ExitProc != nullptr) {
    ExitHandler handler = ExitProc;
    ExitProc = nullptr;
    handler();
  }
  RunHaltActions();
  std::fflush(stdout);
  std::_Exit(code);
}

int IoErrorCode(int errnum, IoOp op, const std::string& path) {
  const bool writing = op == IoOp::Write || op == IoOp::Create;
  switch (errnum) {
    case ENOENT:
      return FolderExists(path) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kAccessDenied;
    case EBADF:
      return kFileNotOpen;
    default:
      return writing ? kWriteFailed : kReadPastEnd;
  }
}

std::string IoErrorText(int code) {
  switch (code) {
    case kFileNotFound: return "file not found";
    case kPathNotFound: return "path not found";
    case kTooManyOpenFiles: return "too many open files";
    case kAccessDenied: return "access denied";
    case kReadPastEnd: return "read past the end of the file";
    case kWriteFailed: return "write failed";
    case kFileNotOpen: return "file not open";
    case kNotRegularFile: return "not a regular file";
    case kNotTextFile: return "not a text file";
    default: return "I/O error";
  }
}

[[noreturn]] void RunError(int code, const std::string& explanation) {
  PollSignals();
  std::printf("Runtime error %d: %s\n", code, explanation.c_str());
  Halt(code);
}

void ReportRunError(int code, const std::string& explanation, std::FILE* to) {
  PollSignals();
  std::fprintf(to, "Runtime error %d: %s\n", code, explanation.c_str());
  std::fflush(to);
}

std::string FileErrorText(int code, const std::string& path, const std::string& detail) {
  std::string text = IoErrorText(code) + ": " + path;
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

[[noreturn]] void FileError(int code, const std::string& path, const std::string& detail) {
  RunError(code, FileErrorText(code, path, detail));
}

support::Refused FileRefusal(int code, const std::string& path, const std::string& detail,
                             support::refusal::Kind kind) {
  return support::Refused{FileErrorText(code, path, detail), code, kind};
}

void StartRuntime() {
  if (SignalPipe[0] < 0 && ::pipe2(SignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    SignalPipe[0] = SignalPipe[1] = -1;  // waits then rest on the interrupted call alone
  }
  struct sigaction sa {};
  sa.sa_handler = RecordSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns so the flow can halt
  // A closed pipe also makes the write fail (EPIPE); the run then ends with 141 all the
  // same, through the exit-handler chain, rather than dying where it stands.
  for (int sig : kEndingSignals) sigaction(sig, &sa, nullptr);
}

void PollSignals() {
  int sig = CaughtSignal;
  if (sig != 0) {
    CaughtSignal = 0;
    Halt(128 + sig);
  }
}

int PendingSignal() { return CaughtSignal; }

int WaitReadable(int fd) {
  for (;;) {
    PollSignals();
    pollfd fds[2] = {{fd, POLLIN, 0}, {SignalPipe[0], POLLIN, 0}};
    if (::poll(fds, SignalPipe[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      char drained[16];
      while (::read(SignalPipe[0], drained, sizeof drained) > 0) {
      }
      continue;  // the signal's own look ends the program
    }
    if (fds[0].revents != 0) return 0;  // data, its end, or an error: the read tells
  }
}

void AddHaltAction(ExitHandler action) {
  for (int i = 0; i < HaltActionCount; ++i) {
    if (HaltActions[i] == action) return;
  }
  if (HaltActionCount < kMaxHaltActions) HaltActions[HaltActionCount++] = action;
}

void RunHaltActions() {
  // Taken off the list before it runs, so that an action that halts does not run twice.
  while (HaltActionCount > 0) {
    ExitHandler action = HaltActions[--HaltActionCount];
    action();
  }
}

}  // namespace runtime
