// The terminal as a key source, used while there is no window and stdin is a terminal
// in the foreground: raw mode (no echo, no line editing; Ctrl-C still ends the program)
// from the first read on, given back at every program end and whenever a window is
// shown.
//
//   TerminalUsable     stdin is such a terminal (checked once)
//   StartTerminalKeys  raw mode from now on (true), or false when stdin is no such
//                      terminal
//   ReadTerminalKeys   the strokes of the bytes typed since the last read (raw mode
//                      started first); a lone Esc counts once a short pause has followed it
//   RestoreTerminal    the terminal as it was found
//   TerminalKeyFd      the descriptor an idle wait also watches, -1 when not reading
//   TerminalEscDueNs   when a lone Esc read so far counts as the key (monotonic ns), -1
//                      when none waits: the next read after it gives the Esc
//   DecodeTerminalBytes, FlushTerminalEscape   the decoder itself
//   ResetTerminal      given back and checked again at the next read; for tests
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chips/keyboard.h"

namespace platform {

bool TerminalUsable();
bool StartTerminalKeys();
void ReadTerminalKeys(std::vector<chips::KeyStroke>& out);
void RestoreTerminal();
int TerminalKeyFd();
int64_t TerminalEscDueNs();
void ResetTerminal();

// Decodes the bytes a terminal sends into strokes: escape sequences of the usual
// terminals (xterm, the Linux console, VT100 application mode), Alt as an Esc prefix,
// control characters. A lone Esc stays pending until FlushTerminalEscape (called after a
// short pause with no byte).
struct TerminalDecoder {
  std::string Pending;
};

void DecodeTerminalBytes(TerminalDecoder& decoder, const std::string& bytes,
                         std::vector<chips::KeyStroke>& out);
void FlushTerminalEscape(TerminalDecoder& decoder, std::vector<chips::KeyStroke>& out);

}  // namespace platform
