/*
 * Holds the constant model table and a parallel table of identification codes, joined by row
 * index, so a row added or moved in one must be matched in the other. ModelOfCode turns a code
 * into that index.
 */
#include "board/board_models.h"

namespace board {

const std::array<BoardModel, kBoardModelCount> BoardModels = {{
    {"DT2801", 0, 16, 8, 12, {1, 2, 4, 8}, 13700, 2, 12, 16000, 16},
    {"DT2805", 0, 0, 8, 12, {1, 10, 100, 500}, 13700, 2, 12, 16000, 16},
    {"DT2808", 0, 16, 0, 10, {1, 0, 0, 0}, 3300, 2, 8, 10000, 16},
    {"DT2801-A", 0, 16, 8, 12, {1, 2, 4, 8}, 27500, 2, 12, 33000, 16},
    {"DT2801/5716", 0, 0, 8, 16, {1, 2, 4, 8}, 2500, 2, 12, 16000, 16},
    {"DT2805/5716", 0, 0, 8, 16, {1, 10, 100, 500}, 2500, 2, 12, 16000, 16},
    {"DT2818", 0, 4, 0, 12, {1, 0, 0, 0}, 27500, 2, 12, 33000, 16},
}};

const std::array<uint8_t, kBoardModelCount> BoardModelCodes = {0x00, 0x10, 0x20, 0x50,
                                                               0x80, 0x90, 0xA0};

// The low nibble is masked off: 0x52 becomes 0x50 and gives row 3, while 0x30 gives -1.
int ModelOfCode(uint8_t code) {
  for (int row = 0; row < kBoardModelCount; ++row)
    if (BoardModelCodes[row] == (code & 0xF0)) return row;
  return -1;
}

}  // namespace board
