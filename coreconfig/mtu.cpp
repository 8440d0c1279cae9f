#include "coreconfig/mtu.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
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

int tunMTUFor(const Variant& v) {
  int path = 0;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(pathMTUCache.mu);
    auto it = pathMTUCache.byAddr.find(v.Addr);
    if (it != pathMTUCache.byAddr.end()) path = it->second, cached = true;
  }
  if (!cached) {
    // Measured outside the lock: up to nine pings must not hold up other addresses.
    path = detectPathMTU(v.Addr);
    {
      std::lock_guard<std::mutex> lock(pathMTUCache.mu);
      pathMTUCache.byAddr[v.Addr] = path;
    }
    if (path > 0)
      logln("Path-MTU до %s = %d", v.Addr, path);
    else
      logln("Path-MTU до %s не определить (ICMP закрыт) → дефолт", v.Addr);
  }
  const int cap = mtuCap.load();
  if (path == 0) return cap >= 1 && cap <= 1279 ? cap : 1280;
  const bool grpc = v.Proto == "grpc";
  const int overhead = grpc ? 200 : 140;
  const int ceiling = grpc ? 1280 : 1420;
  int m = std::min(std::max(path - overhead, 1000), ceiling);
  return cap > 0 && cap < m ? cap : m;
}

}  // namespace orb
