#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/startup.h"
#include "app/textutil.h"

namespace orb {
namespace {

TEST(PageAssembly, PlaceholdersInOrder) {
  std::string page = "<img src=\"__LOGO__\"><style>__FONTS__</style><p>__VER__ __VER__</p>"
                     "<b>__FONTS__</b><body data-theme=\"__THEME__\" data-fx=\"__FX__\">";
  std::string out = assemblePageText(page, "PNG", "@font-face{x}", "green", false);
  EXPECT_EQ(out, "<img src=\"data:image/png;base64,UE5H\"><style>@font-face{x}</style><p>1.11.39.55 1.11.39.55</p>"
                 "<b>__FONTS__</b><body data-theme=\"green\" data-fx=\"on\">");
  EXPECT_NE(assemblePageText("__FX__", "", "", "amber", true).find("off"), std::string::npos);
  // Font text holding a later placeholder is not expanded again... except by
  // the steps that follow it, which is the fixed order.
  EXPECT_EQ(assemblePageText("__FONTS__", "", "__VER__", "amber", false), "__VER__");
}

TEST(Startup, CredentialsAndPatterns) {
  initialise();
  EXPECT_EQ(socksUser.size(), 16u);
  EXPECT_EQ(socksPass.size(), 32u);
  EXPECT_EQ(socksUser.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(socksPass.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string u = socksUser;
  initialise();
  EXPECT_NE(socksUser, u);

  std::string user;
  EXPECT_TRUE(RE2::PartialMatch("x vless://abc-123@1.2.3.4:443?y", linkUserRe(), &user));
  EXPECT_EQ(user, "abc-123");
  EXPECT_TRUE(RE2::PartialMatch("trojan://pa:ss@h", linkUserRe(), &user));
  EXPECT_EQ(user, "pa:ss");
  EXPECT_FALSE(RE2::PartialMatch("ss://abc@h", linkUserRe()));
  std::string ip;
  EXPECT_TRUE(RE2::PartialMatch("ip=203.0.113.7\n", "(" + ipRe().pattern() + ")", &ip));
  EXPECT_EQ(ip, "203.0.113.7");
  EXPECT_FALSE(RE2::PartialMatch("v1234.5.6.7", ipRe()));

  // Five servers, then the two resolvers.
  EXPECT_EQ(std::count(ownIPList.begin(), ownIPList.end(), ','), 6);
  EXPECT_TRUE(endsWith(ownIPList, ",1.1.1.1,8.8.8.8"));
}

}  // namespace
}  // namespace orb
