#include "account/keyres.h"

#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

constexpr const char* kErrEmpty = "вставь ссылку на подписку или UUID";
constexpr const char* kErrProfileNet = "не открыть профиль (таймаут/нет связи)";
constexpr const char* kErrProfile = "профиль не найден";
constexpr const char* kErrSubNet = "не скачать подписку (таймаут/нет связи)";
constexpr const char* kErrNoKey = "в подписке не найден ключ";
// Spent per candidate link: with two service bases a fallback may take three times as long.
constexpr Ms kLinkLimit{15000};

}  // namespace

bool isShareLink(std::string_view s) {
  return startsWith(s, "vless://") || startsWith(s, "trojan://") || startsWith(s, "hysteria2://");
}

// First user part of a share link anywhere in the text.
bool findLinkUser(std::string_view text, std::string& user) {
  re2::StringPiece in(text.data(), text.size());
  return re2::RE2::PartialMatch(in, linkUserRe(), &user);
}

// Standard base64 with padding; line breaks inside are skipped. Anything else
// (URL-safe letters, missing padding) is not a base64 subscription.
bool decodeSubscription(std::string_view body, std::string& out) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body)
    if (c != '\r' && c != '\n') compact.push_back(c);
  // Base64 comes in groups of four, so a length such as 10 is refused before any letter is looked
  // at. A body of nothing but line breaks is empty by now and fails as well.
  if (compact.empty() || compact.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // A letter after the first '=' is refused, which leaves padding at the end only: "QUI=" passes
    // and "QU=I" does not.
    if (c == '=') {
      ++pad;
    } else if (!letter || pad) {
      return false;
    }
  }
  // The last group needs at least two letters, so "Q===" fails here.
  if (pad > 2) return false;
  return base64Decode(compact, out);
}

// Splits at the first colon, so a password may itself hold colons: "name:a:b" gives "a:b".
std::string cleanKey(std::string_view user) {
  size_t colon = user.find(':');
  return std::string(colon == std::string_view::npos ? user : user.substr(colon + 1));
}

std::string linkForLog(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return "?";
  size_t hostStart = sep + 3;
  // The host ends at whichever of the three signs comes first, so a query is cut off even when the
  // link has no path.
  size_t end = link.find_first_of("/?#", hostStart);
  std::string_view host = link.substr(hostStart, end == std::string_view::npos ? std::string_view::npos : end - hostStart);
  // user:password@ never reaches the log either.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(link.substr(0, hostStart)) + std::string(host);
}

HttpResponse linkGet(const std::string& url, size_t maxBody) {
  // The limit covers the whole fetch, every hop included.
  Clock::time_point deadline = Clock::now() + kLinkLimit;
  std::string at = url;
  for (int hop = 0;; ++hop) {
    HttpRequest req;
    req.url = at;
    // Each hop gets what is left of the limit: after hops of 6 and 5 seconds the third may take 4.
    // A used-up limit is caught below, before a zero or negative timeout can reach httpDo().
    req.timeout = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    // 0 would mean "keep everything"; one byte is enough to end the transfer.
    req.maxBody = maxBody ? maxBody : 1;
    HttpResponse r;
    if (req.timeout.count() <= 0) {
      r.err = "timeout";
      return r;
    }
    r = httpDo(req);
    std::string location = r.header("location");
    // A redirect status without a Location header is handed back as an ordinary answer, as there
    // is nowhere to go.
    if (!r.err.empty() || !isRedirect(r.status) || location.empty()) return r;
    std::string next = redirectTarget(at, location);
    std::string refused;
    // hop equals the number of redirects already followed, so ten are allowed and the eleventh is
    // refused.
    if (hop >= kLinkMaxRedirects)
      refused = "more than 10 redirects";
    else if (urlScheme(next) != "https" && urlScheme(next) != "http")
      refused = "redirect to an address that is not http(s)";
    // A downgrade would send the link's token in clear, and let anyone on the
    // path hand over a subscription of their own.
    else if (urlScheme(at) == "https" && urlScheme(next) == "http")
      refused = "redirect from https to http";
    if (!refused.empty()) {
      logln("Ссылка подписки: переадресация с %s на %s не выполнена: %s", linkForLog(at), linkForLog(next), refused);
      // A fresh response keeps the redirect's own status and body from passing for an answer, and
      // its err makes getSubFallbackWith() go on to the next candidate.
      HttpResponse fail;
      fail.err = refused;
      return fail;
    }
    at = next;
  }
}

HttpResponse getSubFallbackWith(const std::string& link, const std::vector<std::string>& bases) {
  std::vector<std::string> candidates{link};
  // "/api/profile/" must be tried before "/profile/": the shorter marker is also found inside the
  // longer path and would cut off its "/api".
  for (const char* marker : {"/sub/", "/api/profile/", "/profile/"}) {
    size_t p = link.find(marker);
    if (p == std::string::npos) continue;
    for (const std::string& base : bases) {
      std::string c = base + link.substr(p);
      // A link that already points at one of the bases is not fetched twice.
      if (c != link) candidates.push_back(std::move(c));
    }
    // One marker is enough. A link with none of them has no counterparts and stays the only
    // candidate.
    break;
  }
  HttpResponse last;
  for (const std::string& c : candidates) {
    last = linkGet(c, kSubBodyLimit);
    if (last.err.empty()) return last;
  }
  return last;
}


// Works in stages, each of which may end the search: empty text, share link, plain key, profile
// link, subscription body. Exactly one of uuid and err is meant to be filled in the result.
uuidRes resolveUUIDWith(const std::string& subscription, const std::vector<std::string>& bases) {
  std::string s = trim(subscription);
  if (s.empty()) return {"", kErrEmpty};
  std::string user;
  if (isShareLink(s) && findLinkUser(s, user)) return {cleanKey(user), ""};
  // Whatever is not an http(s) link is taken for the key without a check of its form, including a
  // share link in which no user part was found.
  if (!startsWith(s, "http://") && !startsWith(s, "https://")) return {s, ""};

  std::string link = s;
  if (size_t p = link.find("/profile/"); p != std::string::npos) {
    // 9 is the length of "/profile/", so what follows it is carried over to the API path.
    std::string api = link.substr(0, p) + "/api/profile/" + link.substr(p + 9);
    HttpResponse r = getSubFallbackWith(api, bases);
    if (!r.err.empty()) {
      logln("resolveUUID: не открыть профиль %s", linkForLog(api));
      return {"", kErrProfileNet};
    }
    std::string subURL, apiErr;
    // The last argument turns parse exceptions off. Broken JSON gives a value that is not an
    // object, so subURL stays empty and the user is told the profile was not found.
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("subscription_url"); it != j.end() && it->is_string()) subURL = it->get<std::string>();
      if (auto it = j.find("error"); it != j.end() && it->is_string()) apiErr = it->get<std::string>();
    }
    if (!apiErr.empty() || subURL.empty()) return {"", kErrProfile};
    link = subURL;
  }

  HttpResponse r = getSubFallbackWith(link, bases);
  if (!r.err.empty()) {
    logln("resolveUUID: не скачать подписку %s", linkForLog(link));
    return {"", kErrSubNet};
  }
  std::string body = r.body.size() > kSubBodyLimit ? r.body.substr(0, kSubBodyLimit) : r.body;
  std::string decoded;
  // The reference binds to one of two locals, so the body is not copied. A plain list of links
  // fails the decoding at its first ':' and is searched as it came.
  const std::string& text = decodeSubscription(trim(body), decoded) ? decoded : body;
  if (findLinkUser(text, user)) return {cleanKey(user), ""};
  return {"", kErrNoKey};
}

uuidRes resolveUUID(const std::string& subscription) { return resolveUUIDWith(subscription, deploy().bases); }

uuidRes getUUID(const std::string& subscription) {
  auto storedText = readAccountFile("uuid.txt");
  // The stored key is there but closed until the key store answers: resolving
  // the link instead could give another subscription's key.
  if (!storedText) return {"", kErrKeyStoreWait};
  std::string stored = trim(*storedText);
  // A blank file counts as no stored key and leads on to the subscription text.
  if (!stored.empty()) return {stored, ""};
  return resolveUUID(subscription);
}

}  // namespace orb
