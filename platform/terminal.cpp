// The terminal as a key source: raw mode while there is no window, the bytes of the
// usual terminals decoded into PC key strokes, the terminal given back at every end.
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>

#include "platform/private/window.h"
#include "runtime/runtime.h"

namespace platform {

namespace {

bool Checked = false;
bool Usable = false;  // stdin is a terminal and we are in its foreground
bool Raw = false;
termios Saved{};
TerminalDecoder Decoder;
int64_t LastByteMs = 0;
constexpr int64_t kLoneEscMs = 40;

int64_t NowMs() {
  return chips::MonotonicNs() / 1000000;
}

void Check() {
  if (Checked) return;
  Checked = true;
  Usable = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
           tcgetattr(STDIN_FILENO, &Saved) == 0;
}

}  // namespace

bool TerminalUsable() {
  Check();
  return Usable;
}

void RestoreTerminal() {
  if (!Raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
  Raw = false;
}

bool StartTerminalKeys() {
  if (!TerminalUsable()) return false;
  if (Raw) return true;
  termios raw = Saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // signals stay on: Ctrl-C ends
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    Usable = false;
    return false;
  }
  Raw = true;
  runtime::AddHaltAction(RestoreTerminal);
  return true;
}

void ReadTerminalKeys(std::vector<chips::KeyStroke>& out) {
  if (!StartTerminalKeys()) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (n <= 0) break;
    LastByteMs = NowMs();
    DecodeTerminalBytes(Decoder, std::string(bytes, static_cast<size_t>(n)), out);
  }
  if (!Decoder.Pending.empty() && NowMs() - LastByteMs >= kLoneEscMs) {
    FlushTerminalEscape(Decoder, out);
  }
}

int TerminalKeyFd() { return Raw ? STDIN_FILENO : -1; }

int64_t TerminalEscDueNs() {
  return Raw && !Decoder.Pending.empty() ? (LastByteMs + kLoneEscMs) * 1000000 : -1;
}

void ResetTerminal() {
  RestoreTerminal();
  Checked = false;
  Usable = false;
  Decoder = TerminalDecoder{};
}

// --- The terminal decoder --------------------------------------------------------------

namespace {

constexpr uint8_t kScanUp = 0x48, kScanDown = 0x50, kScanLeft = 0x4B, kScanRight = 0x4D,
                  kScanHome = 0x47, kScanEnd = 0x4F, kScanPgUp = 0x49, kScanPgDn = 0x51,
                  kScanIns = 0x52, kScanDel = 0x53;

chips::KeyStroke Extended(uint8_t scan) {
  return chips::KeyStroke{scan, 0};
}
chips::KeyStroke FKey(int n) {
  return Extended(static_cast<uint8_t>(chips::kScanF1 + n - 1));
}

// A plain byte (not Esc) as a stroke; false for bytes no key makes.
bool PlainByte(uint8_t b, chips::KeyStroke& stroke) {
  if (b == '\r' || b == '\n') {
    stroke = {chips::kScanEnter, 13};
  } else if (b == 0x7F || b == 0x08) {
    stroke = {0x0E, 8};
  } else if (b == '\t') {
    stroke = {0x0F, 9};
  } else if (b >= 1 && b <= 26) {
    stroke = {chips::StrokeOfChar(static_cast<uint8_t>('a' + b - 1)).Scan, b};  // Ctrl and a letter
  } else if (b >= 0x20 && b <= 0x7E) {
    stroke = chips::StrokeOfChar(b);
  } else {
    return false;
  }
  return true;
}

// Alt and a key, sent by terminals as Esc and the key.
bool AltOf(uint8_t b, chips::KeyStroke& stroke) {
  const uint8_t lower = static_cast<uint8_t>(std::tolower(b));
  if (lower >= 'a' && lower <= 'z') {
    stroke = Extended(chips::StrokeOfChar(lower).Scan);
    return true;
  }
  if (b >= '1' && b <= '9') {
    stroke = Extended(static_cast<uint8_t>(0x78 + b - '1'));
    return true;
  }
  if (b == '0') stroke = Extended(0x81);
  else if (b == '-') stroke = Extended(0x82);
  else if (b == '=') stroke = Extended(0x83);
  else return false;
  return true;
}

// The final letters both "Esc [" and "Esc O" give the cursor keys, Home, End and F1..F4.
bool CursorOrF1ToF4Key(char final, chips::KeyStroke& stroke) {
  switch (final) {
    case 'A': stroke = Extended(kScanUp); return true;
    case 'B': stroke = Extended(kScanDown); return true;
    case 'C': stroke = Extended(kScanRight); return true;
    case 'D': stroke = Extended(kScanLeft); return true;
    case 'H': stroke = Extended(kScanHome); return true;
    case 'F': stroke = Extended(kScanEnd); return true;
    case 'P': stroke = FKey(1); return true;
    case 'Q': stroke = FKey(2); return true;
    case 'R': stroke = FKey(3); return true;
    case 'S': stroke = FKey(4); return true;
    default: return false;
  }
}

// The key of "Esc [ params final"; false for sequences without a key of the PC.
bool CsiKey(const std::string& params, char final, chips::KeyStroke& stroke) {
  // xterm sends F1..F4 with modifiers as Esc [ 1 ; m P..S.
  if (final != '~') return CursorOrF1ToF4Key(final, stroke);
  const std::string first = params.substr(0, params.find(';'));
  static const struct {
    const char* Code;
    chips::KeyStroke Key;
  } kTilde[] = {
      {"1", Extended(kScanHome)},  {"2", Extended(kScanIns)}, {"3", Extended(kScanDel)},
      {"4", Extended(kScanEnd)},   {"5", Extended(kScanPgUp)}, {"6", Extended(kScanPgDn)},
      {"7", Extended(kScanHome)},  {"8", Extended(kScanEnd)}, {"11", FKey(1)},
      {"12", FKey(2)},             {"13", FKey(3)},           {"14", FKey(4)},
      {"15", FKey(5)},             {"17", FKey(6)},           {"18", FKey(7)},
      {"19", FKey(8)},             {"20", FKey(9)},           {"21", FKey(10)},
  };
  for (const auto& t : kTilde) {
    if (first == t.Code) {
      stroke = t.Key;
      return true;
    }
  }
  return false;
}

// The key of "Esc O final" (VT100 application mode, keypad included).
bool Ss3Key(char final, chips::KeyStroke& stroke) {
  switch (final) {
    case 'k':
      stroke = {chips::kScanKeypadPlus, '+'};
      return true;
    case 'm':
      stroke = {chips::kScanKeypadMinus, '-'};
      return true;
    case 'j': stroke = {0x37, '*'}; return true;
    case 'o': stroke = {0x35, '/'}; return true;
    case 'M':
      stroke = {chips::kScanEnter, 13};
      return true;
    default: return CursorOrF1ToF4Key(final, stroke);
  }
}

}  // namespace

void DecodeTerminalBytes(TerminalDecoder& decoder, const std::string& bytes,
                         std::vector<chips::KeyStroke>& out) {
  std::string& p = decoder.Pending;
  p += bytes;
  size_t i = 0;
  while (i < p.size()) {
    const uint8_t b = static_cast<uint8_t>(p[i]);
    chips::KeyStroke stroke;
    if (b != 27) {
      if (PlainByte(b, stroke)) out.push_back(stroke);
      ++i;  // bytes above 0x7E (other character sets) make no key of the PC
      continue;
    }
    if (i + 1 >= p.size()) break;  // a lone Esc so far: wait for more or for the pause
    const uint8_t next = static_cast<uint8_t>(p[i + 1]);
    if (next == '[') {
      if (i + 2 >= p.size()) break;
      if (p[i + 2] == '[') {  // the Linux console's F1..F5: Esc [ [ A..E
        if (i + 3 >= p.size()) break;
        const char f = p[i + 3];
        if (f >= 'A' && f <= 'E') out.push_back(FKey(f - 'A' + 1));
        i += 4;
        continue;
      }
      size_t j = i + 2;
      while (j < p.size() && static_cast<uint8_t>(p[j]) >= 0x20 &&
             static_cast<uint8_t>(p[j]) <= 0x3F) {
        ++j;
      }
      if (j >= p.size()) break;  // the sequence goes on in the next bytes
      const uint8_t final = static_cast<uint8_t>(p[j]);
      if (final >= 0x40 && final <= 0x7E &&
          CsiKey(p.substr(i + 2, j - i - 2), static_cast<char>(final), stroke)) {
        out.push_back(stroke);
      }
      i = j + 1;
      continue;
    }
    if (next == 'O') {
      if (i + 2 >= p.size()) break;
      if (Ss3Key(p[i + 2], stroke)) out.push_back(stroke);
      i += 3;
      continue;
    }
    if (next == 27) {  // Esc Esc: the first was a key of its own
      out.push_back({chips::kScanEsc, 27});
      ++i;
      continue;
    }
    if (AltOf(next, stroke)) out.push_back(stroke);
    i += 2;
  }
  p.erase(0, i);
}

void FlushTerminalEscape(TerminalDecoder& decoder, std::vector<chips::KeyStroke>& out) {
  if (decoder.Pending.empty()) return;
  // Whatever began with Esc and did not go on was the Esc key, and then plain bytes.
  const std::string rest = decoder.Pending.substr(1);
  decoder.Pending.clear();
  out.push_back({chips::kScanEsc, 27});
  for (char c : rest) {
    chips::KeyStroke stroke;
    if (PlainByte(static_cast<uint8_t>(c), stroke)) out.push_back(stroke);
  }
}

}  // namespace platform
