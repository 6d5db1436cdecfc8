// The I/O bus: a short table of claimed ranges, looked up on every access. The
// interrupt controller's two ports are answered before the table so that the timer
// thread never reads the table while the main flow changes it.
#include "platform/ports.h"

#include "platform/devices.h"

namespace platform {

namespace {

struct PortClaim {
  uint16_t First = 0;
  uint16_t Last = 0;
  PortReader Reader = nullptr;
  PortWriter Writer = nullptr;
};

constexpr int kMaxClaims = 32;
PortClaim Claims[kMaxClaims];
int ClaimCount = 0;
bool MotherboardClaimed = false;

void ClaimMotherboard() {
  if (MotherboardClaimed) return;
  MotherboardClaimed = true;
  ClaimPorts(0x40, 0x43, TimerPortIn, TimerPortOut);
  ClaimPorts(0x61, 0x61, SpeakerGateIn, SpeakerGateOut);
}

const PortClaim* FindClaim(uint16_t port) {
  ClaimMotherboard();
  for (int i = 0; i < ClaimCount; ++i) {
    if (port >= Claims[i].First && port <= Claims[i].Last) return &Claims[i];
  }
  return nullptr;
}

}  // namespace

uint8_t PortIn(uint16_t port) {
  if (port == 0x20 || port == 0x21) return PicPortIn(port);
  const PortClaim* claim = FindClaim(port);
  if (claim == nullptr || claim->Reader == nullptr) return 0xFF;
  return claim->Reader(port);
}

void PortOut(uint16_t port, uint8_t value) {
  if (port == 0x20 || port == 0x21) {
    PicPortOut(port, value);
    return;
  }
  const PortClaim* claim = FindClaim(port);
  if (claim != nullptr && claim->Writer != nullptr) claim->Writer(port, value);
}

bool ClaimPorts(uint16_t first, uint16_t last, PortReader reader, PortWriter writer) {
  if (last < first || ClaimCount == kMaxClaims) return false;
  if (first <= 0x21 && last >= 0x20) return false;  // the interrupt controller's
  for (int i = 0; i < ClaimCount; ++i) {
    if (first <= Claims[i].Last && last >= Claims[i].First) return false;
  }
  Claims[ClaimCount++] = PortClaim{first, last, reader, writer};
  return true;
}

void ReleasePorts(uint16_t first, uint16_t last) {
  int kept = 0;
  for (int i = 0; i < ClaimCount; ++i) {
    if (Claims[i].First == first && Claims[i].Last == last) continue;
    Claims[kept++] = Claims[i];
  }
  ClaimCount = kept;
}

void ResetPorts() {
  ClaimCount = 0;
  MotherboardClaimed = false;
  ClaimMotherboard();
}

}  // namespace platform
