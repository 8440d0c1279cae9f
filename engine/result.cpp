#include "engine/result.h"

#include <nlohmann/json.hpp>

namespace orb {

ConnectResult cancelledResult() {
  ConnectResult r;
  r.cancelled = true;
  return r;
}

ConnectResult errorResult(const std::string& err) {
  ConnectResult r;
  r.err = err;
  return r;
}

ConnectResult offResult(bool ok) {
  ConnectResult r;
  r.ok = ok;
  r.off = true;
  return r;
}

std::string connectResultJSON(const ConnectResult& r) {
  nlohmann::json j = {{"ok", r.ok}};
  if (r.cancelled) j["cancelled"] = true;
  if (r.already) j["already"] = true;
  if (r.off) j["off"] = true;
  if (r.browsewarn) j["browsewarn"] = true;
  if (!r.err.empty()) j["err"] = r.err;
  if (r.conflict) j["conflict"] = *r.conflict;
  if (r.ok && !r.off) {
    j["server"] = r.server;
    j["exit"] = r.exit;
    j["idx"] = r.idx;
  }
  if (!r.warn.empty()) j["warn"] = r.warn;
  return j.dump();
}

}  // namespace orb
