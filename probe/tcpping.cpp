/*
 * Times three TCP connects one after another and keeps the fastest, skipping failed ones.
 */
#include "probe/tcpping.h"

#include <algorithm>

#include "app/clock.h"
#include "net/tcp.h"

namespace orb {

tcpPingRes tcpPingAddr(const std::string& address) {
  tcpPingRes best;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    TcpDial d = tcpDial(address, netLimit(Ms(4000)));
    if (!d.err.empty()) continue;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // Rounds to the nearest: 1,499 microseconds give 1 and 1,500 give 2, while 300 are raised to
    // 1.
    int ms = std::max<int>(1, static_cast<int>((us + 500) / 1000));
    if (!best.ok || ms < best.ms) best = {ms, true};
  }
  return best;
}

}  // namespace orb
