// The window on Linux: a GTK 3 window holding a WebKitGTK 4.1 view.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/procscan.h"
#include "os/window.h"

namespace orb {

namespace {

// The message handler's name in window.webkit.messageHandlers.
const char* kHandler = "orbelline";

// UI-thread state; touched only on the UI thread.
struct WindowState {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowSpec spec;
  std::vector<std::string> exposed;
  WindowCallHandler onCall;
  std::function<void()> onFailure;
  std::string page;
  bool pageLoaded = false;   // the page finished loading at least once
  bool ready = false;        // the current view's page has loaded: pushes go straight in
  int reloads = 0;           // loads again after the web process died
  bool quitRequested = false;
  // Hidden to the tray, the view and its processes are let go; the page's own
  // state (screen, selection, log) is kept here and handed to the next view.
  bool released = false;
  bool releasing = false;    // the page was asked for its state; the view goes on the answer
  unsigned releaseGen = 0;   // tells a late answer from the current request
  guint releaseTimer = 0;
  guint pageOutTimer = 0;    // waits for the view's processes to end before the page-out
  int pageOutTicks = 0;
  std::string kept;          // the page's state as JSON, for the next view only
  // Pushes that arrive while no page can take them, in order; the oldest go first past the cap.
  std::deque<std::string> parked;
  size_t parkedBytes = 0;
  // Last press of the first button on the view, for the move that goDrag starts.
  guint32 pressTime = GDK_CURRENT_TIME;
  // Maximising by hand where no window manager does it.
  bool manualMax = false;
  GdkRectangle restoreRect{};
};
WindowState ws;

// Parked pushes kept at most: a day in the tray is mostly log lines, and the
// page keeps only the last 200,000 characters of those anyway.
constexpr size_t kParkedMax = 4u << 20;

// Set before the loop runs, read on the UI thread when the display is lost.
std::function<void()> displayLost;

// Xlib calls this when the display connection breaks; GDK's own handler would
// exit() at once, under running threads and without any clean-up.
int onDisplayIOError(Display*) {
  if (displayLost) displayLost();
  ::_exit(1);
}

// Pushes: queued in order, evaluated together on the UI loop.
std::mutex evalMu;  // guards evalQueue, evalScheduled
std::deque<std::string> evalQueue;
bool evalScheduled = false;

gboolean flushEval(gpointer) {
  std::deque<std::string> batch;
  {
    std::lock_guard<std::mutex> lock(evalMu);
    batch.swap(evalQueue);
    evalScheduled = false;
  }
  if (!ws.window) return G_SOURCE_REMOVE;  // no window: pushes are dropped
  if (!ws.ready) {
    // Loading, or released to the tray: the page takes them once it is there.
    for (std::string& s : batch) {
      ws.parkedBytes += s.size();
      ws.parked.push_back(std::move(s));
    }
    while (ws.parkedBytes > kParkedMax && !ws.parked.empty()) {
      ws.parkedBytes -= ws.parked.front().size();
      ws.parked.pop_front();
    }
    return G_SOURCE_REMOVE;
  }
  for (const std::string& s : batch)
    webkit_web_view_evaluate_javascript(ws.view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean runDispatched(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void freeDispatched(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void answerReply(WebKitScriptMessageReply* reply, JSCContext* cx, bool ok, const std::string& answer) {
  if (ok) {
    GBytes* bytes = g_bytes_new(answer.data(), answer.size());
    JSCValue* v = jsc_value_new_string_from_bytes(cx, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.c_str());
  }
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string message = raw ? raw : "";
  g_free(raw);
  if (!ws.onCall) {
    webkit_script_message_reply_return_error_message(reply, "no handler");
    return TRUE;
  }
  // The reply and its context are held until the answer, which may come from
  // a worker; the answer itself is always given on the UI thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* cx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto once = std::make_shared<std::atomic<bool>>(false);
  const std::thread::id ui = std::this_thread::get_id();
  ws.onCall(message, [reply, cx, once, ui](bool ok, const std::string& answer) {
    if (once->exchange(true)) return;
    auto give = [reply, cx, ok, answer] {
      answerReply(reply, cx, ok, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(cx);
    };
    if (std::this_thread::get_id() == ui)
      give();
    else
      windowDispatch(give);
  });
  return TRUE;
}

// The page is the whole application: it may not navigate away, open windows
// or be replaced by anything the network sends.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
             (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
  if (own)
    webkit_policy_decision_use(d);
  else
    webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no reload, back or inspector entries in an application window
}

void installScripts();

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  ws.pageLoaded = true;
  if (ws.ready) return;
  ws.ready = true;
  // The kept state served this load; a later reload starts afresh.
  if (!ws.kept.empty()) {
    ws.kept.clear();
    installScripts();
  }
  std::deque<std::string> parked;
  parked.swap(ws.parked);
  ws.parkedBytes = 0;
  for (const std::string& s : parked)
    webkit_web_view_evaluate_javascript(ws.view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  ws.ready = false;
  // Loading again starts a new web process. A view whose process keeps dying
  // before the page ever loaded counts as a view that cannot be made; one that
  // ran before stays blank after that.
  if (ws.reloads++ < 2) {
    webkit_web_view_load_html(view, ws.page.c_str(), nullptr);
    return;
  }
  // Run from the loop, not inside the dying view's own signal.
  if (!ws.pageLoaded && ws.onFailure) windowDispatch(std::exchange(ws.onFailure, nullptr));
}

gboolean onViewPress(GtkWidget*, GdkEventButton* ev, gpointer) {
  if (ev->button == 1) ws.pressTime = ev->time;
  return FALSE;
}

void beginRelease();

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  if (trayActive()) {
    gtk_widget_hide(w);
    beginRelease();
    return TRUE;
  }
  return FALSE;  // destroyed; the loop ends
}

void onDestroy(GtkWidget*, gpointer) {
  ws.window = nullptr;
  ws.view = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Software GL draws every composited frame on the processor, and the
// compositing mode alone holds about 100 MiB in the web process; without a
// render node (or with software rendering forced) the page draws without it.
bool softwareRendering() {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
  glob_t g{};
  bool gpu = false;
  if (glob("/dev/dri/renderD*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc && !gpu; ++i) gpu = access(g.gl_pathv[i], R_OK | W_OK) == 0;
  globfree(&g);
  return !gpu;
}

bool makeView(std::string& err) {
  std::string data = ws.spec.dataDir + "/data", cache = ws.spec.dataDir + "/cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  ws.context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  if (!ws.context) {
    err = "no web context";
    return false;
  }
  // The page runs in a bubblewrap sandbox; must be set before its process starts.
  webkit_web_context_set_sandbox_enabled(ws.context, TRUE);
  // One local page and nothing to cache for later.
  webkit_web_context_set_cache_model(ws.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ws.context,
                                                  "user-content-manager", ws.content, nullptr));
  if (!viewWidget) {
    g_object_unref(ws.context);
    ws.context = nullptr;
    err = "no web view";
    return false;
  }
  ws.view = WEBKIT_WEB_VIEW(viewWidget);
  ws.ready = false;
  WebKitSettings* st = webkit_web_view_get_settings(ws.view);
  webkit_settings_set_enable_developer_extras(st, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
  if (softwareRendering())
    webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg;
  if (!ws.spec.background.empty() && gdk_rgba_parse(&bg, ws.spec.background.c_str()))
    webkit_web_view_set_background_color(ws.view, &bg);
  g_signal_connect(ws.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(ws.view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(ws.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(ws.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  g_signal_connect(ws.view, "button-press-event", G_CALLBACK(onViewPress), nullptr);
  if (ws.window) {
    gtk_container_add(GTK_CONTAINER(ws.window), viewWidget);
    gtk_widget_show(viewWidget);
  }
  return true;
}

// The view goes with its web process; the context goes with the network process.
void dropView() {
  if (ws.view) gtk_widget_destroy(GTK_WIDGET(ws.view));
  ws.view = nullptr;
  ws.ready = false;
  if (ws.context) g_object_unref(ws.context);
  ws.context = nullptr;
}

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

// Hidden to the tray, the program needs little of the web engine's and
// toolkit's code: the kernel may take back those pages (it reads them again
// from the files when the window is shown), as Windows trims the working set
// of a program minimised to the tray. Pages another process maps stay.
void pageOutCode() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (path.empty() || path[0] != '/' || perms.size() < 2 || perms[1] == 'w') continue;
    size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
  }
}

// The web and network processes end a little after their view and context:
// while one still maps the engine's libraries, the kernel keeps those pages
// for it, and they then stay charged to this process alone.
bool viewProcessesGone() {
  for (uint64_t pid : descendantsOf(currentProcessId())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("WebKit", 0) == 0) return false;
  }
  return true;
}

void stopPageOutWait() {
  if (ws.pageOutTimer) g_source_remove(ws.pageOutTimer);
  ws.pageOutTimer = 0;
}

constexpr int kPageOutTickMs = 250, kPageOutTicksMax = 40;  // 10 s at most

gboolean pageOutTick(gpointer) {
  if (!viewProcessesGone() && ++ws.pageOutTicks < kPageOutTicksMax) return G_SOURCE_CONTINUE;
  ws.pageOutTimer = 0;
  pageOutCode();
  return G_SOURCE_REMOVE;
}

void endRelease() {
  if (!ws.releasing) return;
  ws.releasing = false;
  if (ws.releaseTimer) g_source_remove(ws.releaseTimer);
  ws.releaseTimer = 0;
  dropView();
  ws.released = true;
  // What the view's part of the heap held goes back to the system.
  malloc_trim(0);
  stopPageOutWait();
  ws.pageOutTicks = 0;
  ws.pageOutTimer = g_timeout_add(kPageOutTickMs, pageOutTick, nullptr);
}

void onKept(GObject* source, GAsyncResult* result, gpointer gen) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  if (GPOINTER_TO_UINT(gen) != ws.releaseGen || !ws.releasing) {
    if (v) g_object_unref(v);
    return;  // shown again before the page answered: the view stays
  }
  ws.kept.clear();
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    // Only an object is handed to the next page.
    if (s && s[0] == '{') ws.kept = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  endRelease();
}

gboolean releaseTimeout(gpointer) {
  ws.releaseTimer = 0;
  endRelease();  // a page that does not answer loses its screen state, not the application's
  return G_SOURCE_REMOVE;
}

void beginRelease() {
  if (!ws.view || ws.releasing || ws.released || !ws.pageLoaded) return;
  ws.releasing = true;
  ++ws.releaseGen;
  static const char* ask = "typeof orbKeep === 'function' ? orbKeep() : ''";
  webkit_web_view_evaluate_javascript(ws.view, ask, -1, nullptr, nullptr, nullptr, onKept,
                                      GUINT_TO_POINTER(ws.releaseGen));
  ws.releaseTimer = g_timeout_add(3000, releaseTimeout, nullptr);
}

// The page's background from the window's first frame: GTK's own theme colour
// would show until the web view paints.
void paintBackground(GtkWidget* w) {
  GdkRGBA bg;
  if (ws.spec.background.empty() || !gdk_rgba_parse(&bg, ws.spec.background.c_str())) return;
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + ws.spec.background + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void onRealize(GtkWidget* w, gpointer) {
  GdkRGBA bg;
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || ws.spec.background.empty() || !gdk_rgba_parse(&bg, ws.spec.background.c_str())) return;
  // The X server fills newly shown areas with this before the client draws anything.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gw, &bg);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Before a show: a view released to the tray is made again with the page and its kept state.
void restoreView() {
  if (ws.releasing) {  // the page had not answered yet: keep the view it has
    ws.releasing = false;
    if (ws.releaseTimer) g_source_remove(ws.releaseTimer);
    ws.releaseTimer = 0;
    return;
  }
  if (!ws.released) return;
  ws.released = false;
  stopPageOutWait();
  std::string err;
  if (!makeView(err)) return;
  installScripts();
  if (!ws.page.empty()) webkit_web_view_load_html(ws.view, ws.page.c_str(), nullptr);
}

bool wmMaximizes(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

GdkRectangle workArea(GtkWidget* w) {
  GdkRectangle r{0, 0, 0, 0};
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkDisplay* d = gtk_widget_get_display(w);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

std::string bindingScript() {
  std::string names;
  for (const std::string& n : ws.exposed) {
    if (!names.empty()) names += ',';
    names += '"' + n + '"';  // names are plain identifiers
  }
  return "(function(){var m=window.webkit&&window.webkit.messageHandlers;var h=m&&m." + std::string(kHandler) +
         ";if(!h)return;[" + names +
         "].forEach(function(n){window[n]=function(){var a=[n];for(var i=0;i<arguments.length;i++)"
         "a.push(arguments[i]);return h.postMessage(JSON.stringify(a));};});})();";
}

// The bindings, and the kept state for the page that follows a release; both
// before the page's first script runs.
void installScripts() {
  webkit_user_content_manager_remove_all_scripts(ws.content);
  std::string script = bindingScript();
  if (!ws.kept.empty()) script += "window.ORB_KEPT=" + ws.kept + ";";
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ws.content, us);
  webkit_user_script_unref(us);
}

}  // namespace

bool windowCreate(const WindowSpec& spec, std::string& err) {
  if (!gtk_init_check(nullptr, nullptr)) {
    err = "no display";
    return false;
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(onDisplayIOError);
  ws.spec = spec;
  ws.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ws.content, kHandler, nullptr);
  g_signal_connect(ws.content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(onScriptMessage), nullptr);
  if (!makeView(err)) return false;
  GtkWidget* viewWidget = GTK_WIDGET(ws.view);

  ws.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(ws.window);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_decorated(w, FALSE);  // the page draws its own title bar
  gtk_window_set_default_size(w, spec.width, spec.height);
  gtk_window_set_focus_on_map(w, FALSE);
  if (!spec.iconPng.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec.iconPng.data()),
                                  spec.iconPng.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, pb);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
  g_signal_connect(ws.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(ws.window, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_signal_connect(ws.window, "realize", G_CALLBACK(onRealize), nullptr);
  paintBackground(ws.window);
  gtk_container_add(GTK_CONTAINER(ws.window), viewWidget);
  gtk_widget_show_all(ws.window);
  return true;
}

void windowExpose(const std::string& name) { ws.exposed.push_back(name); }

void windowOnCall(WindowCallHandler handler) { ws.onCall = std::move(handler); }

void windowOnFailure(std::function<void()> fn) { ws.onFailure = std::move(fn); }

void windowOnDisplayLost(std::function<void()> fn) { displayLost = std::move(fn); }

void windowSetPage(const std::string& html) {
  if (!ws.view) return;
  ws.page = html;
  installScripts();
  webkit_web_view_load_html(ws.view, ws.page.c_str(), nullptr);
}

void windowEval(const std::string& script) {
  std::lock_guard<std::mutex> lock(evalMu);
  evalQueue.push_back(script);
  if (!evalScheduled) {
    evalScheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, flushEval, nullptr, nullptr);
  }
}

void windowDispatch(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runDispatched, new std::function<void()>(std::move(fn)), freeDispatched);
}

void windowRun() {
  if (ws.quitRequested || !ws.window) return;
  gtk_main();
}

void windowQuit() {
  ws.quitRequested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void windowDestroy() {
  if (ws.releaseTimer) g_source_remove(ws.releaseTimer);
  ws.releaseTimer = 0;
  stopPageOutWait();
  ws.releasing = false;
  if (ws.window) gtk_widget_destroy(ws.window);
  ws.window = nullptr;
  ws.view = nullptr;
  if (ws.content) g_object_unref(ws.content);
  ws.content = nullptr;
  if (ws.context) g_object_unref(ws.context);
  ws.context = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void* windowHandle() { return ws.window; }

void windowMinimize() {
  if (ws.window) gtk_window_iconify(GTK_WINDOW(ws.window));
}

void windowToggleMaximize() {
  if (!ws.window) return;
  GtkWindow* w = GTK_WINDOW(ws.window);
  if (ws.manualMax) {
    ws.manualMax = false;
    gtk_window_move(w, ws.restoreRect.x, ws.restoreRect.y);
    gtk_window_resize(w, ws.restoreRect.width, ws.restoreRect.height);
  } else if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else if (wmMaximizes(ws.window)) {
    gtk_window_maximize(w);  // the window manager keeps panels and docks visible
  } else {
    // No window manager to ask: cover the work area ourselves.
    gtk_window_get_position(w, &ws.restoreRect.x, &ws.restoreRect.y);
    gtk_window_get_size(w, &ws.restoreRect.width, &ws.restoreRect.height);
    GdkRectangle r = workArea(ws.window);
    if (r.width <= 0 || r.height <= 0) return;
    ws.manualMax = true;
    gtk_window_move(w, r.x, r.y);
    gtk_window_resize(w, r.width, r.height);
  }
}

void windowClose() {
  // Posted, not done in place: the page's call that asked for it is still
  // being answered by the view that closing may destroy.
  windowDispatch([] {
    if (ws.window) gtk_window_close(GTK_WINDOW(ws.window));  // through delete-event, as a close from outside
  });
}

void windowDrag() {
  if (!ws.window) return;
  GdkDisplay* d = gtk_widget_get_display(ws.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  if (!pointer) return;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(ws.window));
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  // The page asks on mousedown; if the button is already up there is nothing to follow.
  if (!(mask & GDK_BUTTON1_MASK)) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(ws.window), 1, x, y, ws.pressTime);
}

void windowPresent() {
  if (!ws.window) return;
  restoreView();
  GtkWindow* w = GTK_WINDOW(ws.window);
  gtk_widget_show(ws.window);
  gtk_window_deiconify(w);
  guint32 ts = GDK_CURRENT_TIME;
  // A request from another process carries no event; the server's time lets
  // the window manager's focus-stealing rule accept the raise.
  GdkWindow* gw = gtk_widget_get_window(ws.window);
  if (gw && GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(w, ts);
}

bool windowNotice(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL,
                                          "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  int r = gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return r == GTK_RESPONSE_OK;
}

}  // namespace orb
