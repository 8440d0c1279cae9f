// The application without a window: the same start-up, bindings and pushes,
// driven by JSON lines on standard input (see app/console.h). Integration
// tests, scripts and the demo's checks drive the client through it.
#include <cstdio>
#include <cstring>

#include "app/bindings.h"
#include "app/console.h"
#include "app/host.h"
#include "app/log.h"
#include "app/startup.h"
#include "os/signals.h"

int main(int argc, char** argv) {
  using namespace orb;
  // "--bindings": the names this build registers, one a line, through the same
  // registration the page's host gets; page tests expose exactly these.
  if (argc == 2 && std::strcmp(argv[1], "--bindings") == 0) {
    Host names;
    names.bind = [](const std::string& name, Binding) { std::printf("%s\n", name.c_str()); };
    registerBindings(names);
    return 0;
  }
  // A signal during start-up waits for the watcher instead of ending the
  // process half-way.
  catchEndSignals();
  initialise();
  // There is no window to bring forward: a later start learns that none was
  // shown.
  StartupState st = startupBeforeWindow([] { return false; });
  if (!st.proceed) {
    std::fprintf(stderr, "Orbelline is already running; its window was shown.\n");
    return 0;
  }
  // Assembled as for the window, so the start-up does the same work.
  std::string page = assemblePage();

  // Lives as long as the process (never freed; held here so it stays
  // reachable): a late push from a background task may still hold the host.
  static Console* console = makeConsole(0, stdout).release();
  setActiveHost(&console->host);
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
