#include "base/openurl.h"

#include "base/log.h"
#include "os/tasks.h"
#include "os/weblaunch.h"
#include "util/textutil.h"

namespace orb {

bool openableURL(const std::string& address) {
  std::string lower = toLower(address.substr(0, 8));
  size_t rest = startsWith(lower, "https://") ? 8 : startsWith(lower, "http://") ? 7 : 0;
  if (rest == 0 || address.size() == rest) return false;
  // A host is needed; the handler must not see anything it could read as a
  // second argument or a different scheme.
  if (address[rest] == '/' || address[rest] == '?' || address[rest] == '#') return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool openURL(const std::string& address) {
  // The page decides the address; only web addresses may reach the desktop's
  // handler, never files, other schemes or anything a handler would run.
  if (!openableURL(address)) {
    logln("Ссылка не открыта: разрешены только адреса http и https (%q)", head(address, 200));
    return false;
  }
  std::string err = openDefaultBrowser(address);
  if (!err.empty()) {
    logln("Ссылка не открыта: %v", err);
    return false;
  }
  return true;
}

void openInBrowser(const std::string& url) {
  // A refusal costs nothing and is logged at once, in order with the call;
  // only starting the browser, which can take a while, goes where nobody waits.
  if (!openableURL(url)) {
    openURL(url);
    return;
  }
  startTask([url] { openURL(url); });
}

}  // namespace orb
