#include "data/deploy.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "data/resources.h"
#include "util/textutil.h"

namespace orb {

namespace {

using nlohmann::json;

// Names the missing key in the error, which deploy prints. The result points into j, so the parsed
// document must outlive it.
const json& member(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) throw std::runtime_error(std::string("deploy profile lacks \"") + key + "\"");
  return j.at(key);
}

std::string str(const json& j, const char* key) { return member(j, key).get<std::string>(); }

std::vector<std::string> strs(const json& j, const char* key) {
  return member(j, key).get<std::vector<std::string>>();
}

RealityKey realityKey(const json& j) { return {str(j, "pbk"), str(j, "sid")}; }

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string decodeUpdateKey(const std::string& text) {
  std::string t = trim(text);
  std::string raw;
  if (t.size() == 64) {
    for (size_t i = 0; i < 64; i += 2) {
      if (!hexDigit(t[i]) || !hexDigit(t[i + 1])) {
        raw.clear();
        break;
      }
      raw.push_back(static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16)));
    }
    if (raw.size() == 32) return raw;
  }
  raw.clear();
  if ((t.size() == 43 || t.size() == 44) && base64Decode(t, raw) && raw.size() == 32) return raw;
  return "";
}

Deploy parseDeploy(const std::string& text) {
  json j = json::parse(text);
  Deploy d;
  d.profile = str(j, "profile");
  d.bases = strs(j, "bases");
  const json& u = member(j, "update");
  d.updateManifestPath = str(u, "manifest");
  d.updatePackagePath = str(u, "package");
  for (const std::string& k : strs(u, "keys")) {
    std::string raw = decodeUpdateKey(k);
    // A key that cannot be read would quietly turn the signature check off.
    if (raw.empty()) throw std::runtime_error("deploy profile: update key is not an Ed25519 public key: " + k);
    d.updateKeys.push_back(raw);
  }
  for (const std::string* p : {&d.updateManifestPath, &d.updatePackagePath})
    if (p->empty() || (*p)[0] != '/') throw std::runtime_error("deploy profile: update paths must begin with /");
  d.servers = member(j, "servers").get<std::map<std::string, std::string>>();
  const json& r = member(j, "reality");
  d.realityShared = realityKey(member(r, "shared"));
  d.realityRow4 = realityKey(member(r, "row4"));
  d.realityRow12 = realityKey(member(r, "row12"));
  d.sni = strs(j, "sni");
  d.sniDeny = strs(j, "sniDeny");
  d.hy2Obfs = str(j, "hy2Obfs");
  d.xhttpHost = str(j, "xhttpHost");
  const json& dns = member(j, "dns");
  d.dnsCloudflareDoh = str(dns, "cloudflareDoh");
  d.dnsYandexDoh = str(dns, "yandexDoh");
  d.dnsYandexDot = str(dns, "yandexDot");
  const json& p = member(j, "probe");
  d.resolverHost = str(p, "resolverHost");
  d.gstatic = str(p, "gstatic");
  d.googleHome = str(p, "googleHome");
  d.cloudflareMain = str(p, "cloudflareMain");
  d.yandex = str(p, "yandex");
  d.discordSite = str(p, "discord");
  d.youtube = str(p, "youtube");
  d.tiktok = str(p, "tiktok");
  d.instagram = str(p, "instagram");
  d.speedHost = str(p, "speed");
  d.generate204 = str(p, "generate204");
  d.echoHosts = strs(p, "echo");
  const json& l = member(j, "links");
  d.botName = str(l, "botName");
  d.botLink = str(l, "bot");
  d.webLink = str(l, "web");
  d.cabinetLink = str(l, "cabinet");
  d.downloadLink = str(l, "download");
  const json& dc = member(j, "discord");
  d.discordAppId = str(dc, "appId");
  d.discordIconUrl = str(dc, "iconUrl");
  const json& dom = member(j, "domains");
  d.robloxDomains = strs(dom, "roblox");
  d.discordDomains = strs(dom, "discord");
  d.telegramDomains = strs(dom, "telegram");
  d.ruDomains = strs(dom, "ru");
  d.tiktokDomains = strs(dom, "tiktok");
  d.robloxProcesses = strs(member(j, "roblox"), "processes");
  const json& cf = member(j, "conflicts");
  d.vpnStop = strs(cf, "stop");
  d.vpnUnits = strs(cf, "units");
  d.vpnClients = member(cf, "clients").get<std::vector<std::pair<std::string, std::string>>>();
  d.dpiTools = member(cf, "dpi").get<std::vector<std::pair<std::string, std::string>>>();
  d.vpnTunnels = strs(cf, "tunnels");
  d.helperSocket = str(member(j, "helper"), "socket");
  if (d.bases.size() != 2) throw std::runtime_error("deploy profile needs exactly two bases");
  if (d.sni.size() != 16) throw std::runtime_error("deploy profile needs 16 SNI names");
  for (const char* label : {"DE", "SE", "PL", "LT", "RU"})
    if (!d.servers.count(label)) throw std::runtime_error(std::string("deploy profile lacks server ") + label);
  return d;
}

const Deploy& deploy() {
  // The static is initialised once, even when several threads arrive together, so returned
  // references stay valid and need no lock.
  static const Deploy d = [] {
    try {
      auto text = resource("deploy.json");
      if (!text) throw std::runtime_error("no deployment profile built in");
      return parseDeploy(std::string(*text));
    } catch (const std::exception& e) {
      // Caught inside the initialiser, because an exception leaving it would reach whichever
      // caller came first, and the next call would try again.
      std::fprintf(stderr, "Orbelline: %s\n", e.what());
      std::abort();
    }
  }();
  return d;
}

}  // namespace orb
