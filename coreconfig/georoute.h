#pragma once
// Smart-route exits: TikTok leaves through the preferred exits (server DE,
// then server LT) when the chosen server exits elsewhere.
#include <string>
#include <vector>

#include "account/catalogue.h"

namespace orb {

// The sister variants at the preferred exits, at most one per exit, in order.
std::vector<Variant> geoExitsFor(const std::vector<Variant>& variants, const Variant& v);

// Xray-core exit outbounds tagged "geo-1", "geo-2", ..., each preceded by ",".
std::string xrayGeoOutboundsJSON(const std::vector<std::string>& outbounds);

// What the Xray texts add for n exit outbounds (n >= 1).
struct XrayGeoParts {
  std::string target;       // the route member of the TikTok / geo-in rule
  std::string balancers;    // "" or "," + the "balancers" member
  std::string observatory;  // "" or "," + the "observatory" member
};
XrayGeoParts xrayGeoParts(size_t n);

// sing-box exit outbounds: one tagged "geo", or several and a "urltest" group "geo".
std::string sbGeoOutbounds(const std::vector<Variant>& exits, const std::string& key);
// Points the TikTok rule at "geo" and puts the exit outbounds before "direct";
// a text not shaped as expected is returned unchanged.
std::string sbWithGeo(std::string text, const std::string& exitOutbounds);

}  // namespace orb
