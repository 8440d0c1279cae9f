#pragma once
// Program icons drawn through the desktop's icon theme. Realised only by the
// builds that link the toolkit (the window, orbelline-headless-icons); their
// start-up hands it to the program list, so a build without it has no icons.
#include <string>

namespace orb {

// Call once on the UI thread before renderIconPNG is used: notes the user's theme.
void prepareIconRendering();
// PNG bytes of a themed icon name or an icon file, at most size × size pixels;
// "" when none can be made. Safe on any one thread at a time.
std::string renderIconPNG(const std::string& icon, int size);

}  // namespace orb
