#pragma once
// The small native window that stands in for the page while an update is
// downloaded and installed. The windowed build installs its backend at start;
// without one (the console) opening answers false and the rest do nothing.
// Callable from any thread.
#include <cstdint>
#include <functional>
#include <string>

namespace orb {

struct UpdateWindowBackend {
  std::function<bool(const std::string& version)> open;
  std::function<void(int percent, const std::string& text)> progress;
  std::function<void(bool showMain)> close;
};
void setUpdateWindowBackend(UpdateWindowBackend backend);

// Opens the window for the release being installed, over the main window,
// which it hides; true when it is open.
bool showUpdateWindow(const std::string& version);
// Percent (clamped to 0..100) and status line; nothing without a window.
void setUpdateProgress(int percent, const std::string& text);
// Closes the window; showMain brings the main window back.
void closeUpdateWindow(bool showMain);

// When the window is drawn again: on a new percent, or when a paint is older
// than 70 ms; one request at a time.
struct RepaintGate {
  int lastRequested = -1;
  int64_t lastPaintNs = 0;
  bool pending = false;
};
bool repaintWanted(RepaintGate& g, int percent, int64_t nowNs);
void repaintDone(RepaintGate& g, int64_t nowNs);

// The progress bar of a window w pixels wide: segment count, first segment's x
// (segments 6 px wide at a pitch of 8), and how many are lit at percent.
struct UpdateBar {
  int segments = 0;
  int firstX = 0;
  int lit = 0;
};
UpdateBar updateBar(int width, int percent);

int clampPercent(int percent);

}  // namespace orb
