#pragma once
// The outbound block of the kill switch: one firewall table of our own that
// drops what the machine sends, except over loopback and to the destinations
// given. Which destinations, and when to block, the caller decides.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orb {

struct FirewallBlock {
  FirewallBlock(std::vector<std::string> allowedDests = {}) : allowed(std::move(allowedDests)) {}
  // Destinations allowed while blocking, in order: addresses or prefixes,
  // IPv4 or IPv6 ("203.0.113.10", "192.168.1.0/24", "fe80::/10").
  std::vector<std::string> allowed;
  // While a whole-computer tunnel is up: what leaves by its device passes, and
  // so does what its core sends itself (its sockets carry coreMark). The
  // block then already stands the moment the core dies.
  std::string tunnelIface;
  uint32_t coreMark = 0;
};

enum class FirewallFault {
  none,
  denied,    // the system refused: administrator rights are needed
  missing,   // the firewall tool is not installed
  badInput,  // an allowed entry is not an address or prefix; nothing was run
  failed,    // anything else the tool reported
};

struct FirewallResult {
  FirewallFault fault = FirewallFault::none;
  std::string detail;  // the tool's own words (or the bad entry), for the log
  bool ok() const { return fault == FirewallFault::none; }
};

// Puts the block in place, replacing an earlier one of ours in the same
// transaction, so a block that is there never lapses while it is renewed.
FirewallResult firewallBlock(const FirewallBlock& block);
// Removes our block; nothing else of the machine's firewall is touched. No
// error when there is none.
FirewallResult firewallLift();

// The subnets of the machine's interfaces that are up, as prefixes with the
// host bits cleared; loopback and IPv6 link-local (allowed as a whole) left out.
std::vector<std::string> localSubnets();

}  // namespace orb
