// Smart-route exits: which sister servers carry TikTok, and how the texts
// gain them.
#include <gtest/gtest.h>

#include "cc_fixtures.h"
#include "coreconfig/georoute.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/rudata.h"
#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;

// Keeps the order, so comparing names also checks which exit is preferred, and a failure prints
// readable lists.
std::vector<std::string> names(const std::vector<Variant>& vs) {
  std::vector<std::string> out;
  for (const Variant& v : vs) out.push_back(v.Name);
  return out;
}

TEST(GeoRoute, ExitsForTheBuiltInCatalogue) {
  const std::vector<Variant> all = allVariants();
  struct Case {
    Variant v;
    std::vector<std::string> want;
  };
  // SE and PL get the DE and LT variants of their own kind, DE first, so Reality, Hysteria and
  // Smart do not mix. Variants already at DE or LT get no exits, and neither does the russia()
  // fixture.
  const Case cases[] = {
      {seReality(), {deReality().Name, ltReality().Name}},
      {plReality(), {deReality().Name, ltReality().Name}},
      {seHysteria(), {deHysteria().Name, ltHysteria().Name}},
      {plHysteria(), {deHysteria().Name, ltHysteria().Name}},
      {seSmart(), {deSmart().Name, ltSmart().Name}},
      {plSmart(), {deSmart().Name, ltSmart().Name}},
      {deReality(), {}},
      {ltReality(), {}},
      {deHysteria(), {}},
      {ltHysteria(), {}},
      {deSmart(), {}},
      {ltSmart(), {}},
      {russia(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(geoExitsFor(all, c.v)), c.want) << c.v.Name;
}

TEST(GeoRoute, RealityStandsInForAMissingProtocol) {
  // An XHTTP server at SE: no XHTTP sister exists, so the Reality ones win.
  Variant x = seReality();
  x.Proto = "xhttp";
  EXPECT_EQ(names(geoExitsFor(allVariants(), x)), (std::vector<std::string>{deReality().Name, ltReality().Name}));
  // A group with no sister at all contributes nothing.
  Variant other = seReality();
  // The fallback to Reality stays within one core, so a changed core leaves nothing to choose from
  // even though Proto is still a known one.
  other.Core = "other";
  EXPECT_TRUE(geoExitsFor(allVariants(), other).empty());
}

TEST(GeoRoute, SingBoxExitOutbounds) {
  const std::vector<Variant> exits = geoExitsFor(allVariants(), plHysteria());
  EXPECT_EQ(sbGeoOutbounds({}, kKey), "");
  EXPECT_EQ(sbGeoOutbounds({deReality()}, kKey).empty(), false);
  // An xhttp exit adds no sing-box outbound, so the result is an empty string, the same as for no
  // exits.
  Variant xh = deReality();
  xh.Proto = "xhttp";
  EXPECT_EQ(sbGeoOutbounds({xh}, kKey), "");

  std::string one = sbGeoOutbounds({exits[0]}, kKey);
  std::string want1 = sbOutbound(kKey, exits[0]);
  // A single exit is the ordinary outbound with only its tag changed. The 13 is the length of
  // "tag":"proxy" with its quotes and colon.
  want1.replace(want1.find("\"tag\":\"proxy\""), 13, "\"tag\":\"geo\"");
  EXPECT_EQ(one, want1);

  std::string two = sbGeoOutbounds(exits, kKey);
  // The result is a comma-separated fragment, not an array, hence the brackets. Two exits make
  // three outbounds: geo-1, geo-2 and a urltest group that takes the tag geo, so a rule can point
  // at geo however many exits there are. With a tolerance of 10000 ms, ordinary latency
  // differences do not cause a switch.
  auto j = parsed("[" + two + "]");
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["tag"], "geo-1");
  EXPECT_EQ(j[1]["tag"], "geo-2");
  EXPECT_EQ(j[2].dump(), parsed(R"({"type":"urltest","tag":"geo","outbounds":["geo-1","geo-2"],"url":")" +
                                deploy().generate204 +
                                R"(","interval":"1m","tolerance":10000,"idle_timeout":"30m"})")
                             .dump());
}

TEST(GeoRoute, WithGeoNeedsEachAnchorExactlyOnce) {
  // The edit relies on two pieces of text: the end of the TikTok rule, whose outbound is changed,
  // and the direct outbound closing the list, in front of which the new outbounds go.
  const std::string tail =
      "\"domain_suffix\":[" + jsonStrList(tiktokDomains()) + "],\"action\":\"route\",\"outbound\":\"proxy\"}";
  const std::string direct = ",{\"type\":\"direct\",\"tag\":\"direct\"}],\"route\":{";
  const std::string ok = "{\"outbounds\":[{\"tag\":\"proxy\"}" + direct + "\"rules\":[{" + tail + "]}}";
  // Cutting 8 characters from tail removes "proxy"} so that "geo" can take its place in the
  // expected text.
  EXPECT_EQ(sbWithGeo(ok, "{\"tag\":\"geo\"}"),
            "{\"outbounds\":[{\"tag\":\"proxy\"},{\"tag\":\"geo\"}" + direct + "\"rules\":[{" +
                tail.substr(0, tail.size() - 8) + "\"geo\"}]}}");
  // From here on the input has to come back unchanged: nothing to insert, no rule, the rule twice,
  // or no direct outbound. Half an edit could leave a rule pointing at a geo tag that no outbound
  // defines.
  EXPECT_EQ(sbWithGeo(ok, ""), ok);
  const std::string noRule = "{\"outbounds\":[{\"tag\":\"proxy\"}" + direct + "\"rules\":[]}}";
  EXPECT_EQ(sbWithGeo(noRule, "{\"tag\":\"geo\"}"), noRule);
  const std::string twice = "{\"outbounds\":[{\"tag\":\"proxy\"}" + direct + "\"rules\":[{" + tail + ",{" + tail + "]}}";
  EXPECT_EQ(sbWithGeo(twice, "{\"tag\":\"geo\"}"), twice);
  const std::string noDirect = "{\"outbounds\":[{\"tag\":\"proxy\"}],\"route\":{\"rules\":[{" + tail + "]}}";
  EXPECT_EQ(sbWithGeo(noDirect, "{\"tag\":\"geo\"}"), noDirect);
}

TEST(GeoRoute, XrayExitOutboundsTagged) {
  // The tag goes in right after the opening brace, and every outbound brings its own leading
  // comma, so the text can be appended to a list that already has entries; with no exits nothing
  // is added.
  EXPECT_EQ(xrayGeoOutboundsJSON({"{\"a\":1}", "{\"b\":2}"}), ",{\"tag\":\"geo-1\",\"a\":1},{\"tag\":\"geo-2\",\"b\":2}");
  EXPECT_EQ(xrayGeoOutboundsJSON({}), "");
  // With one exit the rule can name geo-1 directly, so neither a balancer nor an observatory is
  // needed.
  XrayGeoParts one = xrayGeoParts(1);
  EXPECT_EQ(one.target, "\"outboundTag\":\"geo-1\"");
  EXPECT_EQ(one.balancers + one.observatory, "");
}

}  // namespace
}  // namespace orb
