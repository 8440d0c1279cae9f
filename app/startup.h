#pragma once
// The start-up steps before and after the window, and the shutdown.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "os/instance.h"
#include "util/clock.h"

namespace orb {

// What a start says when another instance holds the lock without answering.
extern const char* const kNotAnsweringText;

// First in main, before any thread: a client started as root for another
// user takes root's own folders, not that user's (logged at start-up).
void prepareProcessEnvironment();

// Before the entry: the process values (credentials, patterns, address
// lists), then hooks.
void initialise();

// The page text with its five placeholders replaced, in order.
std::string assemblePageText(std::string page, const std::string& logoPng, const std::string& fontsCSS,
                             const std::string& theme, bool perfOn);
// The built-in page assembled with the current settings; "" when the build has no page.
std::string assemblePage();

struct InstanceOutcome {
  bool proceed = false;                   // false: another instance runs, end now
  std::shared_ptr<InstanceLock> lock;     // null when starting without it
  bool otherRunning = false;              // it holds the lock and showed no window: tell the user
  std::string err;                        // the lock could not be taken for another reason
};

// One instance per session: up to `rounds` times, take the lock or ask the
// instance that holds it to show its window, pausing between rounds. An
// instance that holds the lock and never shows one still ends this start:
// without the lock nothing of the machine may be touched.
InstanceOutcome acquireSingleInstance(const std::string& dir, std::function<bool()> onActivate, int rounds = 6,
                                      Ms pause = Ms(500));

struct StartupState {
  bool proceed = false;  // false: another instance runs, end now
  bool otherRunning = false;  // it runs without answering: the user is told, the exit code says so
  std::shared_ptr<InstanceLock> instance;
  int coresWritten = 0;
};

// Steps up to the window: appDir, single instance, repairs, legacy clean-up,
// cores, ".old" removal. onActivate runs when a later start asks to be shown
// and says whether a window was shown.
StartupState startupBeforeWindow(std::function<bool()> onActivate);

// After the bindings are in place: the start log line and the background tasks.
void startupAfterWindow();

// Shutdown steps, run once (a later call waits for the first and returns its
// answer): operations cancelled, connection torn down, then every background
// task waited for, with a bound. False when some task did not end in time:
// the caller must then end with endProcessNow, not return from main.
bool cleanupOnExit();

// Ends the process at once with code, output flushed: no static destructors
// and no exit handlers run under a task that is still going.
[[noreturn]] void endProcessNow(int code);

}  // namespace orb
