#pragma once
// Path MTU to a server, measured with do-not-fragment pings once per address
// and run, and the TUN MTU that follows from it.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "account/catalogue.h"

namespace orb {

// Measured path MTU per server address (0: could not be measured). Written
// once per address and kept for the run.
struct PathMTUCache {
  std::mutex mu;
  std::map<std::string, int> byAddr;
};
extern PathMTUCache pathMTUCache;

// 0: no ceiling. Automatic MTU lowering sets 1200, then 1080, then 0 again.
extern std::atomic<int> mtuCap;

// One echo request of that payload size with do-not-fragment set.
bool pingDF(const std::string& address, int size);
int detectPathMTU(const std::string& address);
// The cached measurement, measured and logged on the first ask.
int pathMTUFor(const std::string& address);
// The TUN MTU for the variant under the current ceiling.
int measuredTunMTU(const Variant& v);

}  // namespace orb
