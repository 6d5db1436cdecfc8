// The program's run time: the exit-handler chain, Halt, the run-time error report and
// the signal path. Every program end goes through Halt.
//
//   ExitProc          the one program-wide exit handler slot
//   Halt              runs the handler chain, flushes stdout, ends the process
//   RunError          "Runtime error N: ..." on stdout, then Halt(N)
//   ReportRunError    the same line on a stream of the program's choice, without the halt
//   IoErrorCode       the run-time error number of a failed file operation
//   FileError         RunError for a failed operation on a named file
//   FileErrorText, FileRefusal   its text, and a refusal that carries it and the number,
//                     for a library that hands the failure back to the program
//   StartRuntime      installs the signal path (every signal that ends a program)
//   PollSignals       halts with 128 + signal when one has arrived
//   WaitReadable      waits for input to read; a signal ends the program there
//   AddHaltAction     a device's last word at every program end (after the chain)
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include "support/result.h"

namespace runtime {

using ExitHandler = void (*)();

// A module that must undo something saves this slot, installs its own handler and,
// when its handler runs, first puts the saved one back.
extern ExitHandler ExitProc;

[[noreturn]] void Halt(int code);

// Run-time error numbers of the file operations.
enum : int {
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kReadPastEnd = 100,
  kWriteFailed = 101,
  kFileNotOpen = 103,
  kNotRegularFile = 104,  // a folder, device, FIFO or socket where a file was expected
  kNotTextFile = 106,     // a recorded file with no line end within kMaxTextLine bytes
};

// The signals that end a program; each ends it through Halt(128 + signal).
inline constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,
                                         SIGUSR2, SIGPIPE, SIGALRM, SIGTERM};

// The folder a file name lies in: "." for a bare name, "/" for one at the root.
std::string FolderOf(const std::string& path);

// Writes all of `size` bytes to `fd`, at `offset` when it is not negative; 0 or the host
// error (ENOSPC when the device takes nothing more). An interrupted write is resumed.
int WriteAll(int fd, const void* data, size_t size, long long offset = -1);

enum class IoOp { Open, Read, Write, Close, Create };

// The number for a host error of an operation on `path`: ENOENT on the file itself is 2,
// on its folder 3 (as are a name too long and a loop of links); anything unlisted is 101
// for writes and 100 for reads.
int IoErrorCode(int errnum, IoOp op, const std::string& path);

// The plain explanation that follows the number ("file not found", ...).
std::string IoErrorText(int code);

// One line "Runtime error N: <explanation>" on stdout, then Halt(N). When a signal has
// arrived (it may be what made the operation fail) the program ends with the signal's
// code instead, as at any other platform call.
[[noreturn]] void RunError(int code, const std::string& explanation);

// RunError's line on `to`, flushed, and no halt: for a program that reports elsewhere than
// on standard output, or ends on its own terms. A signal that has arrived ends the program
// here instead, as in RunError.
void ReportRunError(int code, const std::string& explanation, std::FILE* to);

// The explanation of a failed operation on a file: "file not found: Visit", with `detail`,
// when given, in parentheses after it (the host's own reason).
std::string FileErrorText(int code, const std::string& path, const std::string& detail = "");

// RunError for a failed operation on a file: "Runtime error 2: file not found: Visit".
[[noreturn]] void FileError(int code, const std::string& path, const std::string& detail = "");

// The same failure handed back: FileErrorText as the reason, the number as its Code, so
// that RunError(r.Code(), r.Why()) reports it as FileError would have.
support::Refused FileRefusal(int code, const std::string& path, const std::string& detail = "",
                             support::refusal::Kind kind = support::refusal::FileFailed);

// Binds the standard handles and installs the signal path. Every program calls it first.
void StartRuntime();

// The signal handlers only record the signal; the main flow ends the program here,
// through Halt(128 + signal), at its next platform call. A blocking read that a signal
// interrupts returns (no automatic restart), so the flow gets here.
void PollSignals();

// The signal recorded but not yet acted on (0 when none); for loops that must notice it
// without halting at once.
int PendingSignal();

// Waits until `fd` can be read (data, its end or an error) and returns 0, or the host
// error of the wait. A signal, also one that came just before the wait began, ends the
// program here as PollSignals does: a blocking read alone would miss that one and wait
// for input that may never come.
int WaitReadable(int fd);

// The stand-in PC's devices give the host back here (speaker silenced, terminal
// restored, window closed): Halt runs these after the exit-handler chain, the one added
// last first, each once, before it flushes stdout. Not for the system's own modules,
// which use ExitProc.
void AddHaltAction(ExitHandler action);

// Runs the halt actions now, as Halt would, without ending the process; for tests.
void RunHaltActions();

}  // namespace runtime
