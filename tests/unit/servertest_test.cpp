// The server test's pure parts: which servers a full run includes, and the
// result as the page reads it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "probe/servertest.h"

namespace orb {
namespace {

// How the country is used depends on the group. The first group is included for both countries
// tried, the second for RU but not UA, and the third is the reverse: left out for RU, included for
// DE. An empty country counts as not RU, so the third group stays in.
TEST(TestEligible, ByGroupAndUserCountry) {
  struct Case {
    const char* group;
    const char* cc;
    bool want;
  } cases[] = {
      {"Прямые", "RU", true},          {"Прямые", "UA", true},
      {"Умные маршруты", "RU", true},  {"Умные маршруты", "UA", false},
      {"Россия", "RU", false},         {"Россия", "DE", true},
      {"Россия", "", true},
  };
  for (const Case& c : cases) {
    Variant v;
    v.Group = c.group;
    EXPECT_EQ(testEligible(v, c.cc), c.want) << c.group << " " << c.cc;
  }
}

// The result is parsed back and compared as a whole object, so a missing or extra key fails while
// key order does not matter. 41.97 must come out as 41, cut and not rounded, and the unset err
// still appears as an empty string.
TEST(TestResultJSON, KeysAndWholeMegabits) {
  testResult r;
  r.i = 7;
  r.ok = true;
  r.portOk = true;
  r.exit = "203.0.113.30";
  r.ms = -1;
  r.mbit = 41.97;
  r.sites = "5/6";
  r.siteOk = true;
  r.proto = "Reality";
  r.route = "прямой";
  nlohmann::json j = nlohmann::json::parse(testResultJSON(r));
  EXPECT_EQ(j, (nlohmann::json{{"i", 7}, {"ok", true}, {"portOk", true}, {"exit", "203.0.113.30"}, {"ms", -1},
                               {"err", ""}, {"mbit", 41}, {"sites", "5/6"}, {"siteOk", true}, {"proto", "Reality"},
                               {"route", "прямой"}}));
}

}  // namespace
}  // namespace orb
