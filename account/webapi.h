#pragma once
// The service's web API: POST with fallback over the service bases, the
// web-API client, and the lenient reading of its JSON answers.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace orb {

// What the application reads of any API answer; the subscription list and
// profile answers are the largest legitimate ones.
inline constexpr size_t kApiBodyLimit = 1 << 20;

struct postAnswer {
  HttpResponse resp;
  std::string base;  // the base that answered
};

// POSTs base + path to each base in order with the web-API client; the first
// answer below 500 wins. Nothing when every base failed or answered 5xx.
// maxBody bounds what is kept of the answer (0: nothing is needed of it).
std::optional<postAnswer> postFallback(const std::string& path, const std::string& contentType,
                                       const std::string& body, size_t maxBody = kApiBodyLimit);
std::optional<postAnswer> postFallbackWith(const std::vector<std::string>& bases, const std::string& path,
                                           const std::string& contentType, const std::string& body,
                                           size_t maxBody = kApiBodyLimit);

// An answer body as a JSON object; anything else reads as an empty object.
nlohmann::json decodeAnswer(std::string_view body);

// Members of an answer: missing or of another type read as "", false, 0.
std::string ansText(const nlohmann::json& o, const char* key);
bool ansBool(const nlohmann::json& o, const char* key);
int64_t ansInt(const nlohmann::json& o, const char* key);
// A number member as the service wrote it (integer or fraction), else 0.
nlohmann::json ansNumber(const nlohmann::json& o, const char* key);

// The text of a top-level member's value exactly as it stands in an object
// text (the last one when repeated); nothing when the text is no object or
// the member is absent.
std::optional<std::string> rawMember(std::string_view objectText, std::string_view key);

// The account generation: raised by every sign-out and by every sign-in that
// stores an account. An account request notes it at its start; its answer
// writes files or tells the page only while it is unchanged, so a sign-out
// wins over every answer still on its way.
uint64_t accountGen();
// Runs apply under the account lock when gen is still the current generation,
// raising it afterwards when raise is set; false, with nothing run, otherwise.
bool whileCurrent(uint64_t gen, const std::function<void()>& apply, bool raise = false);
// Raises the generation: answers of the requests begun before are dropped.
void newAccountGen();

// A raw "subs" value worth storing: a JSON array that is not empty.
bool storableSubs(const std::string& raw);

}  // namespace orb
