#pragma once
// What the application needs from whatever shows the page: the window host
// (GTK + WebKitGTK) and the headless console both fill this record.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace orb {

// A page binding: the page's arguments as a JSON array in, one text out. It
// may throw; the host then rejects the page's call instead of answering.
using Binding = std::function<std::string(const nlohmann::json& args)>;

struct Host {
  // Registers a binding under its page name; before the page is set.
  std::function<void(const std::string& name, Binding fn)> bind;
  // Evaluates a script in the page on the UI thread, in the order requested;
  // callable from any thread, returns at once.
  std::function<void(const std::string& script)> eval;
  // Runs fn on the UI thread; callable from any thread.
  std::function<void(std::function<void()> fn)> dispatch;
  // Gives the page to the view.
  std::function<void(const std::string& html)> setPage;
  // The UI thread's loop; returns when the window is gone (or input ends).
  std::function<void()> run;
  // Makes run() return soon, also when asked before it started; callable
  // from any thread.
  std::function<void()> quit;
  // The native window handle, or null.
  std::function<void*()> nativeWindow;
  // Window commands; absent where there is no window.
  std::function<void()> minimize, toggleMaximize, close, drag, present;
};

// The host the bindings and pushes go to; null before the view exists and
// after shutdown. Installing it also routes push(), presentWindow() and the
// log's page copy.
void setActiveHost(Host* host);
Host* activeHost();

// Runs fn on the active host's UI thread; dropped when there is none.
void dispatchToUI(std::function<void()> fn);

}  // namespace orb
