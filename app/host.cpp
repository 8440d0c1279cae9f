#include "app/host.h"

#include <mutex>

#include "base/log.h"
#include "base/push.h"
#include "util/textutil.h"

namespace orb {

namespace {
std::mutex hostMu;  // guards current
// Hosts live until the process ends, so a push that copied the pointer just
// before deactivation still reaches a valid record (which then drops it).
Host* current = nullptr;
}  // namespace

void setActiveHost(Host* host) {
  {
    std::lock_guard<std::mutex> lock(hostMu);
    current = host;
  }
  if (host) {
    setPushSink([host](const std::string& script) { host->eval(script); });
    setPresentSink([host] {
      if (host->present) dispatchToUI(host->present);
    });
    // The log line travels as a JSON string literal, so quotes or "</script>"
    // in it cannot break out of the call.
    setLogPushHook([](const std::string& line) { push("obLog(" + jsonQuote(line) + ")"); });
  } else {
    setLogPushHook(nullptr);
    setPresentSink(nullptr);
    setPushSink(nullptr);
  }
}

Host* activeHost() {
  std::lock_guard<std::mutex> lock(hostMu);
  return current;
}

void dispatchToUI(std::function<void()> fn) {
  Host* h = activeHost();
  if (h && h->dispatch) h->dispatch(std::move(fn));
}

}  // namespace orb
