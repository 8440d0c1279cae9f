#include "account/webapi.h"

#include <mutex>

#include "base/log.h"
#include "data/deploy.h"
#include "util/clock.h"

namespace orb {

namespace {

std::mutex accountMu;   // guards accountGeneration and every answer applied under it
uint64_t accountGeneration = 0;

constexpr Ms kWebApiLimit{15000};

HttpRequest webApiRequest(const std::string& method, const std::string& url, size_t maxBody) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = netLimit(kWebApiLimit);
  // 0 would mean "keep everything"; one byte is enough to end the transfer.
  req.maxBody = maxBody ? maxBody : 1;
  return req;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
}

// i stands on the opening quote; ends past the closing one.
bool skipString(std::string_view s, size_t& i) {
  for (++i; i < s.size();) {
    char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) return false;
      ++i;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

// The text has been checked by the JSON parser already, so balancing brackets
// outside strings finds the end of a nested value.
bool skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !jsonSpace(s[i])) ++i;
  return i > start;
}

bool keyEquals(std::string_view token, std::string_view key) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  nlohmann::json k = nlohmann::json::parse(token, nullptr, false);
  return k.is_string() && k.get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<postAnswer> postFallbackWith(const std::vector<std::string>& bases, const std::string& path,
                                           const std::string& contentType, const std::string& body,
                                           size_t maxBody) {
  for (const std::string& base : bases) {
    HttpRequest req = webApiRequest("POST", base + path, maxBody);
    req.headers.emplace_back("Content-Type", contentType);
    req.body = body;
    HttpResponse r = httpDo(req);
    if (!r.err.empty() || r.status == 0 || r.status >= 500) continue;
    return postAnswer{std::move(r), base};
  }
  return std::nullopt;
}

std::optional<postAnswer> postFallback(const std::string& path, const std::string& contentType,
                                       const std::string& body, size_t maxBody) {
  return postFallbackWith(deploy().bases, path, contentType, body, maxBody);
}

nlohmann::json decodeAnswer(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::string ansText(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ansBool(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

int64_t ansInt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A fraction where an integer belongs counts as unreadable.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
      return static_cast<int64_t>(d);
  }
  return 0;
}

nlohmann::json ansNumber(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? *it : nlohmann::json(0);
}

std::optional<std::string> rawMember(std::string_view text, std::string_view key) {
  if (!nlohmann::json::parse(text, nullptr, false).is_object()) return std::nullopt;
  size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string> found;
  for (;;) {
    skipSpace(text, i);
    if (i < text.size() && text[i] == '}') break;
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t keyStart = i;
    if (!skipString(text, i)) return std::nullopt;
    std::string_view token = text.substr(keyStart, i - keyStart);
    skipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skipSpace(text, i);
    size_t valueStart = i;
    if (!skipValue(text, i)) return std::nullopt;
    if (keyEquals(token, key)) found = std::string(text.substr(valueStart, i - valueStart));
    skipSpace(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') break;
    return std::nullopt;
  }
  return found;
}

uint64_t accountGen() {
  std::lock_guard<std::mutex> l(accountMu);
  return accountGeneration;
}

bool whileCurrent(uint64_t gen, const std::function<void()>& apply, bool raise) {
  {
    std::lock_guard<std::mutex> l(accountMu);
    if (gen == accountGeneration) {
      apply();
      if (raise) ++accountGeneration;
      return true;
    }
  }
  logln("Аккаунт: ответ сервиса пришёл после выхода или нового входа — не применён");
  return false;
}

void newAccountGen() {
  std::lock_guard<std::mutex> l(accountMu);
  ++accountGeneration;
}

bool storableSubs(const std::string& raw) {
  // Longer than "[]" alone would let "[ ]" through: the list itself must hold something.
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  return v.is_array() && !v.empty();
}

}  // namespace orb
