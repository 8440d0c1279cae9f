#pragma once
// The machine's network interfaces as the kernel lists them.
#include <string>
#include <vector>

namespace orb {

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool hasHwAddr = false;          // a link-layer address other than all zeros
  std::string kind;                // "tun", "wireguard", "none" (no link layer), "" otherwise
  std::vector<std::string> ipv4;   // dotted addresses
};

// In the kernel's order (by index), IPv4 addresses included. sysRoot is for
// tests with a fixture tree; addresses come only from the live kernel, so a
// fixture's are none.
std::vector<NetInterface> netInterfaces(const std::string& sysRoot = "/sys/class/net");

}  // namespace orb
