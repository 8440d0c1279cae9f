#pragma once
// The native window with its web view, and the notification-area icon. One
// window per process; every function except windowEval and windowDispatch runs
// on the UI thread (the thread that called windowCreate).
#include <functional>
#include <string>

namespace orb {

struct WindowSpec {
  std::string title;
  int width = 0;
  int height = 0;
  std::string iconPng;      // window icon (PNG bytes); empty: none
  std::string dataDir;      // the web view's own storage
  std::string background;   // colour shown before the page paints, "#rrggbb"
  std::string viewProgram;  // the page's process; "" is orbelline-view beside this program
};

// The answer to one page call: true with the text, or false with the reason
// (the page's promise is then rejected). Callable once, from any thread; an
// answer that comes after the view was let go is dropped.
using WindowReply = std::function<void(bool ok, const std::string& answer)>;
// A page call: message is the JSON array [name, args...] the page sent. The
// handler answers through reply, at once or later from another thread.
using WindowCallHandler = std::function<void(const std::string& message, WindowReply reply)>;

// Settings of the process that the window system reads once at its start;
// called first in main, before any thread runs.
void windowPrepareProcess();

// Creates the undecorated window with its web view (process sandbox on) and
// shows it. False with the reason when no display can be had or the view
// cannot be started; a web view that fails after that is told through
// windowOnFailure.
bool windowCreate(const WindowSpec& spec, std::string& err);

// Makes window[name](...args) in the page return a promise of the answer;
// names given before windowSetPage.
void windowExpose(const std::string& name);
void windowOnCall(WindowCallHandler handler);

// Gives the page; the exposed names exist before its first script runs.
void windowSetPage(const std::string& html);

// Evaluates a script in the page, in the order requested; callable from any
// thread; dropped while there is no view.
void windowEval(const std::string& script);
// Runs fn on the UI thread; callable from any thread, also before windowCreate.
void windowDispatch(std::function<void()> fn);

// Runs the UI loop until the window is destroyed or windowQuit.
void windowRun();
void windowQuit();
void windowDestroy();
void* windowHandle();

void windowMinimize();
// Maximised fills the monitor's work area; again restores.
void windowToggleMaximize();
// Hides the window while the tray icon is active, else destroys it.
void windowClose();
// Starts moving the window with the pointer while its first button is held.
void windowDrag();
// Shows, restores and raises the window.
void windowPresent();

// Called when the web view cannot be made after windowCreate returned (the
// page never loaded).
void windowOnFailure(std::function<void()> fn);

// Called on the UI thread when the connection to the display is lost (the
// session ended or the display server went away). fn must end the process:
// the window system cannot be used any more, and returning ends it with 1.
void windowOnDisplayLost(std::function<void()> fn);

// A modal message box without owner: warning icon, OK and Cancel. True when
// OK was pressed; false also when no display can be opened.
bool windowNotice(const std::string& title, const std::string& text);

struct TraySpec {
  std::string iconPath;  // a PNG file the indicator service can read
  std::string tip;
  std::string openLabel, quitLabel;
  std::function<void()> onOpen, onQuit;  // run on the UI thread
};

// Offers the icon with its menu to the desktop's notification area. The icon
// is active only while a notification-area host has taken it; while it is
// not, closing the window ends the program.
void trayCreate(const TraySpec& spec);
bool trayActive();
void trayRemove();

}  // namespace orb
