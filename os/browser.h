#pragma once
// Handing an address to the desktop's default browser.
#include <string>

namespace orb {

// Asks the desktop to open the address with its default handler; returns the
// error text, "" when the handler was started.
std::string launchDefaultBrowser(const std::string& address);

}  // namespace orb
