#include "coreconfig/tunconf.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/routes.h"
#include "coreconfig/rudata.h"
#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::mutex nodesMu;  // guards nodes
std::vector<std::string> nodes;
bool nodesSeeded = false;

// nodesMu held.
void seedNodesLocked() {
  // A separate flag marks the seeding, so the configured addresses go in once and ahead of those
  // added later. The labels are certain to exist because parseDeploy refuses a profile without
  // them.
  if (nodesSeeded) return;
  const auto& s = deploy().servers;
  for (const char* label : {"DE", "LT", "SE", "PL", "RU"}) nodes.push_back(s.at(label));
  nodesSeeded = true;
}

// Strict dotted quad: four decimal parts 0..255 without leading zeros.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t b = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - b < 3) v = v * 10 + unsigned(s[i++] - '0');
    // Three digits at most keep v under 1000. "0" is fine while "010" is refused, and a fourth
    // digit fails the dot test below or the final length test.
    if (i == b || v > 255 || (i - b > 1 && s[b] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form, with an optional dotted quad at the end; no zone.
std::optional<std::array<uint16_t, 8>> parseIPv6(std::string_view s) {
  std::array<uint16_t, 8> g{};
  int n = 0, gap = -1;
  size_t i = 0;
  if (startsWith(s, "::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return g;
  } else if (startsWith(s, ":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n == 8) return std::nullopt;
    size_t b = i;
    unsigned v = 0;
    while (i < s.size() && hexVal(s[i]) >= 0 && i - b < 4) v = v * 16 + unsigned(hexVal(s[i++]));
    if (i < s.size() && s[i] == '.') {  // embedded IPv4 takes the last two groups
      // Parsing restarts at the group's first character, because its leading digits were already
      // consumed as hex. The quad fills two groups, so at most six may come before it.
      auto v4 = parseIPv4(s.substr(b));
      if (!v4 || n > 6) return std::nullopt;
      g[n++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      g[n++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (i == b) return std::nullopt;
    g[n++] = static_cast<uint16_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would make the position of the zeros ambiguous.
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      // A single colon at the end has no group behind it, whereas a closing "::" was accepted just
      // above.
      return std::nullopt;
    }
  }
  if (gap < 0) {
    if (n != 8) return std::nullopt;
    return g;
  }
  // "::" has to stand for at least one group, so eight written groups plus a gap are refused.
  if (n == 8) return std::nullopt;
  std::array<uint16_t, 8> out{};
  // For "2001:db8::1", n is 3 and gap is 2, so tail is 1: the first two groups keep their places,
  // 1 moves to out[7], and the rest stay zero.
  int tail = n - gap;
  for (int k = 0; k < gap; ++k) out[k] = g[k];
  for (int k = 0; k < tail; ++k) out[8 - tail + k] = g[gap + k];
  return out;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first of equals) as "::".
std::string formatIPv6(const std::array<uint16_t, 8>& g) {
  int best = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int b = k;
    while (k < 8 && g[k] == 0) ++k;
    // The strict comparison keeps the first of equally long runs, and a single zero group is never
    // shortened.
    if (k - b > bestLen && k - b >= 2) best = b, bestLen = k - b;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop adds the last step itself. With 2001:db8:0:0:0:0:0:1 the run starts at 2 and is 5
      // long, so k goes to 6 here and the next group handled is 7.
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[5];
    int len = 0;
    bool lead = true;
    for (int sh = 12; sh >= 0; sh -= 4) {
      int d = (g[k] >> sh) & 15;
      // The last digit is exempt, so a zero group still prints as "0".
      if (lead && d == 0 && sh > 0) continue;
      lead = false;
      buf[len++] = hex[d];
    }
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// The address as a host prefix, or nothing when it is no IP address.
std::optional<std::string> hostPrefix(const std::string& addr) {
  if (parseIPv4(addr)) return addr + "/32";
  if (auto v6 = parseIPv6(addr)) return formatIPv6(*v6) + "/128";
  return std::nullopt;
}

bool isIP(const std::string& s) { return parseIPv4(s) || parseIPv6(s); }

std::string quoted(const std::string& s) { return jsonQuote(s); }

std::string tunAddresses(bool ipv6) {
  return ipv6 ? "\"172.18.0.1/30\",\"fdfe:dcba:9876::1/126\"" : "\"172.18.0.1/30\"";
}

// The sing-box head shared by both layouts; ends inside the check-in inbound.
void appendSbTunHead(std::string& out, const ConfigInputs& in, const DnsStack& d, bool ipv6, int mtu) {
  out += "{\"log\":{\"level\":\"info\",\"timestamp\":true},";
  out += d.dns;
  out += ",\"inbounds\":[{\"type\":\"tun\",\"tag\":\"tun-in\",\"interface_name\":\"" + std::string(kTunIface) + "\",\"address\":[" +
         tunAddresses(ipv6) + "],\"mtu\":" + std::to_string(mtu) + ",\"auto_route\":true,\"strict_route\":" +
         (d.strictRoute ? "true" : "false") + ",\"stack\":" + quoted(d.stack) +
         "},{\"type\":\"socks\",\"tag\":\"check-in\",\"listen\":\"127.0.0.1\",\"listen_port\":10810,\"users\":[{"
         "\"username\":" +
         quoted(in.socksUser) + ",\"password\":" + quoted(in.socksPass) + "}]";
}

// Expects the last outbound to be still open and closes it first, then closes the route and the
// whole document. The resolver "local" and the outbound names in the rules must match tags written
// by the other builders.
void appendRouteTail(std::string& out, const std::string& route) {
  out += "}],\"route\":{\"auto_detect_interface\":true,\"default_mark\":" + std::to_string(kTunCoreMark) +
         ",\"default_domain_resolver\":{\"server\":\"local\"},";
  out += route;
  out += "}}";
}

// Room for the whole text and for the exit outbounds and bypass rule inserted
// later, so those edits stay inside one buffer.
constexpr size_t kInsertRoom = 8192;

std::string socksAuthMembers(const ConfigInputs& in) {
  return "\"username\":" + quoted(in.socksUser) + ",\"password\":" + quoted(in.socksPass);
}

std::string xraySocksSettings(const ConfigInputs& in) {
  return "\"settings\":{\"auth\":\"password\",\"accounts\":[{\"user\":" + quoted(in.socksUser) +
         ",\"pass\":" + quoted(in.socksPass) + "}],\"udp\":true}";
}

}  // namespace

tunIPv6Verification tunIPv6VerifiedAt(const std::string& exitAddr) {
  const auto& s = deploy().servers;
  if (exitAddr == s.at("DE") || exitAddr == s.at("PL") || exitAddr == s.at("SE")) return {true, true};
  return {false, false};  // LT is known bad; anything else is unverified
}

bool tunIPv6Possible(bool ipv6Allowed, int mtu) { return ipv6Allowed && mtu >= 1280; }

DnsStack splitDNSStack(const ConfigInputs& in, const std::string& mode, const std::vector<std::string>&,
                       const std::vector<std::string>&, bool ipv6) {
  const Deploy& d = deploy();
  const std::string ruRule = "{\"domain_suffix\":[" + jsonStrList(ruDomains()) + "],\"server\":" +
                             (ruRoute(in.userCC) == "direct" ? "\"ru\"" : "\"remote\"") + "}";
  const std::string servers =
      "[{\"type\":\"tls\",\"tag\":\"remote\",\"server\":\"1.1.1.1\",\"detour\":\"proxy\"},{\"type\":\"udp\","
      "\"tag\":\"local\",\"server\":\"1.1.1.1\"},{\"type\":\"tls\",\"tag\":\"ru\",\"server\":\"77.88.8.8\","
      "\"tls\":{\"server_name\":" +
      quoted(d.dnsYandexDot) + "}}]";
  const std::string strategy = ipv6 ? "\"prefer_ipv4\"" : "\"ipv4_only\"";
  DnsStack out;
  if (mode != "apps") {
    out.dns = "\"dns\":{\"servers\":" + servers + ",\"rules\":[" + ruRule + "],\"strategy\":" + strategy +
              ",\"final\":\"remote\",\"independent_cache\":true}";
    out.stack = "gvisor";
    out.strictRoute = true;
    return out;
  }
  std::vector<std::string> messengers = d.discordDomains;
  messengers.insert(messengers.end(), d.telegramDomains.begin(), d.telegramDomains.end());
  // Roblox programs among the chosen ones bring the Roblox names into the DNS rule.
  if (in.robloxInApps) messengers.insert(messengers.end(), d.robloxDomains.begin(), d.robloxDomains.end());
  out.dns = "\"dns\":{\"servers\":" + servers + ",\"rules\":[{\"domain_suffix\":[" + jsonStrList(messengers) +
            "],\"server\":\"remote\"}," + ruRule + "],\"strategy\":" + strategy +
            ",\"final\":\"local\",\"independent_cache\":true}";
  out.stack = "system";
  out.strictRoute = false;
  return out;
}

std::string sbTunSocksConfig(const ConfigInputs& in, int mtu, const std::string& mode,
                             const std::vector<std::string>& apps, const std::vector<std::string>& except,
                             bool ipv6Allowed) {
  bool ipv6 = tunIPv6Possible(ipv6Allowed, mtu) && in.hostIPv6;
  DnsStack d = splitDNSStack(in, mode, apps, except, ipv6);
  std::string route = splitRouteJSON(in, mode, apps, except);
  std::string out;
  out.reserve(d.dns.size() + route.size() + kInsertRoom);
  appendSbTunHead(out, in, d, ipv6, mtu);
  out += "}],\"outbounds\":[{\"type\":\"socks\",\"tag\":\"proxy\",\"server\":\"127.0.0.1\",\"server_port\":10808,"
         "\"udp_fragment\":true," +
         socksAuthMembers(in) + "},{\"type\":\"direct\",\"tag\":\"direct\"";
  appendRouteTail(out, route);
  return out;
}

std::string sbTunSocksConfigGeo(const ConfigInputs& in, int mtu, const std::string& mode,
                                const std::vector<std::string>& apps, const std::vector<std::string>& except,
                                bool ipv6Allowed, bool geo) {
  std::string text = sbTunSocksConfig(in, mtu, mode, apps, except, ipv6Allowed);
  if (!geo) return text;
  return sbWithGeo(text, "{\"type\":\"socks\",\"tag\":\"geo\",\"server\":\"127.0.0.1\",\"server_port\":10811,"
                         "\"udp_fragment\":true," +
                             socksAuthMembers(in) + "}");
}

std::string tunTwoTierConfig(const ConfigInputs& in, int mtu, const std::string& mode,
                             const std::vector<std::string>& apps, const std::vector<std::string>& except,
                             bool ipv6Allowed, bool geo) {
  return sbWithNodeBypass(sbTunSocksConfigGeo(in, mtu, mode, apps, except, ipv6Allowed, geo));
}

std::string sbConfig(const ConfigInputs& in, const std::string& key, int mtu, const Variant& v, const splitCfg& split,
                     bool ipv6Allowed) {
  bool ipv6 = tunIPv6Possible(ipv6Allowed, mtu) && in.hostIPv6;
  DnsStack d = splitDNSStack(in, split.Mode, split.Apps, split.Except, ipv6);
  std::string route = splitRouteJSON(in, split.Mode, split.Apps, split.Except);
  std::string out;
  out.reserve(d.dns.size() + route.size() + kInsertRoom);
  appendSbTunHead(out, in, d, ipv6, mtu);
  out += "}],\"outbounds\":[" + sbOutbound(key, v) + ",{\"type\":\"direct\",\"tag\":\"direct\"";
  appendRouteTail(out, route);
  return out;
}

std::string sbConfigGeo(const ConfigInputs& in, const std::string& key, int mtu, const std::vector<Variant>& exits,
                        const Variant& v, const splitCfg& split, bool ipv6Allowed) {
  return sbWithGeo(sbConfig(in, key, mtu, v, split, ipv6Allowed), sbGeoOutbounds(exits, key));
}

std::string tunSingleConfig(const ConfigInputs& in, const std::string& key, int mtu, const std::vector<Variant>& exits,
                            const Variant& v, const splitCfg& split, bool ipv6Allowed) {
  return sbWithNodeBypass(sbConfigGeo(in, key, mtu, exits, v, split, ipv6Allowed));
}

std::string xrayTunConfigJSON(const ConfigInputs& in, const std::string& mainOutbound,
                              const std::vector<std::string>& exitOutbounds) {
  std::string out =
      "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"port\":10808,\"listen\":\"127.0.0.1\",\"protocol\":"
      "\"socks\"," +
      xraySocksSettings(in) + "}";
  if (exitOutbounds.empty()) return out + "],\"outbounds\":[" + mainOutbound + "]}";
  XrayGeoParts parts = xrayGeoParts(exitOutbounds.size());
  out += ",{\"tag\":\"geo-in\",\"port\":10811,\"listen\":\"127.0.0.1\",\"protocol\":\"socks\"," + xraySocksSettings(in) +
         "}],\"outbounds\":[" + mainOutbound + xrayGeoOutboundsJSON(exitOutbounds) +
         "],\"routing\":{\"rules\":[{\"type\":\"field\",\"inboundTag\":[\"geo-in\"]," + parts.target + "}]" +
         parts.balancers + "}" + parts.observatory + "}";
  return out;
}

std::string xrayTunConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                             const Variant& v, bool frag) {
  std::vector<std::string> exitOutbounds;
  for (const Variant& e : exits) {
    std::string o = xrayOutboundFrag(key, e, frag);
    if (o != "{}") exitOutbounds.push_back(std::move(o));
  }
  return xrayTunConfigJSON(in, xrayOutboundFrag(key, v, frag), exitOutbounds);
}

// Host names and empty fields are skipped, since the bypass rule can hold addresses only.
// Duplicates are found by comparing text, so two spellings of one IPv6 address are both kept and
// later yield the same prefix.
void addOwnNodes(const std::vector<Variant>& variants) {
  std::lock_guard<std::mutex> lock(nodesMu);
  seedNodesLocked();
  auto add = [](const std::string& a) {
    if (!isIP(a)) return;
    for (const std::string& n : nodes)
      if (n == a) return;
    nodes.push_back(a);
  };
  for (const Variant& v : variants) {
    add(v.Addr);
    add(v.Exit);
  }
}

// Returns a copy, so callers can go through it without holding the lock.
std::vector<std::string> ownNodes() {
  std::lock_guard<std::mutex> lock(nodesMu);
  seedNodesLocked();
  return nodes;
}

void resetOwnNodesForTest() {
  std::lock_guard<std::mutex> lock(nodesMu);
  nodes.clear();
  nodesSeeded = false;
}

// Takes nodesMu through ownNodes, so it must not be called with that mutex held. Configured
// entries that are not IP addresses are left out here.
std::string nodeBypassRuleJSON() {
  std::vector<std::string> prefixes;
  for (const std::string& n : ownNodes())
    if (auto p = hostPrefix(n)) prefixes.push_back(*p);
  return "{\"ip_cidr\":[" + jsonStrList(prefixes) + "],\"action\":\"route\",\"outbound\":\"direct\"}";
}

std::string sbWithNodeBypass(std::string text) {
  // Must equal, byte for byte, the rule written by buildSplitRouteJSON, comma included; otherwise
  // the text comes back without the bypass.
  const std::string hijack = "{\"protocol\":\"dns\",\"action\":\"hijack-dns\"},";
  size_t p = text.find(hijack);
  if (p == std::string::npos || text.find(hijack, p + hijack.size()) != std::string::npos) return text;
  // Standing ahead of "resolve" and the split rules, the bypass keeps connections to the service's
  // own servers out of the tunnel in every mode. It matches destinations that are already
  // addresses.
  text.insert(p + hijack.size(), nodeBypassRuleJSON() + ",");
  return text;
}

}  // namespace orb
