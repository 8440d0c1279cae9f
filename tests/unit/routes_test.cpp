// sing-box route rules of the split modes and the Russian route R.
#include <gtest/gtest.h>

#include "cc_fixtures.h"
#include "coreconfig/routes.h"
#include "coreconfig/rudata.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;
using Names = std::vector<std::string>;

// Three names keep the expected strings short. Any one of them in a program list brings in the
// three together, in this order and spelling.
const Names kFamily = {"RobloxPlayerBeta.exe", "Bloxstrap.exe", "Roblox.exe"};
const std::string kOwn = "Orbelline.exe";

std::string head(const std::string& tiktokRule, const std::string& R) {
  return R"({"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"action":"resolve"},)" + tiktokRule +
         R"(,{"ip_cidr":[)" + ruCIDRsJSON() + R"(],"action":"route","outbound":")" + R +
         R"("},{"inbound":["check-in"],"action":"route","outbound":"proxy"})" + ruBypassRuleJSON("");
}

// The TikTok rule for every mode but apps. In apps mode the table uses forceVPNAppsRuleJSON
// instead, which also names the programs.
std::string tiktokAll() {
  return R"({"domain_suffix":[)" + jsonStrList(tiktokDomains()) + R"(],"action":"route","outbound":"proxy"})";
}

TEST(Routes, RussianRouteFollowsTheUsersCountry) {
  for (const auto& [cc, R] : {std::pair{"", "direct"}, std::pair{"RU", "direct"}, std::pair{"DE", "proxy"},
                              std::pair{"UA", "proxy"}}) {
    EXPECT_EQ(ruRoute(cc), R);
    EXPECT_EQ(ruBypassRuleJSON(cc),
              ",{\"domain_suffix\":[" + jsonStrList(ruDomains()) + "],\"action\":\"route\",\"outbound\":\"" + R + "\"}");
    auto j = parsed("{" + buildSplitRouteJSON("all", {}, {}, kOwn, cc, ruBypassRuleJSON(cc), kFamily) + "}");
    EXPECT_EQ(j["rules"][4]["outbound"], R) << cc;
    EXPECT_EQ(j["rules"][6]["outbound"], R) << cc;
  }
}

TEST(Routes, ModesTable) {
  const std::string R = "direct";
  struct Case {
    const char* name;
    std::string mode;
    Names apps, except;
    std::string want;
  };
  const Case cases[] = {
      {"all", "all", {"x.exe"}, {"y.exe"}, "\"final\":\"proxy\",\"rules\":[" + head(tiktokAll(), R) + "]"},
      {"unknown mode", "bogus", {}, {"y.exe"}, "\"final\":\"proxy\",\"rules\":[" + head(tiktokAll(), R) + "]"},
      {"apps, empty list", "apps", {}, {},
       "\"final\":\"direct\",\"rules\":[" + head(forceVPNAppsRuleJSON({kOwn}), R) +
           R"(,{"process_name":["Orbelline.exe"],"action":"route","outbound":"proxy"}])"},
      {"apps, family and duplicates", "apps", {"robloxplayerbeta.EXE", "chrome.exe", "CHROME.exe", "orbelline.exe"}, {},
       "\"final\":\"direct\",\"rules\":[" +
           head(forceVPNAppsRuleJSON({kOwn, "chrome.exe", "RobloxPlayerBeta.exe", "Bloxstrap.exe", "Roblox.exe"}), R) +
           R"(,{"process_name":["Orbelline.exe","chrome.exe","RobloxPlayerBeta.exe","Bloxstrap.exe","Roblox.exe"],"action":"route","outbound":"proxy"}])"},
      {"except only own", "except", {}, {"ORBELLINE.exe"},
       "\"final\":\"proxy\",\"rules\":[" + head(tiktokAll(), R) + "]"},
      {"except keeps duplicates", "except", {}, {"a.exe", "A.exe", "Roblox.exe"},
       "\"final\":\"proxy\",\"rules\":[" + head(tiktokAll(), R) +
           R"(,{"process_name":["a.exe","A.exe","RobloxPlayerBeta.exe","Bloxstrap.exe","Roblox.exe"],"action":"route","outbound":"direct"}])"},
  };
  for (const Case& c : cases) {
    std::string got = buildSplitRouteJSON(c.mode, c.apps, c.except, kOwn, "", ruBypassRuleJSON(""), kFamily);
    EXPECT_EQ(got, c.want) << c.name;
    parsed("{" + got + "}");
  }
}

TEST(Routes, ExceptOnlyOwnEqualsAll) {
  EXPECT_EQ(buildSplitRouteJSON("except", {}, {kOwn}, kOwn, "DE", ruBypassRuleJSON("DE"), kFamily),
            buildSplitRouteJSON("all", {}, {}, kOwn, "DE", ruBypassRuleJSON("DE"), kFamily));
}

TEST(Routes, RobloxChoiceRoutesTheWholeFamilyOnce) {
  const Names& family = robloxFamily();
  ASSERT_EQ(family.size(), 13u);
  std::string got = buildSplitRouteJSON("apps", {"robloxplayerbeta.exe", "RobloxStudio.exe"}, {}, kOwn, "",
                                        ruBypassRuleJSON(""), family);
  auto j = parsed("{" + got + "}");
  const auto& names = j["rules"].back()["process_name"];
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names[0], kOwn);
  for (size_t i = 0; i < family.size(); ++i) EXPECT_EQ(names[i + 1], family[i]);
}

// Family members are taken out wherever they stand, and the full family is appended after the
// remaining names: bloxstrap.exe, a.exe, roblox.exe gives a.exe and then the three. Without a
// member the list passes through unchanged.
TEST(Routes, ExpandProcessFamily) {
  struct Case {
    Names in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a.exe", "b.exe"}, {"a.exe", "b.exe"}},
      {{"ROBLOX.EXE"}, {"RobloxPlayerBeta.exe", "Bloxstrap.exe", "Roblox.exe"}},
      {{"bloxstrap.exe", "a.exe", "roblox.exe"}, {"a.exe", "RobloxPlayerBeta.exe", "Bloxstrap.exe", "Roblox.exe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expandProcessFamily(c.in, kFamily), c.want);
}

TEST(Routes, EmptyProgramListIsAnEmptyArray) {
  std::string got = buildSplitRouteJSON("apps", {}, {}, "", "", ruBypassRuleJSON(""), kFamily);
  EXPECT_NE(got.find(R"({"process_name":[],"action":"route","outbound":"proxy"})"), std::string::npos);
  EXPECT_EQ(forceVPNAppsRuleJSON({}).rfind(R"({"process_name":[],"domain_suffix":[)", 0), 0u);
}

// The Xray functions return bare list elements, so the brackets are added here before parsing.
TEST(Routes, XrayDomainForms) {
  std::string ru = xrayRUDomainsJSON();
  auto j = parsed("[" + ru + "]");
  ASSERT_EQ(j.size(), ruDomains().size());
  EXPECT_EQ(j[0], "domain:" + ruDomains()[0]);
  auto t = parsed("[" + xrayForceVPNDomainsJSON() + "]");
  ASSERT_EQ(t.size(), tiktokDomains().size());
  EXPECT_EQ(t.back(), "domain:" + tiktokDomains().back());
}

}  // namespace
}  // namespace orb
