// The motherboard as it comes up: each of its devices claims its own ports.
#include "platform/motherboard.h"

namespace platform {

void PowerOnMotherboard() {
  ClaimPicPorts();
  ClaimTimerPorts();
  ClaimSpeakerGatePort();
}

}  // namespace platform
