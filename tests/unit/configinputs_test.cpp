// What the connect gathers for the configuration builders: the smart-route
// plan by its setting, and the process values.
#include <gtest/gtest.h>

#include "account/servers.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "cc_fixtures.h"
#include "engine/configinputs.h"

namespace orb {
namespace {

using namespace cctest;

TEST(GeoRoute, PlanFollowsTheSettingAndLogs) {
  ScratchAppDir dir;
  resetLogForTest();
  const std::vector<Variant> all = allVariants();
  EXPECT_EQ(geoPlan(all, seReality()).size(), 2u);
  EXPECT_NE(logBufferSnapshot().find("TikTok пойдёт через: " + deReality().Name + "; запасной — " + ltReality().Name),
            std::string::npos);
  resetLogForTest();
  EXPECT_TRUE(geoPlan(all, deReality()).empty());
  EXPECT_EQ(logBufferSnapshot().find("TikTok"), std::string::npos);
  writeFlagFile("geo.txt", "0");
  EXPECT_TRUE(geoPlan(all, seReality()).empty());
  writeFlagFile("geo.txt", "1");
  EXPECT_EQ(geoPlan(all, seReality()).size(), 2u);
}

TEST(GeoRoute, InputsCarryTheProcessValuesAndTheRobloxChoice) {
  Ambient amb("DE");
  ConfigInputs in = gatherConfigInputs(splitCfg{"apps", {"chrome.exe", "RobloxPlayerBeta.exe"}, {}});
  EXPECT_EQ(in.userCC, "DE");
  EXPECT_EQ(in.socksUser, kUser);
  EXPECT_EQ(in.socksPass, kPass);
  EXPECT_EQ(in.ownExe, selfExeName());
  EXPECT_TRUE(in.robloxInApps);
  EXPECT_FALSE(in.hostIPv6);
  EXPECT_FALSE(gatherConfigInputs(splitCfg{"apps", {"chrome.exe"}, {}}).robloxInApps);
}

}  // namespace
}  // namespace orb
