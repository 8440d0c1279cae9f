// Binding round trip in the real window: the page calls goThemeState 1,000
// times one after another and times each call from the call to the resolved
// promise; the figures come back through one more binding. Run under a display
// (xvfb-run) with a scratch XDG_DATA_HOME.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/bridge.h"
#include "base/appdir.h"
#include "base/settings.h"
#include "os/fs.h"
#include "os/procscan.h"
#include "os/window.h"

namespace {

const char* kPage = R"(<!doctype html><html><body><script>
async function run() {
  const t = [];
  for (let i = 0; i < 50; i++) await window.goThemeState();  // warm-up
  const start = performance.now();
  for (let i = 0; i < 1000; i++) {
    const a = performance.now();
    const v = await window.goThemeState();
    t.push(performance.now() - a);
    if (v !== 'amber') { window.goBenchDone(JSON.stringify({error: 'answer ' + v})); return; }
  }
  t.push(performance.now() - start);
  window.goBenchDone(JSON.stringify(t));
}
run();
</script></body></html>)";

std::string report;

std::string goBenchDone(const std::string& figures) {
  report = figures;
  orb::windowQuit();
  return "";
}

}  // namespace

int main() {
  using namespace orb;
  std::string dir = defaultAppDir();
  setAppDir(dir);
  makeDirs(dir, 0755);
  std::string err;
  // The view process is built beside the windowed client, one folder up.
  std::string view = joinPath(dirName(dirName(currentImagePath())), "orbelline-view");
  if (!windowCreate(WindowSpec{"Orbelline", 1050, 700, "", joinPath(dir, "wv2"), "#050506", view}, err)) {
    std::fprintf(stderr, "no window: %s\n", err.c_str());
    return 1;
  }
  addBinding("goThemeState", bindFn(goThemeState));
  addBinding("goBenchDone", bindFn(goBenchDone));
  windowExpose("goThemeState");
  windowExpose("goBenchDone");
  windowOnCall([](const std::string& m, WindowReply reply) {
    std::string name, a;
    bool ok = answerCall(m, name, a);
    reply(ok, a);
  });
  windowSetPage(kPage);
  windowRun();
  windowDestroy();
  auto t = nlohmann::json::parse(report, nullptr, false);
  if (!t.is_array() || t.size() != 1001) {
    std::fprintf(stderr, "no figures: %s\n", report.c_str());
    return 1;
  }
  std::vector<double> v = t.get<std::vector<double>>();
  double total = v.back();
  v.pop_back();
  std::sort(v.begin(), v.end());
  // The page's clock is coarsened (whole milliseconds in WebKitGTK), so the
  // mean over the whole run is the finer figure.
  std::printf("goThemeState round trip over %zu calls: mean %.3f ms; per call (page clock) median %.1f ms, "
              "p99 %.1f ms, max %.1f ms\n", v.size(), total / v.size(), v[v.size() / 2], v[v.size() * 99 / 100],
              v.back());
  return 0;
}
