// Building the texts a connect writes: the two-tier TUN "sb.json" with the
// full Russian list and two smart-route exits, and the proxy-mode "conn.json".
#include <benchmark/benchmark.h>

#include "account/catalogue.h"
#include "base/process.h"
#include "coreconfig/georoute.h"
#include "coreconfig/proxyconf.h"
#include "coreconfig/rudata.h"
#include "coreconfig/tunconf.h"

namespace {

const std::string kKey = "11111111-2222-3333-4444-555555555555";

orb::ConfigInputs prepare() {
  orb::ruCIDRsJSON();  // built once at start in the application
  orb::ConfigInputs in;
  in.socksUser = "0123456789abcdef";
  in.socksPass = "00112233445566778899aabbccddeeff";
  in.ownExe = "orbelline";
  in.hostIPv6 = true;
  return in;
}

void BM_TwoTierSbJson(benchmark::State& state) {
  const orb::ConfigInputs in = prepare();
  const auto all = orb::allVariants();
  const orb::Variant se = all.at(2);
  const auto exits = orb::geoExitsFor(all, se);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string sb = orb::tunTwoTierConfig(in, 1360, "all", {}, {}, true, !exits.empty());
    std::string xray = orb::xrayTunConfigGeo(in, kKey, exits, se, true);
    bytes = sb.size() + xray.size();
    benchmark::DoNotOptimize(sb.data());
    benchmark::DoNotOptimize(xray.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["exits"] = static_cast<double>(exits.size());
}
BENCHMARK(BM_TwoTierSbJson)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ProxyConnJson(benchmark::State& state) {
  const orb::ConfigInputs in = prepare();
  const auto all = orb::allVariants();
  const orb::Variant se = all.at(2);
  const auto exits = orb::geoExitsFor(all, se);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string conn = orb::xrayConnectConfigGeo(in, kKey, exits, se);
    bytes = conn.size();
    benchmark::DoNotOptimize(conn.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProxyConnJson)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
