#include "probe/pathmtu.h"

#include <chrono>

#include "base/log.h"
#include "coreconfig/mtu.h"
#include "os/process.h"
#include "util/textutil.h"

namespace orb {

PathMTUCache pathMTUCache;
std::atomic<int> mtuCap{0};

bool pingDF(const std::string& address, int size) {
  // An address that looks like an option must never reach the command line.
  if (address.empty() || address[0] == '-') return false;
  RunResult r = commandRunner()({"ping", "-c", "1", "-W", "1", "-M", "do", "-s", std::to_string(size), address},
                                std::chrono::milliseconds(3000));
  return contains(toLower(r.output), "ttl=");
}

int detectPathMTU(const std::string& address) {
  if (!pingDF(address, 100)) return 0;
  for (int size = 1472; size >= 772; size -= 100)
    if (pingDF(address, size)) return size + 28;  // IPv4 and ICMP headers
  return 0;
}

int pathMTUFor(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(pathMTUCache.mu);
    auto it = pathMTUCache.byAddr.find(address);
    if (it != pathMTUCache.byAddr.end()) return it->second;
  }
  // Measured outside the lock: up to nine pings must not hold up other addresses.
  int path = detectPathMTU(address);
  {
    std::lock_guard<std::mutex> lock(pathMTUCache.mu);
    pathMTUCache.byAddr[address] = path;
  }
  if (path > 0)
    logln("Path-MTU до %s = %d", address, path);
  else
    logln("Path-MTU до %s не определить (ICMP закрыт) → дефолт", address);
  return path;
}

int measuredTunMTU(const Variant& v) {
  const int path = pathMTUFor(v.Addr);
  return tunMTUFor(path, v, mtuCap.load());
}

}  // namespace orb
