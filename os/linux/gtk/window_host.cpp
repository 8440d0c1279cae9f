// The window on Linux: a GTK 3 window whose page lives in a view process of
// its own (orbelline-view, a WebKitGTK 4.1 view in a plug of this window's
// socket). Hidden to the tray, the view process ends and takes the web engine
// with it; this process never loads the engine.
#define G_LOG_DOMAIN "orbelline-window"
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/fs.h"
#include "os/linux/gtk/gtkloop.h"
#include "os/linux/viewlink.h"
#include "os/procscan.h"
#include "os/window.h"

namespace orb {

namespace {

// UI-thread state.
struct WindowState {
  GtkWidget* window = nullptr;
  GtkWidget* socket = nullptr;
  WindowSpec spec;
  std::vector<std::string> exposed;
  WindowCallHandler onCall;
  std::function<void()> onFailure;
  std::string page;
  bool quitRequested = false;
  // The view process.
  GPid pid = 0;
  guint childWatch = 0;
  guint linkWatch = 0;
  std::string inbuf;
  bool everLoaded = false;   // some view's page has loaded: the engine works here
  int failedStarts = 0;      // views in a row that ended on their own within a minute
  std::chrono::steady_clock::time_point viewStarted;
  bool viewFailed = false;   // the current view said its engine cannot be made
  bool releasing = false;    // the view was asked for the page's state and ends after it
  bool showAgain = false;    // shown while the view was still ending: start the next one then
  guint releaseTimer = 0;
  // Last press of the first button on the page, for the move that goDrag starts.
  guint32 pressTime = GDK_CURRENT_TIME;
  bool dragWanted = false;   // the view was asked to let the pointer go
  bool joined = false;       // the view was given the window and the page
  // Maximising by hand where no window manager does it.
  bool manualMax = false;
  GdkRectangle restoreRect{};
};
WindowState ws;

// The link to the view, used from any thread (pushes and answers come from workers).
std::mutex linkMu;  // guards everything below
int linkFd = -1;
unsigned linkGen = 0;       // tells answers to an earlier view from the current one
bool linkTakesPushes = false;  // a view is up and not being released
// Pushes that arrive while no view can take them, in order; the oldest go
// first past the cap: a day in the tray is mostly log lines, and the page
// keeps only the last 200,000 characters of those anyway.
std::deque<std::string> parked;
size_t parkedBytes = 0;
constexpr size_t kParkedMax = 4u << 20;
std::string kept;  // the page's state from the last release, for the next view only

void park(std::string script) {
  parkedBytes += script.size();
  parked.push_back(std::move(script));
  while (parkedBytes > kParkedMax && !parked.empty()) {
    parkedBytes -= parked.front().size();
    parked.pop_front();
  }
}

// Caller holds linkMu.
bool sendLocked(char kind, const std::string& body) {
  if (linkFd < 0) return false;
  if (linkSend(linkFd, linkFrame(kind, body))) return true;
  // Gone or stuck: pushes wait for the next view; the end of this one is seen on the loop.
  linkTakesPushes = false;
  ::shutdown(linkFd, SHUT_RDWR);
  return false;
}

void sendToView(char kind, const std::string& body = {}) {
  std::lock_guard<std::mutex> lock(linkMu);
  sendLocked(kind, body);
}

// Set before the loop runs, read on the UI thread when the display is lost.
std::function<void()> displayLost;

void stopView();

// Xlib calls this when the display connection breaks; GDK's own handler would
// exit() at once, under running threads and without any clean-up. The view
// goes first (it is ending anyway, having lost the display too), so that
// nothing of ours outlives this process and writes to the application's folder.
int onDisplayIOError(Display*) {
  stopView();
  if (displayLost) displayLost();
  ::_exit(1);
}

// This process draws nothing with GL, but the toolkit's GL probe at its start
// would load Mesa's GLX driver with it (and LLVM, without a GPU): some 20 MiB
// that would stay for the life of the process, through every hour in the
// tray. The setting is given back once the toolkit has read it, so the view
// and anything started later keep GL.
struct SavedSetting {
  const char* name;
  bool had = false;
  std::string before;
};
SavedSetting glSetting{"GDK_GL", false, {}};
bool glSettingSet = false;

void restoreGLSetting() {
  if (!std::exchange(glSettingSet, false)) return;
  // Set last, so taking it away moves no other entry under a thread reading them.
  if (glSetting.had)
    setenv(glSetting.name, glSetting.before.c_str(), 1);
  else
    unsetenv(glSetting.name);
}

void startView();

void stopReleaseTimer() {
  if (ws.releaseTimer) g_source_remove(ws.releaseTimer);
  ws.releaseTimer = 0;
}

void failed() {
  if (ws.onFailure) windowDispatch(std::exchange(ws.onFailure, nullptr));
}

void beginDrag();

void handleFrame(const LinkFrame& f, unsigned gen) {
  switch (f.kind) {
    case 'C': {
      size_t z = f.body.find('\0');
      if (z == std::string::npos) break;
      std::string id = f.body.substr(0, z), message = f.body.substr(z + 1);
      if (!ws.onCall) {
        sendToView('R', id + '\0' + "0no handler");
        break;
      }
      ws.onCall(message, [gen, id](bool ok, const std::string& answer) {
        std::lock_guard<std::mutex> lock(linkMu);
        if (gen == linkGen) sendLocked('R', id + '\0' + (ok ? '1' : '0') + answer);
      });
      break;
    }
    case 'L':
      ws.everLoaded = true;
      break;
    case 'g':
      if (std::exchange(ws.dragWanted, false)) beginDrag();
      break;
    case 'B':
      ws.pressTime = static_cast<guint32>(std::strtoul(f.body.c_str(), nullptr, 10));
      break;
    case 'K': {
      std::lock_guard<std::mutex> lock(linkMu);
      // Only an object is handed to the next page.
      kept = !f.body.empty() && f.body[0] == '{' ? f.body : std::string();
      break;
    }
    case 'F':
      ws.viewFailed = true;
      break;
    default:
      break;
  }
}

void closeLink() {
  if (ws.linkWatch) g_source_remove(ws.linkWatch);
  ws.linkWatch = 0;
  std::lock_guard<std::mutex> lock(linkMu);
  if (linkFd >= 0) ::close(linkFd);
  linkFd = -1;
  linkTakesPushes = false;
  ++linkGen;
}

// Reads and acts on what the view sent; false once the link is closed or broken.
bool drainLink(int fd) {
  unsigned gen;
  {
    std::lock_guard<std::mutex> lock(linkMu);
    gen = linkGen;
  }
  bool open = linkReceive(fd, ws.inbuf);
  std::vector<LinkFrame> frames;
  bool whole = linkTakeFrames(ws.inbuf, frames);
  for (const LinkFrame& f : frames) handleFrame(f, gen);
  if (!whole && ws.pid) ::kill(ws.pid, SIGKILL);  // not our view speaking any more
  return open && whole;
}

gboolean onLink(gint fd, GIOCondition, gpointer) {
  if (drainLink(fd)) return G_SOURCE_CONTINUE;
  ws.linkWatch = 0;
  return G_SOURCE_REMOVE;
}

void onViewEnded(GPid pid, gint, gpointer) {
  g_spawn_close_pid(pid);
  if (pid != ws.pid) return;
  ws.pid = 0;
  ws.childWatch = 0;
  // What it sent last (the page's state) may still be in the socket.
  int fd;
  {
    std::lock_guard<std::mutex> lock(linkMu);
    fd = linkFd;
  }
  if (fd >= 0) drainLink(fd);
  closeLink();
  ws.inbuf.clear();
  stopReleaseTimer();
  bool released = std::exchange(ws.releasing, false);
  if (ws.quitRequested || !ws.window) return;
  if (released) {
    if (std::exchange(ws.showAgain, false)) startView();
    return;
  }
  // Ended on its own: its engine cannot be made to work here, or it crashed.
  // A view that ran a while before it ended starts the count afresh.
  if (std::chrono::steady_clock::now() - ws.viewStarted > std::chrono::minutes(1)) ws.failedStarts = 0;
  if (ws.viewFailed || ++ws.failedStarts > 3) {
    if (!ws.everLoaded) failed();
    return;  // the window keeps its background; the application goes on
  }
  if (gtk_widget_get_visible(ws.window)) startView();
}

gboolean releaseTimeout(gpointer) {
  ws.releaseTimer = 0;
  if (ws.pid) ::kill(ws.pid, SIGKILL);  // a view that does not end is ended
  return G_SOURCE_REMOVE;
}

// Hidden to the tray: the view hands over the page's state and ends.
void releaseView() {
  if (!ws.pid || ws.releasing) return;
  ws.releasing = true;
  ws.showAgain = false;
  {
    std::lock_guard<std::mutex> lock(linkMu);
    linkTakesPushes = false;  // from here on pushes wait for the next view
    sendLocked('H', "");
  }
  ws.releaseTimer = g_timeout_add(6000, releaseTimeout, nullptr);
}

// The process first: it links and starts its toolkit while this one makes
// the window.
void spawnView() {
  if (ws.pid) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    failed();
    return;
  }
  // A view that stops reading must not hold a worker forever.
  timeval limit{5, 0};
  setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string program = ws.spec.viewProgram;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  gint source[] = {pair[1]}, target[] = {3};
  // The view gets the environment as this process was given it.
  gchar** env = g_get_environ();
  if (glSettingSet)
    env = glSetting.had ? g_environ_setenv(env, glSetting.name, glSetting.before.c_str(), TRUE)
                        : g_environ_unsetenv(env, glSetting.name);
  GError* error = nullptr;
  GPid pid = 0;
  gboolean ok = g_spawn_async_with_pipes_and_fds(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                 -1, -1, -1, source, target, 1, &pid, nullptr, nullptr, nullptr,
                                                 &error);
  g_strfreev(env);
  ::close(pair[1]);
  if (!ok) {
    g_printerr("orbelline: %s\n", error ? error->message : "the view process did not start");
    if (error) g_error_free(error);
    ::close(pair[0]);
    failed();
    return;
  }
  ws.pid = pid;
  ws.joined = false;
  ws.viewFailed = false;
  ws.viewStarted = std::chrono::steady_clock::now();
  ws.childWatch = g_child_watch_add(pid, onViewEnded, nullptr);
  ws.linkWatch = g_unix_fd_add(pair[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onLink, nullptr);
  std::lock_guard<std::mutex> lock(linkMu);
  linkFd = pair[0];
  ++linkGen;
}

// Then the window to join, the page and what waited for it.
void joinView() {
  if (!ws.pid || ws.joined || !ws.socket) return;
  ws.joined = true;
  std::lock_guard<std::mutex> lock(linkMu);
  linkTakesPushes = true;
  Window xid = gtk_socket_get_id(GTK_SOCKET(ws.socket));
  sendLocked('W', std::to_string(xid) + '\0' + ws.spec.dataDir + '\0' + ws.spec.background);
  for (const std::string& n : ws.exposed) sendLocked('N', n);
  if (!ws.page.empty()) sendLocked('P', std::exchange(kept, std::string()) + '\0' + ws.page);
  std::deque<std::string> waiting;
  waiting.swap(parked);
  parkedBytes = 0;
  for (const std::string& s : waiting) sendLocked('J', s);
}

void startView() {
  spawnView();
  joinView();
}

// The view ends when its link closes; one that does not is ended.
void stopView() {
  stopReleaseTimer();
  if (ws.pid) {
    if (ws.childWatch) g_source_remove(ws.childWatch);
    ws.childWatch = 0;
    sendToView('Q');
    closeLink();
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(ws.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(ws.pid, SIGKILL);
        while (::waitpid(ws.pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_spawn_close_pid(ws.pid);
    ws.pid = 0;
  }
  closeLink();
}

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
  if (trayActive()) {
    gtk_widget_hide(w);
    releaseView();
    return TRUE;
  }
  return FALSE;  // destroyed; the loop ends
}

void onDestroy(GtkWidget*, gpointer) {
  ws.window = nullptr;
  ws.socket = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The plug went (its process ended): keep the socket for the next one.
gboolean onPlugRemoved(GtkSocket*, gpointer) { return TRUE; }

// The page's background from the window's first frame: GTK's own theme colour
// would show until the view paints.
void paintBackground(GtkWidget* w) {
  GdkRGBA bg;
  if (ws.spec.background.empty() || !gdk_rgba_parse(&bg, ws.spec.background.c_str())) return;
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + ws.spec.background + "; }";
  // This window's alone: a message box of this process keeps the theme's colours.
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The X server fills newly shown areas with the page's colour before anyone draws.
void onRealize(GtkWidget* w, gpointer) { fillBeforeDrawing(w, ws.spec.background); }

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

}  // namespace

void windowPrepareProcess() {
  if (glSettingSet) return;
  glSettingSet = true;
  const char* v = std::getenv(glSetting.name);
  glSetting.had = v != nullptr;
  if (v) glSetting.before = v;
  setenv(glSetting.name, "disable", 1);
}

bool windowCreate(const WindowSpec& spec, std::string& err) {
  // The view joins this window through XEmbed: X11, or XWayland in a Wayland session.
  gdk_set_allowed_backends("x11");
  ws.spec = spec;
  if (ws.spec.viewProgram.empty()) ws.spec.viewProgram = joinPath(dirName(currentImagePath()), "orbelline-view");
  if (::access(ws.spec.viewProgram.c_str(), X_OK) != 0) {
    restoreGLSetting();
    err = "no " + ws.spec.viewProgram;
    return false;
  }
  spawnView();
  bool display = gtk_init_check(nullptr, nullptr);
  restoreGLSetting();
  if (!display || !ws.pid) {
    stopView();
    err = display ? "the view process did not start" : "no display";
    return false;
  }
  XSetIOErrorHandler(onDisplayIOError);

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
  ws.socket = gtk_socket_new();
  gtk_widget_set_can_focus(ws.socket, TRUE);
  g_signal_connect(ws.socket, "plug-removed", G_CALLBACK(onPlugRemoved), nullptr);
  g_signal_connect(ws.socket, "realize", G_CALLBACK(onRealize), nullptr);  // an X window of its own
  gtk_container_add(GTK_CONTAINER(ws.window), ws.socket);
  gtk_widget_show_all(ws.window);
  // The view starts now and builds its engine while this process goes on starting.
  joinView();
  return true;
}

void windowExpose(const std::string& name) {
  ws.exposed.push_back(name);
  sendToView('N', name);
}

void windowOnCall(WindowCallHandler handler) { ws.onCall = std::move(handler); }

void windowOnFailure(std::function<void()> fn) { ws.onFailure = std::move(fn); }

void windowOnDisplayLost(std::function<void()> fn) { displayLost = std::move(fn); }

void windowSetPage(const std::string& html) {
  if (!ws.window) return;
  ws.page = html;
  std::lock_guard<std::mutex> lock(linkMu);
  if (linkTakesPushes) sendLocked('P', std::exchange(kept, std::string()) + '\0' + ws.page);
}

void windowEval(const std::string& script) {
  std::lock_guard<std::mutex> lock(linkMu);
  if (linkTakesPushes && sendLocked('J', script)) return;
  park(script);
}

void windowDispatch(std::function<void()> fn) { postToLoop(std::move(fn)); }

void windowRun() {
  if (ws.quitRequested || !ws.window) return;
  gtk_main();
}

void windowQuit() {
  ws.quitRequested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void windowDestroy() {
  ws.quitRequested = true;
  stopView();
  if (ws.window) gtk_widget_destroy(ws.window);
  ws.window = nullptr;
  ws.socket = nullptr;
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
  // being answered.
  windowDispatch([] {
    if (ws.window) gtk_window_close(GTK_WINDOW(ws.window));  // through delete-event, as a close from outside
  });
}

namespace {

void beginDrag() {
  if (!ws.window) return;
  GdkDisplay* d = gtk_widget_get_display(ws.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
  if (!pointer) return;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(ws.window));
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  // The page asks on mousedown; if the button is already up there is nothing to follow.
  if (!(mask & GDK_BUTTON1_MASK)) {
    g_debug("move: the button was up before the move could begin");
    return;
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  g_debug("move: begins at %d,%d, press time %u", x, y, ws.pressTime);
  gtk_window_begin_move_drag(GTK_WINDOW(ws.window), 1, x, y, ws.pressTime);
}

}  // namespace

void windowDrag() {
  // The press is the view's; the move starts when it has let the pointer go.
  ws.dragWanted = true;
  g_debug("move: asked for");
  sendToView('G');
}

void windowPresent() {
  if (!ws.window) return;
  // Back from the tray: a new view with the page and its kept state.
  if (ws.releasing)
    ws.showAgain = true;
  else
    startView();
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
