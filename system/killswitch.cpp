#include "system/killswitch.h"

namespace orb {

std::atomic<bool> ksEnabled{false};

// No firewall policy exists yet, so there is never a block to apply or lift.
void ksRefresh() {}
void killSwitchClear() {}

}  // namespace orb
