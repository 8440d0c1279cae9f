#pragma once
// The traffic read-out of the title bar: rates from the interfaces' byte
// counters (the tunnel device when there is one, else the real interfaces),
// measured in the background so the page's poll never waits.
#include <optional>
#include <string>
#include <vector>

#include "os/net.h"
#include "util/clock.h"

namespace orb {

struct speedSample {
  uint64_t rx = 0, tx = 0;
  Clock::time_point at{};
  bool have = false;
};

// {"dl","ul"} in bytes per second against the previous sample, which it then
// replaces; a failed query gives zeros and leaves it alone.
std::string speedFrom(const std::optional<std::vector<IfCounters>>& counters, speedSample& prev, Clock::time_point now);
std::string measureSpeed();
// Binding: the latest finished measurement at once; starts the next one.
std::string goSpeed();

}  // namespace orb
