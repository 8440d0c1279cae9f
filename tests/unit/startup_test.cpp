#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>

#include "app/startup.h"
#include "base/process.h"
#include "testutil.h"
#include "util/textutil.h"

namespace orb {
namespace {

TEST(PageAssembly, PlaceholdersInOrder) {
  std::string page = "<img src=\"__LOGO__\"><style>__FONTS__</style><p>__VER__ __VER__</p>"
                     "<b>__FONTS__</b><body data-theme=\"__THEME__\" data-fx=\"__FX__\">";
  std::string out = assemblePageText(page, "PNG", "@font-face{x}", "green", false);
  EXPECT_EQ(out, "<img src=\"data:image/png;base64,UE5H\"><style>@font-face{x}</style><p>1.11.39.55 1.11.39.55</p>"
                 "<b>__FONTS__</b><body data-theme=\"green\" data-fx=\"on\">");
  EXPECT_NE(assemblePageText("__FX__", "", "", "amber", true).find("off"), std::string::npos);
  // A hand-edited theme file cannot leave the attribute.
  EXPECT_EQ(assemblePageText("<html data-theme=\"__THEME__\">", "", "", "x\"><script>alert(1)</script>&'", false),
            "<html data-theme=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;\">");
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

// A later start against an instance that holds the lock: how many times it
// asks, and whether it goes on.
TEST(SingleInstance, RoundsOfAskingThenTheOutcome) {
  struct Case {
    const char* name;
    bool holder;     // another instance holds the lock
    int showsAfter;  // it shows a window from this ask on (0: never)
    bool proceed, withLock, otherRunning;
    int asks;
  } cases[] = {
      {"nobody holds it", false, 0, true, true, false, 0},
      {"holder shows its window", true, 1, false, false, false, 2},
      {"holder's window appears on the third ask", true, 3, false, false, false, 4},
      {"holder never shows one", true, 0, true, false, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = test::makeTempDir();
    std::atomic<int> asks{0};
    std::shared_ptr<InstanceLock> holder;
    if (c.holder) {
      holder = tryInstanceLock(dir, [&] { return ++asks >= c.showsAfter && c.showsAfter > 0; }).lock;
      ASSERT_TRUE(holder);
    }
    InstanceOutcome o = acquireSingleInstance(dir, [] { return false; }, 6, Ms(0));
    EXPECT_EQ(o.proceed, c.proceed);
    EXPECT_EQ(o.lock != nullptr, c.withLock);
    EXPECT_EQ(o.otherRunning, c.otherRunning);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(asks.load(), c.asks);
    releaseSingleInstance(o.lock);
    releaseSingleInstance(holder);
  }
}

}  // namespace
}  // namespace orb
