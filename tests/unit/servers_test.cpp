// The catalogue as the page gets it, per country of the user, and the
// catalogue functions behind it.
#include <gtest/gtest.h>

#include "cc_fixtures.h"

namespace orb {
namespace {

using namespace cctest;

// One country of the page: its key and the catalogue indices of its entries, in the order shown.
struct CountryWant {
  std::string key;
  std::vector<int> indices;
};

// Reduces the page's JSON to keys and indices, so that a table row can describe it and a failure
// stays readable.
std::vector<CountryWant> countriesOf(const nlohmann::ordered_json& j) {
  std::vector<CountryWant> out;
  for (const auto& c : j["countries"]) {
    CountryWant w{c["key"], {}};
    for (const auto& p : c["protos"]) w.indices.push_back(p["i"]);
    out.push_back(w);
  }
  return out;
}

// EXPECT_EQ on the vectors needs this, and the stream operator below lets gtest print a mismatch
// as, say, de: 0 1 11.
bool operator==(const CountryWant& a, const CountryWant& b) { return a.key == b.key && a.indices == b.indices; }
std::ostream& operator<<(std::ostream& o, const CountryWant& c) {
  o << c.key << ":";
  for (int i : c.indices) o << " " << i;
  return o;
}

// Indices are fixed catalogue positions and are not renumbered when entries are hidden. RU loses
// country ru with index 12. UA loses 8 to 11, the third entry of each of the first four countries,
// and keeps 12 after the gap. An unknown country sees the same as DE.
TEST(Servers, CountriesPerUserCountry) {
  struct Case {
    std::string cc;
    std::vector<CountryWant> want;
    std::vector<int> test;
  };
  const Case cases[] = {
      {"", {{"de", {0, 1, 11}}, {"se2", {2, 3, 9}}, {"pl", {4, 6, 8}}, {"lt", {5, 7, 10}}, {"ru", {12}}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"DE", {{"de", {0, 1, 11}}, {"se2", {2, 3, 9}}, {"pl", {4, 6, 8}}, {"lt", {5, 7, 10}}, {"ru", {12}}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"RU", {{"de", {0, 1, 11}}, {"se2", {2, 3, 9}}, {"pl", {4, 6, 8}}, {"lt", {5, 7, 10}}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"UA", {{"de", {0, 1}}, {"se2", {2, 3}}, {"pl", {4, 6}}, {"lt", {5, 7}}, {"ru", {12}}}, {0, 1, 2, 3, 4, 5, 6, 7, 12}},
  };
  for (const Case& c : cases) {
    // Must come before goServers, which takes no country argument.
    Ambient amb(c.cc);
    std::string text = goServers();
    auto j = parsed(text);
    // Key order is compared too; the lists below are not alphabetical, so they show the order in
    // which the fields were written.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"countries", "test", "version"}));
    EXPECT_EQ(j["version"], "1.11.39.55");
    EXPECT_EQ(countriesOf(j), c.want) << "cc=" << c.cc;
    // The flat test list runs in index order, unlike the country groups, and must hide the same
    // entries as they do.
    std::vector<int> test;
    for (const auto& s : j["test"]) test.push_back(s["i"]);
    EXPECT_EQ(test, c.test) << "cc=" << c.cc;
    for (const auto& country : j["countries"]) {
      EXPECT_EQ(keysOf(country), (std::vector<std::string>{"key", "name", "cc", "protos"}));
      for (const auto& p : country["protos"])
        EXPECT_EQ(keysOf(p), (std::vector<std::string>{"i", "label", "proto", "modes", "kind"}));
    }
    for (const auto& s : j["test"]) EXPECT_EQ(keysOf(s), (std::vector<std::string>{"i", "name", "group", "proto"}));
  }
}

// Whole objects are compared through dump, which fixes the field order along with the values.
// Position 12 of the test list equals index 12 here because nothing is hidden for the default
// country.
TEST(Servers, EntryFields) {
  Ambient amb;
  auto j = parsed(goServers());
  const auto& de = j["countries"][0];
  EXPECT_EQ(de["name"], "Германия");
  EXPECT_EQ(de["cc"], "de");
  EXPECT_EQ(de["protos"][0].dump(),
            R"({"i":0,"label":"Reality","proto":"reality","modes":"both","kind":"direct"})");
  EXPECT_EQ(de["protos"][1]["label"], "Hysteria2 :443");
  EXPECT_EQ(de["protos"][2]["kind"], "smart");
  EXPECT_EQ(de["protos"][2]["label"], "умные маршруты (VLESS/Reality :443)");
  EXPECT_EQ(j["countries"][4]["name"], "Россия");
  EXPECT_EQ(j["test"][0].dump(), R"({"i":0,"name":"🇩🇪 Германия — Reality","group":"Прямые","proto":"VLESS"})");
  EXPECT_EQ(j["test"][1]["proto"], "Hysteria2");
  EXPECT_EQ(j["test"][12]["group"], "Россия");
}

// The table has 16 entries and 13 are offered; those offered are Reality or Hysteria2.
TEST(Catalogue, TrojanAndGrpcNeverListed) {
  auto all = allVariants();
  ASSERT_EQ(all.size(), 13u);
  for (const Variant& v : all) EXPECT_TRUE(v.Proto == "reality" || v.Proto == "hysteria2") << v.Name;
  EXPECT_EQ(catalogueTable().size(), 16u);
}

// Each case changes the name of a copied variant to show which part of it the derived text comes
// from. Without a separator the label is the whole name, less flag and outer spaces.
TEST(Catalogue, DerivedNames) {
  Variant v = deReality();
  v.Name = "Plain";
  EXPECT_EQ(protoLabel(v), "Plain");
  v.Name = "🇩🇪  Германия  ";
  EXPECT_EQ(protoLabel(v), "Германия");
  EXPECT_EQ(protoLabel(seReality()), "Reality :443");

  // The new name holds no known country, yet the page still groups the entry under de, so the name
  // does not decide here. countryOf keeps the separate key de_viaru, while uiCountryOf folds smart
  // entries into the country of the direct ones.
  Variant smart = deSmart();
  smart.Name = "🏳 Нигде — умные маршруты";
  EXPECT_EQ(uiCountryOf(smart).key, "de");
  EXPECT_EQ(uiCountryOf(smart).name, "Германия");
  EXPECT_EQ(countryOf(smart).key, "de_viaru");
  EXPECT_EQ(uiCountryOf(seSmart()).key, uiCountryOf(seReality()).key);
  // Here the name does decide: a copy of the German entry moves to Sweden by its SE prefix alone.
  Variant seOnly = deReality();
  seOnly.Name = "SE — Reality";
  EXPECT_EQ(uiCountryOf(seOnly).key, "se");
  EXPECT_EQ(uiCountryOf(seOnly).name, "Швеция");

  // The tag has three values: smart, Russia and direct. The plain name puts the kind of entry in
  // brackets after the country, and the Russian entry has no brackets.
  EXPECT_EQ(routeTag(plSmart()), "умный");
  EXPECT_EQ(routeTag(russia()), "россия");
  EXPECT_EQ(routeTag(deReality()), "прямой");
  EXPECT_EQ(plainServerName(plSmart()), "Польша (умные маршруты)");
  EXPECT_EQ(plainServerName(plHysteria()), "Польша (Hysteria2)");
  EXPECT_EQ(plainServerName(russia()), "Россия");
}

}  // namespace
}  // namespace orb
