// Pop-up message windows. The window is sized from the body written as one line, broken
// wherever the next character no longer fits, and the screen under it is saved whole and
// put back whole, so the live trace resumes on an untouched screen.
#include "screen/messages.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "chips/keyboard.h"
#include "graphics/graphics.h"
#include "screen/graphics.h"
#include "support/rounding.h"

namespace screen {

// The texts carry no line breaks: entry 1 is written so that "ACQUISIT-" and
// "DIAGNOSING" end lines of its own window.
const std::array<std::string, kMessageCount> MessageTable = {
    "@ 3, 1, 1:\"F2\"  KEY  STOPS ACQUISIT-ION  AND STARTS DIAGNOSINGTHE PULSE. TO INSPECT "
    "THE GENERATED REPORT  LATER ONPLEASE PRESSTHE \"End\" KEY. PRESS \"Esc\" TO "
    "CONTINUE..............",
    "@ 3, 2, 1:PLEASE SET THE TONOMETER PRESSURE TO 0 mmHg THEN PRESS  ESC KEY WHEN "
    "READY..........",
    "@ 3, 3, 1:PLEASE SET THE TONOMETER PRESSURE TO 100 mmHg THEN PRESS  ESC KEY WHEN "
    "READY......",
    "@ 3, 4, 1:CANNOT CALIBRATE TONOMETER. PRESS ESC ...............",
};

int16_t MessageGroup = 0;

namespace {

constexpr char kEsc = 27;

std::string Field2(int16_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2d", static_cast<int>(n));
  return buf;
}

// Reads keys until Esc. An extended key arrives as 0 and its scan code; the scan code is
// read here as well, so that a scan code of 27 never passes for Esc.
void WaitForEsc() {
  for (;;) {
    char c = chips::ReadKey();
    if (c == kEsc) return;
    if (c == 0) chips::ReadKey();
  }
}

}  // namespace

std::string MessageKey(int16_t group, int16_t x, int16_t y) {
  return "@" + Field2(group) + "," + Field2(x) + "," + Field2(y) + ":";
}

void ShowMessage() {
  const int16_t callerX = graphics::GetX();
  const int16_t callerY = graphics::GetY();
  int16_t x = callerX;
  int16_t y = callerY;

  const std::string key = MessageKey(MessageGroup, x, y);
  const std::string* entry = nullptr;
  for (const std::string& e : MessageTable) {
    if (e.find(key) != std::string::npos) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return;
  const std::string body = entry->substr(key.size());

  graphics::TextSettingsType saved;
  graphics::GetTextSettings(saved);
  graphics::SetTextStyle(graphics::DefaultFont, graphics::HorizDir, 1);
  const int16_t h = graphics::TextHeight("H");
  const int16_t w = graphics::TextWidth("W");

  // About twice as wide as high, holding the body as one line with a margin of one "W"
  // on either side.
  const int16_t a = static_cast<int16_t>(h * (graphics::TextWidth(body) + 2 * w));
  int16_t width = static_cast<int16_t>(2 * support::Trunc(std::sqrt(static_cast<long double>(a))));
  const int16_t height = static_cast<int16_t>(a / width);
  while ((width - 1) * (height - 1) < a) width = static_cast<int16_t>(width + 1);

  int16_t right, bottom;
  if (x + width < ScreenMaxX) {
    right = static_cast<int16_t>(x + width);
  } else {
    right = x;
    x = static_cast<int16_t>(x - width);
  }
  if (y + height < ScreenMaxY) {
    bottom = static_cast<int16_t>(y + height);
  } else {
    bottom = y;
    y = static_cast<int16_t>(y - height);
  }

  const int16_t x2 = static_cast<int16_t>(right + 2 * w);
  const int16_t y2 = static_cast<int16_t>(bottom + 2 * h);
  std::vector<uint8_t> background(graphics::ImageSize(x, y, x2, y2));
  graphics::GetImage(x, y, x2, y2, background.data());
  graphics::PutImage(x, y, background.data(), graphics::XORPut);
  graphics::Rectangle(x, y, x2, y2);

  int16_t penX = static_cast<int16_t>(x + w);
  int16_t penY = static_cast<int16_t>(y + h);
  size_t i = 0;
  while (penY < bottom && i < body.size()) {
    while (penX < right && i < body.size()) {
      const std::string c(1, body[i]);
      graphics::OutTextXY(penX, penY, c);
      penX = static_cast<int16_t>(penX + graphics::TextWidth(c));
      ++i;
    }
    penX = static_cast<int16_t>(x + w);
    penY = static_cast<int16_t>(penY + h);
  }

  WaitForEsc();

  graphics::SetTextStyle(saved.Font, saved.Direction, saved.CharSize);
  graphics::PutImage(x, y, background.data(), graphics::NormalPut);
  background.clear();
  background.shrink_to_fit();
  graphics::MoveTo(callerX, callerY);
}

}  // namespace screen
