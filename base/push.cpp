#include "base/push.h"

#include <mutex>

namespace orb {

namespace {
std::mutex sinkMu;  // guards sink and presentSink
std::function<void(const std::string&)> sink;
std::function<void()> presentSink;
}  // namespace

void push(const std::string& script) {
  std::function<void(const std::string&)> s;
  {
    std::lock_guard<std::mutex> lock(sinkMu);
    s = sink;
  }
  if (s) s(script);
}

void setPushSink(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(sinkMu);
  sink = std::move(fn);
}

bool presentWindow() {
  std::function<void()> s;
  {
    std::lock_guard<std::mutex> lock(sinkMu);
    s = presentSink;
  }
  if (!s) return false;
  s();
  return true;
}

void setPresentSink(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(sinkMu);
  presentSink = std::move(fn);
}

std::string mergeResult(const std::string& result, const nlohmann::json& extra) {
  nlohmann::json obj = nlohmann::json::parse(result, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) obj = {{"ok", false}, {"err", "внутренняя ошибка ответа"}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) obj[it.key()] = it.value();
  try {
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "{\"ok\":false,\"err\":\"внутренняя ошибка ответа\"}";
  }
}

}  // namespace orb
