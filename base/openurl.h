#pragma once
// Opening addresses in the user's browser without holding up the caller.
#include <string>

namespace orb {

// Only absolute http and https addresses without spaces or control
// characters are handed to the browser.
bool openableURL(const std::string& address);

// Opens the address if openableURL allows it, else refuses; either way the
// outcome of a failure is logged. Returns true when the browser was started.
bool openURL(const std::string& address);

// Opens an http or https address in the default browser in the background;
// anything else is ignored. A failure is logged with the address's origin only.
void openInBrowser(const std::string& url);

}  // namespace orb
