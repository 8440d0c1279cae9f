#include "account/catalogue.h"

#include <algorithm>

#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {

namespace {

// addr and exit are equal in the direct rows. The smart rows connect to RU and leave in another
// country; the last row connects to DE and leaves in RU.
struct Row {
  const char* group;
  const char* name;
  const char* core;
  const char* proto;
  const char* addr;  // server label
  int port;
  const char* exit;  // server label
  int key;           // 0 none, 1 shared Reality pair, 4 row 4's pair, 12 row 12's pair
};

const Row kRows[16] = {
    {kDirectGroup, "🇩🇪 Германия — Reality", "xray", "reality", "DE", 443, "DE", 1},
    {kDirectGroup, "🇩🇪 Германия — Trojan", "xray", "trojan", "DE", 8444, "DE", 0},
    {kDirectGroup, "🇩🇪 Германия — gRPC+TLS", "xray", "grpc", "DE", 8446, "DE", 0},
    {kDirectGroup, "🇩🇪 Германия — Hysteria2 :443", "hysteria", "hysteria2", "DE", 443, "DE", 0},
    {kDirectGroup, "🇸🇪 Швеция — Reality :443", "xray", "reality", "SE", 443, "SE", 4},
    {kDirectGroup, "🇸🇪 Швеция — Trojan", "xray", "trojan", "SE", 8444, "SE", 0},
    {kDirectGroup, "🇸🇪 Швеция — Hysteria2 :443", "hysteria", "hysteria2", "SE", 443, "SE", 0},
    {kDirectGroup, "🇵🇱 Польша — Reality", "xray", "reality", "PL", 443, "PL", 1},
    {kDirectGroup, "🇱🇹 Литва — Reality", "xray", "reality", "LT", 443, "LT", 1},
    {kDirectGroup, "🇵🇱 Польша — Hysteria2", "hysteria", "hysteria2", "PL", 443, "PL", 0},
    {kDirectGroup, "🇱🇹 Литва — Hysteria2", "hysteria", "hysteria2", "LT", 443, "LT", 0},
    {kSmartGroup, "🇵🇱 Польша — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "PL", 1},
    {kSmartGroup, "🇸🇪 Швеция — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "SE", 12},
    {kSmartGroup, "🇱🇹 Литва — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "LT", 1},
    {kSmartGroup, "🇩🇪 Германия — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "DE", 1},
    {kRussiaGroup, "🇷🇺 Россия — весь трафик с российского адреса", "xray", "reality", "DE", 8452, "RU", 1},
};

struct CountryRule {
  const char* word;
  const char* key;
  const char* name;
  const char* cc;
};

// Tried from top to bottom, and the first word found in the name wins. Germany has no entry, since
// countryOf() falls back to it.
const CountryRule kSmartRules[] = {
    {"Нидерланды", "nl2_viaru", "Нидерланды (умные маршруты)", "nl"},
    {"Швеция", "se2_viaru", "Швеция (умные маршруты)", "se"},
    {"Латвия", "lv_viaru", "Латвия (умные маршруты)", "lv"},
    {"Литва", "lt_viaru", "Литва (умные маршруты)", "lt"},
    {"Румыния", "ro_viaru", "Румыния (умные маршруты)", "ro"},
    {"Польша", "pl_viaru", "Польша (умные маршруты)", "pl"},
    {"Великобритания", "uk_viaru", "Великобритания (умные маршруты)", "uk"},
    {"Казахстан", "kz_viaru", "Казахстан (умные маршруты)", "kz"},
    {"Турция", "tr_viaru", "Турция (умные маршруты)", "tr"},
    {"SE ", "se_viaru", "Швеция (умные маршруты)", "se"},
};

// For a country in both lists the key here is the smart key without "_viaru", which lets
// uiCountryOf() bring both kinds of route under one country.
const CountryRule kDirectRules[] = {
    {"Нидерланды", "nl2", "Нидерланды", "nl"}, {"Швеция", "se2", "Швеция", "se"},
    {"Латвия", "lv", "Латвия", "lv"},          {"Литва", "lt", "Литва", "lt"},
    {"Украина", "ua", "Украина", "ua"},        {"Румыния", "ro", "Румыния", "ro"},
    {"Польша", "pl", "Польша", "pl"},          {"Великобритания", "uk", "Великобритания", "uk"},
    {"Казахстан", "kz", "Казахстан", "kz"},    {"Турция", "tr", "Турция", "tr"},
    {"SE ", "se", "Швеция", "se"},
};

const std::string kSmartSuffix = " (умные маршруты)";

}  // namespace

std::vector<Variant> catalogueTable() {
  const Deploy& d = deploy();
  std::vector<Variant> out;
  out.reserve(16);
  // The bound must stay equal to the length of kRows, and deploy() needs an SNI entry for each
  // row.
  for (int i = 0; i < 16; ++i) {
    const Row& r = kRows[i];
    Variant v;
    v.Group = r.group;
    v.Name = r.name;
    v.Core = r.core;
    v.Proto = r.proto;
    v.Addr = d.servers.at(r.addr);
    v.Port = r.port;
    v.SNI = d.sni[static_cast<size_t>(i)];
    // Code 0 leaves k null, so PBK and SID stay empty for the Trojan, gRPC and Hysteria2 rows.
    const RealityKey* k = r.key == 1 ? &d.realityShared : r.key == 4 ? &d.realityRow4 : r.key == 12 ? &d.realityRow12 : nullptr;
    if (k) {
      v.PBK = k->pbk;
      v.SID = k->sid;
    }
    v.Exit = d.servers.at(r.exit);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Variant> allVariants() {
  // The lambda runs on the first call only, and C++ guards that step against concurrent callers.
  // Later calls copy the same list, so a variant index keeps its meaning while the process lives.
  static const std::vector<Variant> filtered = [] {
    const Deploy& d = deploy();
    std::vector<Variant> out;
    for (Variant& v : catalogueTable()) {
      // A dropped row moves the later ones up: table rows 1 and 2 go here, so row 3 becomes
      // variant 1 when no SNI is denied.
      if (v.Proto == "grpc" || v.Proto == "trojan") continue;
      if (std::find(d.sniDeny.begin(), d.sniDeny.end(), v.SNI) != d.sniDeny.end()) continue;
      out.push_back(std::move(v));
    }
    return out;
  }();
  return filtered;
}

CountryInfo countryOf(const Variant& v) {
  if (v.Group == kRussiaGroup) return {"ru", "Россия", "ru"};
  if (v.Group == kSmartGroup) {
    for (const CountryRule& r : kSmartRules)
      if (contains(v.Name, r.word)) return {r.key, r.name, r.cc};
    return {"de_viaru", "Германия (умные маршруты)", "de"};
  }
  for (const CountryRule& r : kDirectRules)
    if (contains(v.Name, r.word)) return {r.key, r.name, r.cc};
  return {"de", "Германия", "de"};
}

CountryInfo uiCountryOf(const Variant& v) {
  CountryInfo c = countryOf(v);
  if (v.Group == kSmartGroup) {
    if (endsWith(c.key, "_viaru")) c.key.resize(c.key.size() - 6);
    if (endsWith(c.name, kSmartSuffix)) c.name.resize(c.name.size() - kSmartSuffix.size());
  }
  return c;
}

// Cuts after the last dash, so "🇩🇪 Германия — Trojan" gives "Trojan". Without a dash the text
// after the first space is taken, and without a space the whole name.
std::string protoLabel(const Variant& v) {
  const std::string dash = "—";
  size_t p = v.Name.rfind(dash);
  if (p != std::string::npos) return trim(std::string_view(v.Name).substr(p + dash.size()));
  size_t sp = v.Name.find(' ');
  if (sp != std::string::npos) return trim(std::string_view(v.Name).substr(sp + 1));
  return v.Name;
}

std::string routeTag(const Variant& v) {
  if (contains(v.Name, "умные") || v.Addr == deploy().servers.at("RU")) return "умный";
  if (v.Group == "Белые списки") return "белые списки";
  if (v.Group == kRussiaGroup) return "россия";
  return "прямой";
}

std::string plainServerName(const Variant& v) {
  std::string name = uiCountryOf(v).name;
  if (v.Group == kSmartGroup) return name + kSmartSuffix;
  if (v.Proto == "hysteria2") return name + " (Hysteria2)";
  return name;
}

}  // namespace orb
