// The I/O bus of the stand-in PC. Devices claim port ranges with their own read and
// write handlers; an unclaimed port reads 0xFF and ignores writes, as an empty ISA bus.
//
//   PortIn, PortOut   one byte from or to a port
//   ClaimPorts        a device answers at ports first..last
//   ReleasePorts      the range is empty bus again
//   ResetPorts        every claim dropped, the motherboard devices (interrupt
//                     controller, timer, speaker gate) claimed afresh; for tests
//
// The motherboard's devices (the interrupt controller at 0x20-0x21, the timer at
// 0x40-0x43, the speaker gate at 0x61) claim their ports at the first use of the bus.
// The bus may be used from the real clock's thread too (the vector 8 handler sends its
// end of interrupt to port 0x20).
#pragma once

#include <cstdint>

namespace chips {

using PortReader = uint8_t (*)(uint16_t port);
using PortWriter = void (*)(uint16_t port, uint8_t value);

uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

// False (and nothing claimed) when part of the range already belongs to another device.
// A null reader reads 0xFF; a null writer ignores writes.
bool ClaimPorts(uint16_t first, uint16_t last, PortReader reader, PortWriter writer);
void ReleasePorts(uint16_t first, uint16_t last);

void ResetPorts();

}  // namespace chips
