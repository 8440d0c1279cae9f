#include "system/killswitch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "os/firewall.h"
#include "os/socket.h"
#include "util/textutil.h"

namespace orb {

std::atomic<bool> ksEnabled{false};

namespace {

std::mutex ksMu;  // guards ksApplied, ksAppliedTunnel, ksAppliedBases, ksUnsure, ksLoggedFault, ksToldFault, ksToldChange, ksClosed
bool ksApplied = false;
bool ksAppliedTunnel = false;  // the block in place lets the tunnel through
std::vector<std::string> ksAppliedBases;  // the service addresses the block in place lets through
// The firewall may hold something other than what ksApplied says: nothing
// has been looked at since the start, or a command failed (an earlier block
// a failed renewal left, a block a failed lift could not remove). The next
// transition runs either way.
bool ksUnsure = false;
std::string ksLoggedFault;  // the failure logged last; "" after a success
// The failure the page was told last, and which change of the switch it
// answered: a refresh already running when the user flips the switch meets
// the same failure, and one message is enough for one change.
std::string ksToldFault;
uint64_t ksToldChange = 0;
std::atomic<uint64_t> ksUserChanges{0};  // goKillSwitch calls so far
bool ksClosed = false;      // shut down: the block is never applied again

std::mutex ksTaskMu;  // guards ksTask, ksPending, ksPendingByUser, ksRunning, ksStop
std::condition_variable ksTaskCv;
std::thread ksTask;
bool ksPending = false;
bool ksPendingByUser = false;
bool ksRunning = false;
bool ksStop = false;

std::string userMessage(bool applying, const FirewallResult& r) {
  std::string head = applying ? "Kill switch не включён: " : "Kill switch не снят: ";
  switch (r.fault) {
    case FirewallFault::denied:
      return head + "нужны права администратора (запустите Orbelline от root)";
    case FirewallFault::missing:
      return head + "не найдена программа nft (пакет nftables)";
    default:
      return head + "сетевой фильтр не принял правила (см. логи)" +
             (applying ? "" : ". Снять вручную: nft delete table inet orbelline");
  }
}

enum class Step { apply, lift, check };

// Logs a failure once while it repeats. The page hears of a block that could
// not be put in place when that is new, and of a failure the user's own
// change met; a lift that fails on its own is only logged.
void reportLocked(Step step, const FirewallResult& r, bool byUser) {
  static const char* const kLog[] = {"Kill switch: блокировка не включена — %v", "Kill switch: блокировка не снята — %v",
                                     "Kill switch: оставшаяся блокировка не проверена — %v"};
  std::string what = std::to_string(static_cast<int>(step)) + ": " + r.detail;
  bool fresh = what != ksLoggedFault;
  if (fresh) {
    logln(kLog[static_cast<int>(step)], r.detail);
    ksLoggedFault = what;
  }
  bool applying = step == Step::apply;
  uint64_t change = ksUserChanges;
  if (((byUser && step != Step::check) || (fresh && applying)) &&
      (what != ksToldFault || change != ksToldChange)) {
    ksToldFault = what;
    ksToldChange = change;
    push("toast(" + jsonQuote(userMessage(applying, r)) + ",'var(--bad)')");
  }
}

void applyLocked(bool byUser, bool tunnel, const std::vector<std::string>& bases = {}) {
  if (ksClosed || (ksApplied && !ksUnsure && ksAppliedTunnel == tunnel && ksAppliedBases == bases)) return;
  std::vector<std::string> allowed = ksAllowed(ownIPList, localSubnets());
  allowed.insert(allowed.end(), bases.begin(), bases.end());
  FirewallBlock block(std::move(allowed));
  if (tunnel) {
    block.tunnelIface = kTunIface;
    block.coreMark = kTunCoreMark;
  }
  FirewallResult r = firewallBlock(block);
  if (!r.ok()) {
    ksApplied = false;
    ksUnsure = true;
    reportLocked(Step::apply, r, byUser);
    return;
  }
  ksApplied = true;
  ksAppliedTunnel = tunnel;
  ksAppliedBases = bases;
  ksUnsure = false;
  ksLoggedFault.clear();
  ksToldFault.clear();
}

void clearLocked(bool byUser) {
  if (!ksApplied && !ksUnsure) return;
  FirewallResult r = firewallLift();
  if (!r.ok()) {
    if (!ksApplied && (r.fault == FirewallFault::denied || r.fault == FirewallFault::missing)) {
      // Only a look for a block an earlier run may have left; without rights
      // or nft this process neither put one in place nor can remove one, so
      // it is said once and not tried again at every refresh (the start of
      // every run as a normal user comes here).
      ksUnsure = false;
      reportLocked(Step::check, r, byUser);
      return;
    }
    // Still blocking as far as anyone can tell; the next lift tries again.
    ksApplied = true;
    ksUnsure = true;
    reportLocked(Step::lift, r, byUser);
    return;
  }
  ksApplied = false;
  ksUnsure = false;
  ksLoggedFault.clear();
  ksToldFault.clear();
}

// Caller holds connMu.
void refreshLocked(bool byUser) {
  const ConnState& s = connState;
  KsPolicy p = ksPolicyFor(ksEnabled, s.connOn, recovering, s.curMode);
  // Looked up before ksMu: a name lookup may wait for the resolver, which the
  // block lets through.
  std::vector<std::string> bases;
  if (p.bases)
    for (const std::string& host : ksBaseHosts(deploy().bases))
      for (std::string& a : hostAddresses(host))
        if (std::find(bases.begin(), bases.end(), a) == bases.end()) bases.push_back(std::move(a));
  std::lock_guard<std::mutex> l(ksMu);
  if (p.block || p.tunnel) applyLocked(byUser, p.tunnel, bases);
  else clearLocked(byUser);
}

void taskLoop() {
  std::unique_lock<std::mutex> t(ksTaskMu);
  for (;;) {
    ksTaskCv.wait(t, [] { return ksStop || ksPending; });
    if (ksStop) return;
    bool byUser = ksPendingByUser;
    ksPending = ksPendingByUser = false;
    ksRunning = true;
    t.unlock();
    {
      std::lock_guard<std::mutex> c(connMu);
      refreshLocked(byUser);
    }
    t.lock();
    ksRunning = false;
    ksTaskCv.notify_all();
  }
}

}  // namespace

KsPolicy ksPolicyFor(bool enabled, bool connOn, bool recovering, const std::string& mode) {
  KsPolicy p;
  p.block = enabled && (!connOn || recovering);
  // A whole-computer tunnel that is up keeps the block with the tunnel let
  // through: when its core dies, the device and its routes vanish before
  // anyone can react, and the traffic would leave by the plain interface.
  p.tunnel = enabled && !p.block && mode == "tun";
  p.bases = p.block && recovering;
  return p;
}

bool ksConnectLifts(bool enabled, bool recovering) { return enabled && !recovering; }

std::vector<std::string> ksBaseHosts(const std::vector<std::string>& bases) {
  std::vector<std::string> out;
  for (const std::string& b : bases) {
    size_t start = b.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = b.find_first_of("/?#", start);
    std::string host = b.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      host = close == std::string::npos ? "" : host.substr(1, close - 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
      host.resize(colon);
    }
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

std::vector<std::string> ksAllowed(const std::string& ownIPs, const std::vector<std::string>& subnets) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= ownIPs.size()) {
    size_t j = ownIPs.find(',', i);
    if (j == std::string::npos) j = ownIPs.size();
    if (std::string a = trim(std::string_view(ownIPs).substr(i, j - i)); !a.empty()) out.push_back(a);
    i = j + 1;
  }
  out.push_back("127.0.0.1");
  out.insert(out.end(), subnets.begin(), subnets.end());
  for (const char* a : {"224.0.0.0/4", "255.255.255.255", "fe80::/10", "ff00::/8"}) out.push_back(a);
  return out;
}

void killSwitchClear() {
  std::lock_guard<std::mutex> l(ksMu);
  clearLocked(false);
}

void ksRefresh() { refreshLocked(false); }

void ksRefreshAsync(bool byUser) {
  std::lock_guard<std::mutex> t(ksTaskMu);
  if (ksStop) return;
  ksPending = true;
  ksPendingByUser = ksPendingByUser || byUser;
  if (!ksTask.joinable()) ksTask = std::thread(taskLoop);
  ksTaskCv.notify_all();
}

void ksStartup() {
  bool on = killSwitchSettingOn();
  ksEnabled = on;
  {
    // A crashed run may have left a block, or none: the first refresh acts
    // whichever way it decides, even when a change of the switch merged
    // into it (believing the opposite of the setting would turn that
    // change into a no-op).
    std::lock_guard<std::mutex> l(ksMu);
    ksApplied = false;
    ksUnsure = true;
    ksClosed = false;
  }
  {
    std::lock_guard<std::mutex> t(ksTaskMu);
    ksStop = false;
  }
  ksRefreshAsync(false);
}

void killSwitchShutdown() {
  std::thread task;
  {
    std::lock_guard<std::mutex> t(ksTaskMu);
    ksStop = true;
    ksPending = ksPendingByUser = false;
    ksTaskCv.notify_all();
    task = std::move(ksTask);
  }
  if (task.joinable()) task.join();
  std::lock_guard<std::mutex> l(ksMu);
  ksClosed = true;
  clearLocked(false);
}

bool ksAppliedNow() {
  std::lock_guard<std::mutex> l(ksMu);
  return ksApplied;
}

bool ksRefreshIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> t(ksTaskMu);
  return ksTaskCv.wait_for(t, limit, [] { return !ksPending && !ksRunning; });
}

std::string goKillSwitch(const std::string& value) {
  bool on = value == "1" || value == "true";
  ++ksUserChanges;
  ksEnabled = on;
  writeFlagFile("killswitch.txt", on ? "1" : "0");
  logln(on ? "Kill switch: ВКЛ" : "Kill switch: ВЫКЛ");
  ksRefreshAsync(true);
  return "";
}

std::string goKillSwitchState() { return killSwitchSetting(); }

}  // namespace orb
