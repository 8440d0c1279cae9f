#include "coreconfig/mtu.h"

#include <algorithm>
#include <chrono>

namespace orb {

int tunMTUFor(int path, const Variant& v, int cap) {
  if (path == 0) return cap >= 1 && cap <= 1279 ? cap : 1280;
  const bool grpc = v.Proto == "grpc";
  const int overhead = grpc ? 200 : 140;
  const int ceiling = grpc ? 1280 : 1420;
  int m = std::min(std::max(path - overhead, 1000), ceiling);
  return cap > 0 && cap < m ? cap : m;
}

}  // namespace orb
