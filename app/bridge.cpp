#include "app/bridge.h"

#include <cmath>
#include <limits>
#include <map>

#include "base/settings.h"

namespace orb {

namespace {

// Filled while the bindings are registered, before the page can call; only
// read afterwards, so lookups take no lock.
std::map<std::string, Binding, std::less<>> bindings;

const nlohmann::json* argAt(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return nullptr;
  return &args[i];
}

std::string numberText(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // JSON.stringify sends 1 as 1, but a computed 1.0 can arrive as a float.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return std::to_string(static_cast<int64_t>(d));
  }
  return v.dump();
}

bool parseWhole(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

std::string argText(const nlohmann::json& args, size_t i) {
  const nlohmann::json* v = argAt(args, i);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return numberText(*v);
  throw BadArgument("argument " + std::to_string(i + 1) + ": text expected");
}

int64_t argInt(const nlohmann::json& args, size_t i) {
  const nlohmann::json* v = argAt(args, i);
  if (!v) return 0;
  if (v->is_number_unsigned()) {  // also true for is_number_integer, so first
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  } else if (v->is_boolean()) {
    return v->get<bool>() ? 1 : 0;
  } else if (v->is_string()) {
    int64_t n = 0;
    if (parseWhole(v->get<std::string>(), n)) return n;
  }
  throw BadArgument("argument " + std::to_string(i + 1) + ": whole number expected");
}

bool argBool(const nlohmann::json& args, size_t i) {
  const nlohmann::json* v = argAt(args, i);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_number()) return v->get<int64_t>() != 0;
  if (v->is_string()) return switchOn(v->get<std::string>());
  throw BadArgument("argument " + std::to_string(i + 1) + ": truth value expected");
}

std::vector<std::string> argList(const nlohmann::json& args, size_t i) {
  const nlohmann::json* v = argAt(args, i);
  if (!v) return {};
  if (!v->is_array()) throw BadArgument("argument " + std::to_string(i + 1) + ": list expected");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (size_t k = 0; k < v->size(); k++) out.push_back(argText(*v, k));
  return out;
}

void addBinding(const std::string& name, Binding fn) { bindings[name] = std::move(fn); }

void clearBindings() { bindings.clear(); }

bool answerCall(const std::string& message, std::string& name, std::string& answer) {
  name.clear();
  nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_array() || call.empty() || !call[0].is_string()) {
    answer = "malformed call";
    return false;
  }
  name = call[0].get<std::string>();
  auto it = bindings.find(name);
  if (it == bindings.end()) {
    answer = "unknown binding";
    return false;
  }
  call.erase(call.begin());
  // Nothing a binding throws may reach the host's loop.
  try {
    answer = it->second(call);
    return true;
  } catch (const std::exception& e) {
    answer = e.what();
  } catch (...) {
    answer = "binding failed";
  }
  return false;
}

}  // namespace orb
