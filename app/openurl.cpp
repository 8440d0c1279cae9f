#include "app/openurl.h"

#include <thread>

#include "app/window.h"

namespace orb {

void openInBrowser(const std::string& url) {
  // Starting the browser can take a while; nobody waits for it.
  std::thread([url] { openURL(url); }).detach();
}

}  // namespace orb
