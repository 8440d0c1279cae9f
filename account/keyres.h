#pragma once
// The user's key: from "uuid.txt" when stored, otherwise resolved from the
// subscription text (a share link, a subscription or profile link, or the key).
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace orb {

struct uuidRes {
  std::string uuid;  // empty on failure
  std::string err;   // the message for the user; empty on success
};

inline constexpr size_t kSubBodyLimit = 1 << 20;

uuidRes getUUID(const std::string& subscription);
uuidRes resolveUUID(const std::string& subscription);
// The same against a given list of service bases (tests use local ones).
uuidRes resolveUUIDWith(const std::string& subscription, const std::vector<std::string>& bases);

// GET the link, then the same path on each service base; the first answer of
// any status wins. On total failure the response carries the last error.
HttpResponse getSubFallbackWith(const std::string& link, const std::vector<std::string>& bases);

// GET of a subscription or profile link with the web-API client (15 s in
// all), following up to 10 redirects as a browser would, but never from https
// to plain http. A refused redirect is a transport failure.
HttpResponse linkGet(const std::string& url, size_t maxBody);
inline constexpr int kLinkMaxRedirects = 10;

bool isShareLink(std::string_view s);
// The first share link's user part anywhere in the text.
bool findLinkUser(std::string_view text, std::string& user);
// A base64 subscription body (standard alphabet, padded, line breaks allowed).
bool decodeSubscription(std::string_view body, std::string& out);

// The password of a "name:password" user part, else the whole part.
std::string cleanKey(std::string_view user);

// "scheme://host" of a link: its path and query carry the user's token.
std::string linkForLog(std::string_view link);

}  // namespace orb
