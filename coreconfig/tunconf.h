#pragma once
// TUN mode: sing-box owns the adapter "Orbelline". Xray protocols run in two
// tiers (Xray-core holds the server connection behind an authenticated SOCKS
// port); Hysteria 2 runs in one tier inside sing-box.
#include <cstdint>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "apps/split.h"
#include "coreconfig/inputs.h"

namespace orb {

// The tunnel's device, and the routing mark its core puts on the sockets it
// opens itself (the kill switch lets those through while the tunnel is up).
inline constexpr const char* kTunIface = "Orbelline";
inline constexpr uint32_t kTunCoreMark = 0x2024;

struct DnsStack {
  std::string dns;  // the "dns" member with its name
  std::string stack;
  bool strictRoute = false;
};

// DNS member, TUN stack and strict routing for a split mode.
DnsStack splitDNSStack(const ConfigInputs& in, const std::string& mode, const std::vector<std::string>& apps,
                       const std::vector<std::string>& except, bool ipv6);

struct tunIPv6Verification {
  bool Reality = false;
  bool Hysteria2 = false;
};
// For which protocols a tunnel with IPv6 was verified at an exit address.
tunIPv6Verification tunIPv6VerifiedAt(const std::string& exitAddr);

// IPv6 goes into the tunnel only when this holds and the host has IPv6 on;
// the host is asked only past this, so callers ask it last.
bool tunIPv6Possible(bool ipv6Allowed, int mtu);

// Two tiers: the sing-box text that hands tunnelled traffic to Xray's 10808.
std::string sbTunSocksConfig(const ConfigInputs& in, int mtu, const std::string& mode,
                             const std::vector<std::string>& apps, const std::vector<std::string>& except,
                             bool ipv6Allowed);
std::string sbTunSocksConfigGeo(const ConfigInputs& in, int mtu, const std::string& mode,
                                const std::vector<std::string>& apps, const std::vector<std::string>& except,
                                bool ipv6Allowed, bool geo);
// The two-tier "sb.json".
std::string tunTwoTierConfig(const ConfigInputs& in, int mtu, const std::string& mode,
                             const std::vector<std::string>& apps, const std::vector<std::string>& except,
                             bool ipv6Allowed, bool geo);

// One tier: sing-box speaks to the server itself. ipv6Allowed: IPv6 in the
// tunnel is verified for Hysteria 2 at the variant's exit.
std::string sbConfig(const ConfigInputs& in, const std::string& key, int mtu, const Variant& v, const splitCfg& split,
                     bool ipv6Allowed);
std::string sbConfigGeo(const ConfigInputs& in, const std::string& key, int mtu, const std::vector<Variant>& exits,
                        const Variant& v, const splitCfg& split, bool ipv6Allowed);
// The single-tier "sb.json".
std::string tunSingleConfig(const ConfigInputs& in, const std::string& key, int mtu, const std::vector<Variant>& exits,
                            const Variant& v, const splitCfg& split, bool ipv6Allowed);

// The Xray tier "conn.json"; frag is the "frag.txt" setting read by the caller.
std::string xrayTunConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                             const Variant& v, bool frag);
// exitOutbounds are untagged Xray outbounds ("{}" already dropped).
std::string xrayTunConfigJSON(const ConfigInputs& in, const std::string& mainOutbound,
                              const std::vector<std::string>& exitOutbounds);

// The service's own server addresses, never routed into the tunnel.
void addOwnNodes(const std::vector<Variant>& variants);
std::vector<std::string> ownNodes();
// Back to the five configured addresses (tests).
void resetOwnNodesForTest();
std::string nodeBypassRuleJSON();
// Puts the bypass rule right after the DNS hijack rule (when that is there once).
std::string sbWithNodeBypass(std::string text);

}  // namespace orb
