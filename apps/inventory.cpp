#include "apps/inventory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "apps/icons.h"
#include "apps/split.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "os/fs.h"
#include "os/platform.h"
#include "os/process.h"
#include "os/tasks.h"
#include "util/textutil.h"

namespace orb {

namespace {

const char* kCacheFile = "apps_cache.json";
// 21600 seconds in nanoseconds, the unit of the file times it is compared with; the product needs
// 64 bits.
constexpr int64_t kFreshNs = int64_t(21600) * 1000000000;

// Names that contain any of these are installers, crash reporters, VPN or proxy tools.
const char* const kBadParts[] = {
    "unins",      "uninstall",  "setup",       "crashpad",    "crashhandler", "crashreport", "vcredist",
    "vc_redist",  "dxsetup",    "updater",     "update.exe",  "installer",    "wireguard",   "openvpn",
    "nordvpn",    "expressvpn", "protonvpn",   "amnezia",     "hiddify",      "nekoray",     "nekobox",
    "v2ray",      "v2fly",      "qv2ray",      "mihomo",      "clash-verge",  "clashn",      "clash for windows",
    "windscribe", "surfshark",  "mullvad",     "cyberghost",  "tunnelbear",   "psiphon",     "shadowsocks",
    "tailscale",  "zerotier",   "softether",   "browsec",     "singbox",      "sing-box",    "hysteria",
};
// Whole names. Each Windows name also stands for the same program without
// ".exe", as it is called elsewhere; wg and wg-quick are WireGuard's own tools.
const char* const kBadNames[] = {
    "hola.exe",    "warp.exe",     "xray.exe",    "throne.exe",    "hamachi.exe",   "outline.exe",
    "hysteria.exe", "sing-box.exe", "warp-svc.exe", "orbelline.exe", "radmin vpn.exe", "wg",
    "wg-quick",
};

// The strict size check keeps a name that is nothing but the suffix whole, so the display name
// never becomes empty.
std::string withoutSuffix(const std::string& name) {
  std::string suf = programSuffix();
  if (!suf.empty() && name.size() > suf.size() && equalsIgnoreCase(name.substr(name.size() - suf.size()), suf))
    return name.substr(0, name.size() - suf.size());
  return name;
}

bool hasSuffix(const std::string& lowerName) { return endsWith(lowerName, toLower(programSuffix())); }

// Guards refreshRunning's waiters.
std::mutex refreshMu;
std::condition_variable refreshCv;
bool refreshRunning = false;

void refreshNow() {
  std::string list = enumAppsJSON(systemAppSources());
  // An empty result neither overwrites the cache nor reaches the page, so the previous list stays
  // in use.
  if (list.empty() || list == "[]") return;
  if (Error e = writeFileWhole(appPath(kCacheFile), list, 0600, false); !e.empty())
    logln("Apps: не записать apps_cache.json: %v", e);
  // Reached after a failed write too: the page still gets the new list, and only the cache stays
  // old.
  push("try{obApps(" + list + ")}catch(e){}");
}

// One refresh at a time: a page that opens the screen again and again does
// not stack up list builds.
void startRefresh() {
  {
    std::lock_guard<std::mutex> lock(refreshMu);
    if (refreshRunning) return;
    refreshRunning = true;
  }
  bool started = startTask([] {
    try {
      refreshNow();
    } catch (...) {
    }
    // Reached after an exception as well; a flag left set would turn away every later refresh.
    std::lock_guard<std::mutex> lock(refreshMu);
    refreshRunning = false;
    refreshCv.notify_all();
  });
  // The task will never run, so the flag it would have cleared is cleared here.
  if (!started) {
    std::lock_guard<std::mutex> lock(refreshMu);
    refreshRunning = false;
    refreshCv.notify_all();
  }
}

}  // namespace

std::string appsJSON(const std::vector<appEntry>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); i++) {
    const appEntry& r = rows[i];
    if (i) out += ",";
    out += "{\"n\":" + jsonQuote(r.N) + ",\"d\":" + jsonQuote(r.D) + ",\"ic\":" + jsonQuote(r.Ic) +
           ",\"r\":" + (r.R ? "true" : "false") + "}";
  }
  return out + "]";
}

bool isUpdateName(const std::string& name) {
  // Case matters here: "KB500" counts as an update, "kbtool" does not.
  if (startsWith(name, "KB")) return true;
  std::string low = toLower(name);
  return contains(low, "update for ") || contains(low, "security update") || contains(low, "hotfix") ||
         contains(low, "redistributable") || startsWith(low, "microsoft visual c++");
}

bool badExe(const std::string& lowerName) {
  for (const char* p : kBadParts)
    if (contains(lowerName, p)) return true;
  for (const char* n : kBadNames) {
    std::string name = n;
    // "warp.exe" also matches "warp" (8 - 4 characters kept), but not a longer name such as
    // "warpinator".
    if (lowerName == name || (endsWith(name, ".exe") && lowerName == name.substr(0, name.size() - 4))) return true;
  }
  // This client, under whatever name it was installed.
  static const std::string self = toLower(selfExeName());
  return lowerName == self || lowerName == toLower(kInstalledExeName);
}

std::set<std::string> runningSet() {
  std::set<std::string> out;
  for (const ProcInfo& p : processSnapshot()) {
    // The image's own name: the short name is cut at 15 characters here.
    std::string n = p.imagePath.empty() ? p.name : baseName(p.imagePath);
    if (!n.empty()) out.insert(toLower(n));
  }
  return out;
}

AppSources systemAppSources() {
  return AppSources{installedApps, windowProcessIds, iconDataURI};
}

std::vector<appEntry> runningApps(const AppSources& src) {
  std::vector<appEntry> out;
  std::set<uint64_t> pids = src.windowPids();
  if (pids.empty()) return out;
  std::set<std::string> taken;
  for (const ProcInfo& p : processSnapshot()) {
    if (!pids.count(p.id) || p.imagePath.empty()) continue;
    std::string n = baseName(p.imagePath);
    // A deleted image (an update replaced it) shows as "name (deleted)".
    if (endsWith(n, " (deleted)")) n.resize(n.size() - 10);
    std::string low = toLower(n);
    // The insert comes last, so only accepted names are recorded, and several processes of one
    // program give one row.
    if (n.empty() || !hasSuffix(low) || badExe(low) || !taken.insert(low).second) continue;
    out.push_back(appEntry{n, withoutSuffix(n), "", true});
  }
  return out;
}

std::vector<appEntry> savedAppsFallback() {
  std::vector<appEntry> out;
  for (const std::string& n : loadSplit().Apps) out.push_back(appEntry{n, withoutSuffix(n), "", false});
  return out;
}

// Any exception while gathering falls back to the saved names, so the caller still gets an array.
std::string enumAppsJSON(const AppSources& src) {
  try {
    std::set<std::string> running = runningSet();
    std::set<std::string> seen;
    std::vector<appEntry> rows;
    for (const InstalledApp& a : src.installed()) {
      std::string low = toLower(a.exe);
      if (a.exe.empty() || a.name.empty() || isUpdateName(a.name) || !hasSuffix(low) || badExe(low)) continue;
      // Recorded only after the filters, so an entry dropped for its display name does not block a
      // later one with the same file name. Duplicates leave before their icon is rendered.
      if (!seen.insert(low).second) continue;
      rows.push_back(appEntry{a.exe, a.name, src.icon(a.icon), running.count(low) > 0});
    }
    for (appEntry& r : runningApps(src))
      if (seen.insert(toLower(r.N)).second) rows.push_back(std::move(r));
    splitCfg split = loadSplit();
    std::vector<std::string> stored = split.Apps;
    stored.insert(stored.end(), split.Except.begin(), split.Except.end());
    // No badExe or suffix check here: a name already stored in the settings stays visible in the
    // picker.
    for (const std::string& n : stored) {
      std::string low = toLower(n);
      if (!seen.insert(low).second) continue;
      rows.push_back(appEntry{n, withoutSuffix(n), "", running.count(low) > 0});
    }
    // Stable, so rows with equal display names keep the order of their sources.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const appEntry& a, const appEntry& b) { return toLower(a.D) < toLower(b.D); });
    return appsJSON(rows);
  } catch (...) {
    return appsJSON(savedAppsFallback());
  }
}

std::string goListApps() {
  std::string path = appPath(kCacheFile);
  auto text = readFile(path);
  // "[]" is two characters long, so a cached empty list counts as no cache.
  if (!text || text->size() <= 2) {
    startRefresh();
    return "[]";
  }
  auto mod = fileModTimeNs(path);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // Entries installed or removed since the cache was written make it stale too.
  if (!mod || now - *mod >= kFreshNs || installedAppsStamp() > *mod) startRefresh();
  // Stale text is still returned; the refresh pushes its replacement later.
  return *text;
}

// Returns true at once when no refresh is running, and false if one outlasts the wait.
bool waitAppsRefresh(int ms) {
  std::unique_lock<std::mutex> lock(refreshMu);
  return refreshCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return !refreshRunning; });
}

}  // namespace orb
