// The application without a window: the same start-up, bindings and pushes,
// driven by JSON lines on standard input (see app/console.h). Integration
// tests, scripts and the demo's checks drive the client through it.
#include <cstdio>
#include <iostream>

#include "app/bindings.h"
#include "app/console.h"
#include "app/host.h"
#include "app/startup.h"

int main() {
  using namespace orb;
  std::ios::sync_with_stdio(false);
  initialise();
  // There is no window to bring forward; a later start only learns that this
  // one runs.
  StartupState st = startupBeforeWindow([] {});
  if (!st.proceed) {
    std::fprintf(stderr, "Orbelline is already running%s.\n",
                 st.activated ? "; it was asked to show its window" : "");
    return 0;
  }
  // Assembled as for the window, so the start-up does the same work.
  std::string page = assemblePage();

  // Lives as long as the process (never freed; held here so it stays
  // reachable): a late push from a background task may still hold the host.
  static Console* console = makeConsole(std::cin, stdout).release();
  setActiveHost(&console->host);
  registerBindings(console->host);
  startupAfterWindow();
  console->host.setPage(page);
  console->host.run();

  cleanupOnExit();
  setActiveHost(nullptr);
  stopConsole(*console);
  return 0;
}
