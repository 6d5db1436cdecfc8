// The simulated board: its protocol at the port level, its faults, its settings and
// the shape of its signals.
#include "board/sim_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "chips/calibrator.h"

namespace {

using namespace chips;
using namespace board;

double testTime = 0;
double TestClock() { return testTime; }

class SimBoardTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings = "") {
    const support::Result<board::SimSettings> s = board::ParseSimSettings(settings);
    ASSERT_TRUE(s) << s.Why();
    board::SimReset(s.Value());
    testTime = 0;
    board::SimSetTimeSource(TestClock);
  }
  void TearDown() override {
    board::SimSetTimeSource(nullptr);
    ResetCalibrator();
  }

  // Reset and read the identification code.
  uint8_t Reset() {
    board::SimWriteCommand(0x00);
    EXPECT_EQ(board::SimReadStatus() & 0x01, 0x01);
    return board::SimReadData();
  }
  uint16_t Convert(uint8_t gain, uint8_t channel) {
    board::SimWriteCommand(0x0C);
    board::SimWriteData(gain);
    board::SimWriteData(channel);
    const uint8_t low = board::SimReadData();
    const uint8_t high = board::SimReadData();
    return static_cast<uint16_t>(high * 256 + low);
  }
  uint16_t ErrorRegister() {
    board::SimWriteCommand(0x0F);
    (void)board::SimReadData();
    board::SimWriteCommand(0x01);
    const uint8_t low = board::SimReadData();
    const uint8_t high = board::SimReadData();
    return static_cast<uint16_t>(high * 256 + low);
  }
};

TEST_F(SimBoardTest, ResetGivesTheModelsIdentificationCode) {
  struct Case {
    const char* Model;
    uint8_t HighNibble;
  };
  for (Case c : {Case{"DT2801", 0x00}, Case{"DT2805", 0x10}, Case{"DT2808", 0x20},
                 Case{"DT2801-A", 0x50}, Case{"DT2801/5716", 0x80},
                 Case{"DT2805/5716", 0x90}, Case{"DT2818", 0xA0}}) {
    Start(std::string("model=") + c.Model);
    EXPECT_EQ(board::SimReadStatus() & 0x70, 0) << c.Model;
    EXPECT_EQ(Reset() & 0xF0, c.HighNibble) << c.Model;
    // The result taken, the board is ready for a command and flags no error.
    EXPECT_EQ(board::SimReadStatus(), 0x04) << c.Model;
  }
}

TEST_F(SimBoardTest, ConversionDeliversTwelveBitsLowByteFirst) {
  Start("noise=0,zero=400,gain=20");
  Reset();
  SetCalibratorInput(CalibratorInput::Hundred);
  EXPECT_EQ(Convert(1, 0), 2400);  // 400 + 100 mmHg x 20
  SetCalibratorInput(CalibratorInput::Zero);
  EXPECT_EQ(Convert(0, 0), 400);
  EXPECT_EQ(board::SimReadStatus(), 0x04);
  SetCalibratorInput(CalibratorInput::Off);
  EXPECT_EQ(Convert(0, 5), 2048);  // another channel: mid-scale
  EXPECT_EQ(board::SimConversions(), 3);
}

TEST_F(SimBoardTest, ChannelAndGainTheModelLacksAreFlagged) {
  struct Case {
    const char* Settings;
    uint8_t Gain;
    uint8_t Channel;
    uint16_t Errors;
  };
  for (Case c : {Case{"model=DT2801-A", 0, 16, 1u << 8}, Case{"model=DT2801-A", 4, 0, 1u << 9},
                 Case{"model=DT2808", 1, 0, 1u << 9}, Case{"model=DT2818", 0, 4, 1u << 8},
                 Case{"model=DT2805", 3, 7, 0}, Case{"model=DT2808", 0, 15, 0}}) {
    Start(c.Settings);
    Reset();
    Convert(c.Gain, c.Channel);
    EXPECT_EQ(board::SimReadStatus() & 0x80, c.Errors ? 0x80 : 0) << c.Settings << " " << int(c.Channel);
    EXPECT_EQ(ErrorRegister(), c.Errors) << c.Settings;
    // The flag stays up while the register is read, and goes with the next command.
    EXPECT_EQ(board::SimReadStatus() & 0x80, c.Errors ? 0x80 : 0);
    Convert(0, 0);
    EXPECT_EQ(board::SimReadStatus() & 0x80, 0);
  }
}

TEST_F(SimBoardTest, DataWhereACommandIsExpectedIsFlaggedAndResetClearsIt) {
  Start();
  board::SimWriteData(0x0F);
  EXPECT_EQ(board::SimReadStatus() & 0x80, 0x80);
  EXPECT_EQ(ErrorRegister(), 1u << 13);
  Reset();
  EXPECT_EQ(board::SimReadStatus(), 0x04);
}

TEST_F(SimBoardTest, ClockCommandTakesTwoParameterBytes) {
  Start();
  Reset();
  board::SimWriteCommand(0x03);
  EXPECT_EQ(board::SimReadStatus() & 0x04, 0);  // waiting for the period
  board::SimWriteData(29);
  board::SimWriteData(0);
  EXPECT_EQ(board::SimReadStatus(), 0x04);
  board::SimWriteCommand(0x03);
  board::SimWriteData(1);
  SimWriteData(0);
  EXPECT_EQ(ErrorRegister(), 1u << 2);  // a period below 2
}

TEST_F(SimBoardTest, Faults) {
  Start("fault=absent");
  EXPECT_EQ(board::SimReadStatus(), 0xFF);
  EXPECT_EQ(board::SimReadData(), 0xFF);

  Start("fault=hang");
  EXPECT_EQ(board::SimReadStatus(), 0x04);
  board::SimWriteCommand(0x00);
  EXPECT_EQ(board::SimReadStatus(), 0x00);  // never ready again
  board::SimWriteCommand(0x0F);
  EXPECT_EQ(board::SimReadStatus(), 0x00);

  Start("fault=hang-after=3");
  Reset();
  for (int i = 0; i < 3; ++i) Convert(0, 0);
  EXPECT_EQ(board::SimReadStatus(), 0x04);
  board::SimWriteCommand(0x0C);
  EXPECT_EQ(board::SimReadStatus(), 0x00);
  EXPECT_EQ(board::SimConversions(), 3);
}

TEST(SimSettings, ParsesEveryKeyAndRefusesBadValues) {
  const support::Result<board::SimSettings> parsed = board::ParseSimSettings(
      "model=DT2818,ch=3,hr=60,sbp=140,dbp=90,zero=350,gain=18.5,noise=0,seed=7,"
      "fault=hang-after=12");
  ASSERT_TRUE(parsed) << parsed.Why();
  const SimSettings& s = parsed.Value();
  EXPECT_EQ(s.Model, "DT2818");
  EXPECT_EQ(s.Channel, 3);
  EXPECT_EQ(s.HeartRate, 60);
  EXPECT_EQ(s.Systolic, 140);
  EXPECT_EQ(s.Diastolic, 90);
  EXPECT_EQ(s.Zero, 350);
  EXPECT_EQ(s.Gain, 18.5);
  EXPECT_EQ(s.Noise, 0);
  EXPECT_EQ(s.Seed, 7u);
  EXPECT_EQ(s.Fault, SimFault::HangAfter);
  EXPECT_EQ(s.HangAfter, 12);

  const support::Result<board::SimSettings> empty = board::ParseSimSettings("");
  ASSERT_TRUE(empty) << empty.Why();
  const SimSettings& defaults = empty.Value();
  EXPECT_EQ(defaults.Model, "DT2801-A");
  EXPECT_EQ(defaults.Zero, 400);
  EXPECT_EQ(defaults.Gain, 20);

  for (const char* bad : {"model=DT9999", "hr=abc", "hr=5", "ch=-1", "ch=1.5", "sbp=70",
                          "fault=melt", "fault=hang-after=x", "colour=red", "noise=-1"}) {
    const support::Result<board::SimSettings> t = board::ParseSimSettings(bad);
    EXPECT_FALSE(t) << bad;
    EXPECT_FALSE(t.Why().empty()) << bad;
  }
  const support::Result<board::SimSettings> t = board::ParseSimSettings("hr=300");
  EXPECT_FALSE(t);
  EXPECT_EQ(t.Why(), "hr=300 is not a number from 20 to 250");
}

// The pressure sampled finely over a run, with its feet (the minima before each
// upstroke) and the ECG's R peaks.
struct Trace {
  double Step = 0.001;
  std::vector<double> Pressure, Ecg;
  std::vector<int> Feet, Peaks;
};

Trace Sample(double seconds) {
  Trace t;
  const int n = static_cast<int>(seconds / t.Step);
  for (int i = 0; i < n; ++i) {
    t.Pressure.push_back(board::SimPressure(i * t.Step));
    t.Ecg.push_back(board::SimEcg(i * t.Step));
  }
  // A foot: the lowest point of the 100 ms over which the pressure first rises by
  // 15 mmHg.
  for (int i = 0; i + 100 < n; ++i) {
    if (t.Pressure[i + 100] - t.Pressure[i] < 15) continue;
    int foot = i;
    for (int j = i; j <= i + 100; ++j)
      if (t.Pressure[j] < t.Pressure[foot]) foot = j;
    if (t.Feet.empty() || foot - t.Feet.back() > 300) t.Feet.push_back(foot);
    i += 300;
  }
  for (int i = 1; i + 1 < n; ++i)
    if (t.Ecg[i] > 600 && t.Ecg[i] >= t.Ecg[i - 1] && t.Ecg[i] > t.Ecg[i + 1]) t.Peaks.push_back(i);
  return t;
}

TEST_F(SimBoardTest, PressureIsARadialPulse) {
  Start("hr=72,sbp=120,dbp=80");
  const Trace t = Sample(20.0);
  // About 24 beats in 20 s, their pressures near the settings.
  ASSERT_GE(t.Feet.size(), 22u);
  ASSERT_LE(t.Feet.size(), 25u);
  const auto [low, high] = std::minmax_element(t.Pressure.begin(), t.Pressure.end());
  EXPECT_NEAR(*high, 120, 5);
  EXPECT_NEAR(*low, 80, 4);

  for (size_t b = 0; b + 1 < t.Feet.size(); ++b) {
    const int foot = t.Feet[b], next = t.Feet[b + 1];
    const double period = (next - foot) * t.Step;
    EXPECT_NEAR(period, 60.0 / 72, 0.08) << "beat " << b;
    auto p = [&](int i) { return t.Pressure[foot + i]; };
    const int len = next - foot;
    // The systolic peak comes within 250 ms of the foot, with the steepest rise early.
    int peak = 0;
    for (int i = 0; i < len; ++i)
      if (p(i) > p(peak)) peak = i;
    EXPECT_LT(peak, 260) << "beat " << b;
    double rise = 0, fall = 0;
    int steepest = 0;
    for (int i = 1; i < len; ++i) {
      if (p(i) - p(i - 1) > rise) {
        rise = p(i) - p(i - 1);
        steepest = i;
      }
      fall = std::max(fall, p(i - 1) - p(i));
    }
    EXPECT_GT(rise, 2.0 * fall) << "fast upstroke, slower decay, beat " << b;
    // From foot to half the pulse within 80 ms.
    int half = 0;
    while (p(half) < (p(0) + p(peak)) / 2) ++half;
    EXPECT_LT(half, 80) << "beat " << b;
    // Two systolic maxima: the early shoulder just after the upstroke and the late
    // systolic peak well after it.
    std::vector<int> maxima;
    for (int i = 1; i < 300; ++i)
      if (p(i) > p(i - 1) && p(i) >= p(i + 1)) maxima.push_back(i);
    ASSERT_GE(maxima.size(), 2u) << "beat " << b;
    EXPECT_LT(maxima[0] - steepest, 60) << "beat " << b;
    EXPECT_GT(maxima[1] - steepest, 100) << "beat " << b;
    // The dicrotic notch: a minimum 280-450 ms after the foot, then the dicrotic wave.
    int notch = -1;
    for (int i = 280; i < 450; ++i)
      if (p(i) < p(i - 1) && p(i) <= p(i + 1)) notch = i;
    ASSERT_GE(notch, 0) << "beat " << b;
    int wave = notch;
    while (wave + 1 < len && p(wave + 1) >= p(wave)) ++wave;
    EXPECT_GT(p(wave) - p(notch), 0.4) << "beat " << b;
    // Diastole decays steadily from the dicrotic wave to the next foot.
    for (int i = wave + 1; i < len; ++i) EXPECT_LE(p(i), p(i - 1) + 1e-9) << "beat " << b;
  }
}

TEST_F(SimBoardTest, EcgQrsPrecedesEachUpstroke) {
  Start();
  const Trace t = Sample(12.0);
  ASSERT_GE(t.Feet.size(), 12u);
  for (int foot : t.Feet) {
    // The R peak that comes last before the foot lies 120-220 ms ahead of it.
    int r = -1;
    for (int peak : t.Peaks)
      if (peak < foot) r = peak;
    ASSERT_GE(r, 0);
    EXPECT_GE(foot - r, 120);
    EXPECT_LE(foot - r, 220);
  }
  EXPECT_EQ(t.Peaks.size(), t.Feet.size() + 1);  // the first R before the first foot found
}

TEST_F(SimBoardTest, SameSeedSameSignal) {
  std::vector<uint16_t> first, second;
  for (auto* run : {&first, &second}) {
    Start("seed=42,noise=3");
    Reset();
    for (int i = 0; i < 500; ++i) {
      testTime = i / 128.0;
      run->push_back(Convert(1, 0));
      run->push_back(Convert(1, 1));
    }
  }
  EXPECT_EQ(first, second);
  Start("seed=43,noise=3");
  Reset();
  std::vector<uint16_t> third;
  for (int i = 0; i < 500; ++i) {
    testTime = i / 128.0;
    third.push_back(Convert(1, 0));
  }
  int differ = 0;
  for (int i = 0; i < 500; ++i) differ += third[i] != first[2 * i];
  EXPECT_GT(differ, 100);
}

}  // namespace
