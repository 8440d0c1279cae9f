// One apply and one clear of the kill switch's block with the real nft, each
// timed 50 times; the medians are the figures (goal: 30 ms each, so the switch
// adds nothing noticeable to a connect). Runs on a thread moved into a network
// namespace of its own, so the machine's firewall is never touched; needs root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "data/deploy.h"
#include "os/firewall.h"
#include "system/killswitch.h"

namespace {

std::string nsOf(const std::string& path) {
  char buf[64] = {};
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_KillSwitchApplyAndClear(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the block is loaded in a private network namespace");
    return;
  }
  const auto& s = orb::deploy().servers;
  std::string own = s.at("DE") + "," + s.at("RU") + "," + s.at("SE") + "," + s.at("LT") + "," + s.at("PL") +
                    ",1.1.1.1,8.8.8.8";
  std::vector<double> apply, clear;
  std::string err;
  for (auto _ : state) {
    std::thread t([&] {
      // nft is forked from this thread and inherits its namespace.
      if (::unshare(CLONE_NEWNET) != 0) {
        err = std::string("unshare: ") + std::strerror(errno);
        return;
      }
      if (nsOf("/proc/thread-self/ns/net") == nsOf("/proc/self/ns/net")) {
        err = "the thread did not get a namespace of its own";
        return;
      }
      orb::FirewallBlock block{orb::ksAllowed(own, {"192.168.1.0/24", "2001:db8:1::/64"})};
      using clock = std::chrono::steady_clock;
      for (int i = 0; i < 50 && err.empty(); ++i) {
        auto t0 = clock::now();
        orb::FirewallResult a = orb::firewallBlock(block);
        auto t1 = clock::now();
        orb::FirewallResult c = orb::firewallLift();
        auto t2 = clock::now();
        if (!a.ok() || !c.ok()) err = a.ok() ? c.detail : a.detail;
        apply.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        clear.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      }
    });
    t.join();
  }
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  state.counters["apply_median_ms"] = median(apply);
  state.counters["clear_median_ms"] = median(clear);
  state.counters["apply_max_ms"] = *std::max_element(apply.begin(), apply.end());
  state.counters["clear_max_ms"] = *std::max_element(clear.begin(), clear.end());
}
BENCHMARK(BM_KillSwitchApplyAndClear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
