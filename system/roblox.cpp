#include "system/roblox.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "coreconfig/rudata.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "os/fs.h"
#include "os/hosts.h"
#include "os/paths.h"
#include "os/procscan.h"
#include "system/conflicts.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {


// Every hosts edit: the guard task, the binding, start-up and shutdown.
std::mutex hostsMu;  // guards hostsFault, hostsInPlaceTold
std::string hostsFault;  // the failure logged last; "" after a clean edit
// Set after the first in-place rewrite has been logged, so that message appears once per run.
bool hostsInPlaceTold = false;

// The running guard task's signals; absent when none runs.
struct GuardSignals {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
};
std::mutex guardMu;  // guards guardSig, guardThread
// The loop holds its own reference, so the signals outlive a reset here. Non-null means a guard
// was started and has not been stopped yet.
std::shared_ptr<GuardSignals> guardSig;
std::thread guardThread;

// Exact comparison against a lower-case list, so the caller must lower-case the name first.
bool isRobloxName(const std::string& lowerName) {
  const auto& names = robloxProcessNames();
  return std::find(names.begin(), names.end(), lowerName) != names.end();
}

// A failure repeated every 1.2 s is logged once until an edit goes through.
void reportHosts(const char* fmt, const std::string& err) {
  // The format is part of the remembered text, so a write failure and a sync failure with the same
  // error count as different. The caller holds hostsMu.
  std::string what = std::string(fmt) + err;
  if (what == hostsFault) return;
  hostsFault = what;
  logln(fmt, err);
}

// A copy of the fields the guard decides on, so the rest of a tick runs without connMu. The
// defaults read as disconnected, which is what ticks see until the first successful read.
struct ConnView {
  bool on = false;
  std::string mode;
  splitCfg split;
};

// A connect or a restart may hold connMu for long: the guard keeps the state
// it saw last rather than wait out a connect.
void readConn(ConnView& v) {
  // 30 tries 10 ms apart: after about 300 ms without the lock, v is left as it was.
  for (int i = 0; i < 30; ++i) {
    std::unique_lock<std::mutex> l(connMu, std::try_to_lock);
    if (l.owns_lock()) {
      v.on = connState.connOn;
      v.mode = connState.curMode;
      v.split = connState.curSplit;
      return;
    }
    std::this_thread::sleep_for(Ms(10));
  }
}

// The name travels with the id so that the stop can check the id still belongs to the same
// program.
struct Found {
  uint64_t id;
  std::string name;  // lower case
};

std::vector<Found> robloxProcesses() {
  std::vector<Found> out;
  std::string low;
  // Owners are read again, with the name, by the stop itself.
  forEachProcess([&](const ProcessEntry& p) {
    // Names under five characters are dropped before the lower-casing and the search, so a listed
    // name needs at least five to be found.
    if (!p.trusted || p.fileName.size() < 5) return;
    assignLower(low, p.fileName);
    if (isRobloxName(low)) out.push_back({p.id, low});
  });
  return out;
}

// Closes the process and what it started; false when the stop signal came.
bool closeRoblox(const std::vector<Found>& found, GuardSignals& sig) {
  Self self{currentProcessId(), currentUserId(), currentImagePath(), appDir()};
  for (const Found& f : found) {
    {
      // Held only to read the flag, not during the stop below, so stopRobloxGuard can raise it
      // while a process is being closed.
      std::lock_guard<std::mutex> l(sig.mu);
      if (sig.stop) return false;
    }
    // Its children are listed while it still holds them.
    std::vector<uint64_t> kids = descendantsOf(f.id);
    std::optional<uint32_t> owner;
    StopResult r = stopProcessIf(
        f.id,
        [&](const RunningProcess& p) {
          // The id may have passed to another process since the scan, so the name is compared
          // again at the moment of the stop.
          if (!mayStopAny(p, self) || toLower(p.fileName) != f.name) return false;
          owner = p.uid;
          return true;
        },
        Ms(0));
    // Skipping here also keeps the dereference of owner below valid, since only an accepted
    // process fills it.
    if (!r.matched) continue;
    for (uint64_t k : kids)
      stopProcessIf(k, [&](const RunningProcess& p) { return mayStopAny(p, self) && p.uid == *owner; }, Ms(0));
  }
  return true;
}

// One tick; false when the stop signal came.
bool guardTick(GuardSignals& sig, bool& warned, ConnView& conn) {
  readConn(conn);
  bool eligible = robloxGuardEligible(conn.on, conn.mode, conn.split.Mode, conn.split.Apps, conn.split.Except);
  std::string text = robloxWarningText(conn.on, conn.mode, eligible);
  if (!robloxGuardOn() || eligible) {
    robloxHostsChange(false);
    // Re-arms the warning for the next time Roblox has to be closed.
    warned = false;
    return true;
  }
  robloxHostsChange(true);
  std::vector<Found> found = robloxProcesses();
  if (found.empty()) {
    warned = false;
    return true;
  }
  if (!closeRoblox(found, sig)) return false;
  // Ticks that find, find, find nothing and find again warn on the first and the fourth: the flag
  // holds while processes keep turning up and drops on a tick without them.
  if (!warned) {
    std::vector<std::string> seen;
    std::string names;
    for (const Found& f : found)
      if (std::find(seen.begin(), seen.end(), f.name) == seen.end()) {
        seen.push_back(f.name);
        names += (names.empty() ? "" : ", ") + f.name;
      }
    logln("Roblox закрыт (%s): %s", names, text);
    robloxWarn(text);
  }
  warned = true;
  return true;
}

void robloxGuardLoop(std::shared_ptr<GuardSignals> sig) {
  bool warned = false;
  ConnView conn;
  Ms period = scaled(Ms(1200));
  // The first tick comes one full period after the start, not at once.
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(sig->mu);
      // True means stop was raised, even in mid-wait; false means the deadline passed and a tick
      // is due.
      if (sig->cv.wait_until(l, next, [&] { return sig->stop; })) return;
    }
    // A ticker: a slow tick delays the next one, never crowds them.
    next += period;
    // With a 1200 ms period, a tick due at 1200 that ends at 2000 leaves the next at 2400; one
    // that ends at 3000 moves it to 4200 instead of running the missed one.
    if (next < Clock::now()) next = Clock::now() + period;
    if (!guardTick(*sig, warned, conn)) return;
  }
}

}  // namespace

bool robloxGuardOn() { return robloxGuardEnabled(); }

const std::vector<std::string>& robloxProcessNames() {
  // Built once, on first use, so a later change to the deployment's list is not picked up.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const std::string& n : robloxFamily()) out.push_back(toLower(n));
    for (const std::string& n : deploy().robloxProcesses) {
      std::string l = toLower(n);
      if (!l.empty() && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
    return out;
  }();
  return names;
}

bool anyRobloxInApps(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return isRobloxName(toLower(n)); });
}

// One Roblox name is enough to decide either list mode: an empty "apps" list gives false, an empty
// "except" list gives true. An unknown split mode counts as not carried.
bool robloxGuardEligible(bool connected, const std::string& mode, const std::string& splitMode,
                         const std::vector<std::string>& apps, const std::vector<std::string>& except) {
  if (!connected || mode != "tun") return false;
  if (splitMode == "all") return true;
  if (splitMode == "apps") return anyRobloxInApps(apps);
  if (splitMode == "except") return !anyRobloxInApps(except);
  return false;
}

// Tested in order: without a connection the mode is not looked at, and the last text is left for a
// tun connection whose split leaves Roblox out.
std::string robloxWarningText(bool connected, const std::string& mode, bool eligible) {
  if (eligible) return "";
  if (!connected) return "Для Roblox подключите VPN в режиме TUN.";
  if (mode != "tun") return "Proxy не туннелирует весь трафик Roblox. Выберите режим TUN и переподключитесь.";
  return "Roblox не включён в активный TUN-маршрут. Добавьте его в выбранные приложения или уберите из исключений и "
         "переподключитесь.";
}

std::string robloxHostsPath() { return hostsFilePath(); }

bool robloxHostsChangeAt(const std::string& path, bool enable) {
  std::lock_guard<std::mutex> lock(hostsMu);
  if (enable && (exiting || !robloxGuardOn())) return false;
  // Removing runs every tick while the guard is off: a file without our
  // markers is only read, so a user who may not write it hears nothing.
  if (!enable) {
    std::optional<std::string> now = readFileLimited(path, kHostsMax, true).content;
    if (now && now->find("# ORBELLINE-ROBLOX-BLOCK-") == std::string::npos) return false;
  }
  std::string refused;
  FileEditResult r = editHostsBlock(path, enable, deploy().robloxDomains, refused);
  switch (r.stage) {
    case EditStage::open: reportHosts("Hosts edit skipped: %v", r.err); break;
    case EditStage::read:
    case EditStage::tooBig: break;
    case EditStage::write: reportHosts("Hosts write failed: %v", r.err); break;
    case EditStage::truncate: reportHosts("Hosts truncate failed: %v", r.err); break;
    case EditStage::sync: reportHosts("Hosts sync failed: %v", r.err); break;
    case EditStage::done:
      if (!refused.empty()) reportHosts("Hosts edit refused: %v", refused);
      else hostsFault.clear();
      break;
  }
  if (r.inPlace && r.changed && !hostsInPlaceTold) {
    hostsInPlaceTold = true;
    logln("Hosts: %s не заменить новым файлом (точка монтирования) — переписан на месте", path);
  }
  return r.changed;
}

bool robloxHostsChange(bool enable) { return robloxHostsChangeAt(robloxHostsPath(), enable); }

void robloxRepairAtStart() {
  if (robloxGuardOn()) return;
  if (robloxHostsChange(false))
    logln("Старт: снят блок Roblox в hosts, оставшийся после аварийного завершения прошлого сеанса");
}

void startRobloxGuard() {
  std::lock_guard<std::mutex> lock(guardMu);
  if (guardSig || exiting) return;
  auto sig = std::make_shared<GuardSignals>();
  try {
    guardThread = std::thread(robloxGuardLoop, sig);
  } catch (const std::exception& e) {
    logln("Roblox: проверка не запущена: %v", e.what());
    return;
  }
  // Stored only after the thread has started, so a failed start leaves the way open for another
  // attempt.
  guardSig = sig;
}

void stopRobloxGuard() {
  std::lock_guard<std::mutex> lock(guardMu);
  if (!guardSig) return;
  {
    // Raised under the mutex, so the loop cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard<std::mutex> l(guardSig->mu);
    guardSig->stop = true;
  }
  guardSig->cv.notify_all();
  // Bounded: the task checks the signal between processes, and each stop
  // waits at most a second for its process to end.
  if (guardThread.joinable()) guardThread.join();
  guardSig.reset();
}

std::vector<std::string> runningRoblox() {
  std::vector<std::string> names;
  for (Found& f : robloxProcesses())
    if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(std::move(f.name));
  return names;
}

void robloxWarn(const std::string& text) {
  try {
    if (!presentWindow()) return;
    push("try{robloxBlocked(" + jsonQuote(text) + ")}catch(e){}");
  } catch (...) {
  }
}

std::string goRobloxGuard(const std::string& value) {
  bool on = value == "1" || value == "true";
  writeFlagFile("robloxguard.txt", on ? "1" : "0");
  // Removed at once rather than at the next tick. Switching on does nothing here; the loop acts on
  // it.
  if (!on) robloxHostsChange(false);
  return "ok";
}

std::string goRobloxGuardState() { return robloxGuardOn() ? "1" : "0"; }

}  // namespace orb
