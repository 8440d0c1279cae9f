#include "update/manifest.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

using nlohmann::json;

// The update client's limits.
constexpr Ms kUpdateLimit{300000};
constexpr Ms kUpdateTlsLimit{8000};
constexpr Ms kUpdateHeaderLimit{10000};
// Redirects are followed while fewer requests than this have been made.
constexpr int kUpdateMaxRequests = 5;

// A member of the wrong type fails the whole manifest, as a typed decoder
// would; null leaves the field as it was.
bool readText(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readRecord(const json& o, verInfo& v, int depth) {
  if (!o.is_object()) return false;
  if (!readText(o, "version", v.Version) || !readText(o, "sha256", v.SHA256) || !readText(o, "url", v.URL) ||
      !readText(o, "notes", v.Notes))
    return false;
  if (auto it = o.find("size"); it != o.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return false;
      v.Size = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      v.Size = it->get<int64_t>();
    } else {
      return false;
    }
  }
  if (auto it = o.find("rescue"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    v.Rescue = it->get<bool>();
  }
  if (auto it = o.find("beta"); it != o.end() && !it->is_null()) {
    // Only the top record's beta means anything; a deeper one is read and dropped.
    auto b = std::make_shared<verInfo>();
    if (!readRecord(*it, *b, depth + 1)) return false;
    if (depth == 0) v.Beta = std::move(b);
  }
  return true;
}

// A version component as a decimal number without leading zeros; anything
// that is not all digits counts as 0. Compared as text, so no size overflows.
std::string component(std::string_view c) {
  if (c.empty()) return "0";
  for (char ch : c)
    if (ch < '0' || ch > '9') return "0";
  size_t nz = c.find_first_not_of('0');
  return nz == std::string_view::npos ? "0" : std::string(c.substr(nz));
}

std::vector<std::string> components(const std::string& v) {
  std::vector<std::string> out;
  std::string t = trim(v);
  size_t start = 0;
  for (;;) {
    size_t dot = t.find('.', start);
    out.push_back(component(std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

int compareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

HttpRequest updateRequest(const std::string& url, Clock::time_point deadline) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::duration_cast<Ms>(deadline - Clock::now());
  req.connectTimeout = netLimit(kUpdateTlsLimit);
  req.headerTimeout = netLimit(kUpdateHeaderLimit);
  req.noProxy = true;
  req.abort = &exiting;
  return req;
}

// The signature beside the manifest on the same base: why the manifest does
// not count, or "".
std::string signatureRefusal(const std::vector<std::string>& bases, const std::string& base, const std::string& path,
                             const std::string& body, const std::vector<std::string>& keys) {
  updateGetSpec spec;
  spec.url = base + path + ".sig";
  spec.bases = bases;
  spec.maxBody = kSignatureLimit + 1;
  HttpResponse r = updateGet(spec);
  if (!r.err.empty() || r.status != 200 || r.body.size() > kSignatureLimit) return "нет подписи";
  std::optional<std::string> sig = parseSignatureText(r.body);
  if (!sig || !verifyManifestSignature(body, *sig, keys)) return "подпись не подходит";
  return "";
}

}  // namespace

std::optional<verInfo> parseVerInfo(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  verInfo v;
  if (j.is_discarded() || !readRecord(j, v, 0)) return std::nullopt;
  return v;
}

bool isNewer(const std::string& a, const std::string& b) {
  std::vector<std::string> x = components(a), y = components(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    int c = compareNumbers(i < x.size() ? x[i] : "0", i < y.size() ? y[i] : "0");
    if (c != 0) return c > 0;
  }
  return false;
}

verInfo pickUpdate(const std::string& current, const std::string& choice, const verInfo& manifest) {
  const verInfo* b = manifest.Beta.get();
  bool candidate = b && !b->Version.empty() && isNewer(b->Version, manifest.Version);
  std::string c = trim(choice);
  if (candidate && c == "1") return *b;
  if (candidate && c.empty() && b->Rescue && isNewer(current, manifest.Version)) return *b;
  verInfo stable = manifest;
  stable.Beta.reset();
  return stable;
}

verInfo chooseVer(const verInfo& manifest) { return pickUpdate(kAppVersion, betaChoice(), manifest); }

std::string betaTag(const verInfo& chosen, const verInfo& manifest) {
  const verInfo* b = manifest.Beta.get();
  if (b && !b->Version.empty() && chosen.Version == b->Version && isNewer(b->Version, manifest.Version))
    return " (бета)";
  return "";
}

std::optional<std::string> parseSignatureText(std::string_view text) {
  if (text.size() > kSignatureLimit) return std::nullopt;
  std::string t = trim(text);
  std::string raw;
  if (t.empty() || !base64Decode(t, raw) || raw.size() != 64) return std::nullopt;
  return raw;
}

bool verifyManifestSignature(std::string_view body, std::string_view sig, const std::vector<std::string>& keys) {
  if (sig.size() != 64) return false;
  for (const std::string& key : keys) {
    if (key.size() != 32) continue;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) continue;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (ok) return true;
  }
  return false;
}

std::string updateRedirectRefusal(const std::string& next, int requestsSoFar, const std::vector<std::string>& bases) {
  if (urlScheme(next) == "https" && requestsSoFar < kUpdateMaxRequests) {
    std::string origin = urlOrigin(next);
    for (const std::string& b : bases)
      if (!origin.empty() && origin == b) return "";
    return "untrusted update redirect host";
  }
  return "unsafe update redirect";
}

HttpResponse updateGet(const updateGetSpec& spec) {
  // The whole request, every hop and the body included.
  Clock::time_point deadline = Clock::now() + netLimit(kUpdateLimit);
  std::string at = spec.url;
  for (int requests = 1;; ++requests) {
    HttpRequest req = updateRequest(at, deadline);
    if (req.timeout.count() <= 0) {
      HttpResponse r;
      r.err = "timeout";
      return r;
    }
    req.maxBody = spec.maxBody;
    // A redirect's own headers and body are not the answer.
    bool hop = false;
    req.onHead = [&](const HttpResponse& head) {
      hop = isRedirect(head.status) && !head.header("location").empty();
      return hop || !spec.onHead || spec.onHead(head);
    };
    if (spec.onBody) req.onBody = [&](std::string_view piece) { return hop || spec.onBody(piece); };
    HttpResponse r = httpDo(req);
    std::string location = r.header("location");
    if (!r.err.empty() || !isRedirect(r.status) || location.empty()) return r;
    std::string next = redirectTarget(at, location);
    if (std::string refused = updateRedirectRefusal(next, requests, spec.bases); !refused.empty()) {
      HttpResponse fail;
      fail.err = refused;
      return fail;
    }
    at = next;
  }
}

fetchedVer fetchVerWith(const std::vector<std::string>& bases, const std::string& path,
                        const std::vector<std::string>& keys) {
  for (const std::string& base : bases) {
    updateGetSpec spec;
    spec.url = base + path;
    spec.bases = bases;
    spec.maxBody = kManifestLimit + 1;
    HttpResponse r = updateGet(spec);
    if (!r.err.empty() || r.status != 200 || r.body.size() > kManifestLimit) continue;
    std::optional<verInfo> v = parseVerInfo(r.body);
    if (!v || v->Version.empty()) continue;
    if (!keys.empty()) {
      if (std::string why = signatureRefusal(bases, base, path, r.body, keys); !why.empty()) {
        logln("Обновление: манифест с %s отклонён: %s", base, why);
        continue;
      }
    }
    return fetchedVer{base, std::move(*v), std::move(r.body), ""};
  }
  fetchedVer none;
  none.err = kErrNoLink;
  return none;
}

fetchedVer fetchVer() {
  const Deploy& d = deploy();
  return fetchVerWith(d.bases, d.updateManifestPath, d.updateKeys);
}

}  // namespace orb
