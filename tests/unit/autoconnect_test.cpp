// The automatic choice's pure decisions: which variants are probed, how the
// probed ones are ordered and which are connected to, in which order.
#include <gtest/gtest.h>

#include "probe/autoconnect.h"

namespace orb {
namespace {

// Builds a row from the three texts the tests vary. Core follows from the protocol: "hysteria2"
// gives "hysteria", and every other protocol used here, Trojan included, gives "xray". Fields not
// set here keep the defaults of Variant.
Variant var(const char* group, const char* name, const char* proto) {
  Variant v;
  v.Group = group;
  v.Name = name;
  v.Proto = proto;
  v.Core = std::string(proto) == "hysteria2" ? "hysteria" : "xray";
  return v;
}

// Index: 0 DE reality, 1 DE trojan, 2 DE hy2, 3 SE reality, 4 SE trojan, 5 PL
// reality, 6 smart PL, 7 smart DE, 8 Russia.
std::vector<Variant> catalogue() {
  // The expected vectors below hold positions in this list, so inserting or reordering a row
  // shifts them. A row added at the end can still enter the results for an empty country key.
  return {
      var("Прямые", "🇩🇪 Германия — Reality", "reality"),
      var("Прямые", "🇩🇪 Германия — Trojan", "trojan"),
      var("Прямые", "🇩🇪 Германия — Hysteria2", "hysteria2"),
      var("Прямые", "🇸🇪 Швеция — Reality", "reality"),
      var("Прямые", "🇸🇪 Швеция — Trojan", "trojan"),
      var("Прямые", "🇵🇱 Польша — Reality", "reality"),
      var("Умные маршруты", "🇵🇱 Польша — умные маршруты (VLESS/Reality :443)", "reality"),
      var("Умные маршруты", "🇩🇪 Германия — умные маршруты (VLESS/Reality :443)", "reality"),
      var("Россия", "🇷🇺 Россия — весь трафик с российского адреса", "reality"),
  };
}

// An empty key takes Trojan too, while a country key leaves it out: "de" gives {0, 2, 7} without
// index 1. User country "UA" removes the smart rows 6 and 7 in both modes.
TEST(AutoCandidates, ByUserCountryAndCountryKey) {
  struct Case {
    const char* what;
    const char* cc;
    const char* key;
    std::vector<int> cands;
    // It is -1 when no country is asked for or nothing matches, and 1 in the rows where the
    // country has a direct Reality server.
    int mainTier;
  } cases[] = {
      {"anywhere: all but Russia", "RU", "", {0, 1, 2, 3, 4, 5, 6, 7}, -1},
      {"anywhere from Ukraine: no smart routes", "UA", "", {0, 1, 2, 3, 4, 5}, -1},
      {"a country: its Reality and Hysteria 2, smart route included; main way Reality", "RU", "de", {0, 2, 7}, 1},
      {"a country from Ukraine: no smart route", "UA", "de", {0, 2}, 1},
      {"a country whose direct server is only Reality", "DE", "pl", {5, 6}, 1},
      {"a country without such servers", "RU", "xx", {}, -1},
  };
  const std::vector<Variant> all = catalogue();
  for (const Case& c : cases) {
    autoPlan p = autoCandidates(all, c.cc, c.key);
    EXPECT_EQ(p.cands, c.cands) << c.what;
    EXPECT_EQ(p.mainTier, c.mainTier) << c.what;
  }
}

// A smart route is still a candidate here, but it does not set mainTier on its own. The German row
// checks that the key "lt" filters by country.
TEST(AutoCandidates, SmartOnlyCountryHasNoMainWay) {
  std::vector<Variant> all = {var("Умные маршруты", "🇱🇹 Литва — умные маршруты (VLESS/Reality :443)", "reality"),
                              var("Прямые", "🇩🇪 Германия — Reality", "reality")};
  autoPlan p = autoCandidates(all, "RU", "lt");
  EXPECT_EQ(p.cands, std::vector<int>{0});
  EXPECT_EQ(p.mainTier, -1);
}

// Takes the list by value because sortAutoCands reorders it in place, and keeps just the indexes
// so that a row compares as a plain sequence.
std::vector<int> order(std::vector<autoCand> c) {
  sortAutoCands(c);
  std::vector<int> out;
  for (const autoCand& a : c) out.push_back(a.idx);
  return out;
}

// Each candidate is written as index, ping, tier, verified, and a lower tier wins. In the second
// row index 4 with tier 0 and ping 300 goes before index 3 with tier 1 and ping 10.
TEST(AutoSort, VerifiedThenTierThenPing) {
  struct Case {
    const char* what;
    std::vector<autoCand> cands;
    std::vector<int> want;
  } cases[] = {
      {"verified before a better tier and ping", {{1, 5, 0, false}, {2, 900, 3, true}}, {2, 1}},
      {"tier before ping", {{3, 10, 1, true}, {4, 300, 0, true}}, {4, 3}},
      {"ping within a tier; a failed ping (999) last", {{5, 999, 1, true}, {6, 40, 1, true}, {7, 20, 1, true}}, {7, 6, 5}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.cands), c.want) << c.what;
}

// Verified directs come first, at most three: in the first row index 3 is verified too but is the
// fourth direct, so it is dropped before smart route 6. A smart route goes last even when it was
// sorted ahead of a direct, as 7 is in the row giving {2, 7}.
TEST(AutoConnectList, DirectsThenSmartThenFallback) {
  struct Case {
    const char* what;
    const char* cc;
    const char* key;
    // Passed on without calling sortAutoCands, so each row must be written in the order that
    // function would produce.
    std::vector<autoCand> sorted;
    std::vector<int> want;
  } cases[] = {
      {"three verified directs, a verified smart route",
       "RU", "",
       {{1, 5, 0, true}, {4, 6, 0, true}, {0, 7, 1, true}, {3, 8, 1, true}, {6, 9, 1, true}},
       {1, 4, 0, 6}},
      {"no smart candidate: the first eligible smart variant by index",
       "RU", "",
       {{1, 5, 0, true}, {5, 8, 1, true}},
       {1, 5, 6}},
      {"a port-only smart candidate is the fallback",
       "RU", "",
       {{0, 5, 1, true}, {7, 6, 1, false}, {6, 7, 1, false}},
       {0, 7}},
      {"a verified smart route and a different sorted first smart one",
       "RU", "",
       {{7, 5, 1, true}, {2, 3, 3, true}, {6, 9, 1, false}},
       {2, 7}},
      {"Ukraine, nothing verified: the first three sorted, whatever their state",
       "UA", "",
       {{1, 5, 0, false}, {0, 6, 1, false}, {3, 7, 1, false}, {5, 8, 1, false}},
       {1, 0, 3}},
      {"nothing verified elsewhere: only the smart fallback",
       "RU", "",
       {{1, 5, 0, false}, {0, 6, 1, false}},
       {6}},
      {"country key: the fallback is that country's smart route",
       "RU", "de",
       {{0, 5, 1, true}},
       {0, 7}},
      {"country key from Ukraine: no fallback",
       "UA", "de",
       {{2, 5, 3, false}},
       {2}},
  };
  // The whole catalogue is needed as well as the candidates, since the fallback may be a variant
  // that was never among them: {1, 5} gains 6.
  const std::vector<Variant> all = catalogue();
  for (const Case& c : cases) EXPECT_EQ(autoConnectList(c.sorted, all, c.cc, c.key), c.want) << c.what;
}

}  // namespace
}  // namespace orb
