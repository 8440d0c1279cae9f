// Applies and lifts the kill switch's block N times through the client's own
// path (directly as root, through orbelline-helper otherwise) and prints each
// apply's and lift's milliseconds, one pair a line, for bench/helper_bench.py.
//   bench_killswitch_apply N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/deploy.h"
#include "os/firewall.h"
#include "system/killswitch.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto& s = orb::deploy().servers;
  std::string own = s.at("DE") + "," + s.at("RU") + "," + s.at("SE") + "," + s.at("LT") + "," + s.at("PL") +
                    ",1.1.1.1,8.8.8.8";
  orb::FirewallBlock block{orb::ksAllowed(own, {"192.168.1.0/24", "2001:db8:1::/64"})};
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int i = 0; i < n; ++i) {
    auto t0 = clock::now();
    orb::FirewallResult a = orb::firewallBlock(block);
    auto t1 = clock::now();
    orb::FirewallResult c = orb::firewallLift();
    auto t2 = clock::now();
    if (!a.ok() || !c.ok()) {
      std::fprintf(stderr, "bench_killswitch_apply: %s\n", (a.ok() ? c.detail : a.detail).c_str());
      return 1;
    }
    std::printf("%.3f %.3f\n", ms(t1 - t0), ms(t2 - t1));
  }
  return 0;
}
