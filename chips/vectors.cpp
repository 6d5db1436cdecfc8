// The interrupt vector table and the start-up ("BIOS") handler of vector 8, which counts
// the time of day and ends the interrupt.
#include <atomic>

#include "chips/interrupts.h"
#include "chips/ports.h"
#include "chips/private/motherboard.h"

namespace chips {

namespace {

std::atomic<InterruptHandler> Vectors[256];
std::atomic<uint32_t> BiosCount{0};

void BiosTimerHandler() {
  BiosCount.fetch_add(1);
  PortOut(0x20, 0x20);
}

}  // namespace

void ResetVectors() {
  for (auto& v : Vectors) v.store(nullptr);
  Vectors[8].store(BiosTimerHandler);
}

void ResetBiosTicks() {
  BiosCount.store(0);
}

InterruptHandler Vector(uint8_t vector) {
  return Vectors[vector].load();
}

InterruptHandler GetIntVec(uint8_t vector) {
  StartMachine();
  return Vectors[vector].load();
}

void SetIntVec(uint8_t vector, InterruptHandler handler) {
  StartMachine();
  Vectors[vector].store(handler);
}

uint32_t BiosTicks() {
  return BiosCount.load();
}

}  // namespace chips
