// The console of app/main_headless.cpp with the desktop's icon renderer that
// the window installs: the picker's page test and the icon benchmark see the
// program list with its icons. Without a display the icon theme is hicolor.
#include "app/headless.h"
#include "apps/icons.h"
#include "os/iconrender.h"

int main() {
  return orb::runHeadless([] {
    orb::setIconRenderer([](const std::string& icon) { return orb::renderIconPNG(icon, 32); });
  });
}
