/*
 * Finds the X window behind an SDL window, and sends key events to a window over a display
 * connection opened for that call alone.
 */
#include "tests/platform/x_typist.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

unsigned long X11WindowOf(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads this version to learn which layout of the struct to fill, so it must be set before
  // the call.
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE ||
      info.subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  return info.info.x11.window;
}

bool TypeOnDisplay(const std::string& display, unsigned long window,
                   const std::vector<std::vector<std::string>>& bursts, int pauseMs) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  for (const auto& burst : bursts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    for (const std::string& name : burst) {
      for (const int type : {KeyPress, KeyRelease}) {
        XEvent e{};
        e.xkey.type = type;
        e.xkey.display = d;
        e.xkey.window = window;
        e.xkey.root = DefaultRootWindow(d);
        e.xkey.same_screen = True;
        e.xkey.keycode = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
        XSendEvent(d, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
      }
    }
    // XSendEvent only queues the events; flushing here sends the burst now, not after the next
    // pause.
    XFlush(d);
  }
  XCloseDisplay(d);
  return true;
}
