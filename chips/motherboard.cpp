// The motherboard as it comes up: each of its devices claims its own ports.
#include "chips/private/motherboard.h"

namespace chips {

void PowerOnMotherboard() {
  ClaimPicPorts();
  ClaimTimerPorts();
  ClaimSpeakerGatePort();
}

}  // namespace chips
