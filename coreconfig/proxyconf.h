#pragma once
// Proxy mode: one core with SOCKS on 10808 and HTTP on 10809, plus the
// single-listener texts that test or probe one server.
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "coreconfig/inputs.h"

namespace orb {

// Server test ("cfg_<index>.json"): SOCKS with UDP on the port, fragment as set.
std::string xrayConfig(const std::string& key, int port, const Variant& v, bool frag);
// Probe ("probe<port>.json"): no log, no UDP, never fragmented.
std::string xrayProbeConfig(const std::string& key, int port, const Variant& v);

// "conn.json" for an Xray variant, without and with smart-route exits.
std::string xrayConnectConfig(const ConfigInputs& in, const std::string& key, const Variant& v);
std::string xrayConnectConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                                 const Variant& v);
// The "dns" and "routing" members; target is the TikTok rule's route member,
// extra is appended after the rules (e.g. "," + the balancers member).
std::string xrayRURoutingJSONTo(const std::string& userCC, const std::string& target, const std::string& extra);

// "conn-hy.json": sing-box in proxy mode for a Hysteria 2 variant.
std::string hyConnectConfig(const ConfigInputs& in, const std::string& key, const Variant& v);
std::string hyConnectConfigGeo(const ConfigInputs& in, const std::string& key, const std::vector<Variant>& exits,
                               const Variant& v);

}  // namespace orb
