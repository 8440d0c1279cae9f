// The start-up spine without a window: runs the start-up steps, reports what
// they did, and shuts down. The windowed client and the headless console
// build on the same steps.
#include <cstdio>

#include "app/startup.h"
#include "base/appdir.h"
#include "base/log.h"
#include "data/deploy.h"
#include "data/resources.h"
#include "os/fs.h"

int main() {
  using namespace orb;
  prepareProcessEnvironment();
  initialise();
  StartupState st = startupBeforeWindow([] {
    logln("Старт: повторный запуск — окна нет");
    return false;
  });
  if (!st.proceed) {
    if (st.otherRunning) {
      std::fprintf(stderr, "Orbelline: %s\n", kNotAnsweringText);
      return 1;
    }
    std::printf("Orbelline is already running; it was asked to show its window.\n");
    return 0;
  }
  std::string page = assemblePage();
  startupAfterWindow();
  std::printf("Orbelline %s start-up spine (profile %s)\n", kAppVersion, deploy().profile.c_str());
  std::printf("  application directory: %s\n", appDir().c_str());
  std::printf("  cores written:         %d\n", st.coresWritten);
  std::printf("  page assembled:        %zu bytes%s\n", page.size(), page.empty() ? " (build carries no page)" : "");
  std::printf("  files in appDir:      ");
  for (const std::string& n : listDir(appDir())) std::printf(" %s", n.c_str());
  std::printf("\n  log file:              %s\n", appPath("Orbelline.log").c_str());
  if (!cleanupOnExit()) endProcessNow(0);
  return 0;
}
