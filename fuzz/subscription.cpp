// A subscription text or body from outside: share links (vless://, trojan://,
// hysteria2://), base64 bodies, the subscription-userinfo header, and the key
// they give written into every core's configuration.
#include <algorithm>

#include "account/catalogue.h"
#include "account/keyres.h"
#include "account/subs.h"
#include "util/textutil.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/proxyconf.h"
#include "fuzz/support.h"

namespace {

bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The key is the one outside value in a configuration: whatever it holds, the
// text stays one JSON document or one YAML scalar.
void checkKeyInConfigs(const std::string& key) {
  using namespace orb;
  // One server of each kind: the builders differ by core and protocol only.
  static const std::vector<Variant> variants = [] {
    std::vector<Variant> kinds;
    for (const Variant& v : catalogueTable())
      if (std::none_of(kinds.begin(), kinds.end(), [&](const Variant& k) { return k.Core == v.Core && k.Proto == v.Proto; }))
        kinds.push_back(v);
    return kinds;
  }();
  bool valid = validUtf8(key);
  std::string quoted = yamlQuote(key);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(quoted.find("\xC2\x85") == std::string::npos && quoted.find("\xE2\x80\xA8") == std::string::npos &&
             quoted.find("\xE2\x80\xA9") == std::string::npos);
  nlohmann::json back = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(back.is_string());
  if (valid) FUZZ_CHECK(back.get<std::string>() == key);
  for (const Variant& v : variants) {
    FUZZ_CHECK(fuzz::parses(xrayOutboundFrag(key, v, true)));
    std::string sb = sbOutbound(key, v);
    FUZZ_CHECK(sb.empty() || fuzz::parses(sb));
  }
  // The key enters the larger texts only through these outbounds.
  FUZZ_CHECK(fuzz::parses(xrayProbeConfig(key, 10900, variants.front())));
  for (const Variant& v : variants)
    if (v.Core == "hysteria") {
      std::string yaml = hysteriaYAML(key, v, 10900), plain = hysteriaYAML("k", v, 10900);
      FUZZ_CHECK(std::count(yaml.begin(), yaml.end(), '\n') == std::count(plain.begin(), plain.end(), '\n'));
      break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string s = fuzz::text(data, size);

  std::string resolved;
  // The subscription field: a share link, a key, or a link (fetched, so not here).
  std::string t = trim(s);
  if (!startsWith(t, "http://") && !startsWith(t, "https://")) {
    uuidRes r = resolveUUIDWith(s, {});
    resolved = r.uuid;
    FUZZ_CHECK(r.err.empty() == !t.empty());
    // Only a "name:" user part, with nothing after its colon, reads as an empty key.
    std::string part;
    if (r.uuid.empty() && !t.empty()) FUZZ_CHECK(findLinkUser(t, part) && cleanKey(part).empty());
    if (!r.uuid.empty()) checkKeyInConfigs(r.uuid);
  }

  // A fetched body: base64 or plain, the key from its first share link.
  std::string decoded, user;
  bool b64 = decodeSubscription(t, decoded);
  if (findLinkUser(b64 ? decoded : s, user)) {
    std::string key = cleanKey(user);
    FUZZ_CHECK(key.find('@') == std::string::npos && key.find('/') == std::string::npos);
    if (key != resolved) checkKeyInConfigs(key);
  }
  if (b64) FUZZ_CHECK(base64Encode(decoded).size() <= t.size());

  // The link as logged never carries its path, query or credentials.
  std::string logged = linkForLog(s);
  if (size_t sep = logged.find("://"); sep != std::string::npos) {
    std::string host = logged.substr(sep + 3);
    FUZZ_CHECK(host.find_first_of("/?#@") == std::string::npos);
  }

  userInfo u = parseUserInfo(s);
  (void)u;
  return 0;
}
