// The 8259 interrupt controller at ports 0x20 and 0x21, IRQ 0 only:
//   Mask  the interrupt mask register, port 0x21 (bit 0 = IRQ 0 masked), 0xB8 at start-up
//   Isr   IRQ 0 in service: set on delivery, cleared by 0x20 (end of interrupt) to 0x20
//   Irr   IRQ 0 requested and not yet delivered (one bit: requests merge)
// Its ports may be used from the real clock's thread too (the vector 8 handler sends its
// end of interrupt there).
#include "chips/interrupts.h"
#include "chips/ports.h"
#include "chips/private/motherboard.h"

namespace chips {

namespace {

constexpr uint8_t kStartMask = 0xB8;
constexpr uint8_t kEndOfInterrupt = 0x20;

uint8_t Mask = kStartMask;
bool Isr = false;
bool Irr = false;

uint8_t PicPortIn(uint16_t port) {
  StartMachine();
  std::lock_guard<MachineMutex> g(MachineLock);
  if (port == 0x21) return Mask;
  return Isr ? 0x01 : 0x00;  // port 0x20 reads the in-service register
}

void PicPortOut(uint16_t port, uint8_t value) {
  StartMachine();
  std::lock_guard<MachineMutex> g(MachineLock);
  if (port == 0x21) {
    Mask = value;
  } else if (value == kEndOfInterrupt) {
    Isr = false;
  } else {
    return;
  }
  if (Irq0Deliverable()) Irq0MayBeDelivered();
}

}  // namespace

void ClaimPicPorts() {
  ClaimPorts(0x20, 0x21, PicPortIn, PicPortOut);
}

void RequestIrq0() {
  Irr = true;
}
bool Irq0Deliverable() {
  return Irr && (Mask & 1) == 0 && !Isr;
}

void TakeIrq0IntoService() {
  Isr = true;
  Irr = false;
}

void ResetPic() {
  Mask = kStartMask;
  Isr = false;
  Irr = false;
}

uint8_t PicMask() {
  std::lock_guard<MachineMutex> g(MachineLock);
  return Mask;
}

}  // namespace chips
