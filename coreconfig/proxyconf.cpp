#include "coreconfig/proxyconf.h"

#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/routes.h"
#include "coreconfig/rudata.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {

namespace {

// Stops after the inbounds with a comma, so outbounds must come next and the caller closes the
// object.
const char* kProxyInbounds =
    "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"port\":10808,\"listen\":\"127.0.0.1\",\"protocol\":\"socks\","
    "\"settings\":{\"udp\":true}},{\"port\":10809,\"listen\":\"127.0.0.1\",\"protocol\":\"http\"}],";

// Starts with a comma because it follows the "proxy" outbound. That one has to stay first: Xray
// sends traffic that no rule matches to the first outbound.
const char* kFreedom = ",{\"tag\":\"direct\",\"protocol\":\"freedom\",\"settings\":{\"domainStrategy\":\"UseIP\"}}";

// There is no routing section, so all traffic from the port uses the one outbound.
std::string singleSocks(const char* level, int port, bool udp, const std::string& outbound) {
  return std::string("{\"log\":{\"loglevel\":\"") + level + "\"},\"inbounds\":[{\"port\":" + std::to_string(port) +
         ",\"listen\":\"127.0.0.1\",\"protocol\":\"socks\",\"settings\":{\"udp\":" + (udp ? "true" : "false") +
         "}}],\"outbounds\":[" + outbound + "]}";
}

}  // namespace

std::string xrayConfig(const std::string& key, int port, const Variant& v, bool frag) {
  return singleSocks("warning", port, true, xrayOutboundFrag(key, v, frag));
}

// Differs from xrayConfig in being silent, without UDP and without the fragment option.
std::string xrayProbeConfig(const std::string& key, int port, const Variant& v) {
  return singleSocks("none", port, false, xrayOutbound(key, v));
}

std::string xrayRURoutingJSONTo(const std::string& userCC, const std::string& target, const std::string& extra) {
  const Deploy& d = deploy();
  const std::string R = "\"" + ruRoute(userCC) + "\"";
  const std::string& cidrs = ruCIDRsJSON();
  const std::string& ruDom = xrayRUDomainsJSON();
  std::string out;
  out.reserve(cidrs.size() + 2 * ruDom.size() + 2048);
  out += "\"dns\":{\"hosts\":{";
  out += jsonQuote(d.dnsCloudflareDoh) + ":[\"1.1.1.1\",\"1.0.0.1\"]," + jsonQuote(d.dnsYandexDoh) +
         ":[\"77.88.8.8\",\"77.88.8.1\"]},\"servers\":[{\"address\":" +
         jsonQuote("https://" + d.dnsCloudflareDoh + "/dns-query") + ",\"tag\":\"remote-dns\"},{\"address\":" +
         jsonQuote("https://" + d.dnsYandexDoh + "/dns-query") + ",\"domains\":[";
  out += ruDom;
  out += "],\"tag\":\"ru-dns\"}],\"queryStrategy\":\"UseIP\"},\"routing\":{\"domainStrategy\":\"IPOnDemand\",\"rules\":[";
  out += "{\"type\":\"field\",\"inboundTag\":[\"ru-dns\"],\"outboundTag\":" + R + "},";
  out += "{\"type\":\"field\",\"inboundTag\":[\"remote-dns\"],\"outboundTag\":\"proxy\"},";
  out += "{\"type\":\"field\",\"domain\":[";
  out += xrayForceVPNDomainsJSON();
  out += "]," + target + "},{\"type\":\"field\",\"ip\":[";
  out += cidrs;
  out += "],\"outboundTag\":" + R + "},{\"type\":\"field\",\"domain\":[";
  out += ruDom;
  out += "],\"outboundTag\":" + R + "}]";
  out += extra;
  out += "}";
  return out;
}

std::string xrayConnectConfig(const ConfigInputs& in, const std::string& key, const Variant& v) {
  std::string out = kProxyInbounds;
  out += "\"outbounds\":[" + withTag(xrayOutbound(key, v), "proxy") + kFreedom + "],";
  out += xrayRURoutingJSONTo(in.userCC, "\"outboundTag\":\"proxy\"", "");
  out += "}";
  return out;
}

std::string xrayConnectConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                                 const Variant& v) {
  std::vector<std::string> kept;
  for (const Variant& e : exits) {
    std::string o = xrayOutbound(key, e);
    if (o != "{}") kept.push_back(std::move(o));
  }
  if (kept.empty()) return xrayConnectConfig(in, key, v);
  XrayGeoParts parts = xrayGeoParts(kept.size());
  std::string out = kProxyInbounds;
  out += "\"outbounds\":[" + withTag(xrayOutbound(key, v), "proxy") + kFreedom + xrayGeoOutboundsJSON(kept) + "],";
  out += xrayRURoutingJSONTo(in.userCC, parts.target, parts.balancers);
  out += parts.observatory;
  out += "}";
  return out;
}

std::string hyConnectConfig(const ConfigInputs& in, const std::string& key, const Variant& v) {
  DnsStack dns = splitDNSStack(in, "all", {}, {}, true);
  // Mode "all" never names a program, so the own name is not needed here.
  std::string route = buildSplitRouteJSON("all", {}, {}, "", in.userCC, ruBypassRuleJSON(in.userCC), robloxFamily());
  std::string out;
  out.reserve(route.size() + dns.dns.size() + 1024);
  out += "{\"log\":{\"level\":\"info\",\"timestamp\":true},";
  out += dns.dns;
  out += ",\"inbounds\":[{\"type\":\"socks\",\"tag\":\"proxy-in\",\"listen\":\"127.0.0.1\",\"listen_port\":10808},"
         "{\"type\":\"http\",\"tag\":\"http-in\",\"listen\":\"127.0.0.1\",\"listen_port\":10809}],\"outbounds\":[";
  out += sbOutbound(key, v);
  out += ",{\"type\":\"direct\",\"tag\":\"direct\"}],\"route\":{\"auto_detect_interface\":true,"
         "\"default_domain_resolver\":{\"server\":\"local\"},";
  out += route;
  out += "}}";
  return out;
}

std::string hyConnectConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                               const Variant& v) {
  return sbWithGeo(hyConnectConfig(in, key, v), sbGeoOutbounds(exits, key));
}

}  // namespace orb
