#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cc_fixtures.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "engine/configinputs.h"
#include "engine/conn.h"
#include "engine/connect_tun.h"

namespace orb {
namespace {

TEST(ConnectTun, WaysAndIPv6PerServer) {
  const auto& s = deploy().servers;
  struct Case {
    const char* core;
    const char* proto;
    std::string exit;
    bool twoTier, ipv6;
  } cases[] = {
      {"xray", "reality", s.at("DE"), true, true},        {"xray", "reality", s.at("LT"), true, false},
      {"xray", "reality", s.at("RU"), true, false},       {"xray", "trojan", s.at("DE"), true, false},
      {"xray", "grpc", s.at("SE"), true, false},          {"xray", "xhttp_reality", s.at("PL"), true, false},
      {"hysteria", "hysteria2", s.at("PL"), false, true}, {"hysteria", "hysteria2", s.at("LT"), false, false},
  };
  for (const Case& c : cases) {
    Variant v;
    v.Core = c.core;
    v.Proto = c.proto;
    v.Exit = c.exit;
    EXPECT_EQ(twoTierProto(v.Proto), c.twoTier) << c.proto;
    EXPECT_EQ(tunIPv6OK(v), c.ipv6) << c.proto << " " << c.exit;
  }
}

// The IPv6 decision of both layouts: what the connect allows, the MTU, and
// the host, asked last.
TEST(ConnectTun, IPv6Decision) {
  using namespace cctest;
  struct Case {
    const char* name;
    Variant v;
    bool twoTier, allowed;
    int mtu;
    bool host;
    bool want;
    int hostCalls;
  };
  const Case cases[] = {
      {"two tiers, allowed", deReality(), true, true, 1360, true, true, 1},
      {"two tiers, host off", deReality(), true, true, 1360, false, false, 1},
      {"two tiers, not allowed", deReality(), true, false, 1360, true, false, 0},
      {"two tiers, small MTU", deReality(), true, true, 1279, true, false, 0},
      {"two tiers, MTU 1280", deReality(), true, true, 1280, true, true, 1},
      {"one tier, DE Hysteria 2", deHysteria(), false, false, 1360, true, true, 1},
      {"one tier, LT Hysteria 2", ltHysteria(), false, false, 1360, true, false, 0},
      {"one tier, Reality via sing-box", deReality(), false, false, 1360, true, false, 0},
      {"one tier, small MTU", deHysteria(), false, false, 1200, true, false, 0},
  };
  for (const Case& c : cases) {
    ConfigInputs in = inputsFor();
    int calls = 0;
    const bool allowed = c.twoTier ? c.allowed : singleTierIPv6OK(c.v);
    in.hostIPv6 = hostIPv6For(allowed, c.mtu, [&c, &calls] {
      ++calls;
      return c.host;
    });
    std::string text = c.twoTier ? tunTwoTierConfig(in, c.mtu, "all", {}, {}, allowed, false)
                                 : tunSingleConfig(in, kKey, c.mtu, {}, c.v, splitCfg{}, allowed);
    auto j = parsed(text);
    EXPECT_EQ(j["inbounds"][0]["address"].size(), c.want ? 2u : 1u) << c.name;
    EXPECT_EQ(j["dns"]["strategy"], c.want ? "prefer_ipv4" : "ipv4_only") << c.name;
    EXPECT_EQ(j["inbounds"][0]["mtu"], c.mtu) << c.name;
    EXPECT_EQ(calls, c.hostCalls) << c.name;
  }
}

TEST(ConnectTun, ProtocolSingBoxCannotExpressStartsNothing) {
  Variant v;
  v.Name = "vmess test";
  v.Core = "xray";
  v.Proto = "vmess";
  v.Addr = "192.0.2.1";
  v.Port = 443;
  v.Exit = "192.0.2.1";
  std::lock_guard<std::mutex> l(connMu);
  auto r = nlohmann::json::parse(connectTunLocked("sub", 0, "11111111-2222-3333-4444-555555555555", v, {}, {}, {}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "этот способ подключения работает только в режиме «Только браузеры»");
  EXPECT_FALSE(connState.connCmd);
  EXPECT_FALSE(connState.xrayCmd);
  EXPECT_FALSE(connState.connOn);
}

}  // namespace
}  // namespace orb
