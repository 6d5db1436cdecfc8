// The I/O bus: a short table of claimed ranges, looked up on every access. The real
// clock's thread uses the bus too (the vector 8 handler sends its end of interrupt), so
// while it runs the table is read and changed under a lock, and a device's handler runs
// outside it.
// At its first use the bus is powered on: the motherboard's devices claim their ports.
#include "chips/ports.h"

#include <atomic>
#include <mutex>

#include "chips/private/motherboard.h"

namespace chips {

namespace {

struct PortClaim {
  uint16_t First = 0;
  uint16_t Last = 0;
  PortReader Reader = nullptr;
  PortWriter Writer = nullptr;
};

constexpr int kMaxClaims = 32;
MachineMutex BusLock;
PortClaim Claims[kMaxClaims];
int ClaimCount = 0;

std::recursive_mutex PowerLock;
std::atomic<bool> Powered{false};
bool Powering = false;

void PowerOn() {
  if (Powered.load()) return;
  std::lock_guard<std::recursive_mutex> g(PowerLock);
  if (Powered.load() || Powering) return;  // the devices' own claims come back here
  Powering = true;
  PowerOnMotherboard();
  Powering = false;
  Powered.store(true);
}

PortClaim FindClaim(uint16_t port) {
  PowerOn();
  std::lock_guard<MachineMutex> g(BusLock);
  for (int i = 0; i < ClaimCount; ++i) {
    if (port >= Claims[i].First && port <= Claims[i].Last) return Claims[i];
  }
  return PortClaim{};
}

}  // namespace

void ShareBus(bool shared) {
  BusLock.Share(shared);
}

uint8_t PortIn(uint16_t port) {
  const PortClaim claim = FindClaim(port);
  if (claim.Reader == nullptr) return 0xFF;
  return claim.Reader(port);
}

void PortOut(uint16_t port, uint8_t value) {
  const PortClaim claim = FindClaim(port);
  if (claim.Writer != nullptr) claim.Writer(port, value);
}

bool ClaimPorts(uint16_t first, uint16_t last, PortReader reader, PortWriter writer) {
  PowerOn();
  std::lock_guard<MachineMutex> g(BusLock);
  if (last < first || ClaimCount == kMaxClaims) return false;
  for (int i = 0; i < ClaimCount; ++i) {
    if (first <= Claims[i].Last && last >= Claims[i].First) return false;
  }
  Claims[ClaimCount++] = PortClaim{first, last, reader, writer};
  return true;
}

void ReleasePorts(uint16_t first, uint16_t last) {
  std::lock_guard<MachineMutex> g(BusLock);
  int kept = 0;
  for (int i = 0; i < ClaimCount; ++i) {
    if (Claims[i].First == first && Claims[i].Last == last) continue;
    Claims[kept++] = Claims[i];
  }
  ClaimCount = kept;
}

void ResetPorts() {
  {
    std::lock_guard<MachineMutex> g(BusLock);
    ClaimCount = 0;
  }
  Powered.store(false);
  PowerOn();
}

}  // namespace chips
