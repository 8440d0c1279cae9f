// Proxy-mode, test and probe configurations: whole texts, the route for
// Russian destinations, and the smart-route additions.
#include <gtest/gtest.h>

#include "cc_fixtures.h"
#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/proxyconf.h"
#include "coreconfig/routes.h"
#include "coreconfig/rudata.h"
#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;
using nlohmann::ordered_json;

// Two slots: the outbounds member, then dns and routing together. The ports and the order of
// members are fixed here, so a change to either in the builder breaks the comparison.
const char* kConnResult =
    R"({"log":{"loglevel":"warning"},"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":true}},{"port":10809,"listen":"127.0.0.1","protocol":"http"}],%s,%s})";
// The third slot follows the routing section without a comma, so the observatory text brings its
// own, and an empty string leaves valid JSON.
const char* kConnResultGeo =
    R"({"log":{"loglevel":"warning"},"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":true}},{"port":10809,"listen":"127.0.0.1","protocol":"http"}],%s,%s%s})";
const char* kDirectOut = R"({"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIP"}})";
const char* kTestTpl =
    R"({"log":{"loglevel":"warning"},"inbounds":[{"port":%d,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":true}}],"outbounds":[%s]})";
// Differs from the test template in two settings: logging is off and the SOCKS port refuses UDP.
const char* kProbeTpl =
    R"({"log":{"loglevel":"none"},"inbounds":[{"port":%d,"listen":"127.0.0.1","protocol":"socks","settings":{"udp":false}}],"outbounds":[%s]})";
// Three slots: the dns member, the outbounds placed ahead of direct, and the end of the route
// object with final and rules.
const char* kHyTpl =
    R"({"log":{"level":"info","timestamp":true},%s,"inbounds":[{"type":"socks","tag":"proxy-in","listen":"127.0.0.1","listen_port":10808},{"type":"http","tag":"http-in","listen":"127.0.0.1","listen_port":10809}],"outbounds":[%s,{"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true,"default_domain_resolver":{"server":"local"},%s}})";

// Two names a.ru and b.ru become "domain:a.ru","domain:b.ru". The comma is put before each name
// but the first, so an empty list gives an empty string.
std::string domainsX(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "\"domain:" : ",\"domain:") + n + "\"";
  return out;
}

// The dns and routing members as the routing section lays them out.
std::string expectedDnsRouting(const std::string& R, const std::string& target, const std::string& extra) {
  const Deploy& d = deploy();
  // R is the outbound for Russian destinations and for the DNS server that resolves them. The
  // target is a whole member, so the TikTok rule can name either an outbound or a balancer, and
  // extra goes right behind the rules array. Xray applies the first rule that matches, so the
  // order is part of what is checked: the TikTok names come before the Russian addresses and
  // domains.
  return R"("dns":{"hosts":{")" + d.dnsCloudflareDoh + R"(":["1.1.1.1","1.0.0.1"],")" + d.dnsYandexDoh +
         R"(":["77.88.8.8","77.88.8.1"]},"servers":[{"address":"https://)" + d.dnsCloudflareDoh +
         R"(/dns-query","tag":"remote-dns"},{"address":"https://)" + d.dnsYandexDoh + R"(/dns-query","domains":[)" +
         domainsX(ruDomains()) + R"(],"tag":"ru-dns"}],"queryStrategy":"UseIP"},)" +
         R"("routing":{"domainStrategy":"IPOnDemand","rules":[)" +
         R"({"type":"field","inboundTag":["ru-dns"],"outboundTag":")" + R + R"("},)" +
         R"({"type":"field","inboundTag":["remote-dns"],"outboundTag":"proxy"},)" +
         R"({"type":"field","domain":[)" + domainsX(tiktokDomains()) + "]," + target + "}," +
         R"({"type":"field","ip":[)" + ruCIDRsJSON() + R"(],"outboundTag":")" + R + R"("},)" +
         R"({"type":"field","domain":[)" + domainsX(ruDomains()) + R"(],"outboundTag":")" + R + R"("}])" + extra +
         "}";
}

std::string taggedProxy(const Variant& v) { return withTag(xrayOutbound(kKey, v), "proxy"); }

TEST(ProxyConf, ConnJsonGoldenForEachCountryOfTheUser) {
  struct Case {
    std::string cc, R;
  };
  for (const Case& c : {Case{"", "direct"}, Case{"RU", "direct"}, Case{"DE", "proxy"}, Case{"UA", "proxy"}}) {
    const ConfigInputs in = inputsFor(c.cc);
    for (const Variant& v : {deReality(), russia()}) {
      std::string want = fill(kConnResult, {"\"outbounds\":[" + taggedProxy(v) + "," + kDirectOut + "]",
                                            expectedDnsRouting(c.R, "\"outboundTag\":\"proxy\"", "")});
      std::string got = xrayConnectConfig(in, kKey, v);
      ASSERT_EQ(got, want) << "cc=" << c.cc;
      auto j = parsed(got);
      EXPECT_EQ(keysOf(j), (std::vector<std::string>{"log", "inbounds", "outbounds", "dns", "routing"}));
      EXPECT_EQ(keysOf(j["outbounds"][0]).front(), "tag");
      EXPECT_EQ(keysOf(j["dns"]), (std::vector<std::string>{"hosts", "servers", "queryStrategy"}));
      EXPECT_EQ(keysOf(j["routing"]), (std::vector<std::string>{"domainStrategy", "rules"}));
      EXPECT_EQ(keysOf(j["routing"]["rules"][0]).front(), "type");
      // R in rules 1, 4 and 5; the remote DNS always through the tunnel.
      const auto& rules = j["routing"]["rules"];
      EXPECT_EQ(rules[0]["outboundTag"], c.R);
      EXPECT_EQ(rules[1]["outboundTag"], "proxy");
      EXPECT_EQ(rules[3]["outboundTag"], c.R);
      EXPECT_EQ(rules[4]["outboundTag"], c.R);
    }
  }
}

TEST(ProxyConf, ConnJsonNeverFragmented) {
  const ConfigInputs in = inputsFor();
  EXPECT_EQ(xrayConnectConfig(in, kKey, deReality()).find("fragment"), std::string::npos);
}

TEST(ProxyConf, ConnJsonWithOneAndTwoExits) {
  const ConfigInputs in = inputsFor();
  const std::vector<Variant> all = allVariants();
  const Variant pl = plReality();
  // Two exits: DE and LT direct Reality.
  std::vector<Variant> two = geoExitsFor(all, pl);
  ASSERT_EQ(two.size(), 2u);
  std::string geoOut = ",{\"tag\":\"geo-1\"," + xrayOutbound(kKey, two[0]).substr(1) + ",{\"tag\":\"geo-2\"," +
                       xrayOutbound(kKey, two[1]).substr(1);
  std::string balancers =
      R"(,"balancers":[{"tag":"geo","selector":["geo-1"],"strategy":{"type":"leastPing"},"fallbackTag":"geo-2"}])";
  std::string observatory = R"(,"observatory":{"subjectSelector":["geo-1"],"probeUrl":")" + deploy().generate204 +
                            R"(","probeInterval":"1m"})";
  std::string want = fill(kConnResultGeo, {"\"outbounds\":[" + taggedProxy(pl) + "," + kDirectOut + geoOut + "]",
                                           expectedDnsRouting("direct", "\"balancerTag\":\"geo\"", balancers),
                                           observatory});
  std::string got = xrayConnectConfigGeo(in, kKey, two, pl);
  ASSERT_EQ(got, want);
  auto j = parsed(got);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"log", "inbounds", "outbounds", "dns", "routing", "observatory"}));
  EXPECT_EQ(keysOf(j["routing"]), (std::vector<std::string>{"domainStrategy", "rules", "balancers"}));

  // One exit: geo-1 named directly, no balancer, no observatory.
  std::vector<Variant> one{two[0]};
  std::string got1 = xrayConnectConfigGeo(in, kKey, one, pl);
  std::string want1 = fill(kConnResultGeo, {"\"outbounds\":[" + taggedProxy(pl) + "," + kDirectOut +
                                                ",{\"tag\":\"geo-1\"," + xrayOutbound(kKey, two[0]).substr(1) + "]",
                                            expectedDnsRouting("direct", "\"outboundTag\":\"geo-1\"", ""), ""});
  EXPECT_EQ(got1, want1);
  EXPECT_EQ(got1.find("balancers"), std::string::npos);
  EXPECT_EQ(got1.find("observatory"), std::string::npos);

  // Exits the Xray builder cannot express are dropped; none left → plain form.
  EXPECT_EQ(xrayConnectConfigGeo(in, kKey, {deHysteria()}, pl), xrayConnectConfig(in, kKey, pl));
  EXPECT_EQ(xrayConnectConfigGeo(in, kKey, {}, pl), xrayConnectConfig(in, kKey, pl));
}

TEST(ProxyConf, TestAndProbeTexts) {
  const Variant de = deReality();
  // The last argument turns fragmentation on. The test configuration can carry it, while the
  // connect configuration checked above does not.
  EXPECT_EQ(xrayConfig(kKey, 23100, de, true), fill(kTestTpl, {"23100", xrayOutboundFrag(kKey, de, true)}));
  EXPECT_NE(xrayConfig(kKey, 23100, de, true).find("fragment"), std::string::npos);
  EXPECT_EQ(xrayConfig(kKey, 23105, de, false), fill(kTestTpl, {"23105", xrayOutbound(kKey, de)}));
  // The probe text is built from the plain outbound, so it holds no fragment settings either.
  EXPECT_EQ(xrayProbeConfig(kKey, 10820, de), fill(kProbeTpl, {"10820", xrayOutbound(kKey, de)}));
  auto p = parsed(xrayProbeConfig(kKey, 10820, de));
  EXPECT_EQ(p["log"]["loglevel"], "none");
  EXPECT_EQ(p["inbounds"][0]["settings"]["udp"], false);
}

// The sing-box text for Hysteria 2 in proxy mode, whole.
std::string expectedHyDns(const std::string& ruServer) {
  // The remote server is reached through the tunnel by its detour, while ru and local have none.
  // The one rule sends Russian names to ruServer, and other names fall to remote.
  return R"("dns":{"servers":[{"type":"tls","tag":"remote","server":"1.1.1.1","detour":"proxy"},{"type":"udp","tag":"local","server":"1.1.1.1"},{"type":"tls","tag":"ru","server":"77.88.8.8","tls":{"server_name":")" +
         deploy().dnsYandexDot + R"("}}],"rules":[{"domain_suffix":[)" + jsonStrList(ruDomains()) +
         R"(],"server":")" + ruServer + R"("}],"strategy":"prefer_ipv4","final":"remote","independent_cache":true})";
}

std::string expectedAllRoute(const std::string& R, const std::string& tiktokOutbound = "proxy") {
  // The sniff, DNS and resolve actions stand first because the later rules depend on them:
  // sniffing can supply the domain name, and resolving supplies the address that the ip_cidr rule
  // compares. TikTok names are routed before the Russian ranges, as in the Xray rules.
  return R"("final":"proxy","rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"action":"resolve"},{"domain_suffix":[)" +
         jsonStrList(tiktokDomains()) + R"(],"action":"route","outbound":")" + tiktokOutbound +
         R"("},{"ip_cidr":[)" + ruCIDRsJSON() + R"(],"action":"route","outbound":")" + R +
         R"("},{"inbound":["check-in"],"action":"route","outbound":"proxy"},{"domain_suffix":[)" +
         jsonStrList(ruDomains()) + R"(],"action":"route","outbound":")" + R + R"("}])";
}

TEST(ProxyConf, HysteriaConnGolden) {
  for (const auto& [cc, R, server] : {std::tuple{"", "direct", "ru"}, std::tuple{"DE", "proxy", "remote"}}) {
    const ConfigInputs in = inputsFor(cc);
    const Variant hy = deHysteria();
    std::string got = hyConnectConfig(in, kKey, hy);
    ASSERT_EQ(got, fill(kHyTpl, {expectedHyDns(server), sbOutbound(kKey, hy), expectedAllRoute(R)}));
    auto j = parsed(got);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"log", "dns", "inbounds", "outbounds", "route"}));
    EXPECT_EQ(keysOf(j["route"]),
              (std::vector<std::string>{"auto_detect_interface", "default_domain_resolver", "final", "rules"}));
  }
}

TEST(ProxyConf, HysteriaConnWithExits) {
  const ConfigInputs in = inputsFor();
  const Variant pl = plHysteria();
  std::vector<Variant> exits = geoExitsFor(allVariants(), pl);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[0].Name, deHysteria().Name);
  EXPECT_EQ(exits[1].Name, ltHysteria().Name);
  std::string got = hyConnectConfigGeo(in, kKey, exits, pl);
  std::string geo = sbGeoOutbounds(exits, kKey);
  std::string want = fill(kHyTpl, {expectedHyDns("ru"), sbOutbound(kKey, pl) + "," + geo,
                                   expectedAllRoute("direct", "geo")});
  ASSERT_EQ(got, want);
  auto j = parsed(got);
  std::vector<std::string> tags;
  for (const auto& o : j["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "geo-1", "geo-2", "geo", "direct"}));
  EXPECT_EQ(j["outbounds"][3]["type"], "urltest");
  EXPECT_EQ(j["outbounds"][3]["tolerance"], 10000);
  // Without exits nothing changes.
  EXPECT_EQ(hyConnectConfigGeo(in, kKey, {}, pl), hyConnectConfig(in, kKey, pl));
}

TEST(ProxyConf, HostileKeyAddsNoMember) {
  const ConfigInputs in = inputsFor("DE");
  const std::string key = "k\",\"x\":\"\\\n";
  auto a = parsed(xrayConnectConfig(in, key, deReality()));
  EXPECT_EQ(a["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"], key);
  EXPECT_EQ(a["outbounds"].size(), 2u);
  auto b = parsed(hyConnectConfig(in, key, deHysteria()));
  EXPECT_EQ(b["outbounds"][0]["password"], key);
  EXPECT_EQ(keysOf(b["outbounds"][0]),
            (std::vector<std::string>{"type", "tag", "server", "server_port", "password", "obfs", "tls"}));
}

}  // namespace
}  // namespace orb
