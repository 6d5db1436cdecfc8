// Every test of the stand-in PC (its chips, the graphics kernel, the window host) starts
// from the machine as a program finds it at start-up, on the fast clock, headless, with
// no key script.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "chips/calibrator.h"
#include "chips/interrupts.h"
#include "chips/keyboard.h"
#include "chips/ports.h"
#include "graphics/graphics.h"
#include "platform/host.h"

inline void ResetMachine() {
  // Keys come only from the tests themselves, never from a terminal the tests run in.
  static const bool detached = [] {
    const int devnull = ::open("/dev/null", O_RDONLY);
    return devnull >= 0 && ::dup2(devnull, STDIN_FILENO) >= 0;
  }();
  (void)detached;
  graphics::ResetGraphics();
  platform::ResetHost();
  chips::ResetInterrupts();
  chips::ResetPorts();
  chips::SetClockMode(chips::ClockMode::Fast);
  chips::ResetCalibrator();
  ::setenv("TONO_VIDEO", "headless", 1);
  ::unsetenv("TONO_KEYS");
  ::unsetenv("TONO_ADAPTER");
  ::unsetenv("TONO_SCREENSHOT");
}

class Machine : public ::testing::Test {
 protected:
  void SetUp() override { ResetMachine(); }
  void TearDown() override { ResetMachine(); }
};

// Graphics on as the programs start it: every image registered, the detected adapter.
inline bool StartGraphicsForTest() {
  using namespace graphics;
  for (auto image : {CgaDriverImage(), EgaVgaDriverImage(), HercDriverImage(), AttDriverImage(),
                     Pc3270DriverImage()}) {
    if (RegisterBGIdriver(image) < 0) return false;
  }
  for (auto image :
       {GothicFontImage(), SansSerifFontImage(), SmallFontImage(), TriplexFontImage()}) {
    if (RegisterBGIfont(image) < 0) return false;
  }
  int16_t driver = DETECT, mode = 0;
  InitGraph(driver, mode, "");
  return GraphResult() == grOk;
}

// The programs' own reading of a key: extended keys as scan | 0x80, 0 for none, -1 for an
// extended key whose scan code did not follow at once.
inline int ReadKeyCode() {
  using namespace chips;
  if (!KeyPressed()) return 0;
  const uint8_t c = static_cast<uint8_t>(ReadKey());
  if (c != 0) return c;
  if (!KeyPressed()) return -1;  // the scan code must follow at once
  return static_cast<uint8_t>(ReadKey()) | 0x80;
}
