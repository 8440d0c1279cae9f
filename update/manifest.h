#pragma once
// The version manifest: the update client, fetching and reading the manifest
// (with its signature where the profile lists keys), version order and the
// choice between the stable and the beta release.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace orb {

struct verInfo {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  std::string URL;
  std::string Notes;
  bool Rescue = false;
  std::shared_ptr<verInfo> Beta;  // absent when the manifest has none
};

// Manifest bodies are refused above this (not cut).
inline constexpr size_t kManifestLimit = 65536;
// A signature file is one line of base64; anything longer is not one.
inline constexpr size_t kSignatureLimit = 1024;

// The manifest text as a record; nothing when it is no JSON object or a known
// member has the wrong type. A missing "version" is left to the caller.
std::optional<verInfo> parseVerInfo(std::string_view text);

// a is a strictly higher dotted version than b.
bool isNewer(const std::string& a, const std::string& b);
// The release that applies to a user running current with this beta choice.
verInfo pickUpdate(const std::string& current, const std::string& choice, const verInfo& manifest);
// pickUpdate for this build and the user's beta.txt.
verInfo chooseVer(const verInfo& manifest);
// " (бета)" when chosen is the manifest's beta and that beta is above stable.
std::string betaTag(const verInfo& chosen, const verInfo& manifest);

// A signature file's text: the 64 raw bytes of an Ed25519 signature, base64
// (standard or URL-safe alphabet, padding optional) with white space around
// it allowed; nothing for anything else.
std::optional<std::string> parseSignatureText(std::string_view text);
// Whether sig (64 raw bytes) is a valid Ed25519 signature of exactly these
// bytes by one of the keys (32 raw bytes each).
bool verifyManifestSignature(std::string_view body, std::string_view sig, const std::vector<std::string>& keys);

// The update client: one GET that follows redirects only as the update policy
// allows, direct (no proxy), with the update limits. onHead/onBody as in
// HttpRequest see the final answer only.
struct updateGetSpec {
  std::string url;
  std::vector<std::string> bases;  // trusted redirect origins
  size_t maxBody = 0;
  std::function<bool(const HttpResponse& head)> onHead;
  std::function<bool(std::string_view piece)> onBody;
};
HttpResponse updateGet(const updateGetSpec& spec);
// The redirect policy: "" to follow the redirect to next after requestsSoFar
// requests, else why not ("untrusted update redirect host", "unsafe update
// redirect").
std::string updateRedirectRefusal(const std::string& next, int requestsSoFar, const std::vector<std::string>& bases);

struct fetchedVer {
  std::string base;  // the base that gave the manifest
  verInfo ver;
  std::string body;  // the manifest's bytes as served
  std::string err;   // "нет связи" when no base gave an acceptable one
};
// Tries each base in order for path; keys not empty: the manifest counts only
// with a valid signature at path + ".sig" of the same base.
fetchedVer fetchVerWith(const std::vector<std::string>& bases, const std::string& path,
                        const std::vector<std::string>& keys);
// fetchVerWith over the profile's bases, manifest path and keys.
fetchedVer fetchVer();

inline constexpr const char* kErrNoLink = "нет связи";

}  // namespace orb
