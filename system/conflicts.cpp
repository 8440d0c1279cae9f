#include "system/conflicts.h"

namespace orb {

void killConflictingVPNs() {}
std::string conflictHint() { return ""; }

}  // namespace orb
