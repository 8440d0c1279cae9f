#include "os/weblaunch.h"

#include <chrono>

#include "os/process.h"

namespace orb {

namespace {

bool webAddress(const std::string& url) {
  size_t rest = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
  // A host must follow the scheme.
  if (rest == 0 || url.size() == rest || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  // One argument for the opener: no spaces or control characters inside.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

Error openDefaultBrowser(const std::string& url) {
  if (!webAddress(url)) return "not a web address";
  // Without a desktop environment xdg-open runs the browser in the foreground;
  // setsid -f detaches it, so the runner returns at once and its time limit
  // can never end the user's browser.
  RunResult r = commandRunner()({"setsid", "-f", "xdg-open", url}, std::chrono::seconds(10));
  if (!r.err.empty()) return r.err;
  if (r.exit != 0) return "exit status " + std::to_string(r.exit);
  return "";
}

}  // namespace orb
