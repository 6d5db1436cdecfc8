// The board backends at ports 0x2EC-0x2ED.
#include "board/board.h"

#include <cstdio>
#include <cstdlib>

#include "board/sim_board.h"
#include "chips/interrupts.h"
#include "chips/ports.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
// Gates every use of inb, outb and ioperm, so on other hosts the Ports case below falls straight
// through to the empty bus.
#define TONO_HOST_PORTS 1
#endif

namespace board {

namespace {

constexpr uint16_t kBoardFirstPort = 0x2EC;
constexpr uint16_t kBoardLastPort = 0x2ED;
constexpr uint16_t kStatusPort = 0x2ED;

// Holds the backend that was chosen, not what answers: it stays Ports even when ioperm fails and
// the bus is empty.
BoardBackend installed = BoardBackend::Absent;

// Claim covers just two ports, so whatever is not 0x2ED must be the data port 0x2EC.
uint8_t SimPortIn(uint16_t port) { return port == kStatusPort ? SimReadStatus() : SimReadData(); }
void SimPortOut(uint16_t port, uint8_t value) {
  if (port == kStatusPort)
    SimWriteCommand(value);
  else
    SimWriteData(value);
}

#ifdef TONO_HOST_PORTS
uint8_t HostPortIn(uint16_t port) { return inb(port); }
void HostPortOut(uint16_t port, uint8_t value) { outb(value, port); }
#endif

[[noreturn]] void SettingError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  runtime::Halt(1);
}

// The range is released first so that a repeated InstallBoard can replace its own handlers. Null
// handlers make the empty bus.
void Claim(chips::PortReader reader, chips::PortWriter writer) {
  chips::ReleasePorts(kBoardFirstPort, kBoardLastPort);
  if (!chips::ClaimPorts(kBoardFirstPort, kBoardLastPort, reader, writer))
    SettingError("the A/D board's ports 0x2EC-0x2ED are taken by another device");
}

}  // namespace

// Matching is exact, so "Sim" gives nullopt, which InstallBoard turns into a refusal.
std::optional<BoardBackend> BoardBackendOf(const std::string& text) {
  if (text.empty() || text == "ports") return BoardBackend::Ports;
  if (text == "sim") return BoardBackend::Sim;
  if (text == "absent") return BoardBackend::Absent;
  return std::nullopt;
}

BoardBackend InstalledBoard() { return installed; }

void InstallBoard() {
  const std::string name = runtime::SettingText("TONO_BOARD");
  const std::optional<BoardBackend> backend = BoardBackendOf(name);
  // RefuseSetting must not return, because the next line dereferences the optional.
  if (!backend) runtime::RefuseSetting("TONO_BOARD", "ports, sim or absent", name);
  installed = *backend;
  switch (installed) {
    case BoardBackend::Sim: {
      const std::string sim = runtime::SettingText("TONO_SIM");
      const support::Result<SimSettings> settings = ParseSimSettings(sim);
      if (!settings) {
        runtime::RefuseSetting("TONO_SIM", "the simulated board's settings (key=value,...)", sim,
                      settings.Why());
      }
      // The board is reset and given its clock before Claim, so no port access can reach one that
      // is not set up.
      SimReset(settings.Value());
      // A conversion happens at the emulated time of the machine.
      SimSetTimeSource(chips::EmulatedSeconds);
      Claim(SimPortIn, SimPortOut);
      break;
    }
    case BoardBackend::Ports:
#ifdef TONO_HOST_PORTS
      // Only where the process may use the host's ports; elsewhere they stay an empty
      // bus and the driver reports that it finds no board.
      if (ioperm(kBoardFirstPort, 2, 1) == 0) {
        // ioperm grants exactly 0x2EC and 0x2ED here; a refusal skips this claim and goes on to
        // the null one below.
        Claim(HostPortIn, HostPortOut);
        break;
      }
#endif
      Claim(nullptr, nullptr);
      break;
    case BoardBackend::Absent:
      Claim(nullptr, nullptr);
      break;
  }
}

}  // namespace board
