#include "system/sysproxy.h"

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/appdir.h"
#include "base/log.h"
#include "os/desktopproxy.h"
#include "os/paths.h"
#include "util/textutil.h"

namespace orb {

namespace {

// Set once the missing desktop proxy has been logged; it is said once per run.
std::atomic<bool> unavailableLogged{false};
// Set once a proxy set as root for another user has been logged; once per run.
std::atomic<bool> asRootLogged{false};

// The stores there are; none at all is logged once, never pretended away.
DesktopProxyRead readStores() {
  DesktopProxyRead r = readDesktopProxy();
  if (r.stores.empty() && !unavailableLogged.exchange(true))
    logln("Системный прокси: на этой машине недоступен (%s)", r.err.empty() ? std::string("нет настроек рабочего стола") : r.err);
  return r;
}

bool ours(const DesktopProxy& s) { return s.enabled && ownProxyAddr(s.server); }

// What ours replaced, by store.
using Saved = std::map<std::string, DesktopProxyValues>;

Saved readSaved() {
  Saved saved;
  std::optional<std::string> text = readFile(appPath(kSavedProxyFile));
  if (!text) return saved;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    logln("Системный прокси: файл %s повреждён и удалён, прежние настройки не восстановить", kSavedProxyFile);
    removeFile(appPath(kSavedProxyFile));
    return saved;
  }
  for (const auto& [store, values] : j.items()) {
    if (!values.is_object()) continue;
    DesktopProxyValues& v = saved[store];
    for (const auto& [key, value] : values.items()) {
      if (value.is_string()) v[key] = value.get<std::string>();
      else if (value.is_null()) v[key] = std::nullopt;
    }
  }
  return saved;
}

Error writeSaved(const Saved& saved) {
  if (saved.empty()) return removeFile(appPath(kSavedProxyFile));
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [store, values] : saved) {
    nlohmann::json& o = j[store] = nlohmann::json::object();
    for (const auto& [key, value] : values) o[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  return writeFileWhole(appPath(kSavedProxyFile), j.dump(), 0600);
}

}  // namespace

bool ownProxyAddr(std::string_view text) {
  std::string s = toLower(trim(text));
  std::string_view v = s;
  if (startsWith(v, "http://")) v.remove_prefix(7);
  if (startsWith(v, "https://")) v.remove_prefix(8);
  return v == kOwnProxyAddr;
}

Error setSystemProxy(const std::string& address) {
  // Root's own settings are set, never the user's: their browsers read theirs.
  if (rootForUser().forUser && !asRootLogged.exchange(true))
    logln("Системный прокси: клиент запущен от root — прокси задаётся в настройках root и не действует на браузеры "
          "пользователя; запускайте Orbelline от своего пользователя");
  DesktopProxyRead r = readStores();
  if (r.stores.empty()) return r.err.empty() ? "нет настроек рабочего стола" : r.err;
  Saved before = readSaved(), keep;
  Error result;
  std::set<std::string> ready;
  for (const auto& s : r.stores) {
    if (ours(s)) {
      // Already ours (a crash not yet repaired): what it replaced is saved
      // already, or was never known; ours is never saved as the user's.
      if (auto it = before.find(s.store); it != before.end()) keep.insert(*it);
      ready.insert(s.store);
      continue;
    }
    DesktopProxyValues v;
    if (Error e = readDesktopProxyValues(s.store, v); !e.empty()) {
      logln("Системный прокси: не включён (%s): прежние настройки не прочитать: %s", s.store, e);
      result = e;
      continue;
    }
    keep[s.store] = std::move(v);
    ready.insert(s.store);
  }
  // Nothing is changed that could not be given back.
  if (Error e = writeSaved(keep); !e.empty()) {
    logln("Системный прокси: не включён: прежние настройки не сохранить: %s", e);
    return "save " + std::string(kSavedProxyFile) + ": " + e;
  }
  for (const auto& s : r.stores) {
    if (!ready.count(s.store)) continue;
    if (Error e = enableDesktopProxy(s.store, address); !e.empty()) {
      logln("Системный прокси: не включён (%s): %s", s.store, e);
      result = s.store + ": " + e;
    }
  }
  refreshProxy();
  return result;
}

namespace {

// Gives the stores that hold ours, as read in r, what they held before; whether any did.
bool clearOwn(const DesktopProxyRead& r) {
  Saved saved = readSaved(), left;
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& s : r.stores) {
    seen.insert(s.store);
    // A store switched off or set to another mode is not ours to change, even
    // when it still remembers our address; the user's choice made since stands
    // and what was saved for it is dropped.
    if (!ours(s)) continue;
    changed = true;
    auto it = saved.find(s.store);
    if (it != saved.end()) {
      Error e = writeDesktopProxyValues(s.store, it->second);
      if (e.empty()) continue;
      logln("Системный прокси: прежние настройки не восстановлены (%s): %s", s.store, e);
    }
    // Ours must not stay on and point every browser at a port that is gone.
    if (Error e = disableDesktopProxy(s.store); !e.empty()) {
      logln("Системный прокси: не выключен (%s): %s", s.store, e);
      if (it != saved.end()) left.insert(*it);  // still ours: tried again at the next clear or start
    }
  }
  // A store that cannot be read now keeps its saved values for a later try.
  for (const auto& entry : saved)
    if (!seen.count(entry.first)) left.insert(entry);
  if (left != saved)
    if (Error e = writeSaved(left); !e.empty()) logln("Системный прокси: файл %s не обновлён: %s", kSavedProxyFile, e);
  if (changed) refreshProxy();
  return changed;
}

}  // namespace

void clearSystemProxy() { clearOwn(readStores()); }

void refreshProxy() { refreshDesktopProxy(); }

bool clearStaleSystemProxy() { return clearOwn(readStores()); }

}  // namespace orb
