#include "update/update.h"

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "os/process.h"
#include "os/tasks.h"
#include "update/download.h"
#include "update/install.h"
#include "update/manifest.h"
#include "util/clock.h"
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
  std::string target = joinPath(folder, packageFileName());
  // The progress window joins here later; without it progress goes nowhere.
  downloadResult d = downloadInstaller(target, f.base, nullptr, r);
  if (!d.ok) {
    dropUpdateFolder(folder, target);
    logln("Обновление: не удалось скачать установщик");
    return updateMsg(false, "не удалось скачать обновление");
  }
  logln("Обновление: запускаю установщик /S (%d байт)", d.bytes);
  if (!startInstall(target, r.Size, r.SHA256).empty()) {
    // Back to normal operation already; the package is of no use any more.
    dropUpdateFolder(folder, target);
    return updateMsg(false, "не запустить установщик");
  }
  return updateMsg(true, "Обновление " + r.Version + " устанавливается…");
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
