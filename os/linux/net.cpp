#include "os/net.h"

#include <string>

#include "os/fs.h"
#include "util/textutil.h"

namespace orb {

bool hostIPv6Enabled() {
  // Without the file the kernel has no IPv6 at all.
  auto v = readFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  return v && trim(*v) == "0";
}

std::optional<std::vector<IfCounters>> interfaceCounters() {
  const std::string root = "/sys/class/net/";
  std::vector<IfCounters> out;
  for (const std::string& name : listDir(root)) {
    auto rx = readFile(root + name + "/statistics/rx_bytes");
    auto tx = readFile(root + name + "/statistics/tx_bytes");
    // An interface that went away between the listing and the read.
    if (!rx || !tx) continue;
    IfCounters c;
    c.name = name;
    try {
      c.rx = std::stoull(trim(*rx));
      c.tx = std::stoull(trim(*tx));
    } catch (...) {
      continue;
    }
    auto flags = readFile(root + name + "/flags");
    if (flags) {
      try {
        c.loopback = (std::stoul(trim(*flags), nullptr, 16) & 0x8) != 0;  // IFF_LOOPBACK
      } catch (...) {
      }
    }
    out.push_back(std::move(c));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orb
