#pragma once
// What a connect's configuration texts depend on besides the server, the key
// and the split settings: read here from the process, the settings and the
// system, so the builders only take values.
#include <functional>
#include <vector>

#include "account/catalogue.h"
#include "apps/split.h"
#include "coreconfig/inputs.h"

namespace orb {

// Once per connect: the user's country (waiting for a detection under way),
// the local SOCKS credentials, this program's name, and whether the split's
// chosen programs include a Roblox one. hostIPv6 is left false.
ConfigInputs gatherConfigInputs(const splitCfg& split);

// geoExitsFor when the "geo.txt" setting allows it (read here, once per
// connect), logged; empty otherwise.
std::vector<Variant> geoPlan(const std::vector<Variant>& variants, const Variant& v);

// The host's IPv6 answer for a TUN text, asked only when tunIPv6Possible:
// the host is asked last.
bool hostIPv6For(bool ipv6Allowed, int mtu, const std::function<bool()>& host);
bool hostIPv6For(bool ipv6Allowed, int mtu);

}  // namespace orb
