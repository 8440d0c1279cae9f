#include "coreconfig/rudata.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "data/deploy.h"
#include "data/resources.h"
#include "util/textutil.h"

namespace orb {
namespace {

// Only the canonical spelling is accepted: decimal length without sign or
// leading zero, address as inet_pton reads it, no host bits set.
bool isCanonicalPrefix(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view lenText = entry.substr(slash + 1);
  // At most three digits keep len below 1000, so it cannot overflow. A lone "0" passes here and is
  // refused further down.
  if (lenText.empty() || lenText.size() > 3 || (lenText.size() > 1 && lenText[0] == '0'))
    return false;
  int len = 0;
  for (char c : lenText) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + (c - '0');
  }
  // Long enough for any IPv6 text; anything longer is not an address.
  char addrText[64];
  std::string_view addr = entry.substr(0, slash);
  // inet_pton needs a terminated string, so one byte of the buffer stays free for the zero.
  if (addr.size() >= sizeof addrText) return false;
  addr.copy(addrText, addr.size());
  addrText[addr.size()] = '\0';

  unsigned char bytes[16];
  int bits;
  if (addr.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, addrText, bytes) != 1) return false;
    bits = 128;
  } else {
    if (inet_pton(AF_INET, addrText, bytes) != 1) return false;
    bits = 32;
  }
  // A zero length would cover every address and send all traffic the Russian way.
  if (len <= 0 || len > bits) return false;
  for (int i = len; i < bits; ++i)
    if (bytes[i / 8] & (0x80 >> (i % 8))) return false;
  return true;
}

// The recorded values sit beside the list as "sha256 <hex>" and "count <n>".
struct Recorded {
  std::string digest;
  size_t count = 0;
};

// Reads words in pairs, so an unpaired last word is ignored. Missing values stay as an empty
// digest and a zero count, and an empty digest matches no SHA-256 text.
Recorded parseMeta(std::string_view meta) {
  Recorded r;
  std::vector<std::string> words = splitWhitespace(meta);
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == "sha256") r.digest = words[i + 1];
    if (words[i] == "count") r.count = std::strtoull(words[i + 1].c_str(), nullptr, 10);
  }
  return r;
}

}  // namespace

Error checkRUCIDRs(std::string_view text, std::string_view digest, size_t count,
                   std::vector<std::string>* out) {
  // The digest covers the raw text, so even a change in white space fails here, before any
  // splitting.
  if (sha256Hex(text) != digest) return "embedded RU routing data checksum mismatch";
  std::vector<std::string> entries = splitWhitespace(text);
  if (entries.size() != count) return "embedded RU routing data count mismatch";
  for (const std::string& e : entries)
    if (!isCanonicalPrefix(e)) return "invalid embedded RU CIDR: " + e;
  // Written only after every check has passed; on failure the caller's list stays untouched.
  if (out) *out = std::move(entries);
  return {};
}

std::vector<std::string> mustLoadRUCIDRs() {
  // A missing file reads as empty text, which fails the digest comparison.
  std::string_view text = resource("ru_cidrs.txt").value_or(std::string_view{});
  Recorded rec = parseMeta(resource("ru_cidrs.meta").value_or(std::string_view{}));
  std::vector<std::string> list;
  Error err = checkRUCIDRs(text, rec.digest, rec.count, &list);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::exit(1);
  }
  return list;
}

const std::string& ruCIDRsJSON() {
  static const std::string json = jsonStrList(mustLoadRUCIDRs());
  return json;
}

const std::vector<std::string>& ruDomains() {
  return deploy().ruDomains;
}

const std::vector<std::string>& tiktokDomains() {
  return deploy().tiktokDomains;
}

const std::vector<std::string>& robloxFamily() {
  static const std::vector<std::string> list = {
      "RobloxPlayerBeta.exe",   "RobloxPlayerLauncher.exe",     "RobloxPlayerInstaller.exe",
      "RobloxPlayer.exe",       "RobloxStudioBeta.exe",         "RobloxStudioLauncherBeta.exe",
      "RobloxStudioInstaller.exe", "RobloxStudio.exe",          "Roblox.exe",
      "Bloxstrap.exe",          "Fishstrap.exe",                "Voidstrap.exe",
      "RobloxCrashHandler.exe",
  };
  return list;
}

}  // namespace orb
