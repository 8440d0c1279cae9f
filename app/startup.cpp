#include "app/startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "account/catalogue.h"
#include "account/subs.h"
#include "app/fonts.h"
#include "app/host.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "coreconfig/rudata.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "data/resources.h"
#include "engine/conn.h"
#include "engine/cores.h"
#include "engine/ops.h"
#include "net/http.h"
#include "os/fs.h"
#include "os/paths.h"
#include "os/privhelper.h"
#include "os/protect.h"
#include "os/tasks.h"
#include "probe/direct.h"
#include "supervise/tasks.h"
#include "system/discord.h"
#include "system/killswitch.h"
#include "system/roblox.h"
#include "system/sysproxy.h"
#include "system/zapret.h"
#include "update/download.h"
#include "update/install.h"
#include "update/update.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

const char* const kNotAnsweringText =
    "Orbelline уже запущен, но не отвечает.\n\n"
    "Второй экземпляр не запущен, чтобы не мешать первому. Подождите, пока откроется его окно, "
    "или завершите его и запустите Orbelline снова.";

namespace {

// The log shipper sleeps on this so shutdown can end it at once.
std::mutex shipperMu;
std::condition_variable shipperCv;
std::thread shipper;

// Shutdown's bounds (real time, not scaled): operations end at their next
// abort check, tasks at theirs; network transfers are given a moment.
constexpr int kOpsGraceMs = 3000;
constexpr int kTasksGraceMs = 2000;
constexpr int kTasksCutMs = 3000;

std::mutex instanceMu;  // guards heldInstance
std::shared_ptr<InstanceLock> heldInstance;

void logShipperLoop() {
  auto wait = [](Ms d) {
    std::unique_lock<std::mutex> lock(shipperMu);
    return !shipperCv.wait_for(lock, scaled(d), [] { return exiting.load(); });
  };
  if (!wait(Ms(8000))) return;
  autoSend();
  while (wait(Ms(90000))) autoSend();
}

}  // namespace

void prepareProcessEnvironment() { adoptRootEnvironment(); }

void initialise() {
  httpGlobalInit();
  initProcessValues();
  setHelperSocket(deploy().helperSocket);
  // A damaged address list stops the program here, before any window.
  ruCIDRsJSON();
  addOwnNodes(allVariants());
  ops.busyHook = [](bool waiting) { opWaiting = waiting; };
}

std::string assemblePageText(std::string page, const std::string& logoPng, const std::string& fontsCSS,
                             const std::string& theme, bool perfOn) {
  page = replaceAll(std::move(page), "__LOGO__", "data:image/png;base64," + base64Encode(logoPng));
  page = replaceAll(std::move(page), "__VER__", kAppVersion);
  if (size_t p = page.find("__FONTS__"); p != std::string::npos) page.replace(p, 9, fontsCSS);
  // The theme name comes from a file the user can edit; it lands inside an
  // attribute, so it may not close it and add markup or script.
  page = replaceAll(std::move(page), "__THEME__", htmlAttrEscape(theme));
  page = replaceAll(std::move(page), "__FX__", perfOn ? "off" : "on");
  return page;
}

std::string assemblePage() {
  auto page = resource("page.html");
  if (!page) return "";
  auto logo = resource("logo.png");
  return assemblePageText(std::string(*page), logo ? std::string(*logo) : std::string(), fontFaceCSS(),
                          goThemeState(), goPerfState() == "1");
}

InstanceOutcome acquireSingleInstance(const std::string& dir, std::function<bool()> onActivate, int rounds,
                                      Ms pause) {
  InstanceOutcome out;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) sleepScaled(pause);
    InstanceLockResult r = tryInstanceLock(dir, onActivate);
    if (!r.held) {  // taken, or failed for another reason: start either way
      out.proceed = true;
      out.lock = r.lock;
      out.err = r.err;
      return out;
    }
    if (showExistingInstance(dir)) {
      showExistingInstance(dir);  // once more, as the instance may have been mid-start
      return out;
    }
  }
  // Running, yet not answering: starting beside it would have two instances
  // drive one machine (the firewall table, the proxy, zapret, the cores).
  out.otherRunning = true;
  return out;
}

StartupState startupBeforeWindow(std::function<bool()> onActivate) {
  StartupState st;
  AppDirChoice where = chooseAppDir();
  if (where.dir.empty()) {
    // Nowhere to keep the key and run the cores that only this user controls.
    std::fprintf(stderr, "Orbelline: no private application directory: %s\n", where.note.c_str());
    std::exit(1);
  }
  std::string dir = where.dir;
  setAppDir(dir);

  std::string lockDir = runtimeDir().empty() ? dir : runtimeDir();
  InstanceOutcome inst = acquireSingleInstance(lockDir, std::move(onActivate));
  // The running one showed its window, or holds the lock without answering:
  // either way this start ends before it writes anything, the log included.
  if (!inst.proceed) {
    st.otherRunning = inst.otherRunning;
    return st;
  }
  if (!where.note.empty()) logln("Старт: папка приложения — %s (обычная не годится: %s)", dir, where.note);
  if (!inst.err.empty()) logln("Старт: блокировка единственного экземпляра не взята: %v", inst.err);
  if (const RootForUser& root = rootForUser(); root.forUser) {
    std::string dropped;
    for (const std::string& name : root.dropped) dropped += (dropped.empty() ? "" : ", ") + name;
    logln("Старт: запущено от root: запускайте Orbelline от своего пользователя — папки, настройки рабочего стола и "
          "системный прокси здесь свои у root, а не у пользователя%s",
          dropped.empty() ? std::string() : " (из окружения не взято: " + dropped + ")");
  }
  {
    std::lock_guard<std::mutex> lock(instanceMu);
    heldInstance = inst.lock;
  }
  st.instance = inst.lock;
  warmUserProtection();

  if (clearStaleSystemProxy())
    logln("Старт: снят системный прокси, оставшийся включённым после аварийного завершения прошлого сеанса");
  killStaleCores();
  robloxRepairAtStart();
  if (Error e = cleanupLegacyCoreFiles(dir); !e.empty()) logln("Legacy owned-file migration skipped: %v", e);
  st.coresWritten = writeCoreFiles();
  std::string self = selfExePath();
  if (!self.empty()) removeFile(joinPath(dirName(self), std::string(kInstalledExeName) + ".old"));
  // The packages of earlier update attempts: an attempt that got this far
  // has installed or failed, and nobody reads its folder again.
  if (VerifiedDir owned = verifiedOwnedAppDir(dir); owned.err.empty()) removeOldUpdateFolders(owned.path);
  // In the background so the window is not delayed; every reader of the
  // country waits for this answer instead.
  startDetectUserCC();
  // zapret: our servers into its exclusions, and engines a crashed run
  // paused started again.
  startTask([] { zapretExcludeOurIPs(); });
  startTask(resumeZapretAfterVPN);
  st.proceed = true;
  return st;
}

// The shutdown's first steps: every abort test fires, operations end, the
// Roblox guard stops and takes its hosts block away, the connection is torn down.
static void beginShutdown() {
  exiting = true;
  ops.cancelAll();
  stopRobloxGuard();
  robloxHostsChange(false);
  std::lock_guard<std::mutex> lock(connMu);
  teardownConn();
}

// Around the start of the install step: what the shutdown undoes first goes
// before it starts (the step installs only after this process has ended, and
// the end of main runs the whole shutdown); a step that did not start gives
// normal operation back.
void setUpdateInstallSink() {
  setInstallSink(InstallSink{beginShutdown,
                             [] {
                               exiting = false;
                               startRobloxGuard();
                             },
                             [] {
                               startTask([] {
                                 std::this_thread::sleep_for(Ms(600));
                                 if (Host* h = activeHost(); h && h->quit) h->quit();
                               });
                             }});
}

void startupAfterWindow() {
  logln("===== %s v%s старт (webview2) =====", kProductName, kAppVersion);
  setUpdateInstallSink();
  std::lock_guard<std::mutex> lock(shipperMu);
  if (!shipper.joinable()) shipper = std::thread(logShipperLoop);
  ksStartup();
  startStatReporter();
  dcApply();
  // Beside the window, not before it: a network that swallows the service's
  // hosts must not hold every start for the check's 5 s.
  // The test world's update scenarios turn it off to count their own requests.
  const char* check = std::getenv("ORBELLINE_STARTUP_UPDATE");
  if (!check || std::string(check) != "off") startTask(autoUpdateOnStartup);
  // Once the page can receive it: a push before the window exists is dropped.
  startTask([] {
    initCoreVersions({{kXrayName, xrayPath()}, {kSingBoxName, singBoxPath()}, {kHysteriaName, hysteriaPath()}});
  });
}

bool cleanupOnExit() {
  // Once: a second caller (a signal during the first) waits for it and gets its answer.
  static std::mutex cleanupMu;
  static std::optional<bool> outcome;
  std::lock_guard<std::mutex> once(cleanupMu);
  if (outcome) return *outcome;

  beginShutdown();
  // zapret was stopped for the tunnel only: quitting gives it back now, not
  // at the next start.
  resumeZapretAfterVPN();
  // Cleared, not left to Discord to notice the closed socket.
  dcShutdown();
  // Before the block is lifted: no supervision task may act after that.
  if (!stopSupervision(Ms(5000))) logln("Выход: наблюдение за подключением не завершилось вовремя");
  // Probe tasks end within one connect limit once exiting is set.
  waitProbeTasks(Ms(6000));
  killSwitchShutdown();
  {
    std::lock_guard<std::mutex> lock(shipperMu);
    shipperCv.notify_all();
  }
  if (shipper.joinable() && shipper.get_id() != std::this_thread::get_id()) shipper.join();
  stopUserProtection();
  // `exiting` ends operations, polls and the reporter at their next check;
  // what is left is network I/O: a short grace, then every transfer is cut.
  bool ended = waitUserOpsIdle(Ms(kOpsGraceMs)) && waitTasks(Ms(kTasksGraceMs));
  if (!ended) {
    httpAbortAll();
    ended = waitTasks(Ms(kTasksCutMs));
  }
  closeTasks();
  if (!ended) logln("Выход: фоновые задачи не завершились вовремя (%d), процесс завершается без ожидания", runningTasks());
  {
    std::lock_guard<std::mutex> lock(instanceMu);
    releaseSingleInstance(heldInstance);
  }
  outcome = ended;
  return ended;
}

void endProcessNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orb
