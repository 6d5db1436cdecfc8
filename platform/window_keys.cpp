// The window's key events: the window's events pumped, its key strokes pushed into the
// keyboard buffer, and SDL's key events as PC key strokes.
#include "platform/private/window_keys.h"

#include <SDL.h>

#include "chips/keyboard.h"
#include "platform/private/window.h"
#include "platform/private/window_state.h"
#include "platform/sdl_library.h"
#include "platform/x11_canvas.h"

namespace platform {

namespace {

// Kept between pumps, because a key press and the text event it causes may be read in different
// calls.
WindowKeyState KeyState;

}  // namespace

// Empties SDL's queue. With askDisplay false it handles only what SDL has already queued, and
// without a window it returns an empty result.
WindowPump PumpWindowEvents(bool askDisplay) {
  WindowPump pump;
  if (Window == nullptr) return pump;
  if (askDisplay) {
    Sdl->SDL_PumpEvents();
    X11CanvasAsked();
  }
  SDL_Event event;
  // Unlike SDL_PollEvent, SDL_PeepEvents takes events off the queue without pumping, so askDisplay
  // alone decides whether SDL gathers new ones.
  while (Sdl->SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    if (event.type == SDL_QUIT ||
        (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
      // Only noted here; the loop goes on, so strokes queued behind the close still reach the
      // keyboard buffer.
      pump.Closed = true;
      continue;
    }
    if (event.type == SDL_WINDOWEVENT && (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                          event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
      RedrawWindow();
      continue;
    }
    chips::KeyStroke stroke;
    if (TranslateWindowEvent(event, KeyState, stroke)) {
      chips::PushKey(stroke);  // in the order typed; the BIOS drops a stroke into a full buffer
      ++pump.Strokes;
    }
  }
  return pump;
}

// A character key brings a key-down and then a text event, and just one of them may give the
// stroke. Plain characters wait for the text, which follows the keyboard layout and Shift; the
// other keys are taken at key-down. `stroke` is set only when the result is true.
bool TranslateWindowEvent(const SDL_Event& event, WindowKeyState& state, chips::KeyStroke& stroke) {
  if (event.type == SDL_TEXTINPUT) {
    if (state.SwallowText) {
      state.SwallowText = false;
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(event.text.text[0]);
    // One printable ASCII byte only: empty text fails as 0, and a UTF-8 lead byte is above 0x7E.
    if (c < 0x20 || c > 0x7E || event.text.text[1] != '\0') return false;
    stroke = chips::StrokeOfChar(c);
    return true;
  }
  if (event.type != SDL_KEYDOWN) return false;
  // A key-down whose text never came would otherwise leave the flag set and cost the next
  // character typed.
  state.SwallowText = false;
  const SDL_Keycode sym = event.key.keysym.sym;
  const Uint16 mod = event.key.keysym.mod;
  auto extended = [&](uint8_t scan) {
    stroke = chips::KeyStroke{scan, 0};
    return true;
  };
  if (sym >= SDLK_F1 && sym <= SDLK_F10)
    return extended(static_cast<uint8_t>(chips::kScanF1 + (sym - SDLK_F1)));
  switch (sym) {
    case SDLK_F11: return extended(0x85);
    case SDLK_F12: return extended(0x86);
    case SDLK_ESCAPE:
      stroke = {chips::kScanEsc, 27};
      return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      stroke = {chips::kScanEnter, 13};
      return true;
    case SDLK_BACKSPACE: stroke = {0x0E, 8}; return true;
    case SDLK_TAB: stroke = {0x0F, 9}; return true;
    // The keypad's signs have scan codes of their own, which the text event can't tell, so they're
    // taken here and their text is dropped; otherwise '+' would arrive twice.
    case SDLK_KP_PLUS:
      stroke = {chips::kScanKeypadPlus, '+'};
      state.SwallowText = true;
      return true;
    case SDLK_KP_MINUS:
      stroke = {chips::kScanKeypadMinus, '-'};
      state.SwallowText = true;
      return true;
    case SDLK_KP_MULTIPLY: stroke = {0x37, '*'}; state.SwallowText = true; return true;
    case SDLK_UP: return extended(0x48);
    case SDLK_DOWN: return extended(0x50);
    case SDLK_LEFT: return extended(0x4B);
    case SDLK_RIGHT: return extended(0x4D);
    case SDLK_HOME: return extended(0x47);
    case SDLK_END: return extended(0x4F);
    case SDLK_PAGEUP: return extended(0x49);
    case SDLK_PAGEDOWN: return extended(0x51);
    case SDLK_INSERT: return extended(0x52);
    case SDLK_DELETE: return extended(0x53);
    default: break;
  }
  const bool letter = sym >= SDLK_a && sym <= SDLK_z;
  // Tested before Ctrl, so Ctrl+Alt with a letter gives the Alt stroke.
  if ((mod & KMOD_ALT) != 0) {
    state.SwallowText = true;
    if (letter) return extended(chips::StrokeOfChar(static_cast<uint8_t>(sym)).Scan);
    // Alt+3 gives 0x78 + 2 = 0x7A, with character 0.
    if (sym >= SDLK_1 && sym <= SDLK_9) return extended(static_cast<uint8_t>(0x78 + (sym - SDLK_1)));
    if (sym == SDLK_0) return extended(0x81);
    if (sym == SDLK_MINUS) return extended(0x82);
    if (sym == SDLK_EQUALS) return extended(0x83);
    // No Alt stroke for this key, so any text it makes still counts.
    state.SwallowText = false;
    return false;
  }
  if ((mod & KMOD_CTRL) != 0 && letter) {
    state.SwallowText = true;
    const uint8_t c = static_cast<uint8_t>(sym);
    // Ctrl+C: 'c' - 'a' + 1 = 3, with the scan code of the C key.
    stroke = chips::KeyStroke{chips::StrokeOfChar(c).Scan, static_cast<uint8_t>(c - 'a' + 1)};
    return true;
  }
  return false;  // a character key: its text event follows
}

}  // namespace platform
