// Pop-up message windows over the live screen.
//
//   MessageTable   the four fixed texts, each a key "@gg,xx,yy:" followed by the body
//   MessageGroup   the group number of the keys; acquire sets it to 3 at start
//   MessageKey     the key of a group and position, numbers right-aligned in 2 places
//   ShowMessage    the entry whose key matches MessageGroup and the current position,
//                  in a framed window, until Esc; then the screen, the position and the
//                  text style exactly as before. A position with no entry shows nothing.
//
// A caller selects entry n with MoveTo(n, 1) before ShowMessage.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace screen {

inline constexpr int kMessageCount = 4;

extern const std::array<std::string, kMessageCount> MessageTable;  // entry n at [n - 1]
extern int16_t MessageGroup;

std::string MessageKey(int16_t group, int16_t x, int16_t y);
void ShowMessage();

}  // namespace screen
