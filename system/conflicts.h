#pragma once
// Other VPN clients. Detection and stopping come with the conflicts work; until
// then no conflict is known, so the hint is empty and nothing is stopped.
#include <string>

namespace orb {

void killConflictingVPNs();
std::string conflictHint();

}  // namespace orb
