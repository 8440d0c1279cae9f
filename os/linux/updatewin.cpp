/*
 * Forwards update-window calls to a replaceable backend and computes its repaint pacing and bar
 * layout. Each call runs a copy of the backend outside the lock, so a callback may use these
 * functions without deadlock.
 */
#include "os/updatewin.h"

#include <algorithm>
#include <mutex>

namespace orb {

namespace {

std::mutex backendMu;
UpdateWindowBackend backend;

constexpr int64_t kRepaintAfterNs = 70'000'000;

UpdateWindowBackend current() {
  std::lock_guard<std::mutex> lock(backendMu);
  return backend;
}

}  // namespace

void setUpdateWindowBackend(UpdateWindowBackend b) {
  std::lock_guard<std::mutex> lock(backendMu);
  backend = std::move(b);
}

bool showUpdateWindow(const std::string& version) {
  auto b = current();
  return b.open && b.open(version);
}

void setUpdateProgress(int percent, const std::string& text) {
  auto b = current();
  if (b.progress) b.progress(clampPercent(percent), text);
}

void closeUpdateWindow(bool showMain) {
  auto b = current();
  if (b.close) b.close(showMain);
}

int clampPercent(int percent) { return std::clamp(percent, 0, 100); }

bool repaintWanted(RepaintGate& g, int percent, int64_t nowNs) {
  // One repaint at a time: until repaintDone clears this, further requests are refused.
  if (g.pending) return false;
  if (percent == g.lastRequested && nowNs - g.lastPaintNs <= kRepaintAfterNs) return false;
  g.lastRequested = percent;
  g.pending = true;
  return true;
}

void repaintDone(RepaintGate& g, int64_t nowNs) {
  g.pending = false;
  g.lastPaintNs = nowNs;
}

UpdateBar updateBar(int width, int percent) {
  UpdateBar b;
  // Width 400 at 50 percent: room 334, 41 segments, firstX (6 + 68) / 2 = 37, lit 41 * 50 / 100 =
  // 20.
  int room = std::max(0, width - 66);
  b.segments = room / 8;
  b.firstX = (room % 8 + 68) / 2;
  b.lit = b.segments * clampPercent(percent) / 100;
  return b;
}

}  // namespace orb
