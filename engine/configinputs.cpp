/*
 * Gathers the values a connect needs from the process, the settings and the host, so that the text
 * builders get plain arguments; the geo exits and the host's IPv6 answer are fetched by separate
 * calls.
 */
#include "engine/configinputs.h"

#include "account/servers.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "coreconfig/georoute.h"
#include "coreconfig/tunconf.h"
#include "os/net.h"
#include "system/roblox.h"

namespace orb {

ConfigInputs gatherConfigInputs(const splitCfg& split) {
  // The executable's name does not change while it runs.
  static const std::string own = selfExeName();
  ConfigInputs in;
  in.userCC = getUserCC();
  in.socksUser = socksUser;
  in.socksPass = socksPass;
  in.ownExe = own;
  in.robloxInApps = anyRobloxInApps(split.Apps);
  return in;
}

std::vector<Variant> geoPlan(const std::vector<Variant>& variants, const Variant& v) {
  if (!geoEnabled()) return {};
  std::vector<Variant> exits = geoExitsFor(variants, v);
  if (!exits.empty()) {
    std::string names;
    // With exits A and B the logged text is "A; запасной — B": the order of the list decides which
    // one is the reserve.
    for (size_t i = 0; i < exits.size(); ++i) names += (i ? "; запасной — " : "") + exits[i].Name;
    logln("TikTok пойдёт через: %s", names);
  }
  return exits;
}

bool hostIPv6For(bool ipv6Allowed, int mtu, const std::function<bool()>& host) {
  return tunIPv6Possible(ipv6Allowed, mtu) && host();
}

bool hostIPv6For(bool ipv6Allowed, int mtu) { return hostIPv6For(ipv6Allowed, mtu, hostIPv6Enabled); }

}  // namespace orb
