#include "probe/speed.h"

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "os/tasks.h"
#include "util/textutil.h"

namespace orb {

namespace {
const char* const kZero = "{\"dl\":0,\"ul\":0}";

std::atomic<bool> speedBusy{false};
std::atomic<std::shared_ptr<const std::string>> lastSpeed;
speedSample previous;  // touched only by the one measuring task (speedBusy)

bool has(const std::string& lowerName, const char* part) { return lowerName.find(part) != std::string::npos; }
}  // namespace

std::string speedFrom(const std::optional<std::vector<IfCounters>>& counters, speedSample& prev, Clock::time_point now) {
  if (!counters) return kZero;
  uint64_t rx = 0, tx = 0;
  bool tunnel = false;
  for (const IfCounters& c : *counters)
    if (has(toLower(c.name), "orbelline")) {
      rx = c.rx;
      tx = c.tx;
      tunnel = true;
      break;
    }
  if (!tunnel)
    for (const IfCounters& c : *counters) {
      std::string n = toLower(c.name);
      if (c.loopback || has(n, "loopback") || has(n, "pseudo") || has(n, "isatap")) continue;
      rx += c.rx;
      tx += c.tx;
    }
  int64_t dl = 0, ul = 0;
  double secs = std::chrono::duration<double>(now - prev.at).count();
  if (prev.have && secs > 0.3) {
    // A counter below its previous value, as after a reset or a change of device, gives 0 instead
    // of a wrapped difference. 3,000,000 bytes over 1.5 s give 2,000,000.
    if (rx >= prev.rx) dl = static_cast<int64_t>(static_cast<double>(rx - prev.rx) / secs);
    if (tx >= prev.tx) ul = static_cast<int64_t>(static_cast<double>(tx - prev.tx) / secs);
  }
  prev = {rx, tx, now, true};
  return nlohmann::json{{"dl", dl}, {"ul", ul}}.dump();
}

std::string measureSpeed() { return speedFrom(interfaceCounters(), previous, Clock::now()); }

std::string goSpeed() {
  bool idle = false;
  if (speedBusy.compare_exchange_strong(idle, true)) {
    // If the task cannot be started the flag is cleared here, or no later call would measure.
    if (!startTask([] {
          lastSpeed.store(std::make_shared<const std::string>(measureSpeed()));
          speedBusy = false;
        }))
      speedBusy = false;
  }
  std::shared_ptr<const std::string> last = lastSpeed.load();
  return last ? *last : kZero;
}

}  // namespace orb
