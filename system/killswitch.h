#pragma once
// Kill switch: blocks all traffic but the service's servers while no
// connection is up. The firewall policy itself comes with the kill-switch work;
// until then the switch is never applied and these calls change nothing.
#include <atomic>

namespace orb {

extern std::atomic<bool> ksEnabled;

// Re-applies the policy for the current state (enabled and no connection → block).
void ksRefresh();
// Lifts the block.
void killSwitchClear();

}  // namespace orb
