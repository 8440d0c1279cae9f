#include "system/conflicts.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "os/privhelper.h"
#include "os/process.h"
#include "os/tasks.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

// Must equal what conflictReport produces for empty lists, or a first refresh that finds nothing
// would count as a change and be pushed.
constexpr const char* kEmptyReport = "{\"hard\":[],\"soft\":[]}";

bool hasUsableIPv4(const NetInterface& i) {
  for (const std::string& a : i.ipv4) {
    if (a.rfind("127.", 0) == 0 || a.rfind("169.254.", 0) == 0) continue;
    return true;
  }
  return false;
}

bool insideDir(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.size() <= dir.size()) return false;
  // The closing slash keeps a sibling out: with dir "/opt/orb", "/opt/orb/core" matches but
  // "/opt/orbit/core" does not.
  std::string d = dir.back() == '/' ? dir : dir + "/";
  return path.compare(0, d.size(), d) == 0;
}

std::mutex conflictMu;  // guards cachedReport, lastRefresh, refreshing
std::string cachedReport = kEmptyReport;
std::optional<Clock::time_point> lastRefresh;  // none before the first refresh
bool refreshing = false;

void refreshConflicts() {
  // The scan runs before the lock is taken, so goConflicts can hand out the old report meanwhile.
  std::string text = conflictReport(detectConflicts());
  bool changed;
  {
    std::lock_guard<std::mutex> l(conflictMu);
    changed = text != cachedReport;
    cachedReport = text;
    lastRefresh = Clock::now();
    refreshing = false;
  }
  if (changed) push("obConflicts(" + text + ")");
}

}  // namespace

std::string foreignTunnelIn(const std::vector<NetInterface>& ifs, const std::vector<std::string>& knownNames) {
  for (const NetInterface& i : ifs) {
    if (!i.up || i.loopback || i.hasHwAddr) continue;
    std::string n = toLower(i.name);
    bool ours = false;
    for (const char* skip : {"orbelline", "isatap", "teredo", "loopback"})
      if (n.find(skip) != std::string::npos) ours = true;
    if (ours) continue;
    bool known = std::any_of(knownNames.begin(), knownNames.end(), [&](const std::string& k) { return toLower(k) == n; });
    // An interface of another kind still counts if its whole name, ignoring case, is in
    // knownNames.
    bool tunnel = i.kind == "tun" || i.kind == "wireguard" || i.kind == "none";
    if ((tunnel || known) && hasUsableIPv4(i)) return i.name;
  }
  return "";
}

Conflicts conflictsFrom(const std::vector<std::string>& fileNames, const std::string& tunnel, const Deploy& d) {
  std::vector<std::string> names;
  names.reserve(fileNames.size());
  for (const std::string& n : fileNames) names.push_back(toLower(n));
  std::sort(names.begin(), names.end());
  auto running = [&](const std::string& file) { return std::binary_search(names.begin(), names.end(), toLower(file)); };
  Conflicts c;
  // Several files may share one label, which is then listed once, at the position of its first
  // running file.
  for (const auto& [file, label] : d.dpiTools)
    if (running(file) && std::find(c.soft.begin(), c.soft.end(), label) == c.soft.end()) c.soft.push_back(label);
  // A client that runs without a tunnel is not reported. With a tunnel, the first running entry in
  // vpnClients order gives the label; if none runs, the interface name does, as in "другой VPN
  // (tun0)".
  if (!tunnel.empty()) {
    std::string label = "другой VPN (" + tunnel + ")";
    for (const auto& [file, l] : d.vpnClients)
      if (running(file)) {
        label = l;
        break;
      }
    c.hard.push_back(label);
  }
  return c;
}

std::string conflictReport(const Conflicts& c) {
  nlohmann::ordered_json j;
  j["hard"] = c.hard;
  j["soft"] = c.soft;
  return j.dump();
}

bool mayStopAny(const RunningProcess& p, const Self& self) {
  if (!p.trusted || p.id == self.pid) return false;
  // An unknown own image is skipped here, since an empty string would otherwise equal each empty
  // imagePath.
  if (!self.image.empty() && p.imagePath == self.image) return false;
  if (insideDir(p.imagePath, self.appDir)) return false;
  return self.uid == 0 || p.uid == self.uid;
}

// The process name is lowered and loses ".exe", so "Client.EXE" is looked up as "client". Entries
// of stopList are compared as they stand and must already have that form.
bool mayStop(const RunningProcess& p, const std::vector<std::string>& stopList, const Self& self) {
  if (!mayStopAny(p, self)) return false;
  std::string n = toLower(p.fileName);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  return std::find(stopList.begin(), stopList.end(), n) != stopList.end();
}

std::pair<bool, std::string> activeForeignTun() {
  std::string name = foreignTunnelIn(netInterfaces(), deploy().vpnTunnels);
  return {!name.empty(), name};
}

Conflicts detectConflicts() {
  const Deploy& d = deploy();
  // Only the names the lists hold are kept: the scan runs every 10 s among
  // hundreds of processes.
  std::vector<std::string> watched;
  for (const auto& [file, label] : d.dpiTools) watched.push_back(toLower(file));
  for (const auto& [file, label] : d.vpnClients) watched.push_back(toLower(file));
  std::sort(watched.begin(), watched.end());
  std::vector<std::string> names;
  std::string low;
  forEachProcess([&](const ProcessEntry& p) {
    assignLower(low, p.fileName);
    // Duplicates are dropped here, so many processes of one program add a single name.
    if (!low.empty() && std::binary_search(watched.begin(), watched.end(), low) &&
        std::find(names.begin(), names.end(), low) == names.end())
      names.push_back(low);
  });
  return conflictsFrom(names, activeForeignTun().second, d);
}

std::string conflictHint() {
  Conflicts c = detectConflicts();
  std::string out;
  for (const std::string& h : c.hard) out += (out.empty() ? "" : ", ") + h;
  return out;
}

void killConflictingVPNs() {
  if (!killVPNEnabled()) return;
  const Deploy& d = deploy();
  Self self{currentProcessId(), currentUserId(), currentImagePath(), appDir()};
  std::vector<std::string> stopped;
  // Without the rights the helper stops them, every user's and the services
  // too, from the deployment's own lists.
  if (useHelper()) {
    std::vector<std::string> names = d.vpnStop;
    names.insert(names.end(), d.vpnUnits.begin(), d.vpnUnits.end());
    HelperReply r = helperAsk({{"req", "vpn-stop"}, {"names", names}, {"spare", self.appDir}});
    if (!r.ok) {
      logln("Другие VPN/прокси: помощник не остановил их: %v", r.why);
      return;
    }
    for (const auto& x : r.body.value("stopped", nlohmann::json::array()))
      if (x.is_string()) stopped.push_back(x.get<std::string>());
  } else {
    // Services first: a service manager would start a killed daemon again.
    // They run as another user, so only root touches them.
    if (self.uid == 0 && !d.vpnUnits.empty()) {
      std::vector<std::string> argv = {"systemctl", "--no-ask-password", "is-active"};
      argv.insert(argv.end(), d.vpnUnits.begin(), d.vpnUnits.end());
      RunResult r = commandRunner()(argv, scaled(Ms(5000)));
      std::vector<std::string> states;
      size_t i = 0;
      while (i < r.output.size()) {
        size_t j = r.output.find('\n', i);
        if (j == std::string::npos) j = r.output.size();
        states.push_back(trim(r.output.substr(i, j - i)));
        i = j + 1;
      }
      for (size_t k = 0; k < d.vpnUnits.size() && k < states.size(); ++k) {
        if (states[k] != "active") continue;
        commandRunner()({"systemctl", "--no-ask-password", "stop", d.vpnUnits[k]}, scaled(Ms(15000)));
        stopped.push_back(d.vpnUnits[k]);
      }
    }
    auto accept = [&](const RunningProcess& p) { return mayStop(p, d.vpnStop, self); };
    for (const RunningProcess& p : runningProcesses()) {
      if (!accept(p)) continue;
      StopResult s = stopProcessIf(p.id, accept, scaled(Ms(1500)));
      if (!s.err.empty()) logln("Другие VPN/прокси: %s (pid %d) не остановлен: %v", p.fileName, p.id, s.err);
      else if (s.matched) stopped.push_back(p.fileName + " (pid " + std::to_string(p.id) + ")");
    }
  }
  if (!stopped.empty()) {
    std::string list;
    for (const std::string& s : stopped) list += (list.empty() ? "" : ", ") + s;
    logln("Другие VPN/прокси: остановлены: %s", list);
  }
  logln("Другие VPN/прокси: отключены перед подключением (как Happ)");
}

std::string goConflicts() {
  bool start = false;
  std::string text;
  {
    std::lock_guard<std::mutex> l(conflictMu);
    text = cachedReport;
    // Testing and setting the flag under one lock lets only one caller start a refresh, at the
    // earliest 8 s (before scaling) after the last one finished.
    if (!refreshing && (!lastRefresh || Clock::now() - *lastRefresh > scaled(Ms(8000)))) {
      refreshing = true;
      start = true;
    }
  }
  // Started outside the lock, which refreshConflicts takes itself. If the start fails, the flag
  // must be reset, or no later call would refresh; lastRefresh stays as it was, so the next call
  // may retry.
  if (start && !startTask(refreshConflicts)) {
    std::lock_guard<std::mutex> l(conflictMu);
    refreshing = false;
  }
  return text;
}

std::string goKillVpn(const std::string& value) {
  // Any other value, including "TRUE" or an empty one, switches the setting off.
  bool on = value == "1" || value == "true";
  writeFlagFile("killvpn.txt", on ? "1" : "0");
  logln(on ? "Отключать другие VPN перед подключением: ВКЛ" : "Отключать другие VPN перед подключением: ВЫКЛ");
  return "";
}

std::string goKillVpnState() { return killVPNEnabled() ? "1" : "0"; }

}  // namespace orb
