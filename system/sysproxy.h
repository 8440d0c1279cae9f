#pragma once
// The desktop proxy setting pointed at our local HTTP proxy in proxy mode.
// What ours replaces is saved first and given back when ours is cleared; only
// a setting that still holds our own address is ever changed back, so the
// user's own proxy chosen meanwhile is never touched.
#include <string>
#include <string_view>

#include "os/fs.h"

namespace orb {

// Our HTTP inbound in proxy mode.
inline constexpr std::string_view kOwnProxyAddr = "127.0.0.1:10809";
// In appDir: the values ours replaced, by store, until they are given back.
inline constexpr const char* kSavedProxyFile = "proxy-saved.json";
// Told to the user when a connection is up but the desktop proxy is not ours.
inline constexpr const char* kSystemProxyWarning =
    "Системный прокси не включился — браузеры идут мимо VPN. Через VPN идут только программы, "
    "настроенные вручную на прокси 127.0.0.1:10809 (HTTP) или 127.0.0.1:10808 (SOCKS).";

// Saves what every desktop store holds, then writes address as its manual
// HTTP and HTTPS proxy and switches it on, then refreshes. "" when every store
// there is now holds ours; else why not (also logged).
Error setSystemProxy(const std::string& address);
// Gives every store whose manual proxy is on and ours back what it held
// before (switched off when nothing was saved).
void clearSystemProxy();
// Tells running applications that the setting changed (KDE's KIO needs it;
// GSettings notifies its watchers itself).
void refreshProxy();
// Trimmed, lower case, one "http://" then one "https://" removed: equal to ours.
bool ownProxyAddr(std::string_view text);
// At start: a setting of ours left switched on by a run that crashed is given
// back what it held. True when that happened (the caller logs the repair).
bool clearStaleSystemProxy();

}  // namespace orb
