// TUN-mode texts: the sing-box head and tiers, the Xray tier, DNS per split
// mode, the IPv6 decision and the bypass of the service's own servers.
#include <gtest/gtest.h>

#include "util/textutil.h"
#include <atomic>
#include "apps/split.h"
#include "cc_fixtures.h"
#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/routes.h"
#include "coreconfig/rudata.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "system/roblox.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;

// Builds the expected config texts from templates, compares them whole with what the generators
// return, then parses the same texts to check key order and single fields. The pieces open and
// close each other's brackets, so they form JSON only when joined in the order the tests use. DNS
// and route parts come from splitDNSStack and splitRouteJSON, so the golden tests pin the assembly
// while DnsPerSplitMode pins the DNS text itself. The host IPv6 hook and the own-node list are
// process-wide, so HookGuard and resetOwnNodesForTest bring them to a known state.
const char* kHead =
    R"({"log":{"level":"info","timestamp":true},%s,"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Orbelline","address":[%s],"mtu":%d,"auto_route":true,"strict_route":%s,"stack":"%s"},{"type":"socks","tag":"check-in","listen":"127.0.0.1","listen_port":10810,)";
const char* kUsers = R"("users":[{"username":"%s","password":"%s"}])";
// Closes the check-in inbound and opens the proxy outbound, which kAuth completes. Port 10808 is
// the one kXrayFirst listens on: in two tiers sing-box hands its traffic to Xray there.
const char* kTwoTierOut =
    R"(}],"outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":10808,"udp_fragment":true,)";
const char* kAuth = R"("username":"%s","password":"%s")";
const char* kTail =
    R"(},{"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true,"default_mark":8228,"default_domain_resolver":{"server":"local"},%s}})";
const char* kSingleTail =
    R"(}],"outbounds":[%s,{"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true,"default_mark":8228,"default_domain_resolver":{"server":"local"},%s}})";
// Ends inside the open socks inbound. Without exits the test closes it and the array with }]; with
// exits it adds only }, since kXrayGeoRest goes on with a second inbound.
const char* kXrayFirst =
    R"({"log":{"loglevel":"warning"},"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks",)";
const char* kXraySettings = R"("settings":{"auth":"password","accounts":[{"user":"%s","pass":"%s"}],"udp":true})";
// Slots in order: geo port, geo inbound settings, main outbound, geo outbounds, rule target,
// balancers, observatory. The geo outbounds, balancers and observatory must bring their own
// leading comma.
const char* kXrayGeoRest =
    R"(,{"tag":"geo-in","port":%d,"listen":"127.0.0.1","protocol":"socks",%s}],"outbounds":[%s%s],"routing":{"rules":[{"type":"field","inboundTag":["geo-in"],%s}]%s}%s})";

const std::string kV4 = "\"172.18.0.1/30\"";
const std::string kV6 = "\"172.18.0.1/30\",\"fdfe:dcba:9876::1/126\"";

std::string dnsServers() {
  return R"([{"type":"tls","tag":"remote","server":"1.1.1.1","detour":"proxy"},{"type":"udp","tag":"local","server":"1.1.1.1"},{"type":"tls","tag":"ru","server":"77.88.8.8","tls":{"server_name":")" +
         deploy().dnsYandexDot + "\"}}]";
}

std::string ruDnsRule(const std::string& server) {
  return "{\"domain_suffix\":[" + jsonStrList(ruDomains()) + "],\"server\":\"" + server + "\"}";
}

// Returns text that stops inside the check-in inbound, so kTwoTierOut or kSingleTail must follow.
// dns is a bare member and addrs the inside of the address array.
std::string headFor(const std::string& dns, const std::string& addrs, int mtu, bool strict, const std::string& stack) {
  return fill(kHead, {dns, addrs, std::to_string(mtu), strict ? "true" : "false", stack}) +
         fill(kUsers, {kUser, kPass});
}

TEST(TunConf, DnsPerSplitMode) {
  struct Case {
    std::string cc, mode;
    std::vector<std::string> apps;
    bool ipv6;
    std::string ruServer, stack, final_;
    bool strict;
    bool roblox;
  };
  const Case cases[] = {
      {"", "all", {}, true, "ru", "gvisor", "remote", true, false},
      {"RU", "except", {"a.exe"}, false, "ru", "gvisor", "remote", true, false},
      {"DE", "all", {}, false, "remote", "gvisor", "remote", true, false},
      {"bogus-mode", "bogus", {}, false, "remote", "gvisor", "remote", true, false},
      {"", "apps", {"chrome.exe"}, false, "ru", "system", "local", false, false},
      {"", "apps", {"ROBLOXPLAYERBETA.EXE"}, true, "ru", "system", "local", false, true},
      {"UA", "apps", {}, false, "remote", "system", "local", false, false},
  };
  for (const Case& c : cases) {
    ConfigInputs in = inputsFor(c.cc == "bogus-mode" ? "DE" : c.cc);
    in.robloxInApps = anyRobloxInApps(c.apps);
    DnsStack d = splitDNSStack(in, c.mode, c.apps, {}, c.ipv6);
    EXPECT_EQ(d.stack, c.stack);
    EXPECT_EQ(d.strictRoute, c.strict);
    std::string strategy = c.ipv6 ? "prefer_ipv4" : "ipv4_only";
    std::string rules = ruDnsRule(c.ruServer);
    if (c.mode == "apps") {
      std::vector<std::string> m = deploy().discordDomains;
      m.insert(m.end(), deploy().telegramDomains.begin(), deploy().telegramDomains.end());
      if (c.roblox) m.insert(m.end(), deploy().robloxDomains.begin(), deploy().robloxDomains.end());
      rules = "{\"domain_suffix\":[" + jsonStrList(m) + "],\"server\":\"remote\"}," + rules;
    }
    EXPECT_EQ(d.dns, "\"dns\":{\"servers\":" + dnsServers() + ",\"rules\":[" + rules + "],\"strategy\":\"" + strategy +
                         "\",\"final\":\"" + c.final_ + "\",\"independent_cache\":true}")
        << c.mode << " " << c.cc;
    auto j = parsed("{" + d.dns + "}");
    EXPECT_EQ(keysOf(j["dns"]), (std::vector<std::string>{"servers", "rules", "strategy", "final", "independent_cache"}));
  }
}

TEST(TunConf, TwoTierGoldenWholeMachine) {
  const ConfigInputs in = inputsFor();
  std::string got = sbTunSocksConfig(in, 1360, "all", {}, {}, true);
  std::string dns = splitDNSStack(in, "all", {}, {}, true).dns;
  std::string want = headFor(dns, kV6, 1360, true, "gvisor") + kTwoTierOut + fill(kAuth, {kUser, kPass}) +
                     fill(kTail, {splitRouteJSON(in, "all", {}, {})});
  ASSERT_EQ(got, want);
  auto j = parsed(got);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"log", "dns", "inbounds", "outbounds", "route"}));
  EXPECT_EQ(j["inbounds"][1]["users"][0]["username"], kUser);
  EXPECT_EQ(j["outbounds"][0]["password"], kPass);

  // The two-tier sb.json: node bypass third, no geo without exits.
  std::string sb = tunTwoTierConfig(in, 1360, "all", {}, {}, true, false);
  EXPECT_EQ(sb, sbWithNodeBypass(got));
  auto k = parsed(sb);
  EXPECT_EQ(k["route"]["rules"][2], parsed(nodeBypassRuleJSON()));
  EXPECT_EQ(sb.find("\"geo"), std::string::npos);
}

TEST(TunConf, TwoTierWithExitsGetsGeoSocksOutbound) {
  ConfigInputs in = inputsFor();
  in.hostIPv6 = false;
  std::string sb = tunTwoTierConfig(in, 1260, "except", {}, {"Telegram.exe"}, false, true);
  auto j = parsed(sb);
  std::vector<std::string> tags;
  for (const auto& o : j["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "geo", "direct"}));
  EXPECT_EQ(j["outbounds"][1].dump(), parsed(R"({"type":"socks","tag":"geo","server":"127.0.0.1","server_port":10811,"udp_fragment":true,)" +
                                             fill(kAuth, {kUser, kPass}) + "}")
                                          .dump());
  const auto& rules = j["route"]["rules"];
  EXPECT_EQ(rules[2]["outbound"], "direct");  // node bypass
  EXPECT_EQ(rules[4]["outbound"], "geo");     // TikTok
  EXPECT_EQ(rules[4]["domain_suffix"].size(), tiktokDomains().size());
  EXPECT_EQ(j["route"]["final"], "proxy");
  EXPECT_EQ(rules.back()["process_name"][0], "Telegram.exe");
  EXPECT_EQ(rules.back()["outbound"], "direct");
}

TEST(TunConf, SingleTierGoldenHysteria) {
  const ConfigInputs in = inputsFor("DE");
  const Variant hy = deHysteria();
  splitCfg split{"apps", {"firefox"}, {}};
  std::string got = sbConfig(in, kKey, 1360, hy, split, true);
  DnsStack d = splitDNSStack(in, "apps", split.Apps, {}, true);
  std::string want = headFor(d.dns, kV6, 1360, false, "system") +
                     fill(kSingleTail, {sbOutbound(kKey, hy), splitRouteJSON(in, "apps", split.Apps, {})});
  ASSERT_EQ(got, want);
  auto j = parsed(got);
  EXPECT_EQ(j["route"]["final"], "direct");
  EXPECT_EQ(j["dns"]["final"], "local");

  // With exits: DE exits for PL Hysteria 2, then the bypass rule.
  const Variant pl = plHysteria();
  std::vector<Variant> exits = geoExitsFor(allVariants(), pl);
  std::string single = tunSingleConfig(in, kKey, 1360, exits, pl, splitCfg{}, true);
  EXPECT_EQ(single, sbWithNodeBypass(
                        sbWithGeo(sbConfig(in, kKey, 1360, pl, splitCfg{}, true), sbGeoOutbounds(exits, kKey))));
  auto k = parsed(single);
  std::vector<std::string> tags;
  for (const auto& o : k["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "geo-1", "geo-2", "geo", "direct"}));
  EXPECT_EQ(k["route"]["rules"][2]["outbound"], "direct");
}

TEST(TunConf, XrayTierGolden) {
  const ConfigInputs in = inputsFor();
  const Variant se = seReality();
  const std::string settings = fill(kXraySettings, {kUser, kPass});
  // No exits: no routing member.
  std::string plain = xrayTunConfigGeo(in, kKey, {}, se, true);
  EXPECT_EQ(plain, std::string(kXrayFirst) + settings + "}],\"outbounds\":[" + xrayOutboundFrag(kKey, se, true) + "]}");
  auto p = parsed(plain);
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"log", "inbounds", "outbounds"}));
  EXPECT_NE(plain.find("fragment"), std::string::npos);

  std::vector<Variant> exits = geoExitsFor(allVariants(), se);
  ASSERT_EQ(exits.size(), 2u);
  std::string geoOut;
  for (size_t i = 0; i < 2; ++i)
    geoOut += ",{\"tag\":\"geo-" + std::to_string(i + 1) + "\"," + xrayOutboundFrag(kKey, exits[i], false).substr(1);
  std::string two = xrayTunConfigGeo(in, kKey, exits, se, false);
  std::string want =
      std::string(kXrayFirst) + settings + "}" +
      fill(kXrayGeoRest,
           {"10811", settings, xrayOutboundFrag(kKey, se, false), geoOut, "\"balancerTag\":\"geo\"",
            R"(,"balancers":[{"tag":"geo","selector":["geo-1"],"strategy":{"type":"leastPing"},"fallbackTag":"geo-2"}])",
            R"(,"observatory":{"subjectSelector":["geo-1"],"probeUrl":")" + deploy().generate204 +
                R"(","probeInterval":"1m"})"});
  ASSERT_EQ(two, want);
  EXPECT_EQ(keysOf(parsed(two)), (std::vector<std::string>{"log", "inbounds", "outbounds", "routing", "observatory"}));

  std::string one = xrayTunConfigGeo(in, kKey, {exits[0]}, se, false);
  auto o = parsed(one);
  EXPECT_EQ(o["routing"]["rules"][0]["outboundTag"], "geo-1");
  EXPECT_FALSE(o["routing"].contains("balancers"));
  EXPECT_FALSE(o.contains("observatory"));
}

TEST(TunConf, OwnNodesAndBypass) {
  const auto& s = deploy().servers;
  resetOwnNodesForTest();
  addOwnNodes(allVariants());
  EXPECT_EQ(ownNodes(), (std::vector<std::string>{s.at("DE"), s.at("LT"), s.at("SE"), s.at("PL"), s.at("RU")}));
  EXPECT_EQ(nodeBypassRuleJSON(), "{\"ip_cidr\":[\"" + s.at("DE") + "/32\",\"" + s.at("LT") + "/32\",\"" + s.at("SE") +
                                      "/32\",\"" + s.at("PL") + "/32\",\"" + s.at("RU") +
                                      "/32\"],\"action\":\"route\",\"outbound\":\"direct\"}");

  // The anchor includes the trailing comma. The bypass goes in right after it, so DNS is still
  // hijacked first, even for packets to an own server; a text with no anchor or with two comes
  // back unchanged.
  const std::string hijack = "{\"protocol\":\"dns\",\"action\":\"hijack-dns\"},";
  EXPECT_EQ(sbWithNodeBypass("[{\"a\":1}," + hijack + "{\"b\":2}]"),
            "[{\"a\":1}," + hijack + nodeBypassRuleJSON() + ",{\"b\":2}]");
  EXPECT_EQ(sbWithNodeBypass("[{\"a\":1}]"), "[{\"a\":1}]");
  EXPECT_EQ(sbWithNodeBypass("[" + hijack + hijack + "{}]"), "[" + hijack + hijack + "{}]");
}

TEST(TunConf, OwnNodesTakeCatalogueAddressesOnceAndIPv6Canonically) {
  // Runs after the built-in nodes are seeded; extra addresses are appended.
  Variant v = deReality();
  // The rule must carry the canonical spelling with /128, while ownNodes keeps the text as given,
  // which is why the count below compares with v.Addr.
  v.Addr = "2001:DB8:0:0:0::1";
  v.Exit = "not-an-ip";
  // Passing the variant twice checks that an address is added once, and the bad Exit must be
  // skipped without losing the good Addr.
  addOwnNodes({v, v});
  std::string rule = nodeBypassRuleJSON();
  EXPECT_NE(rule.find("\"2001:db8::1/128\""), std::string::npos) << rule;
  EXPECT_EQ(rule.find("not-an-ip"), std::string::npos);
  size_t n = 0;
  for (const std::string& a : ownNodes()) n += a == v.Addr;
  EXPECT_EQ(n, 1u);
  resetOwnNodesForTest();
}

TEST(TunConf, HostileCredentialsAndKeyStayStrings) {
  ConfigInputs in = inputsFor();
  in.socksUser = "u\",\"x\":\"";
  in.socksPass = "p\\\n";
  auto a = parsed(tunTwoTierConfig(in, 1360, "all", {}, {}, true, true));
  EXPECT_EQ(a["inbounds"][1]["users"][0]["username"], in.socksUser);
  auto b = parsed(xrayTunConfigGeo(in, "k\"}],\"x\":[{\"", {deReality()}, seReality(), true));
  EXPECT_EQ(b["inbounds"][0]["settings"]["accounts"][0]["pass"], in.socksPass);
  EXPECT_EQ(b["outbounds"].size(), 2u);
  auto c = parsed(
      tunSingleConfig(in, "k\",\"x\":\"", 1360, {}, deHysteria(), splitCfg{"apps", {"a\"b"}, {}}, true));
  EXPECT_EQ(c["outbounds"][0]["password"], "k\",\"x\":\"");
}

// Names saved by the page, as hostile as a name can be, reach both TUN texts as
// JSON strings: the file keeps them, the texts stay valid and list exactly them.
TEST(TunConf, SavedHostileSplitListsStayValidJSON) {
  const ConfigInputs in = inputsFor();
  ScratchAppDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 10000; i++) {
    std::string n = std::to_string(i);
    const char* shapes[] = {"q\"", "b\\", "'}]", "\"},{\"outbound\":\"direct", "<script>", "тест ", "\t%s"};
    names.push_back(shapes[i % 7] + n);
  }
  // Dropped on saving: no program file can carry these names.
  std::vector<std::string> dropped = {"a/b", "/usr/bin/prog", "line\nbreak", "car\rriage", ""};
  std::vector<std::string> given = names;
  given.insert(given.end(), dropped.begin(), dropped.end());
  ASSERT_EQ(goSplitSave("apps", given, given), "ok");
  splitCfg c = loadSplit();
  ASSERT_EQ(c.Apps.size(), names.size());
  ASSERT_EQ(c.Except, c.Apps);
  for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(c.Apps[i], trim(names[i])) << i;

  for (const std::string mode : {"apps", "except"}) {
    c.Mode = mode;
    const std::string texts[] = {tunTwoTierConfig(in, 1360, c.Mode, c.Apps, c.Except, true, false),
                                 tunSingleConfig(in, kKey, 1360, {}, deHysteria(), c, true)};
    for (const std::string& text : texts) {
      nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << mode;
      const auto& last = j["route"]["rules"].back();
      EXPECT_EQ(last["outbound"], mode == "apps" ? "proxy" : "direct");
      std::vector<std::string> listed;
      for (const auto& n : last["process_name"]) listed.push_back(n.get<std::string>());
      // Mode "apps" also routes the client itself first.
      if (mode == "apps") listed.erase(listed.begin());
      EXPECT_EQ(listed, c.Apps) << mode;
    }
  }
}

}  // namespace
}  // namespace orb
