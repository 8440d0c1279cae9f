#pragma once
// The desktop proxy setting pointed at our local HTTP proxy in proxy mode.
// Only a setting that holds our own address is ever switched off; the user's
// own proxy is never touched.
#include <string>
#include <string_view>

namespace orb {

// Our HTTP inbound in proxy mode.
inline constexpr std::string_view kOwnProxyAddr = "127.0.0.1:10809";

// Writes address as the manual HTTP and HTTPS proxy of every desktop store and
// switches it on, then refreshes.
void setSystemProxy(const std::string& address);
// Switches off every store whose manual proxy is on and is ours.
void clearSystemProxy();
// Tells running applications that the setting changed (KDE's KIO needs it;
// GSettings notifies its watchers itself).
void refreshProxy();
// Trimmed, lower case, one "http://" then one "https://" removed: equal to ours.
bool ownProxyAddr(std::string_view text);
// At start: a setting of ours left switched on by a run that crashed is
// switched off. True when that happened (the caller logs the repair).
bool clearStaleSystemProxy();

}  // namespace orb
