// The board driver against a scripted bus: a small fake of the board at the two ports
// that answers the command exchanges from a script and logs every byte written.
#include "acquire/board_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "chips/ports.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"

namespace {

using namespace acquire;

struct Write {
  uint16_t Port;
  uint8_t Value;
  bool operator==(const Write&) const = default;
};

// The scripted board. Status: ready while no result byte waits, result byte waiting
// while one does, the composite error bit while ErrorFlag is set; NotReadyReads status
// reads after the next reset answer 0 first (a board slow to come back).
struct ScriptedBoard {
  uint8_t IdCode = 0x52;
  uint16_t ErrorRegister = 0;
  bool ErrorFlag = false;
  bool ErrorAfterReset = false;    // the error bit comes up with the reset
  bool ErrorAfterConvert = false;  // ... with each conversion
  bool ClearFlagOnErrorRead = false;
  uint16_t Conversion = 0x0ABC;
  long NotReadyReads = 0;
  bool Empty = false;              // nothing at the ports: 0xFF everywhere
  bool StuckAfterReset = false;    // status 0 forever after the reset
  std::deque<uint8_t> Results;
  std::vector<Write> Writes;
  long StatusReads = 0;
  int ParamsExpected = 0;
  uint8_t PendingCommand = 0;
  bool Stuck = false;

  uint8_t Status() {
    ++StatusReads;
    if (Empty) return 0xFF;
    if (Stuck) return 0x00;
    if (NotReadyReads > 0) {
      --NotReadyReads;
      return 0x00;
    }
    uint8_t s = Results.empty() ? 0x04 : 0x01;
    if (ErrorFlag) s |= 0x80;
    return s;
  }
  uint8_t Data() {
    if (Empty) return 0xFF;
    if (Results.empty()) return 0x5A;  // a stale byte
    const uint8_t b = Results.front();
    Results.pop_front();
    return b;
  }
  void Command(uint8_t v) {
    Writes.push_back({acquire::CommandPort, v});
    if (Empty) return;
    switch (v) {
      case 0x00:
        Results = {IdCode};
        ErrorFlag = ErrorAfterReset;
        if (StuckAfterReset) Stuck = true;
        break;
      case 0x01:
        Results = {static_cast<uint8_t>(ErrorRegister & 0xFF), static_cast<uint8_t>(ErrorRegister >> 8)};
        if (ClearFlagOnErrorRead) ErrorFlag = false;
        break;
      case 0x03:
        PendingCommand = v;
        ParamsExpected = 2;
        break;
      case 0x0C:
        PendingCommand = v;
        ParamsExpected = 2;
        break;
      default:
        break;
    }
  }
  void DataOut(uint8_t v) {
    Writes.push_back({acquire::DataPort, v});
    if (ParamsExpected > 0 && --ParamsExpected == 0 && PendingCommand == 0x0C) {
      Results = {static_cast<uint8_t>(Conversion & 0xFF), static_cast<uint8_t>(Conversion >> 8)};
      ErrorFlag = ErrorAfterConvert;
    }
  }
  // The bytes written after the first write of `command` to the command port.
  std::vector<Write> After(uint8_t command) const {
    for (size_t i = 0; i < Writes.size(); ++i)
      if (Writes[i] == Write{acquire::CommandPort, command})
        return std::vector<Write>(Writes.begin() + static_cast<long>(i) + 1, Writes.end());
    return {};
  }
};

ScriptedBoard* fake = nullptr;

uint8_t FakeIn(uint16_t port) { return port == acquire::CommandPort ? fake->Status() : fake->Data(); }
void FakeOut(uint16_t port, uint8_t value) {
  if (port == acquire::CommandPort)
    fake->Command(value);
  else
    fake->DataOut(value);
}

class DriverTest : public ::testing::Test {
 protected:
  ScriptedBoard board;
  void SetUp() override {
    fake = &board;
    chips::ClaimPorts(acquire::DataPort, acquire::CommandPort, FakeIn, FakeOut);
  }
  void TearDown() override {
    chips::ReleasePorts(acquire::DataPort, acquire::CommandPort);
    fake = nullptr;
  }
};

TEST_F(DriverTest, NoCardIsFatalBeforeAnyByteIsWritten) {
  board.Empty = true;
  const ChildResult r = RunInChild([] {
    // The program's end reports how many bytes reached the ports before it.
    runtime::ExitProc = [] { std::printf("writes %zu\n", fake->Writes.size()); };
    acquire::StartBoard(1);
  });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "Fatal Error:DT Acquisition Board not Found 255\nwrites 0\n");
}

struct ModelCase {
  uint8_t Code;
  const char* Name;
  uint16_t Period;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.Name; }

class ModelTest : public DriverTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, IdentifiesTheModelAndSetsItsClock) {
  const ModelCase c = GetParam();
  board.IdCode = c.Code;
  acquire::StartBoard(1);
  ASSERT_TRUE(acquire::BoardIdentified);
  EXPECT_EQ(acquire::CurrentBoard.Name, c.Name);
  EXPECT_EQ(board.After(0x03), (std::vector<Write>{{acquire::DataPort, static_cast<uint8_t>(c.Period & 0xFF)},
                                                 {acquire::DataPort, static_cast<uint8_t>(c.Period >> 8)},
                                                 {acquire::CommandPort, 0x0F},
                                                 {acquire::CommandPort, 0x01}}));
}

INSTANTIATE_TEST_SUITE_P(Codes, ModelTest,
                         ::testing::Values(ModelCase{0x02, "DT2801", 29},
                                           ModelCase{0x12, "DT2805", 29},
                                           ModelCase{0x2F, "DT2808", 121},
                                           ModelCase{0x52, "DT2801-A", 29},
                                           ModelCase{0x80, "DT2801/5716", 160},
                                           ModelCase{0x9C, "DT2805/5716", 160},
                                           ModelCase{0xA2, "DT2818", 15}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Code%02X", info.param.Code);
                           return std::string(name);
                         });

TEST_F(DriverTest, StartSequenceStopsOnTheDataPortFirst) {
  acquire::StartBoard(0x0105);
  EXPECT_EQ(acquire::GainCode, 0x05);
  ASSERT_GE(board.Writes.size(), 4u);
  // InitBoard: stop on the data port, reset; then StopBoard: stop and reset on the
  // command port; then the clock.
  EXPECT_EQ(board.Writes[0], (Write{acquire::DataPort, 0x0F}));
  EXPECT_EQ(board.Writes[1], (Write{acquire::CommandPort, 0x00}));
  EXPECT_EQ(board.Writes[2], (Write{acquire::CommandPort, 0x0F}));
  EXPECT_EQ(board.Writes[3], (Write{acquire::CommandPort, 0x00}));
  EXPECT_EQ(board.Writes[4], (Write{acquire::CommandPort, 0x03}));
}

TEST_F(DriverTest, ConversionExchangeAndResult) {
  acquire::StartBoard(0x0203);
  board.Writes.clear();
  board.Conversion = 0x0F3A;
  EXPECT_EQ(acquire::ReadChannel(0x0107), 0x0F3A);
  EXPECT_EQ(board.Writes, (std::vector<Write>{{acquire::CommandPort, 0x0C}, {acquire::DataPort, 0x03}, {acquire::DataPort, 0x07}}));
}

TEST_F(DriverTest, UnknownModelCodeOrErrorAfterResetIsFatalFive) {
  for (uint8_t code : {0x30, 0x40, 0x62, 0x70, 0xB0, 0xF1}) {
    ScriptedBoard b;
    b.IdCode = code;
    fake = &b;
    const ChildResult r = RunInChild([] { acquire::StartBoard(1); });
    EXPECT_EQ(r.ExitCode, 1) << int(code);
    EXPECT_EQ(r.Output, "Fatal Error:Inappropriate clock frequency 4\n") << int(code);
  }
  ScriptedBoard b;
  b.ErrorAfterReset = true;
  b.ErrorRegister = 0x0004;
  fake = &b;
  const ChildResult r = RunInChild([] { acquire::StartBoard(1); });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "Error in Clock set\nFatal Error:Inappropriate clock frequency 132\n");
  fake = &board;
}

TEST_F(DriverTest, ClockOutsideTheModelsRangeIsFatal) {
  acquire::StartBoard(1);  // DT2801-A, highest rate 27500
  for (uint16_t f : {27501, 60000, 1, 0}) {
    const ChildResult r = RunInChild([f] { acquire::SetBoardClock(f); });
    EXPECT_EQ(r.ExitCode, 1) << f;
    EXPECT_EQ(r.Output, "Fatal Error:Inappropriate clock frequency 4\n") << f;
  }
  // 800000 / 13 is 61538.46...: the period 61538 fits, 12 would be 66666.7.
  board.Writes.clear();
  acquire::SetBoardClock(13);
  EXPECT_EQ(board.After(0x03)[0], (Write{acquire::DataPort, static_cast<uint8_t>(61538 & 0xFF)}));
  const ChildResult r = RunInChild([] { acquire::SetBoardClock(12); });
  EXPECT_EQ(r.ExitCode, 1);
}

TEST_F(DriverTest, PollLimitIsNineHundredThousand) {
  acquire::StartBoard(1);
  // Ready again on the 899 999th re-read: the counter has not run out.
  board.NotReadyReads = 899999;
  board.StatusReads = 0;
  acquire::WaitStatus(4);
  EXPECT_EQ(board.StatusReads, 900000);
  // Ready only on the 900 000th re-read: the counter is at 0, which counts as run out.
  board.NotReadyReads = 900000;
  board.StatusReads = 0;
  const ChildResult r = RunInChild([] { acquire::WaitStatus(4); });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "Fatal Error:DT not Responding 4\n");
}

TEST_F(DriverTest, BoardThatNeverAnswersTheResetIsFatalThree) {
  board.StuckAfterReset = true;
  const ChildResult r = RunInChild([] { acquire::StartBoard(1); });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "Fatal Error:DT not Responding 0\n");
}

TEST_F(DriverTest, WriteBusyPollWaitsForBitOneToClear) {
  acquire::StartBoard(1);
  board.StatusReads = 0;
  acquire::WaitStatus(2);  // status 0x04: bit 1 clear at once
  EXPECT_EQ(board.StatusReads, 1);
  board.NotReadyReads = 10;  // status 0: bit 1 clear as well
  board.StatusReads = 0;
  acquire::WaitStatus(2);
  EXPECT_EQ(board.StatusReads, 1);
  board.NotReadyReads = 10;
  board.StatusReads = 0;
  acquire::WaitStatus(5);  // waits for the ready or the result bit
  EXPECT_EQ(board.StatusReads, 11);
}

struct ErrorCase {
  uint16_t Register;
  bool ClearFlag;
  const char* Output;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  char text[48];
  std::snprintf(text, sizeof text, "register 0x%04X%s", c.Register,
                c.ClearFlag ? ", flag gone" : "");
  *os << text;
}

class ErrorRegisterTest : public DriverTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorRegisterTest, ConversionErrorIsReportedAndTheValueKept) {
  const ErrorCase c = GetParam();
  acquire::StartBoard(1);
  board.ErrorAfterConvert = true;
  board.ErrorRegister = c.Register;
  board.ClearFlagOnErrorRead = c.ClearFlag;
  board.Conversion = 1234;
  uint16_t value = 0;
  const ChildResult r = RunInChild([&] {
    value = acquire::ReadChannel(0);
    std::printf("value %u\n", value);
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, std::string(c.Output) + "value 1234\n");
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ErrorRegisterTest,
    ::testing::Values(ErrorCase{0x2000, false, "Error in Data where command expected\n"},
                      ErrorCase{0x0300, false, "Error in A/D Gain\n"},
                      ErrorCase{0x0100, false, "Error in A/D Channel\n"},
                      ErrorCase{0x0400, false, "Error in A/D Clock \n"},
                      ErrorCase{0x0001, false, "Error in Reserved\n"},
                      ErrorCase{0x8001, false, "Error in Reserved\n"},
                      // The composite flag set but the register empty: nothing.
                      ErrorCase{0x0000, false, ""},
                      // The flag gone by the time the register is read: nothing.
                      ErrorCase{0x2000, true, ""}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      char name[32];
      std::snprintf(name, sizeof name, "Register%04X%s", info.param.Register,
                    info.param.ClearFlag ? "FlagGone" : "");
      return std::string(name);
    });

TEST(ReportBoardError, NumbersOutsideTheTable) {
  struct Case {
    int16_t N;
    const char* Output;
  };
  for (Case c : {Case{0, ""}, Case{1, "Error in Reserved\n"}, Case{2, "Error in Command Overwrite\n"},
                 Case{16, "Error in Reserved\n"}, Case{17, "Unknown error 17\n"},
                 Case{-3, "Unknown error -3\n"}}) {
    const ChildResult r = RunInChild([&] { acquire::ReportBoardError(c.N); });
    EXPECT_EQ(r.Output, c.Output) << c.N;
  }
}

TEST_F(DriverTest, StopBoardSequence) {
  acquire::StartBoard(1);
  board.Writes.clear();
  acquire::StopBoard();
  EXPECT_EQ(board.Writes, (std::vector<Write>{{acquire::CommandPort, 0x0F}, {acquire::CommandPort, 0x00}}));
  EXPECT_TRUE(board.Results.empty());  // the identification code was read and dropped
}

}  // namespace
