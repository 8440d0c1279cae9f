#pragma once
// Program icons for the picker as PNG data URIs. Rendering needs the desktop's
// icon theme, which only the builds with the toolkit link (the window and
// orbelline-headless-icons): they install the renderer; without one every icon is "".
#include <functional>
#include <string>

namespace orb {

// PNG bytes of the icon (a themed name or a file), "" when none can be made.
using IconRenderer = std::function<std::string(const std::string& icon)>;
void setIconRenderer(IconRenderer r);

// "data:image/png;base64,…" or "" (no renderer, no icon, or not a PNG).
std::string iconDataURI(const std::string& icon);

}  // namespace orb
