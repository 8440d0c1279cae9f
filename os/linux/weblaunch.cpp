#include "os/weblaunch.h"

#include <chrono>

#include "os/process.h"

namespace orb {

Error openDefaultBrowser(const std::string& url) {
  // Without a desktop environment xdg-open runs the browser in the foreground;
  // setsid -f detaches it, so the runner returns at once and its time limit
  // can never end the user's browser.
  RunResult r = commandRunner()({"setsid", "-f", "xdg-open", url}, std::chrono::seconds(10));
  if (!r.err.empty()) return r.err;
  if (r.exit != 0) return "exit status " + std::to_string(r.exit);
  return "";
}

}  // namespace orb
