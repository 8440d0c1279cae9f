#pragma once
// Opening addresses in the user's browser without holding up the caller.
#include <string>

namespace orb {

// Opens an http or https address in the default browser in the background;
// anything else is ignored. A failure is logged with the address's origin only.
void openInBrowser(const std::string& url);

}  // namespace orb
