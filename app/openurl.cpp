#include "app/openurl.h"

#include <thread>

#include "account/keyres.h"
#include "app/log.h"
#include "os/weblaunch.h"

namespace orb {

void openInBrowser(const std::string& url) {
  std::thread([url] {
    Error e = openDefaultBrowser(url);
    // Sign-in links carry a one-time token in their query: only the origin is logged.
    if (!e.empty()) logln("Браузер: не открыть %s — %v", linkForLog(url), e);
  }).detach();
}

}  // namespace orb
