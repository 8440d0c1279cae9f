#include "system/sysproxy.h"

#include <atomic>

#include "app/log.h"
#include "app/textutil.h"
#include "os/desktopproxy.h"

namespace orb {

namespace {

// Set once the missing desktop proxy has been logged; it is said once per run.
std::atomic<bool> unavailableLogged{false};

// The stores there are; none at all is logged once, never pretended away.
DesktopProxyRead readStores() {
  DesktopProxyRead r = readDesktopProxy();
  if (r.stores.empty() && !unavailableLogged.exchange(true))
    logln("Системный прокси: на этой машине недоступен (%s)", r.err.empty() ? std::string("нет настроек рабочего стола") : r.err);
  return r;
}

}  // namespace

bool ownProxyAddr(std::string_view text) {
  std::string s = toLower(trim(text));
  std::string_view v = s;
  if (startsWith(v, "http://")) v.remove_prefix(7);
  if (startsWith(v, "https://")) v.remove_prefix(8);
  return v == kOwnProxyAddr;
}

void setSystemProxy(const std::string& address) {
  DesktopProxyRead r = readStores();
  if (r.stores.empty()) return;
  for (const auto& s : r.stores)
    if (Error e = enableDesktopProxy(s.store, address); !e.empty())
      logln("Системный прокси: не включён (%s): %s", s.store, e);
  refreshProxy();
}

namespace {

// Switches off the stores that hold our address, as read in r; whether any did.
bool clearOwn(const DesktopProxyRead& r) {
  bool changed = false;
  for (const auto& s : r.stores) {
    // A store switched off or set to another mode is not ours to change, even
    // when it still remembers our address.
    if (!s.enabled || !ownProxyAddr(s.server)) continue;
    if (Error e = disableDesktopProxy(s.store); !e.empty())
      logln("Системный прокси: не выключен (%s): %s", s.store, e);
    changed = true;
  }
  if (changed) refreshProxy();
  return changed;
}

}  // namespace

void clearSystemProxy() { clearOwn(readStores()); }

void refreshProxy() { refreshDesktopProxy(); }

bool clearStaleSystemProxy() { return clearOwn(readStores()); }

}  // namespace orb
