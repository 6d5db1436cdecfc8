#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/common/child.h"
#include "tests/common/tempdir.h"

using namespace runtime;

namespace {
ExitHandler SavedA, SavedB;
void HandlerA() {
  runtime::ExitProc = SavedA;
  std::printf("A");
}
void HandlerB() {
  runtime::ExitProc = SavedB;
  std::printf("B");
}
}  // namespace

TEST(Runtime, HaltRunsTheHandlersInReverseOrderOfInstallationThenFlushes) {
  auto r = RunInChild([] {
    SavedA = runtime::ExitProc;
    runtime::ExitProc = HandlerA;
    SavedB = runtime::ExitProc;
    runtime::ExitProc = HandlerB;
    std::printf("out:");  // still buffered: Halt must flush it
    runtime::Halt(7);
  });
  EXPECT_EQ(r.ExitCode, 7);
  EXPECT_EQ(r.Output, "out:BA");
}

TEST(Runtime, RunErrorWritesOneLineAndEndsWithItsNumber) {
  auto r = RunInChild([] { runtime::FileError(runtime::kFileNotFound, "Visit"); });
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Output, "Runtime error 2: file not found: Visit\n");
}

TEST(Runtime, HostErrorsMapToRunTimeNumbers) {
  TempDir dir;
  std::string inDir = (dir / "Visit").string();
  std::string noDir = (dir / "nowhere" / "Visit").string();
  struct {
    int err;
    IoOp op;
    std::string path;
    int code;
  } cases[] = {
      {ENOENT, IoOp::Open, inDir, 2},       {ENOENT, IoOp::Open, noDir, 3},
      {ENOTDIR, IoOp::Open, inDir, 3},      {EMFILE, IoOp::Open, inDir, 4},
      {EACCES, IoOp::Create, inDir, 5},     {EPERM, IoOp::Write, inDir, 5},
      {EROFS, IoOp::Create, inDir, 5},      {EISDIR, IoOp::Read, inDir, 5},
      {ENOSPC, IoOp::Write, inDir, 101},    {EIO, IoOp::Write, inDir, 101},
      {EFBIG, IoOp::Write, inDir, 101},     {EIO, IoOp::Read, inDir, 100},
      {EBADF, IoOp::Read, inDir, 103},      {ENOENT, IoOp::Open, "Visit", 2},
      {ENAMETOOLONG, IoOp::Open, inDir, 3}, {ELOOP, IoOp::Read, inDir, 3},
  };
  for (auto& c : cases)
    EXPECT_EQ(runtime::IoErrorCode(c.err, c.op, c.path), c.code) << c.err << " " << c.path;
}

TEST(Runtime, ASignalEndsTheProgramThroughTheExitHandlersAtTheNextPoll) {
  for (int sig : runtime::kEndingSignals) {
    auto r = RunInChild([sig] {
      runtime::StartRuntime();
      SavedA = runtime::ExitProc;
      runtime::ExitProc = HandlerA;
      ::raise(sig);
      std::printf("after-signal:");  // the handler itself ends nothing
      runtime::PollSignals();
      std::printf("not reached");
    });
    EXPECT_EQ(r.ExitCode, 128 + sig);
    EXPECT_EQ(r.Output, "after-signal:A");
  }
}

// A signal ends a wait for input however it comes: recorded a moment before the wait
// began, or taken by another thread of the program while this one waits (its wait then
// is not interrupted at all). Neither leaves it sitting on a handle nothing will ever
// be written to.
TEST(Runtime, ASignalEndsAWaitForInputHoweverItComes) {
  for (const bool otherThread : {false, true}) {
    int quiet[2];
    ASSERT_EQ(::pipe(quiet), 0);  // its writing end stays open here: no input, no end
    auto r = RunInChild([&] {
      runtime::StartRuntime();
      ::dup2(quiet[0], STDIN_FILENO);
      std::thread other;
      if (otherThread) {
        other = std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::pthread_kill(::pthread_self(), SIGTERM);  // the handler runs on this thread
          std::this_thread::sleep_for(std::chrono::seconds(10));
        });
        other.detach();
      } else {
        ::raise(SIGTERM);  // recorded, not yet looked at
      }
      ::alarm(5);  // a wait that misses it would end only here, with 142
      std::printf("waiting:");
      const int error = runtime::WaitReadable(STDIN_FILENO);
      std::printf("returned %d", error);
    });
    ::close(quiet[0]);
    ::close(quiet[1]);
    EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << (otherThread ? "another thread" : "before");
    EXPECT_EQ(r.Output, "waiting:") << (otherThread ? "another thread" : "before");
  }
}
