#include "coreconfig/routes.h"

#include "coreconfig/rudata.h"
#include "util/textutil.h"

namespace orb {

namespace {

std::string xrayDomains(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back("domain:" + n);
  return jsonStrList(out);
}

const std::string& ruDomainsJSON() {
  static const std::string s = jsonStrList(ruDomains());
  return s;
}

const std::string& tiktokJSON() {
  static const std::string s = jsonStrList(tiktokDomains());
  return s;
}

bool containsIgnoreCase(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& e : list)
    if (equalsIgnoreCase(e, name)) return true;
  return false;
}

// Begins with a comma because it is appended behind existing rules. jsonStrList supplies the
// quoted items without brackets, so they are added here.
std::string processRule(const std::vector<std::string>& list, const char* outbound) {
  return ",{\"process_name\":[" + jsonStrList(list) + "],\"action\":\"route\",\"outbound\":\"" + outbound + "\"}";
}

}  // namespace

std::string ruRoute(const std::string& userCC) { return userCC.empty() || userCC == "RU" ? "direct" : "proxy"; }

const std::string& xrayRUDomainsJSON() {
  static const std::string s = xrayDomains(ruDomains());
  return s;
}

const std::string& xrayForceVPNDomainsJSON() {
  static const std::string s = xrayDomains(tiktokDomains());
  return s;
}

std::string ruBypassRuleJSON(const std::string& userCC) {
  return ",{\"domain_suffix\":[" + ruDomainsJSON() + "],\"action\":\"route\",\"outbound\":\"" + ruRoute(userCC) + "\"}";
}

// sing-box needs both the process and the domain condition to hold, so TikTok opened by a program
// outside the list falls through to the later rules. There is no leading comma, since the
// "resolve" action before it already ends with one.
std::string forceVPNAppsRuleJSON(const std::vector<std::string>& programs) {
  return "{\"process_name\":[" + jsonStrList(programs) + "],\"domain_suffix\":[" + tiktokJSON() +
         "],\"action\":\"route\",\"outbound\":\"proxy\"}";
}

std::vector<std::string> expandProcessFamily(const std::vector<std::string>& list,
                                             const std::vector<std::string>& family) {
  // With a family holding Roblox.exe, {"a.exe", "ROBLOX.EXE", "b.exe"} becomes a.exe, b.exe and
  // then the whole family. Without a hit the list comes back as it was.
  std::vector<std::string> out;
  bool dropped = false;
  for (const std::string& e : list) {
    if (containsIgnoreCase(family, e)) {
      dropped = true;
      continue;
    }
    out.push_back(e);
  }
  if (!dropped) return list;
  out.insert(out.end(), family.begin(), family.end());
  return out;
}

std::string buildSplitRouteJSON(const std::string& mode, const std::vector<std::string>& apps,
                                const std::vector<std::string>& except, const std::string& own,
                                const std::string& userCC, const std::string& ruRule,
                                const std::vector<std::string>& family) {
  std::vector<std::string> programs;
  if (mode == "apps") {
    std::vector<std::string> all;
    if (!own.empty()) all.push_back(own);
    for (std::string& e : expandProcessFamily(apps, family)) all.push_back(std::move(e));
    for (std::string& e : all)
      if (!containsIgnoreCase(programs, e)) programs.push_back(std::move(e));
  }
  std::vector<std::string> excluded;
  if (mode == "except") {
    for (std::string& e : expandProcessFamily(except, family))
      if (!equalsIgnoreCase(e, own)) excluded.push_back(std::move(e));
  }

  const std::string R = ruRoute(userCC);
  const std::string& cidrs = ruCIDRsJSON();
  std::string out;
  out.reserve(cidrs.size() + ruRule.size() + 64 * (programs.size() + excluded.size()) + 4096);
  // Only the chosen programs use the tunnel in mode "apps"; everything does otherwise.
  out += mode == "apps" ? "\"final\":\"direct\"" : "\"final\":\"proxy\"";
  out += ",\"rules\":[{\"action\":\"sniff\"},{\"protocol\":\"dns\",\"action\":\"hijack-dns\"},{\"action\":\"resolve\"},";
  if (mode == "apps")
    out += forceVPNAppsRuleJSON(programs);
  else
    out += "{\"domain_suffix\":[" + tiktokJSON() + "],\"action\":\"route\",\"outbound\":\"proxy\"}";
  out += ",{\"ip_cidr\":[";
  out += cidrs;
  out += "],\"action\":\"route\",\"outbound\":\"" + R + "\"}";
  out += ",{\"inbound\":[\"check-in\"],\"action\":\"route\",\"outbound\":\"proxy\"}";
  out += ruRule;
  if (mode == "apps") out += processRule(programs, "proxy");
  if (mode == "except" && !excluded.empty()) out += processRule(excluded, "direct");
  out += "]";
  return out;
}

std::string splitRouteJSON(const ConfigInputs& in, const std::string& mode, const std::vector<std::string>& apps,
                           const std::vector<std::string>& except) {
  return buildSplitRouteJSON(mode, apps, except, in.ownExe, in.userCC, ruBypassRuleJSON(in.userCC), robloxFamily());
}

}  // namespace orb
