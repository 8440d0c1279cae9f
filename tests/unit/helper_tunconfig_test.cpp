// The TUN configuration the helper runs as root: every text the client makes
// passes, and whatever names a file, a program or a control port does not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cc_fixtures.h"
#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/tunconf.h"
#include "helper/request.h"
#include "helper/tunconfig.h"

namespace orb {
namespace {

using namespace cctest;
using nlohmann::json;

// The TUN texts the client produces, across tiers, split modes, IPv6 and exits.
std::vector<std::string> clientConfigs() {
  std::vector<std::string> out;
  for (const std::string cc : {"RU", "DE"}) {
    ConfigInputs in = inputsFor(cc);
    for (const std::string mode : {"all", "apps", "except"})
      for (bool ipv6 : {true, false})
        for (bool geo : {true, false})
          out.push_back(tunTwoTierConfig(in, 1360, mode, {"chrome.exe", "RobloxPlayerBeta.exe"}, {"Telegram.exe"}, ipv6, geo));
    for (const Variant& v : allVariants()) {
      // Variants for which sbOutbound gives nothing with this key are passed over, so no text is
      // built around an empty outbound.
      if (sbOutbound(kKey, v).empty()) continue;
      std::vector<Variant> exits = geoExitsFor(allVariants(), v);
      // The exits go along just when split.Mode is empty; "apps" and "except" get an empty list.
      // The last argument is false for "apps" alone.
      for (const splitCfg& split : {splitCfg{}, splitCfg{"apps", {"firefox"}, {}}, splitCfg{"except", {}, {"a.exe"}}})
        out.push_back(tunSingleConfig(in, kKey, 1360, split.Mode.empty() ? exits : std::vector<Variant>{}, v, split,
                                      split.Mode != "apps"));
    }
  }
  return out;
}

TEST(HelperTunConfig, EveryClientConfigurationPasses) {
  std::vector<std::string> texts = clientConfigs();
  // The two-tier loops alone give 2 countries x 3 modes x 2 x 2 = 24 texts, so the bound holds
  // whatever the single-tier part adds. Without it an empty list would pass the loop below
  // unnoticed.
  ASSERT_GT(texts.size(), 20u);
  for (const std::string& t : texts) {
    json j = json::parse(t);
    ASSERT_EQ(tunConfigRefusal(j), "") << t.substr(0, 300);
    // And as the client sends it, within the request's own limits.
    ParsedRequest p = parseHelperRequest(json{{"req", "tun-start"}, {"config", j}}.dump());
    ASSERT_TRUE(p.req) << p.err;
  }
}

TEST(HelperTunConfig, FilesProgramsAndControlPortsAreRefused) {
  // The first text is the two-tier one for RU, mode "all", with IPv6 and geo on. The cases below
  // count on its layout: the tun inbound at index 0 and a second inbound at index 1.
  const json good = json::parse(clientConfigs().front());
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Each change works on a parsed copy, not on text. The non-const operator[] of nlohmann::json
  // adds a member that is not there, so a case can set a nested value without first building the
  // objects around it.
  const std::vector<Case> cases = {
      {"log output file", [](json& j) { j["log"]["output"] = "/etc/cron.d/x"; }},
      {"cache file", [](json& j) { j["experimental"]["cache_file"] = {{"enabled", true}, {"path", "/root/.x"}}; }},
      {"external controller", [](json& j) { j["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; }},
      {"clash api, empty", [](json& j) { j["experimental"] = {{"clash_api", json::object()}}; }},
      {"v2ray api", [](json& j) { j["experimental"]["v2ray_api"]["listen"] = "127.0.0.1:8080"; }},
      {"unknown top member", [](json& j) { j["services"] = json::array(); }},
      {"unknown route member", [](json& j) { j["route"]["rule_set"] = json::array({{{"type", "local"}, {"path", "/etc/shadow"}}}); }},
      {"process path", [](json& j) { j["route"]["rules"].push_back({{"process_path", {"/usr/bin/x"}}, {"outbound", "direct"}}); }},
      {"tls certificate file", [](json& j) { j["outbounds"][0]["tls"] = {{"enabled", true}, {"certificate_path", "/etc/shadow"}}; }},
      {"hosts server with a path", [](json& j) { j["dns"]["servers"].push_back({{"type", "hosts"}, {"path", "/etc/shadow"}}); }},
      {"socks inbound for everyone", [](json& j) { j["inbounds"][1]["listen"] = "0.0.0.0"; }},
      {"another inbound kind", [](json& j) { j["inbounds"][1]["type"] = "mixed"; }},
      {"an outbound running ssh", [](json& j) { j["outbounds"][0]["type"] = "ssh"; }},
      {"no tun inbound", [](json& j) { j["inbounds"].erase(0); }},
      {"not an object", [](json& j) { j = json::array({j}); }},
  };
  for (const Case& c : cases) {
    json j = good;
    c.change(j);
    // Both ways in are checked: the configuration by itself, and the same one wrapped in a
    // tun-start request, which must come back without a req.
    EXPECT_NE(tunConfigRefusal(j), "") << c.name;
    ParsedRequest p = parseHelperRequest(json{{"req", "tun-start"}, {"config", j}}.dump());
    EXPECT_FALSE(p.req) << c.name;
  }
  // Bigger than any split list makes it.
  json huge = good;
  // Each "program.exe" takes 14 bytes in the dumped text with its quotes and comma, so 120000 of
  // them make about 1.68 million bytes.
  huge["route"]["rules"].push_back({{"process_name", std::vector<std::string>(120000, "program.exe")}, {"outbound", "direct"}});
  ParsedRequest p = parseHelperRequest(json{{"req", "tun-start"}, {"config", huge}}.dump());
  EXPECT_FALSE(p.req);
  // The exact message matters here: the length has to be what stops this request, not a rule about
  // its members.
  EXPECT_EQ(p.err, "request too long");
}

}  // namespace
}  // namespace orb
