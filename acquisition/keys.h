// The keys of the live display.
//
//   ReadKeyCode      a non-blocking key read folded into one byte: 0 for none, the
//                    character of an ordinary key, scan code OR 0x80 of an extended one
//   QuitRequested, DiagnoseRequested   how the loop ends
//   HandleLiveKey    the keys both live programs share (+, -, F1, F2, Alt-D, Esc)
#pragma once

#include <cstdint>

namespace acquisition {

inline constexpr uint8_t kKeyPlus = 0x2B;
inline constexpr uint8_t kKeyMinus = 0x2D;
inline constexpr uint8_t kKeyF1 = 0xBB;
inline constexpr uint8_t kKeyF2 = 0xBC;
inline constexpr uint8_t kKeyAltS = 0x9F;
inline constexpr uint8_t kKeyAltD = 0xA0;
inline constexpr uint8_t kKeyEsc = 0x1B;

extern bool QuitRequested;
extern bool DiagnoseRequested;

uint8_t ReadKeyCode();

// Acts on k when it is one of the shared keys and returns true; false for any other
// code (0 included), which leaves the pass free for a tick.
bool HandleLiveKey(uint8_t k);

// Reads and drops keys until none is waiting (after a calibration prompt).
void DropPendingKeys();

}  // namespace acquisition
