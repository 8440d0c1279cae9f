// The windowed client: the start-up sequence around the GTK window.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bindings.h"
#include "app/bridge.h"
#include "app/host.h"
#include "app/startup.h"
#include "app/window.h"
#include "apps/icons.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/openurl.h"
#include "data/deploy.h"
#include "data/resources.h"
#include "os/fs.h"
#include "os/iconrender.h"
#include "os/linux/gtk/updatewin_gtk.h"
#include "os/signals.h"
#include "os/tasks.h"
#include "os/window.h"
#include "system/roblox.h"

namespace {

using namespace orb;

// Set once the window exists; read by the single-instance listener's thread.
std::atomic<bool> windowUp{false};

Host windowHost() {
  Host h;
  h.bind = [](const std::string& name, Binding fn) {
    addBinding(name, std::move(fn));
    windowExpose(name);
  };
  h.eval = windowEval;
  h.dispatch = windowDispatch;
  h.setPage = windowSetPage;
  h.run = windowRun;
  h.quit = [] { windowDispatch(windowQuit); };
  h.nativeWindow = windowHandle;
  h.minimize = windowMinimize;
  h.toggleMaximize = windowToggleMaximize;
  h.close = windowClose;
  h.drag = windowDrag;
  h.present = windowPresent;
  return h;
}

std::string resourceText(const char* name) {
  auto r = resource(name);
  return r ? std::string(*r) : std::string();
}

void noWebView() {
  logln("Старт: окно не создано — компонент WebView2 не найден или не запускается");
  if (windowNotice(kNoWebViewTitle, kNoWebViewText)) openURL(deploy().downloadLink);
}

}  // namespace

int main() {
  prepareProcessEnvironment();
  windowPrepareProcess();
  // A signal during start-up waits for the watcher instead of ending the
  // process half-way.
  catchEndSignals();
  initialise();
  // A later start asks this one to show itself; that happens on the UI thread.
  // Until the window exists there is none to show, and the later start is told so.
  StartupState st = startupBeforeWindow([] {
    if (!windowUp) return false;
    windowDispatch(windowPresent);
    return true;
  });
  if (!st.proceed) {
    if (!st.otherRunning) return 0;
    std::fprintf(stderr, "Orbelline: %s\n", kNotAnsweringText);
    windowNotice(kNoWebViewTitle, kNotAnsweringText);
    return 1;
  }
  // Before anything can start an update: the start-up check runs beside the window.
  useGtkUpdateWindow(resourceText("fonts/JetBrainsMono-Regular.ttf"), resourceText("fonts/JetBrainsMono-Bold.ttf"));
  std::string page = assemblePage();

  WindowSpec spec;
  spec.title = kProductName;
  spec.width = 1050;
  spec.height = 700;
  spec.iconPng = resourceText("app.png");
  spec.dataDir = appPath("wv2");
  spec.background = "#050506";  // the page's own background, so no white flash
  std::string err;
  if (!windowCreate(spec, err)) {
    noWebView();
    // Nothing was connected or started that needs undoing; the lock and its
    // listener go with the process.
    std::_Exit(1);
  }
  windowUp = true;
  prepareIconRendering();
  setIconRenderer([](const std::string& icon) { return renderIconPNG(icon, 32); });

  // Lives as long as the process: a late push may still hold it.
  static Host host = windowHost();
  setActiveHost(&host);
  startRobloxGuard();
  windowOnCall([](const std::string& message, WindowReply reply) {
    auto answer = [message, reply] {
      std::string name, text;
      bool ok = answerCall(message, name, text);
      reply(ok, text);
    };
    // A waiting call goes to a worker; when the process is already ending
    // none runs, and the page's promise is refused instead of hanging.
    if (!callMayWait(message))
      answer();
    else if (!startTask(answer))
      reply(false, "ending");
  });
  windowOnFailure([] {
    windowDestroy();
    noWebView();
    windowQuit();
  });

  std::string ico = resourceText("app.ico"), png = resourceText("app.png");
  if (!ico.empty()) writeFileWhole(appPath("app.ico"), ico, 0644, false);
  // The indicator service reads the icon from a file of its own.
  if (!png.empty()) writeFileWhole(appPath("app.png"), png, 0644, false);
  trayCreate(TraySpec{appPath("app.png"), "Orbelline VPN", "Открыть", "Выход", windowPresent, [] {
                        trayRemove();
                        windowQuit();  // the end of main runs cleanupOnExit
                      }});

  // A lost display (the session ended) leaves no window system to go back
  // to: the shutdown runs right there, on the UI thread, and the process ends.
  windowOnDisplayLost([] {
    logln("Выход: соединение с дисплеем потеряно");
    bool ended = cleanupOnExit();
    setActiveHost(nullptr);
    endProcessNow(ended ? 0 : 1);
  });

  registerBindings(host);
  startupAfterWindow();
  host.setPage(page);
  watchEndSignals([](const char* name) {
    logln("Выход: получен сигнал %s", name);
    host.quit();
  });
  host.run();

  bool ended = cleanupOnExit();
  stopWatchingEndSignals();
  setActiveHost(nullptr);
  if (!ended) endProcessNow(0);
  trayRemove();
  windowDestroy();
  return 0;
}
