// The board models of the DT2801 series, one table for the driver and the simulated
// board (board/sim_board.cpp), so that the board answers as the driver expects.
//
//   BoardModel, BoardModels   the rows: name, channels, resolution, gains, rates
//   BoardModelCodes           the high nibble of each row's identification code
//   ModelOfCode               the row of an identification code
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace board {

struct BoardModel {
  std::string Name;                 // up to 19 characters
  uint8_t Reserved = 0;             // 0 in every row
  uint8_t SingleEnded = 0;          // single-ended channels
  uint8_t Differential = 0;         // differential channels
  uint8_t ADBits = 0;               // A/D resolution
  std::array<uint16_t, 4> Gains{};  // gain factors, 0 where the model has fewer
  uint16_t MaxADRate = 0;           // conversions per second
  uint8_t DAChannels = 0;
  uint8_t DABits = 0;
  uint16_t DARate = 0;
  uint8_t DigitalLines = 0;
};

inline constexpr int kBoardModelCount = 7;
extern const std::array<BoardModel, kBoardModelCount> BoardModels;
// The high nibble of the identification code of each row.
extern const std::array<uint8_t, kBoardModelCount> BoardModelCodes;

// The model row of an identification code, or -1 when no model has that high nibble.
int ModelOfCode(uint8_t code);

}  // namespace board
