#include "helper/tunconfig.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace orb {

namespace {

using nlohmann::json;

// Every member path the client's TUN configurations hold; "[]" stands for any
// element of a list. Nothing names a file (log output, cache file, rule sets,
// certificates, process paths), a program or a controller.
const char* const kAllowedPaths[] = {
    "log", "log.level", "log.timestamp",
    "dns", "dns.servers", "dns.servers[]", "dns.servers[].type", "dns.servers[].tag", "dns.servers[].server",
    "dns.servers[].server_port", "dns.servers[].detour", "dns.servers[].tls", "dns.servers[].tls.server_name",
    "dns.rules", "dns.rules[]", "dns.rules[].domain_suffix", "dns.rules[].domain", "dns.rules[].server",
    "dns.rules[].process_name", "dns.strategy", "dns.final", "dns.independent_cache",
    "inbounds", "inbounds[]", "inbounds[].type", "inbounds[].tag", "inbounds[].interface_name",
    "inbounds[].address", "inbounds[].mtu", "inbounds[].auto_route", "inbounds[].strict_route", "inbounds[].stack",
    "inbounds[].listen", "inbounds[].listen_port", "inbounds[].users", "inbounds[].users[]",
    "inbounds[].users[].username", "inbounds[].users[].password",
    "outbounds", "outbounds[]", "outbounds[].type", "outbounds[].tag", "outbounds[].server",
    "outbounds[].server_port", "outbounds[].udp_fragment", "outbounds[].username", "outbounds[].password",
    "outbounds[].up_mbps", "outbounds[].down_mbps", "outbounds[].obfs", "outbounds[].obfs.type",
    "outbounds[].obfs.password", "outbounds[].tls", "outbounds[].tls.enabled", "outbounds[].tls.server_name",
    "outbounds[].tls.insecure", "outbounds[].tls.alpn", "outbounds[].detour", "outbounds[].uuid", "outbounds[].flow",
    "outbounds[].tls.utls", "outbounds[].tls.utls.enabled", "outbounds[].tls.utls.fingerprint",
    "outbounds[].tls.reality", "outbounds[].tls.reality.enabled", "outbounds[].tls.reality.public_key",
    "outbounds[].tls.reality.short_id", "outbounds[].transport", "outbounds[].transport.type",
    "outbounds[].transport.service_name", "outbounds[].transport.idle_timeout", "outbounds[].transport.ping_timeout",
    "outbounds[].transport.permit_without_stream", "outbounds[].outbounds", "outbounds[].url", "outbounds[].interval",
    "outbounds[].tolerance", "outbounds[].idle_timeout",
    "route", "route.auto_detect_interface", "route.default_mark", "route.default_domain_resolver",
    "route.default_domain_resolver.server", "route.final", "route.rules", "route.rules[]",
    "route.rules[].protocol", "route.rules[].action", "route.rules[].outbound", "route.rules[].ip_cidr",
    "route.rules[].ip_is_private", "route.rules[].domain", "route.rules[].domain_suffix",
    "route.rules[].process_name", "route.rules[].port", "route.rules[].network", "route.rules[].inbound",
};

// The kinds of inbound and outbound the configurations use.
const char* const kInboundTypes[] = {"tun", "socks"};
const char* const kOutboundTypes[] = {"socks", "direct", "hysteria2", "vless", "trojan", "urltest", "block", "dns"};

bool listed(const char* const* begin, const char* const* end, std::string_view v) {
  return std::any_of(begin, end, [&](const char* a) { return v == a; });
}

const std::set<std::string_view>& allowedPaths() {
  static const std::set<std::string_view> s(std::begin(kAllowedPaths), std::end(kAllowedPaths));
  return s;
}

bool isLoopback(const std::string& a) { return a == "127.0.0.1" || a == "::1"; }

// The first member path not on the list, or "".
std::string unknownPath(const json& j, const std::string& path) {
  if (j.is_array()) {
    // The country lists hold tens of thousands of plain texts: only what has
    // members of its own is walked.
    std::string elem = path + "[]";
    for (const json& e : j)
      if (e.is_structured())
        if (std::string bad = unknownPath(e, elem); !bad.empty()) return bad;
    return "";
  }
  if (!j.is_object()) return "";
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string p = path.empty() ? it.key() : path + "." + it.key();
    if (!allowedPaths().count(p)) return p;
    if (std::string bad = unknownPath(it.value(), p); !bad.empty()) return bad;
  }
  return "";
}

std::string typeOf(const json& o) {
  auto t = o.find("type");
  return t != o.end() && t->is_string() ? t->get<std::string>() : "";
}

}  // namespace

std::string tunConfigRefusal(const json& config) {
  if (!config.is_object()) return "the configuration is not an object";
  if (std::string bad = unknownPath(config, ""); !bad.empty()) return "member not allowed: " + bad;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array() || inbounds->empty()) return "no inbounds";
  bool tun = false;
  for (const json& in : *inbounds) {
    if (!in.is_object()) return "an inbound is not an object";
    std::string type = typeOf(in);
    if (!listed(std::begin(kInboundTypes), std::end(kInboundTypes), type)) return "inbound type not allowed: " + type;
    tun = tun || type == "tun";
    // A listener for others on this machine or beyond would be a door into the tunnel.
    if (type == "socks") {
      auto l = in.find("listen");
      if (l == in.end() || !l->is_string() || !isLoopback(l->get<std::string>()))
        return "a socks inbound must listen on the loopback address";
    }
  }
  if (!tun) return "no tun inbound";
  if (auto outbounds = config.find("outbounds"); outbounds != config.end()) {
    if (!outbounds->is_array()) return "outbounds is not a list";
    for (const json& out : *outbounds) {
      std::string type = out.is_object() ? typeOf(out) : "";
      if (!listed(std::begin(kOutboundTypes), std::end(kOutboundTypes), type)) return "outbound type not allowed: " + type;
    }
  }
  return "";
}

}  // namespace orb
