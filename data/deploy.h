#pragma once
// Deployment values compiled in from deploy/<profile>.json: the only place
// where service addresses, server names, keys, links and domain lists live.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orb {

struct RealityKey {
  std::string pbk;  // X25519 public key, unpadded base64url
  std::string sid;  // short id, 16 hex
};

struct Deploy {
  std::string profile;
  std::vector<std::string> bases;               // download site, then web site
  // Self-update: the manifest's and the package's path on every base, and the
  // Ed25519 public keys (32 raw bytes each) one of which must have signed the
  // manifest; none listed: manifests are taken unsigned.
  std::string updateManifestPath, updatePackagePath;
  std::vector<std::string> updateKeys;
  std::map<std::string, std::string> servers;   // "DE","SE","PL","LT","RU" -> IPv4
  RealityKey realityShared, realityRow4, realityRow12;
  std::vector<std::string> sni;                 // one per catalogue table row
  std::vector<std::string> sniDeny;
  std::string hy2Obfs;
  std::string xhttpHost;
  std::string dnsCloudflareDoh, dnsYandexDoh, dnsYandexDot;
  // Probe targets.
  std::string resolverHost, gstatic, googleHome, cloudflareMain, yandex, discordSite,
      youtube, tiktok, instagram, speedHost, generate204;
  std::vector<std::string> echoHosts;
  // Links.
  std::string botName, botLink, webLink, cabinetLink, downloadLink;
  std::string discordAppId, discordIconUrl;
  std::vector<std::string> robloxDomains, discordDomains, telegramDomains;
  // Roblox programs beyond the Windows family, lower case (Linux runtimes).
  std::vector<std::string> robloxProcesses;
  std::vector<std::string> ruDomains;      // Russian services kept outside the tunnel
  std::vector<std::string> tiktokDomains;  // always through the tunnel
  // Other VPN clients and DPI tools: program file names (Windows and Linux).
  std::vector<std::string> vpnStop;       // stopped before connecting when asked (without ".exe")
  std::vector<std::string> vpnUnits;      // their services, stopped when they run
  std::vector<std::pair<std::string, std::string>> vpnClients;  // file name -> label, in search order
  std::vector<std::pair<std::string, std::string>> dpiTools;    // file name -> label
  std::vector<std::string> vpnTunnels;    // interface names of known clients
  std::string helperSocket;               // where orbelline-helper listens
};

// Parsed once from the built-in profile; a broken profile stops the program,
// because the build is unusable without it.
const Deploy& deploy();

// Parses a profile text; throws std::runtime_error on a missing member.
Deploy parseDeploy(const std::string& text);

// An Ed25519 public key written as base64 (padded or not) or as 64 hex
// digits: its 32 bytes, or "" when it is neither.
std::string decodeUpdateKey(const std::string& text);

}  // namespace orb
