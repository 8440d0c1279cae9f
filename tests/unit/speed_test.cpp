// The speed read-out's arithmetic: which counters count, the rate against the
// previous sample, and what a failed query or a short interval leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe/speed.h"

namespace orb {
namespace {

using Counters = std::optional<std::vector<IfCounters>>;
// Does not fit in 32 bits, and is so large that one excluded interface slipping into the sum would
// change the rate beyond doubt.
constexpr uint64_t kBig = 9000000000ULL;

// Reads both rates from the JSON answer as whole numbers; a missing key throws and fails the test.
std::pair<int64_t, int64_t> rates(const std::string& json) {
  auto j = nlohmann::json::parse(json);
  return {j.at("dl").get<int64_t>(), j.at("ul").get<int64_t>()};
}

// A rate is the growth of a counter divided by the seconds between samples. In the summed row eth0
// and wlan0 receive 4000 together against 1000 before, so over 2 s the rate is 1500.
TEST(SpeedFrom, CountersAndRates) {
  // Time is passed in, so no row waits or depends on the real clock.
  const Clock::time_point t0{};
  const Ms s1(1000);
  struct Case {
    const char* what;
    speedSample prev;
    Counters now;
    Ms after;
    std::pair<int64_t, int64_t> want;
    speedSample next;  // rx, tx and have of the new previous sample
  } cases[] = {
      {"no previous sample: zeros, then stored",
       {},
       std::vector<IfCounters>{{"eth0", 5000, 700, false}},
       s1, {0, 0}, {5000, 700, {}, true}},
      {"real interfaces summed, loopback and Windows pseudo ones left out",
       {1000, 100, t0, true},
       std::vector<IfCounters>{{"eth0", 3000, 300, false}, {"wlan0", 1000, 100, false}, {"lo", kBig, kBig, true},
                               {"Loopback Pseudo-Interface 1", kBig, kBig, false}, {"isatap.{x}", kBig, kBig, false}},
       Ms(2000), {1500, 150}, {4000, 400, {}, true}},
      {"the tunnel device alone when it exists",
       {100, 10, t0, true},
       std::vector<IfCounters>{{"eth0", 999999, 999999, false}, {"Orbelline", 1100, 510, false}},
       s1, {1000, 500}, {1100, 510, {}, true}},
      {"counters that went down (the source changed) read as zero",
       {5000, 50, t0, true},
       std::vector<IfCounters>{{"eth0", 4000, 80, false}},
       s1, {0, 30}, {4000, 80, {}, true}},
      {"0.3 s or less since the previous sample: zeros, but a new sample",
       {1000, 100, t0, true},
       std::vector<IfCounters>{{"eth0", 9000, 900, false}},
       Ms(200), {0, 0}, {9000, 900, {}, true}},
      {"a failed query: zeros, the previous sample kept",
       {1000, 100, t0, true},
       std::nullopt,
       s1, {0, 0}, {1000, 100, {}, true}},
  };
  for (const Case& c : cases) {
    // A copy, because speedFrom replaces the sample it is given and the checks below look at what
    // it left there.
    speedSample prev = c.prev;
    EXPECT_EQ(rates(speedFrom(c.now, prev, t0 + c.after)), c.want) << c.what;
    // The stored sample matters as much as the rates: after a short interval it is replaced, after
    // a failed query it must stay, so that the next rate has a true starting point.
    EXPECT_EQ(prev.rx, c.next.rx) << c.what;
    EXPECT_EQ(prev.tx, c.next.tx) << c.what;
    EXPECT_EQ(prev.have, c.next.have) << c.what;
  }
}

}  // namespace
}  // namespace orb
