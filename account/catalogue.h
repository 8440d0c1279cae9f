#pragma once
// The built-in server catalogue. A server is named everywhere by its position
// in the list allVariants() returns (the variant index).
#include <string>
#include <tuple>
#include <vector>

namespace orb {

// The groups of the catalogue.
inline constexpr const char* kDirectGroup = "Прямые";
inline constexpr const char* kSmartGroup = "Умные маршруты";
inline constexpr const char* kRussiaGroup = "Россия";

struct Variant {
  std::string Group;  // one of the groups above
  std::string Name;   // flag, country, " — ", protocol label
  std::string Core;   // "xray" or "hysteria"
  std::string Proto;  // "reality", "trojan", "grpc", "hysteria2", "xhttp", "xhttp_reality"
  std::string Addr;   // literal IPv4 the client connects to
  int Port = 0;
  std::string SNI;
  std::string PBK;  // Reality only
  std::string SID;  // Reality only
  std::string Exit;  // address destinations see
};

struct CountryInfo {
  std::string key, name, cc;
};

// The 16 rows of the table, before filtering.
std::vector<Variant> catalogueTable();
// The filtered catalogue, a fresh copy each call, in table order.
std::vector<Variant> allVariants();

CountryInfo countryOf(const Variant& v);
CountryInfo uiCountryOf(const Variant& v);
std::string protoLabel(const Variant& v);
std::string routeTag(const Variant& v);
std::string plainServerName(const Variant& v);

}  // namespace orb
