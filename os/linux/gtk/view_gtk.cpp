// The page's web view on Linux: a WebKitGTK 4.1 view in a GtkPlug.
#include "os/linux/gtk/view_gtk.h"

#include "os/linux/gtk/gtkloop.h"

#include <glob.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orb {

namespace {

// The message handler's name in window.webkit.messageHandlers.
const char* kHandler = "orbelline";

// Pushes held while the page is loading, in order; the oldest go first past
// the cap (a page that never loads must not grow the process without end).
constexpr size_t kHeldMax = 4u << 20;

struct ViewState {
  GtkWidget* plug = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  ViewSpec spec;
  std::vector<std::string> exposed;
  WindowCallHandler onCall;
  std::function<void()> onLoaded, onFailure, onGone;
  std::function<void(uint32_t)> onPress;
  std::string page, kept;
  bool pageLoaded = false;  // the page finished loading at least once
  bool ready = false;       // the current page has loaded: pushes go straight in
  int reloads = 0;          // loads again after the web process died
  std::deque<std::string> held;
  size_t heldBytes = 0;
  std::function<void(const std::string&)> released;
  unsigned releaseGen = 0;
  guint releaseTimer = 0;
};
ViewState vs;

void evaluate(const std::string& s) {
  webkit_web_view_evaluate_javascript(vs.view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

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
  if (!vs.onCall) {
    webkit_script_message_reply_return_error_message(reply, "no handler");
    return TRUE;
  }
  // The reply and its context are held until the answer; it is always given
  // on the UI thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* cx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto once = std::make_shared<std::atomic<bool>>(false);
  const std::thread::id ui = std::this_thread::get_id();
  vs.onCall(message, [reply, cx, once, ui](bool ok, const std::string& answer) {
    if (once->exchange(true)) return;
    auto give = [reply, cx, ok, answer] {
      answerReply(reply, cx, ok, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(cx);
    };
    if (std::this_thread::get_id() == ui)
      give();
    else
      postToLoop(give);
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

std::string bindingScript() {
  std::string names;
  for (const std::string& n : vs.exposed) {
    if (!names.empty()) names += ',';
    names += '"' + n + '"';  // names are plain identifiers
  }
  return "(function(){var m=window.webkit&&window.webkit.messageHandlers;var h=m&&m." + std::string(kHandler) +
         ";if(!h)return;[" + names +
         "].forEach(function(n){window[n]=function(){var a=[n];for(var i=0;i<arguments.length;i++)"
         "a.push(arguments[i]);return h.postMessage(JSON.stringify(a));};});})();";
}

// The bindings, and the kept state for the first load; both before the page's
// first script runs.
void installScripts() {
  webkit_user_content_manager_remove_all_scripts(vs.content);
  std::string script = bindingScript();
  if (!vs.kept.empty()) script += "window.ORB_KEPT=" + vs.kept + ";";
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(vs.content, us);
  webkit_user_script_unref(us);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED || vs.ready) return;
  bool first = !vs.pageLoaded;
  vs.pageLoaded = true;
  vs.ready = true;
  // The kept state served this load; a reload after a crash starts afresh.
  if (!vs.kept.empty()) {
    vs.kept.clear();
    installScripts();
  }
  std::deque<std::string> held;
  held.swap(vs.held);
  vs.heldBytes = 0;
  for (const std::string& s : held) evaluate(s);
  if (first && vs.onLoaded) vs.onLoaded();
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  vs.ready = false;
  // Loading again starts a new web process. A view whose process keeps dying
  // before the page ever loaded counts as a view that cannot be made; one that
  // ran before stays blank after that.
  if (vs.reloads++ < 2) {
    webkit_web_view_load_html(view, vs.page.c_str(), nullptr);
    return;
  }
  // Run from the loop, not inside the dying view's own signal.
  if (!vs.pageLoaded && vs.onFailure)
    postToLoop(std::exchange(vs.onFailure, nullptr));
}

gboolean onViewPress(GtkWidget*, GdkEventButton* ev, gpointer) {
  if (ev->button == 1 && vs.onPress) vs.onPress(ev->time);
  return FALSE;
}

// The plug's own X window shows the page's colour until the view first draws.
void onPlugRealize(GtkWidget* w, gpointer) { fillBeforeDrawing(w, vs.spec.background); }

void onPlugDestroyed(GtkWidget*, gpointer) {
  vs.plug = nullptr;
  vs.view = nullptr;
  if (vs.onGone) vs.onGone();
}

void onKept(GObject* source, GAsyncResult* result, gpointer gen) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  std::string kept;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    // Only an object is handed to the next page.
    if (s && s[0] == '{') kept = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  if (GPOINTER_TO_UINT(gen) != vs.releaseGen || !vs.released) return;
  if (vs.releaseTimer) g_source_remove(vs.releaseTimer);
  vs.releaseTimer = 0;
  std::exchange(vs.released, nullptr)(kept);
}

gboolean releaseTimeout(gpointer) {
  vs.releaseTimer = 0;
  // A page that does not answer loses its screen state, not the application's.
  if (vs.released) std::exchange(vs.released, nullptr)("");
  return G_SOURCE_REMOVE;
}

}  // namespace

// Software GL draws every composited frame on the processor, and the
// compositing mode alone holds about 100 MiB in the web process; without a
// render node (or with software rendering forced) the page draws without it.
bool viewSoftwareRendering() {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0) return true;
  glob_t g{};
  bool gpu = false;
  if (glob("/dev/dri/renderD*", 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc && !gpu; ++i) gpu = access(g.gl_pathv[i], R_OK | W_OK) == 0;
  globfree(&g);
  return !gpu;
}

bool viewCreate(const ViewSpec& spec, std::string& err) {
  vs.spec = spec;
  vs.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(vs.content, kHandler, nullptr);
  g_signal_connect(vs.content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(onScriptMessage), nullptr);

  std::string data = spec.dataDir + "/data", cache = spec.dataDir + "/cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  vs.context = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  if (!vs.context) {
    err = "no web context";
    return false;
  }
  // The page runs in a bubblewrap sandbox; must be set before its process starts.
  webkit_web_context_set_sandbox_enabled(vs.context, TRUE);
  // One local page and nothing to cache for later.
  webkit_web_context_set_cache_model(vs.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", vs.context,
                                                  "user-content-manager", vs.content, nullptr));
  if (!viewWidget) {
    err = "no web view";
    return false;
  }
  vs.view = WEBKIT_WEB_VIEW(viewWidget);
  WebKitSettings* st = webkit_web_view_get_settings(vs.view);
  webkit_settings_set_enable_developer_extras(st, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(st, FALSE);
  if (spec.software)
    webkit_settings_set_hardware_acceleration_policy(st, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA bg;
  if (!spec.background.empty() && gdk_rgba_parse(&bg, spec.background.c_str()))
    webkit_web_view_set_background_color(vs.view, &bg);
  g_signal_connect(vs.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(vs.view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(vs.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(vs.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  g_signal_connect(vs.view, "button-press-event", G_CALLBACK(onViewPress), nullptr);

  vs.plug = gtk_plug_new(static_cast<Window>(spec.embedIn));
  g_signal_connect(vs.plug, "destroy", G_CALLBACK(onPlugDestroyed), nullptr);
  g_signal_connect(vs.plug, "realize", G_CALLBACK(onPlugRealize), nullptr);
  gtk_container_add(GTK_CONTAINER(vs.plug), viewWidget);
  gtk_widget_show_all(vs.plug);
  return true;
}

void viewExpose(const std::string& name) { vs.exposed.push_back(name); }

void viewOnCall(WindowCallHandler handler) { vs.onCall = std::move(handler); }

void viewOnLoaded(std::function<void()> fn) { vs.onLoaded = std::move(fn); }

void viewOnFailure(std::function<void()> fn) { vs.onFailure = std::move(fn); }

void viewOnPress(std::function<void(uint32_t)> fn) { vs.onPress = std::move(fn); }

void viewOnGone(std::function<void()> fn) { vs.onGone = std::move(fn); }

void viewSetPage(const std::string& html, const std::string& kept) {
  if (!vs.view) return;
  vs.page = html;
  vs.kept = kept;
  vs.ready = false;
  installScripts();
  webkit_web_view_load_html(vs.view, vs.page.c_str(), nullptr);
}

void viewEval(const std::string& script) {
  if (!vs.view) return;
  if (vs.ready) {
    evaluate(script);
    return;
  }
  vs.heldBytes += script.size();
  vs.held.push_back(script);
  while (vs.heldBytes > kHeldMax && !vs.held.empty()) {
    vs.heldBytes -= vs.held.front().size();
    vs.held.pop_front();
  }
}

void viewRelease(std::function<void(const std::string& kept)> done) {
  if (!vs.view || !vs.pageLoaded) {
    done("");
    return;
  }
  vs.released = std::move(done);
  ++vs.releaseGen;
  static const char* ask = "typeof orbKeep === 'function' ? orbKeep() : ''";
  webkit_web_view_evaluate_javascript(vs.view, ask, -1, nullptr, nullptr, nullptr, onKept,
                                      GUINT_TO_POINTER(vs.releaseGen));
  if (vs.releaseTimer) g_source_remove(vs.releaseTimer);
  vs.releaseTimer = g_timeout_add(3000, releaseTimeout, nullptr);
}

void viewUngrabPointer() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return;
  if (GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_device_ungrab(pointer, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (GDK_IS_X11_DISPLAY(d)) XUngrabPointer(GDK_DISPLAY_XDISPLAY(d), CurrentTime);
  // A round trip, not a flush: the window's process grabs the pointer as soon
  // as it hears from us, on a connection of its own, and the server may read
  // that one first; its grab would then find ours still held and fail.
  gdk_display_sync(d);
}

void viewDestroy() {
  if (vs.releaseTimer) g_source_remove(vs.releaseTimer);
  vs.releaseTimer = 0;
  vs.onGone = nullptr;
  if (vs.plug) gtk_widget_destroy(vs.plug);
  vs.plug = nullptr;
  vs.view = nullptr;
  if (vs.content) g_object_unref(vs.content);
  vs.content = nullptr;
  if (vs.context) g_object_unref(vs.context);
  vs.context = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace orb
