// What answers at the A/D board's ports 0x2EC-0x2ED, chosen by TONO_BOARD:
//
//   ports   (default) the host's real ports through ioperm on x86 Linux; where the
//           process may not use them, an empty bus (every read 0xFF)
//   sim     the simulated board of sim_board.h, set up from TONO_SIM
//   absent  no board: an empty bus
//
//   InstallBoard     claims the two ports for the chosen backend; a TONO_BOARD or TONO_SIM
//                    that cannot be used ends the program with one line and exit code 1
//   InstalledBoard   the backend in use
//   BoardBackendOf   the backend a TONO_BOARD text names
#pragma once

#include <optional>
#include <string>

namespace board {

enum class BoardBackend { Ports, Sim, Absent };

void InstallBoard();
BoardBackend InstalledBoard();
std::optional<BoardBackend> BoardBackendOf(const std::string& text);

}  // namespace board
