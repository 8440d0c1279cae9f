#include "app/headless.h"

#include <cstdio>

#include "app/bindings.h"
#include "app/console.h"
#include "app/host.h"
#include "app/startup.h"
#include "base/log.h"
#include "os/signals.h"
#include "system/roblox.h"

namespace orb {

int runHeadless(const std::function<void()>& prepare) {
  prepareProcessEnvironment();
  // A signal during start-up waits for the watcher instead of ending the
  // process half-way.
  catchEndSignals();
  initialise();
  // There is no window to bring forward: a later start learns that none was
  // shown.
  StartupState st = startupBeforeWindow([] { return false; });
  if (!st.proceed) {
    if (st.otherRunning) {
      std::fprintf(stderr, "Orbelline: %s\n", kNotAnsweringText);
      return 1;
    }
    std::fprintf(stderr, "Orbelline is already running; its window was shown.\n");
    return 0;
  }
  // Assembled as for the window, so the start-up does the same work.
  std::string page = assemblePage();
  if (prepare) prepare();

  // Lives as long as the process (never freed; held here so it stays
  // reachable): a late push from a background task may still hold the host.
  static Console* console = makeConsole(0, stdout).release();
  setActiveHost(&console->host);
  startRobloxGuard();
  registerBindings(console->host);
  startupAfterWindow();
  console->host.setPage(page);
  watchEndSignals([](const char* name) {
    logln("Выход: получен сигнал %s", name);
    console->host.quit();
  });
  console->host.run();

  bool ended = cleanupOnExit();
  stopWatchingEndSignals();
  setActiveHost(nullptr);
  if (!ended) endProcessNow(0);
  stopConsole(*console);
  return 0;
}

}  // namespace orb
