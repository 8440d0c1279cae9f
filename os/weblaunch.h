#pragma once
// The desktop's default browser, reached through xdg-open.
#include <string>

#include "os/fs.h"

namespace orb {

// Hands the address to the default browser (the caller decides which addresses
// may go there). Returns once the hand-over is done, not when the browser ends.
Error openDefaultBrowser(const std::string& url);

}  // namespace orb
