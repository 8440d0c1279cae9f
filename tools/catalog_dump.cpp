// Prints the catalogue as the test world and scripts need it: one JSON array
// of allVariants with their indices.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "account/catalogue.h"

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  int i = 0;
  for (const orb::Variant& v : orb::allVariants()) {
    out.push_back({{"i", i++}, {"group", v.Group}, {"name", v.Name}, {"core", v.Core}, {"proto", v.Proto},
                   {"addr", v.Addr}, {"port", v.Port}, {"sni", v.SNI}, {"pbk", v.PBK}, {"sid", v.SID},
                   {"exit", v.Exit}});
  }
  std::puts(out.dump(1).c_str());
  return 0;
}
