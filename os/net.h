#pragma once
// Network facts of this machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orb {

// Cumulative traffic of one network interface.
struct IfCounters {
  std::string name;
  uint64_t rx = 0;  // bytes received
  uint64_t tx = 0;  // bytes sent
  bool loopback = false;
};
// Every interface's counters; nullopt when the system would not tell.
std::optional<std::vector<IfCounters>> interfaceCounters();

// Whether IPv6 is switched on for the host's interfaces.
bool hostIPv6Enabled();

}  // namespace orb
