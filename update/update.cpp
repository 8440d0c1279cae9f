#include "update/update.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "os/process.h"
#include "os/tasks.h"
#include "os/updatewin.h"
#include "update/download.h"
#include "update/install.h"
#include "update/manifest.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/textutil.h"

namespace orb {

namespace {

using nlohmann::json;

std::atomic<bool> updateBusy{false};  // a manual update runs

constexpr Ms kCoreVersionLimit{4000};
constexpr size_t kCoreVersionMax = 80;

std::string dumpResult(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string updateMsg(bool ok, const std::string& msg) { return dumpResult({{"ok", ok}, {"msg", msg}}); }

// Drops the update folder of an attempt that will not install.
void dropUpdateFolder(const std::string& folder, const std::string& target) {
  removeFile(target);
  removeRegularFilesIn(folder, listDir(folder));
  removeEmptyDir(folder);
}

constexpr Ms kStartupCheckLimit{5000};

// The window's progress for a download: the percent and its line, while the
// window is open.
progressFn windowProgress(bool windowOpen) {
  if (!windowOpen) return nullptr;
  return [](int64_t done, int64_t total) {
    if (total <= 0) return;
    int percent = static_cast<int>(done * 100 / total);
    setUpdateProgress(percent, format("Загрузка обновления… %d%%", percent));
  };
}

struct installOutcome {
  bool downloaded = false;
  int64_t bytes = 0;
  Error startErr;  // empty: the installer runs
};

// Download under the progress window, then the install step. The window
// stays open only for an installer that started: the process ends with it.
installOutcome downloadAndInstall(const verInfo& r, const std::string& base, const std::string& folder,
                                  bool logSteps) {
  installOutcome out;
  std::string target = joinPath(folder, packageFileName());
  bool windowOpen = showUpdateWindow(r.Version);
  downloadResult d = downloadInstaller(target, base, windowProgress(windowOpen), r);
  if (!d.ok) {
    closeUpdateWindow(true);
    dropUpdateFolder(folder, target);
    return out;
  }
  out.downloaded = true;
  out.bytes = d.bytes;
  if (windowOpen) setUpdateProgress(100, "Установка обновления…");
  if (logSteps) logln("Обновление: запускаю установщик /S (%d байт)", d.bytes);
  out.startErr = startInstall(target, r.Size, r.SHA256);
  if (!out.startErr.empty()) {
    closeUpdateWindow(true);
    // Back to normal operation already; the package is of no use any more.
    dropUpdateFolder(folder, target);
  }
  return out;
}

}  // namespace

std::string doCheckUpdate() {
  fetchedVer f = fetchVer();
  if (!f.err.empty()) return dumpResult({{"err", f.err}});
  verInfo r = chooseVer(f.ver);
  return dumpResult({{"beta", !betaTag(r, f.ver).empty()},
                     {"current", kAppVersion},
                     {"newer", isNewer(r.Version, kAppVersion)},
                     {"notes", r.Notes},
                     {"remote", r.Version}});
}

std::string goCheckUpdate() {
  startTask([] { push("obUpd(" + doCheckUpdate() + ")"); });
  return "";
}

Error startInstall(const std::string& path, int64_t size, const std::string& sha256) {
  Error e = startInstallStep(path, size, sha256);
  if (!e.empty()) logln("Обновление: не запустить установщик: %v", e);
  return e;
}

std::string doUpdate() {
  fetchedVer f = fetchVer();
  if (!f.err.empty()) return updateMsg(false, "нет связи с сервером обновлений");
  verInfo r = chooseVer(f.ver);
  if (r.Version.empty() || !isNewer(r.Version, kAppVersion)) {
    return dumpResult(
        {{"ok", false}, {"latest", true}, {"msg", std::string("У вас последняя версия (") + kAppVersion + ")"}});
  }
  logln("Обновление до %s%s: качаю установщик…", r.Version, betaTag(r, f.ver));
  std::string folder;
  if (!makeUpdateFolder(appDir(), folder).empty()) return updateMsg(false, "не создать каталог обновления");
  installOutcome o = downloadAndInstall(r, f.base, folder, true);
  if (!o.downloaded) {
    logln("Обновление: не удалось скачать установщик");
    return updateMsg(false, "не удалось скачать обновление");
  }
  if (!o.startErr.empty()) return updateMsg(false, "не запустить установщик");
  return updateMsg(true, "Обновление " + r.Version + " устанавливается…");
}

void autoUpdateOnStartup() {
  // A one-place hand-over: an answer after the limit finds nobody waiting
  // and is dropped.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    fetchedVer f;
  };
  auto a = std::make_shared<Answer>();
  bool started = startTask([a] {
    fetchedVer f = fetchVer();
    std::lock_guard<std::mutex> lock(a->mu);
    a->f = std::move(f);
    a->done = true;
    a->cv.notify_all();
  });
  if (!started) return;
  fetchedVer f;
  {
    std::unique_lock<std::mutex> lock(a->mu);
    if (!a->cv.wait_for(lock, scaled(kStartupCheckLimit), [&] { return a->done; })) return;
    f = std::move(a->f);
  }
  if (!f.err.empty() || f.ver.Version.empty()) return;
  verInfo r = chooseVer(f.ver);
  if (!isNewer(r.Version, kAppVersion)) return;
  if (installFailedBefore(appDir(), r.SHA256)) {
    logln("Авто-обновление при запуске: %s уже не установилось, при запуске не повторяю (кнопка «Обновить» в настройках)",
          r.Version);
    return;
  }
  // A press of the page's button meanwhile is told that this one runs.
  if (updateBusy.exchange(true)) return;
  logln("Авто-обновление при запуске: %s → %s%s", kAppVersion, r.Version, betaTag(r, f.ver));
  std::string folder;
  if (makeUpdateFolder(appDir(), folder).empty()) downloadAndInstall(r, f.base, folder, false);
  updateBusy = false;
}

std::string goUpdate() {
  if (updateBusy.exchange(true)) {
    push("obUpdMsg(" + updateMsg(false, "Обновление уже идёт…") + ")");
    return "";
  }
  bool started = startTask([] {
    std::string result;
    try {
      result = doUpdate();
    } catch (const std::exception& e) {
      logln("ВНУТРЕННЯЯ ОШИБКА команды: %v", e.what());
      result = updateMsg(false, "внутренняя ошибка, логи отправлены");
    }
    push("obUpdMsg(" + result + ")");
    updateBusy = false;
  });
  if (!started) updateBusy = false;
  return "";
}

std::string coreVersionLine(const std::string& output) {
  std::string line = trim(output.substr(0, output.find('\n')));
  return line.size() > kCoreVersionMax ? line.substr(0, kCoreVersionMax) : line;
}

void initCoreVersions(const std::vector<std::pair<std::string, std::string>>& cores) {
  std::map<std::string, std::string> versions;
  for (const auto& [name, path] : cores) {
    RunResult r = commandRunner()({path, "version"}, scaled(kCoreVersionLimit));
    // A core stopped at the limit or unable to start has no version.
    if (!r.err.empty()) continue;
    std::string v = coreVersionLine(r.output);
    if (!v.empty()) versions[name] = v;
  }
  if (versions.empty()) return;
  auto of = [&](const char* name) {
    auto it = versions.find(name);
    return it == versions.end() ? std::string() : it->second;
  };
  push("obVersions(" +
       dumpResult({{"app", kAppVersion}, {"hysteria", of("hysteria")}, {"singbox", of("sing-box")}, {"xray", of("xray")}}) +
       ")");
}

}  // namespace orb
