#pragma once
// The desktop's default browser, reached through xdg-open.
#include <string>

#include "os/fs.h"

namespace orb {

// Hands an http or https address to the default browser; any other text is
// refused. Returns once the hand-over is done, not when the browser ends.
Error openDefaultBrowser(const std::string& url);

}  // namespace orb
