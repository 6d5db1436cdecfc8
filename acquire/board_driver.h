// The driver of the DT2801-series A/D board at ports 0x2EC (data) and 0x2ED (command
// and status). Every exchange is a byte at a time through the I/O bus, each step
// guarded by a bounded poll of the status register; no interrupt, no DMA.
//
//   FatalTexts, ErrorTexts   the driver's texts (its models: board_models.h)
//   StartBoard      presence test, reset, identification, board clock; the gain code
//   InitBoard       presence test, reset and identification (stops the board after)
//   SetBoardClock   the board's clock for a conversion rate
//   ReadChannel     one immediate conversion of a channel
//   StopBoard       stop and reset
//   WaitStatus      the bounded poll (modes 2, 4, 5)
//   ReadDataWord, ReadErrorRegister, ReportBoardError, FatalBoardError
//
// Loading the driver touches no port; the first access is InitBoard.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "board/board_models.h"

namespace acquire {

inline constexpr uint16_t DataPort = 0x2EC;
inline constexpr uint16_t CommandPort = 0x2ED;

// Status register bits.
inline constexpr uint8_t kStatusDataReady = 0x01;   // a result byte waits in the data port
inline constexpr uint8_t kStatusWriteBusy = 0x02;   // the last byte written not yet taken
inline constexpr uint8_t kStatusReady = 0x04;       // ready for a command
inline constexpr uint8_t kStatusNoBoard = 0x70;     // any set: nothing at these ports
inline constexpr uint8_t kStatusError = 0x80;       // composite error

// Command bytes.
inline constexpr uint8_t kCommandReset = 0x00;
inline constexpr uint8_t kCommandReadErrors = 0x01;
inline constexpr uint8_t kCommandSetClock = 0x03;
inline constexpr uint8_t kCommandConvert = 0x0C;
inline constexpr uint8_t kCommandStop = 0x0F;

inline constexpr int32_t kPollLimit = 900000;

extern const std::array<std::string, 5> FatalTexts;   // message n at [n - 1]
extern const std::array<std::string, 16> ErrorTexts;  // entry n at [n - 1], bit n - 1

// Driver state, read by the tests.
extern board::BoardModel CurrentBoard;
extern uint8_t ModelNumber;      // row of CurrentBoard, 0..6
extern bool BoardIdentified;     // false until InitBoard has found a known model
extern uint8_t GainCode;         // the low byte of DTGain, sent with every conversion

void StartBoard(int16_t gain);
void InitBoard();
void SetBoardClock(uint16_t frequency);
uint16_t ReadChannel(int16_t channel);
void StopBoard();
void WaitStatus(uint8_t mode);
uint16_t ReadDataWord();
int16_t ReadErrorRegister();
void ReportBoardError(int16_t n);
[[noreturn]] void FatalBoardError(int n);

}  // namespace acquire
