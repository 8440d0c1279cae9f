#include "coreconfig/georoute.h"

#include <algorithm>
#include <functional>

#include "account/catalogue.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/rudata.h"
#include "data/deploy.h"
#include "util/textutil.h"

namespace orb {

namespace {

// The order is the preference: the first becomes the main exit, the second its reserve. at()
// throws if the deployment data lacks either server.
std::vector<std::string> tiktokExits() { return {deploy().servers.at("DE"), deploy().servers.at("LT")}; }

// Positions of a needle, counted up to two. The texts are mostly quoted
// address blocks, so a plain first-character scan stops at every quote;
// Boyer-Moore-Horspool skips them.
struct Found {
  size_t count = 0;
  size_t first = std::string::npos;
};
// Stopping at two is enough to tell none, exactly one and ambiguous apart. first keeps the
// earliest match, and stays npos when there is none.
Found findTwice(const std::string& text, const std::string& needle) {
  Found f;
  std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto from = text.begin();
  while (f.count < 2) {
    auto it = std::search(from, text.end(), searcher);
    if (it == text.end()) break;
    if (f.count++ == 0) f.first = static_cast<size_t>(it - text.begin());
    from = it + static_cast<std::ptrdiff_t>(needle.size());
  }
  return f;
}

std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

std::vector<Variant> geoExitsFor(const std::vector<Variant>& variants, const Variant& v) {
  std::vector<Variant> out;
  if (v.Group != kDirectGroup && v.Group != kSmartGroup) return out;
  const std::vector<std::string> exits = tiktokExits();
  for (const std::string& x : exits)
    if (v.Exit == x) return out;
  for (const std::string& x : exits) {
    const Variant* same = nullptr;
    const Variant* reality = nullptr;
    for (const Variant& c : variants) {
      if (c.Exit != x || c.Group != v.Group || c.Core != v.Core) continue;
      if (!same && c.Proto == v.Proto) same = &c;
      if (!reality && c.Proto == "reality") reality = &c;
    }
    if (same)
      out.push_back(*same);
    else if (reality)
      out.push_back(*reality);
  }
  return out;
}

std::string xrayGeoOutboundsJSON(const std::vector<std::string>& outbounds) {
  std::string out;
  for (size_t i = 0; i < outbounds.size(); ++i) out += "," + withTag(outbounds[i], "geo-" + std::to_string(i + 1));
  return out;
}

// One exit is named directly by the rule. With more, the balancer selects "geo-1" and falls back
// to "geo-2"; leastPing takes its measurements from the observatory, so the two members have to be
// added together.
XrayGeoParts xrayGeoParts(size_t n) {
  if (n <= 1) return {"\"outboundTag\":\"geo-1\"", "", ""};
  return {"\"balancerTag\":\"geo\"",
          ",\"balancers\":[{\"tag\":\"geo\",\"selector\":[\"geo-1\"],\"strategy\":{\"type\":\"leastPing\"},"
          "\"fallbackTag\":\"geo-2\"}]",
          ",\"observatory\":{\"subjectSelector\":[\"geo-1\"],\"probeUrl\":" + jsonQuote(deploy().generate204) +
              ",\"probeInterval\":\"1m\"}"};
}

// Exits without a sing-box outbound are dropped before numbering, so the tags have no gaps: if the
// first of two is dropped, the second is the single "geo". The tag has to be renamed because
// sbOutbound gives "proxy" to the main server as well.
std::string sbGeoOutbounds(const std::vector<Variant>& exits, const std::string& key) {
  std::vector<std::string> obs;
  for (const Variant& e : exits) {
    std::string o = sbOutbound(key, e);
    if (!o.empty()) obs.push_back(std::move(o));
  }
  if (obs.empty()) return "";
  const std::string proxyTag = "\"tag\":\"proxy\"";
  if (obs.size() == 1) return replaceFirst(obs[0], proxyTag, "\"tag\":\"geo\"");
  std::string out, tags;
  for (size_t i = 0; i < obs.size(); ++i) {
    std::string tag = "geo-" + std::to_string(i + 1);
    out += replaceFirst(obs[i], proxyTag, "\"tag\":\"" + tag + "\"") + ",";
    tags += (i ? ",\"" : "\"") + tag + "\"";
  }
  // The tolerance is in milliseconds: another exit must be more than 10 seconds faster to win on
  // latency, so in practice the group moves when its current exit stops answering.
  out += "{\"type\":\"urltest\",\"tag\":\"geo\",\"outbounds\":[" + tags + "],\"url\":" +
         jsonQuote(deploy().generate204) + ",\"interval\":\"1m\",\"tolerance\":10000,\"idle_timeout\":\"30m\"}";
  return out;
}

std::string sbWithGeo(std::string text, const std::string& exitOutbounds) {
  if (exitOutbounds.empty()) return text;
  // Both needles must match the generated text byte for byte. If the wording or member order
  // changes where it is written, nothing is spliced and TikTok stays on "proxy".
  const std::string tail = "\"domain_suffix\":[" + jsonStrList(tiktokDomains()) + "],\"action\":\"route\",\"outbound\":\"proxy\"}";
  const std::string direct = ",{\"type\":\"direct\",\"tag\":\"direct\"}],\"route\":{";
  Found t = findTwice(text, tail);
  Found d = findTwice(text, direct);
  if (t.count != 1 || d.count != 1) return text;
  // Edited in place: the texts are about half a megabyte. The tail keeps its
  // length apart from the outbound's name, so the order of the edits matters
  // only for the later position.
  if (t.first < d.first) {
    text.insert(d.first, "," + exitOutbounds);
    // The last 8 characters of the tail are "proxy" with its two quotes and the closing brace. The
    // block inserted above needs just a leading comma, since the direct outbound brings its own.
    text.replace(t.first + tail.size() - 8, 8, "\"geo\"}");
  } else {
    text.replace(t.first + tail.size() - 8, 8, "\"geo\"}");
    text.insert(d.first, "," + exitOutbounds);
  }
  return text;
}

}  // namespace orb
