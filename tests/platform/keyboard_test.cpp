// The keyboard buffer, the key script and the terminal's byte decoder.
#include "chips/keyboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "chips/calibrator.h"
#include "chips/interrupts.h"
#include "chips/ports.h"
#include "graphics/graphics.h"
#include "platform/host.h"
#include "platform/terminal.h"
#include "runtime/runtime.h"
#include "tests/common/child.h"
#include "tests/common/machine.h"
#include "tests/common/png_read.h"
#include "tests/common/tempdir.h"
#include "tests/common/terminal.h"

namespace {

using namespace chips;
using namespace graphics;
using namespace keyscript;
using namespace platform;

// Sets timer channel 0 going at the sampling rate: 0x36 announces a divisor sent low byte first,
// so 0x6A then 0x24 make 0x246A = 9322, and 1193182 / 9322 is about 128 ticks a second. Swapping
// the two data writes would give another rate. Script waits such as "@3" count only ticks that
// come after this.
void StartSamplingClock() {
  PortOut(0x43, 0x36);
  PortOut(0x40, 0x6A);
  PortOut(0x40, 0x24);
  // The handler does nothing but send end-of-interrupt to the interrupt controller, which holds
  // back further timer interrupts until it gets one.
  SetIntVec(8, [] { PortOut(0x20, 0x20); });
}

class Keyboard : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    SetKeyScript({});  // no TONO_KEYS in these tests unless set
  }
  // Parses the text and installs its steps. The ASSERT leaves only this helper, so after a parse
  // failure the calling test is marked failed but runs on with the empty script from SetUp.
  void Script(const std::string& text) {
    const support::Result<std::vector<ScriptStep>> steps = ParseKeyScript(text);
    ASSERT_TRUE(steps) << steps.Why();
    SetKeyScript(steps.Value());
  }
};

// A stroke is a scan code and a character. When the character is 0, ReadKey needs two calls to
// hand it over, first 0 and then the scan code, and KeyPressed stays true between them.
TEST_F(Keyboard, AnExtendedKeyReadsAsZeroThenItsScanCode) {
  ASSERT_TRUE(PushKey({kScanF1, 0}));
  ASSERT_TRUE(PushKey(StrokeOfChar('a')));
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_TRUE(KeyPressed()) << "the scan code waits";
  EXPECT_EQ(ReadKey(), static_cast<char>(kScanF1));
  EXPECT_EQ(ReadKey(), 'a');
}

TEST_F(Keyboard, TheBufferHoldsSixteenStrokesInOrder) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(PushKey(StrokeOfChar(static_cast<uint8_t>('a' + i))));
  EXPECT_FALSE(PushKey(StrokeOfChar('z'))) << "a full buffer drops the stroke";
  // Reading back 'a' to 'p' shows that the refused 'z' neither overwrote a waiting stroke nor
  // moved the order.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ReadKey(), static_cast<char>('a' + i));
}

TEST_F(Keyboard, ScriptWordsAreTheirSteps) {
  struct Case {
    const char* Word;
    ScriptOp Op;
    KeyStroke Key;
  };
  // Each key is its scan code, then its character, with 0 for a key that has none. Key names
  // ignore case ("f10"), while a single letter keeps its own: "Q" gives 'Q' with the scan code of
  // the Q key. "chr:" takes hexadecimal digits and leaves the scan code 0.
  const Case cases[] = {
      {"F1", ScriptOp::Key, {0x3B, 0}},     {"F2", ScriptOp::Key, {0x3C, 0}},
      {"f10", ScriptOp::Key, {0x44, 0}},    {"Esc", ScriptOp::Key, {0x01, 27}},
      {"Enter", ScriptOp::Key, {0x1C, 13}}, {"AltS", ScriptOp::Key, {0x1F, 0}},
      {"AltD", ScriptOp::Key, {0x20, 0}},   {"+", ScriptOp::Key, {0x0D, '+'}},
      {"-", ScriptOp::Key, {0x0C, '-'}},    {"KP+", ScriptOp::Key, {0x4E, '+'}},
      {"KP-", ScriptOp::Key, {0x4A, '-'}},  {"x", ScriptOp::Key, {0x2D, 'x'}},
      {"Q", ScriptOp::Key, {0x10, 'Q'}},    {"7", ScriptOp::Key, {0x08, '7'}},
      {"chr:BB", ScriptOp::Key, {0, 0xBB}}, {"chr:1b", ScriptOp::Key, {0, 0x1B}},
  };
  for (const Case& c : cases) {
    const support::Result<std::vector<ScriptStep>> parsed = ParseKeyScript(c.Word);
    ASSERT_TRUE(parsed) << c.Word << ": " << parsed.Why();
    const std::vector<ScriptStep>& steps = parsed.Value();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].Op, c.Op) << c.Word;
    EXPECT_EQ(steps[0].Key, c.Key) << c.Word;
  }
  // Spaces, commas and runs of both separate steps, so ", " after "@128" makes no empty step and
  // the seven words and marks come out as six steps.
  const support::Result<std::vector<ScriptStep>> parsed =
      ParseKeyScript("@128, shot:dir/a.png  cal:0,cal:100 cal:off close");
  ASSERT_TRUE(parsed) << parsed.Why();
  const std::vector<ScriptStep>& steps = parsed.Value();
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].Op, ScriptOp::Wait);
  EXPECT_EQ(steps[0].Ticks, 128u);
  EXPECT_EQ(steps[1].Op, ScriptOp::Shot);
  EXPECT_EQ(steps[1].File, "dir/a.png");
  EXPECT_EQ(steps[2].Calibrator, 0);
  EXPECT_EQ(steps[3].Calibrator, 100);
  // -1 stands for "off", since 0 is itself a valid calibrator setting.
  EXPECT_EQ(steps[4].Calibrator, -1);
  EXPECT_EQ(steps[5].Op, ScriptOp::Close);
}

TEST_F(Keyboard, WordsThatAreNoStepAreRefusedByName) {
  // The words sit just outside what is accepted: function keys run from F1 to F10, "chr:" takes
  // exactly two hexadecimal digits, "cal:" takes 0, 100 or off, and 99999999999 is more than 32
  // bits can hold.
  for (const char* bad : {"F0", "F11", "@x", "@-1", "chr:G1", "chr:1", "chr:123", "shot:",
                          "cal:50", "Escape", "ab", "@99999999999"}) {
    // Good words stand on both sides, so the message must pick out the bad one, and the F1 already
    // parsed must not survive in the result.
    const support::Result<std::vector<ScriptStep>> steps =
        ParseKeyScript(std::string("F1 ") + bad + " Esc");
    EXPECT_FALSE(steps) << bad;
    EXPECT_EQ(steps.Why(), std::string("\"") + bad + "\" is not a key script step");
    EXPECT_TRUE(steps.Value().empty());
  }
}

// A look at an empty buffer moves the script on by one key; a look at a waiting key leaves it
// alone. Here reading 'a' takes the count from 4 to 3, the first KeyPressed fetches 'b' and makes
// it 2, and the second finds 'b' still there.
TEST_F(Keyboard, TheScriptGivesOneKeyAtEachLookWhileTheBufferIsEmpty) {
  Script("a b chr:BB F2");
  EXPECT_EQ(ScriptStepsLeft(), 4u);
  EXPECT_EQ(ReadKeyCode(), 'a');
  EXPECT_EQ(ScriptStepsLeft(), 3u);
  EXPECT_TRUE(KeyPressed());
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ScriptStepsLeft(), 2u) << "looks at a waiting key take no more steps";
  EXPECT_EQ(ReadKeyCode(), 'b');
  EXPECT_EQ(ReadKeyCode(), 0xBB) << "a character 0xBB reads like F1 in the programs' code";
  // ReadKeyCode folds an extended key into one number, its scan code with the top bit set: F2 is
  // 0x3C | 0x80 = 0xBC. F1 becomes 0xBB in the same way, hence the clash with the character above.
  EXPECT_EQ(ReadKeyCode(), 0x3C | 0x80);
}

TEST_F(Keyboard, EveryLiveKeyFromTheScript) {
  Script("F1 F2 AltS AltD + - KP+ KP- Esc");
  // Alt-S is 0x1F | 0x80 = 0x9F and Alt-D 0x20 | 0x80 = 0xA0. Main and keypad signs differ only in
  // scan code, so both pluses read as 0x2B and both minuses as 0x2D.
  const int expected[] = {0xBB, 0xBC, 0x9F, 0xA0, 0x2B, 0x2D, 0x2B, 0x2D, 0x1B};
  for (int code : expected) EXPECT_EQ(ReadKeyCode(), code);
}

// Wait numbers are ticks counted from the start of the clock, not from the step before: after "@3
// x", the "@5 y" is due at tick 5, not at tick 8.
TEST_F(Keyboard, AWaitHoldsTheScriptUntilItsTickOnTheFastClock) {
  StartSamplingClock();
  Script("@3 x @5 y");
  std::vector<std::pair<uint32_t, int>> seen;  // sampling tick at which a key came
  while (seen.size() < 2) {
    const int k = ReadKeyCode();
    if (k != 0) {
      seen.emplace_back(SamplingTicks(), k);
    } else {
      // Idling only when no key came lets a tick's keys be read before the next tick passes, so
      // the recorded ticks are exact.
      WaitForInterrupt();
    }
    // Ends the loop if a key never comes.
    ASSERT_LT(SamplingTicks(), 100u);
  }
  EXPECT_EQ(seen[0], (std::pair<uint32_t, int>{3, 'x'}));
  EXPECT_EQ(seen[1], (std::pair<uint32_t, int>{5, 'y'}));
}

// ReadKey waits through the ticks by itself. Ending at exactly 40 shows that it returns as soon as
// the step is due, without idling one tick more.
TEST_F(Keyboard, ABlockingReadIdlesUntilTheScriptsTick) {
  StartSamplingClock();
  Script("@40 Esc");
  EXPECT_EQ(ReadKey(), 27);
  EXPECT_EQ(SamplingTicks(), 40u);
}

TEST_F(Keyboard, WaitsCountFromTheFirstReprogrammingOfTheTimer) {
  Script("@2 q");
  // Five ticks would be more than enough for "@2" if the standard timer counted.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(KeyPressed());  // the standard timer's ticks do not count
    WaitForInterrupt();
  }
  StartSamplingClock();
  // Tick 1 of the new clock is still too early; the second wait brings tick 2 and the key.
  WaitForInterrupt();
  EXPECT_FALSE(KeyPressed());
  WaitForInterrupt();
  EXPECT_EQ(ReadKeyCode(), 'q');
}

// A calibrator step makes no key, so the look that meets one carries it out and goes on to the
// next key. It stops there: after 'a' is read, "cal:100" has not yet run and the input is still
// Zero.
TEST_F(Keyboard, CalibratorStepsSetTheBoardsInput) {
  StartSamplingClock();
  Script("cal:0 a cal:100 b cal:off c");
  EXPECT_EQ(ReadKeyCode(), 'a');
  EXPECT_EQ(GetCalibratorInput(), CalibratorInput::Zero);
  EXPECT_EQ(ReadKeyCode(), 'b');
  EXPECT_EQ(GetCalibratorInput(), CalibratorInput::Hundred);
  EXPECT_EQ(ReadKeyCode(), 'c');
  EXPECT_EQ(GetCalibratorInput(), CalibratorInput::Off);
}

// The example of the key script: at one tick, photographs before the pop-up, with it
// open, and after it closed, with no tick processed in between.
TEST_F(Keyboard, ShotsAreTakenAtTheirPlaceInTheScript) {
  TempDir dir;
  ASSERT_TRUE(StartGraphicsForTest());
  StartSamplingClock();
  const std::string a = (dir / "a.png").string(), b = (dir / "b.png").string(),
                    c = (dir / "c.png").string();
  // The last wait only keeps the script from running out while the test looks.
  Script("@1 shot:" + a + " F1 shot:" + b + " Esc shot:" + c + " @1000");
  ClearDevice();
  uint32_t ticksAtF1 = 0;
  for (int pass = 0; pass < 50; ++pass) {
    const int k = ReadKeyCode();
    if (k == 0xBB) {
      // A pop-up: drawn, then a blocking read until Esc, then the screen put back.
      ticksAtF1 = SamplingTicks();
      SetColor(White);
      Rectangle(10, 10, 100, 60);
      // The script moves only when the program looks for a key, so the second photograph is taken
      // inside this read, after the rectangle was drawn and before Esc is handed over.
      while (ReadKey() != 27) {
      }
      // Must come before the next look, which takes the third photograph.
      ClearDevice();
      EXPECT_EQ(ReadKeyCode(), 0);  // the last step: the photograph after the pop-up
      break;
    }
    // A pass that got a key must not wait, or a tick would slip in between the photographs.
    if (k == 0) WaitForInterrupt();
  }
  EXPECT_EQ(ticksAtF1, 1u);
  EXPECT_EQ(SamplingTicks(), 1u) << "no tick between the three photographs";
  RgbImage before, open, after;
  ASSERT_TRUE(ReadPng(a, before));
  ASSERT_TRUE(ReadPng(b, open));
  ASSERT_TRUE(ReadPng(c, after));
  // Pixels are stored row by row, three bytes each; the first byte is enough to tell black from
  // white.
  auto pixel = [](const RgbImage& im, int x, int y) { return im.Pixels[(y * im.Width + x) * 3]; };
  EXPECT_EQ(pixel(before, 10, 10), 0);
  EXPECT_EQ(pixel(open, 10, 10), 0xFF);
  EXPECT_EQ(pixel(open, 100, 60), 0xFF);
  EXPECT_EQ(pixel(after, 10, 10), 0);
  EXPECT_EQ(before.Pixels, after.Pixels);
}

// Run in a child because the close step ends the whole process, with exit code 0, from inside an
// ordinary key test. The "b" after it is never delivered.
TEST_F(Keyboard, CloseEndsTheProgramWithoutAnotherKey) {
  const ChildResult r = RunInChild([this] {
    Script("a close b");
    std::printf("%c", ReadKey());
    std::fflush(stdout);
    KeyPressed();
    std::printf("not reached");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "a");
}

TEST_F(Keyboard, AScriptThatRunsOutWithNoOtherSourceEndsTheRun) {
  const ChildResult r = RunInChild([this] {
    // The child would otherwise inherit the test runner's standard input, which may be a terminal
    // and so a possible source of keys.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);  // no terminal
    StartSamplingClock();
    Script("@2 F1");
    // F1 takes two reads, 0 and then the scan code; the first one idles until tick 2.
    ReadKey();
    ReadKey();
    std::printf("F1 read;");
    std::fflush(stdout);
    ReadKey();  // a pop-up waiting for an Esc that nothing can give
    std::printf("not reached");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "F1 read;");
}

TEST_F(Keyboard, AKeyTestWithNoSourceLeftOnlySaysNoKey) {
  // A replay fed its file names through a pipe: nothing can give a key, yet the run goes
  // on (to the end of its file) instead of ending at the first key test.
  const ChildResult r = RunInChild([this] {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    StartSamplingClock();
    Script("");
    // No wait is made between the tests, and a key out of nowhere would show in the output.
    for (int i = 0; i < 1000; ++i)
      if (KeyPressed()) std::printf("a key;");
    std::printf("1000 tests;");
  });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "1000 tests;");
}

TEST_F(Keyboard, AnUnreadableScriptIsReportedAtTheFirstLook) {
  const ChildResult r = RunInChild([] {
    // Comes first so that the look below takes its script from TONO_KEYS and not the empty one
    // SetUp installed. "Alt-S" is the bad word, the script's spelling being "AltS"; the good F1
    // before it is not delivered either.
    ResetHost();
    ::setenv("TONO_KEYS", "F1 Alt-S", 1);
    KeyPressed();
    std::printf("not reached");
  });
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "");
}

// Keys typed at the terminal come in when the host is pumped at the machine's waits, each
// once and in the order typed; a look at the keyboard between waits does not read the
// terminal. On both clocks: the real clock's sleep watches the terminal, the fast clock's
// waits read it at each pass.
TEST_F(Keyboard, TerminalKeysArePushedInAtTheWaitsEachOnceInTheOrderTyped) {
  PseudoTerminal tty;
  ASSERT_TRUE(tty.Usable());
  for (const ClockMode mode : {ClockMode::Fast, ClockMode::Real}) {
    // A fresh child for each clock keeps one mode's machine state and unread keys from reaching
    // the other.
    const ChildResult r = RunInChild([&] {
      tty.InChild()();
      ResetMachine();
      SetClockMode(mode);
      SetKeyScript({});
      StartSamplingClock();
      std::string seen;
      // Writes to the master side of the pseudo-terminal, which the child's terminal sees as
      // typing. Exit code 92 marks a short write, apart from failures of the keyboard itself.
      const auto type = [&](const std::string& bytes) {
        if (::write(tty.Master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
          std::_Exit(92);
        ::tcdrain(tty.Master);
      };
      // Lets the given number of ticks pass, then empties the buffer. Each call closes its list
      // with ";", so the output shows at which call a key came.
      const auto waitAndRead = [&](int waits) {
        for (int i = 0; i < waits; ++i) WaitForInterrupt();
        for (int k = ReadKeyCode(); k != 0; k = ReadKeyCode()) seen += std::to_string(k) + ",";
        seen += ";";
      };
      if (KeyPressed()) seen += "a key before any was typed;";
      // Five bytes in the middle are one key, F1, so this reads as 97, 98, 187 (0xBB), 99.
      type("ab\x1b[11~c");
      ::usleep(20000);
      if (KeyPressed()) seen += "a look read the terminal;";
      waitAndRead(2);
      type("d");
      type("e");
      ::usleep(20000);
      waitAndRead(2);
      waitAndRead(5);  // nothing more: no key came twice
      std::printf("%s", seen.c_str());
    });
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "97,98,187,99,;100,101,;;") << (mode == ClockMode::Real ? "real" : "fast");
  }
}

// --- The terminal's bytes ----------------------------------------------------------------

std::vector<KeyStroke> Decode(const std::string& bytes, bool pause = true) {
  TerminalDecoder decoder;
  std::vector<KeyStroke> out;
  DecodeTerminalBytes(decoder, bytes, out);
  if (pause) FlushTerminalEscape(decoder, out);
  return out;
}

const KeyStroke kF1{0x3B, 0}, kF2{0x3C, 0}, kAltS{0x1F, 0}, kAltD{0x20, 0}, kEsc{0x01, 27},
    kPlus{0x0D, '+'}, kMinus{0x0C, '-'}, kPadPlus{0x4E, '+'}, kPadMinus{0x4A, '-'};

TEST(TerminalDecoder, EveryLiveKeyFromTheUsualTerminals) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::vector<KeyStroke> Keys;
  };
  // "\x1b" "d" is split in two because d is a hexadecimal digit and would be taken into the
  // escape. Unknown sequences are swallowed whole, so the x after "\x1b[99~" still counts, as does
  // the "!" after two non-ASCII bytes.
  const Case cases[] = {
      {"F1 xterm", "\x1bOP", {kF1}},
      {"F1 vt220", "\x1b[11~", {kF1}},
      {"F1 linux console", "\x1b[[A", {kF1}},
      {"F1 with a modifier", "\x1b[1;2P", {kF1}},
      {"F2 xterm", "\x1bOQ", {kF2}},
      {"F2 vt220", "\x1b[12~", {kF2}},
      {"F2 linux console", "\x1b[[B", {kF2}},
      {"F5 and F10", "\x1b[15~\x1b[21~", {{0x3F, 0}, {0x44, 0}}},
      {"Alt-S", "\x1bs", {kAltS}},
      {"Alt-S with Shift", "\x1bS", {kAltS}},
      {"Alt-D", "\x1b" "d", {kAltD}},
      {"plus and minus", "+-", {kPlus, kMinus}},
      {"keypad plus and minus", "\x1bOk\x1bOm", {kPadPlus, kPadMinus}},
      {"Esc after a pause", "\x1b", {kEsc}},
      {"Esc Esc", "\x1b\x1b", {kEsc, kEsc}},
      {"Enter", "\r\n", {{0x1C, 13}, {0x1C, 13}}},
      {"arrows", "\x1b[A\x1bOD", {{0x48, 0}, {0x4B, 0}}},
      {"End", "\x1b[4~\x1b[F", {{0x4F, 0}, {0x4F, 0}}},
      {"unknown sequences make no key", "\x1b[99~x\x1b[?25h", {{0x2D, 'x'}}},
      {"Ctrl-A", "\x01", {{0x1E, 1}}},
      {"Backspace", "\x7f", {{0x0E, 8}}},
      {"bytes of other character sets", "\xc3\xa9!", {{0x02, '!'}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.Bytes), c.Keys) << c.Name;
}

TEST(TerminalDecoder, ASequenceSplitAcrossReadsIsOneKey) {
  const std::string bytes = "a\x1b[12~b\x1bOk";
  // Cuts at 0 and at the full length make one of the two reads empty, which must change nothing.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    TerminalDecoder decoder;
    std::vector<KeyStroke> out;
    DecodeTerminalBytes(decoder, bytes.substr(0, cut), out);
    DecodeTerminalBytes(decoder, bytes.substr(cut), out);
    EXPECT_EQ(out, (std::vector<KeyStroke>{{0x1E, 'a'}, kF2, {0x30, 'b'}, kPadPlus})) << cut;
    // No flush was made, so the decoder itself must have seen that the last sequence was complete.
    EXPECT_TRUE(decoder.Pending.empty());
  }
}

TEST(TerminalDecoder, ALoneEscWaitsForThePause) {
  TerminalDecoder decoder;
  std::vector<KeyStroke> out;
  DecodeTerminalBytes(decoder, "\x1b", out);
  EXPECT_TRUE(out.empty()) << "it may be the start of a sequence";
  DecodeTerminalBytes(decoder, "OQ", out);
  EXPECT_EQ(out, std::vector<KeyStroke>{kF2});
  out.clear();
  // An unfinished sequence this time: nothing may come out until the flush.
  DecodeTerminalBytes(decoder, "\x1b[", out);
  FlushTerminalEscape(decoder, out);  // the pause: it was Esc, then a plain "["
  EXPECT_EQ(out, (std::vector<KeyStroke>{kEsc, {0x1A, '['}}));
}

}  // namespace
