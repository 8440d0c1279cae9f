#include "os/net.h"

#include "app/textutil.h"
#include "os/fs.h"

namespace orb {

bool hostIPv6Enabled() {
  // Without the file the kernel has no IPv6 at all.
  auto v = readFile("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  return v && trim(*v) == "0";
}

}  // namespace orb
