#pragma once
// Network facts of this machine.

namespace orb {

// Whether IPv6 is switched on for the host's interfaces.
bool hostIPv6Enabled();

}  // namespace orb
