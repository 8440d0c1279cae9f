#include "app/bindings.h"

#include <nlohmann/json.hpp>

#include "account/login.h"
#include "account/servers.h"
#include "account/subs.h"
#include "app/bridge.h"
#include "app/window.h"
#include "apps/inventory.h"
#include "apps/split.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/ops.h"
#include "probe/autoconnect.h"
#include "probe/direct.h"
#include "probe/servertest.h"
#include "probe/speed.h"
#include "system/conflicts.h"
#include "system/discord.h"
#include "system/killswitch.h"
#include "system/roblox.h"
#include "system/zapret.h"
#include "update/update.h"

namespace orb {

// One slot per page name. A later feature fills its slot; the order is the
// registration order and must not change.
const std::vector<BindingSlot>& bindingTable() {
  static const std::vector<BindingSlot> table = {
      {"goServers", bindFn(goServers)},
      {"goGetSub", bindFn(goGetSub)},
      {"goSetSub", bindFn(goSetSub)},
      {"goLogin", bindFn(goLogin)},
      {"goTgLogin", bindFn(goTgLogin)},
      {"goOauthLogin", bindFn(goOauthLogin)},
      {"goLogout", bindFn(goLogout)},
      {"goSubInfo", bindFn(goSubInfo)},
      {"goOpenURL", bindFn(goOpenURL)},
      {"goConnect", bindFn(goConnect)},
      {"goAutoConnect", bindFn(goAutoConnect)},
      {"goAutoConnectIn", bindFn(goAutoConnectIn)},
      {"goSetAutoSwitch", bindFn(goSetAutoSwitch)},
      {"goAutoSwitchState", bindFn(goAutoSwitchState)},
      {"goCancelConnect", bindFn(goCancelConnect)},
      {"goDisconnect", bindFn(goDisconnect)},
      {"goConnState", bindFn(goConnState)},
      {"goSubsList", bindFn(goSubsList)},
      {"goPickSub", bindFn(goPickSub)},
      {"goRefreshSession", bindFn(goRefreshSession)},
      {"goOpenTopup", bindFn(goOpenTopup)},
      {"goHasToken", bindFn(goHasToken)},
      {"goRefreshSubs", bindFn(goRefreshSubs)},
      {"goConflicts", bindFn(goConflicts)},
      {"goZapretPause", bindFn(goZapretPause)},
      {"goZapretPauseState", bindFn(goZapretPauseState)},
      {"goSetTheme", bindFn(goSetTheme)},
      {"goThemeState", bindFn(goThemeState)},
      {"goSetPerf", bindFn(goSetPerf)},
      {"goPerfState", bindFn(goPerfState)},
      {"goSetMapTab", bindFn(goSetMapTab)},
      {"goMapTabState", bindFn(goMapTabState)},
      {"goSetFrag", bindFn(goSetFrag)},
      {"goFragState", bindFn(goFragState)},
      {"goKillVpn", bindFn(goKillVpn)},
      {"goKillVpnState", bindFn(goKillVpnState)},
      {"goRobloxGuard", bindFn(goRobloxGuard)},
      {"goRobloxGuardState", bindFn(goRobloxGuardState)},
      {"goSplitGet", bindFn(goSplitGet)},
      {"goSplitSave", bindFn(goSplitSave)},
      {"goListApps", bindFn(goListApps)},
      {"goLoadAll", bindFn(goLoadAll)},
      {"goSpeed", bindFn(goSpeed)},
      {"goPingAll", bindFn(goPingAll)},
      {"goKillSwitch", bindFn(goKillSwitch)},
      {"goKillSwitchState", bindFn(goKillSwitchState)},
      {"goBeta", bindFn(goBeta)},
      {"goBetaState", bindFn(goBetaState)},
      {"goDiscordState", bindFn(goDiscordState)},
      {"goDiscordSet", bindFn(goDiscordSet)},
      {"goPing", bindFn(goPing)},
      {"goTest", bindFn(goTest)},
      {"goTestOne", bindFn(goTestOne)},
      {"goCheckUpdate", bindFn(goCheckUpdate)},
      {"goUpdate", bindFn(goUpdate)},
      {"goJsError", bindFn(goJsError)},
      {"goMin", bindFn(goMin)},
      {"goMax", bindFn(goMax)},
      {"goClose", bindFn(goClose)},
      {"goDrag", bindFn(goDrag)},
  };
  return table;
}

void registerBindings(Host& host) {
  for (const BindingSlot& s : bindingTable())
    if (s.fn) host.bind(s.name, s.fn);
}

bool callMayWait(const std::string& message) {
  nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (!call.is_array() || call.empty() || !call[0].is_string()) return false;
  const std::string& name = call[0].get_ref<const std::string&>();
  return name == "goServers";
}

std::vector<std::string> builtBindingNames() {
  std::vector<std::string> names;
  for (const BindingSlot& s : bindingTable())
    if (s.fn) names.push_back(s.name);
  return names;
}

}  // namespace orb
