// The simulated A/D board: the command protocol of a DT2801-series board at the data
// and command ports, converting the signal model of sim_signal.h.
//
//   SimSettings        the TONO_SIM settings (model, ch, hr, sbp, dbp, zero, gain, noise,
//                      seed, fault)
//   ParseSimSettings   "key=value,..." into SimSettings, or refused with the reason on a
//                      bad one
//   SimReset           a fresh board with these settings
//   SimReadStatus, SimReadData, SimWriteCommand, SimWriteData   the four port accesses
//   (the calibrator input is chips/calibrator.h's, set by the key script)
//   SimSetTimeSource   where the emulated time of a conversion comes from
//
// Registers of the board (status bits as the driver reads them):
//   status  bit 0 result byte waiting, bit 1 write not yet taken (never set: bytes are
//           taken at once), bit 2 ready for a command, bits 4-6 always 0 on a present
//           board, bit 7 composite error (error register not 0)
//   error register, bit n: 1 command overwrite, 2 clock set, 8 A/D channel, 9 A/D gain,
//           13 data where command expected; cleared by the next reset, clock or
//           conversion command
#pragma once

#include <cstdint>
#include <string>

#include "board/sim_signal.h"
#include "support/result.h"

namespace board {

// Settings the text does not name keep their defaults.
support::Result<SimSettings> ParseSimSettings(const std::string& text);

// The identification code of a model name of the board table (-1 when none has it).
int SimModelCode(const std::string& model);

void SimReset(const SimSettings& settings);
const SimSettings& SimCurrentSettings();

uint8_t SimReadStatus();
uint8_t SimReadData();
void SimWriteCommand(uint8_t value);
void SimWriteData(uint8_t value);

// Conversions the board has made since SimReset.
long SimConversions();

// Seconds since the start of the emulation; the board reads it at each conversion.
using SimTimeSource = double (*)();
void SimSetTimeSource(SimTimeSource source);

}  // namespace board
