#include "app/openurl.h"

#include "os/tasks.h"
#include "app/window.h"

namespace orb {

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
