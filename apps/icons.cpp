#include "apps/icons.h"

#include <mutex>

#include "util/textutil.h"

namespace orb {

namespace {
// Guards iconRenderer.
std::mutex iconMu;
IconRenderer iconRenderer;
}  // namespace

void setIconRenderer(IconRenderer r) {
  std::lock_guard<std::mutex> lock(iconMu);
  iconRenderer = std::move(r);
}

std::string iconDataURI(const std::string& icon) {
  std::string name = trim(icon);
  if (name.empty()) return "";
  IconRenderer r;
  {
    std::lock_guard<std::mutex> lock(iconMu);
    // Copied out so that rendering happens without holding the lock.
    r = iconRenderer;
  }
  if (!r) return "";
  std::string png;
  try {
    png = r(name);
  } catch (...) {
    return "";
  }
  if (!startsWith(png, "\x89PNG\r\n\x1a\n")) return "";
  return "data:image/png;base64," + base64Encode(png);
}

}  // namespace orb
