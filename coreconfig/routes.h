#pragma once
// Split routing: Russian destinations outside the tunnel for users in Russia,
// TikTok always inside, and the per-program rules of the split modes.
#include <string>
#include <vector>

#include "coreconfig/inputs.h"

namespace orb {

// R: where Russian destinations go. "direct" while the user's country is
// unknown or Russia, "proxy" anywhere else.
std::string ruRoute(const std::string& userCC);

// jsonStrList of "domain:" + name (Xray-core's domain form).
const std::string& xrayRUDomainsJSON();
const std::string& xrayForceVPNDomainsJSON();

// "," then the sing-box rule sending the Russian domains to R.
std::string ruBypassRuleJSON(const std::string& userCC);
// TikTok through the tunnel for the chosen programs only (mode "apps").
std::string forceVPNAppsRuleJSON(const std::vector<std::string>& programs);

// Entries of the family (any case) are replaced by the whole family, once.
std::vector<std::string> expandProcessFamily(const std::vector<std::string>& list,
                                             const std::vector<std::string>& family);

// The "final" and "rules" members of a sing-box route, without braces.
std::string buildSplitRouteJSON(const std::string& mode, const std::vector<std::string>& apps,
                                const std::vector<std::string>& except, const std::string& own,
                                const std::string& userCC, const std::string& ruRule,
                                const std::vector<std::string>& family);
// The same with this program's own name, the Russian-domain rule and the Roblox family.
std::string splitRouteJSON(const ConfigInputs& in, const std::string& mode, const std::vector<std::string>& apps,
                           const std::vector<std::string>& except);

}  // namespace orb
