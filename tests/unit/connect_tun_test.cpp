#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/deploy.h"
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
    // The flags vary independently: reality keeps IPv6 at DE but not at LT, and hysteria2 at PL
    // has IPv6 without being two-tier.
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

TEST(ConnectTun, ProtocolSingBoxCannotExpressStartsNothing) {
  Variant v;
  v.Name = "vmess test";
  v.Core = "xray";
  v.Proto = "vmess";
  v.Addr = "192.0.2.1";
  v.Port = 443;
  v.Exit = "192.0.2.1";
  std::lock_guard<std::mutex> l(connMu);
  auto r = nlohmann::json::parse(
      connectResultJSON(connectTunLocked("sub", 0, "11111111-2222-3333-4444-555555555555", v, {}, {}, {})));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "этот способ подключения работает только в режиме «Только браузеры»");
  EXPECT_FALSE(connState.connCmd);
  EXPECT_FALSE(connState.xrayCmd);
  EXPECT_FALSE(connState.connOn);
}

}  // namespace
}  // namespace orb
