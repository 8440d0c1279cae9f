#include "app/openurl.h"

#include <thread>

#include "app/window.h"

namespace orb {

void openInBrowser(const std::string& url) {
  // A refusal costs nothing and is logged at once, in order with the call;
  // only starting the browser, which can take a while, goes where nobody waits.
  if (!openableURL(url)) {
    openURL(url);
    return;
  }
  std::thread([url] { openURL(url); }).detach();
}

}  // namespace orb
