// The simulated board: any settings text, then any sequence of port accesses.
#include "board/sim_board.h"
#include "tests/fuzz/fuzz.h"

namespace {
double Clock = 0;
double FuzzTime() {
  return Clock += 1.0 / 128;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings up to the first NUL, the accesses after it.
  size_t nul = 0;
  while (nul < size && data[nul] != 0) ++nul;
  const std::string text(reinterpret_cast<const char*>(data), nul);
  const support::Result<board::SimSettings> parsed = board::ParseSimSettings(text);
  fuzz::Check(parsed || !parsed.Why().empty(), "a refused setting says why");
  const board::SimSettings settings = parsed ? parsed.Value() : board::SimSettings{};
  Clock = 0;
  board::SimSetTimeSource(FuzzTime);
  board::SimReset(settings);
  for (size_t i = nul + 1; i + 1 < size; i += 2) {
    const uint8_t value = data[i + 1];
    switch (data[i] & 3) {
      case 0:
        (void)board::SimReadStatus();
        break;
      case 1:
        (void)board::SimReadData();
        break;
      case 2:
        board::SimWriteCommand(value);
        break;
      default:
        board::SimWriteData(value);
        break;
    }
  }
  return 0;
}
