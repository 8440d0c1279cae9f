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
    if (e.empty()) return;
    std::string origin = linkForLog(url);
    for (char& c : origin)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';  // one log line, whatever the address held
    logln("Браузер: не открыть %s — %v", origin, e);
  }).detach();
}

}  // namespace orb
