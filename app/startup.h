#pragma once
// Process-wide values made at start, the start-up steps before and after the
// window, and the shutdown.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "os/instance.h"

namespace re2 {
class RE2;
}

namespace orb {

// Credentials of the authenticated local SOCKS listeners; made at every start.
extern std::string socksUser;  // 16 lowercase hex
extern std::string socksPass;  // 32 lowercase hex

// The service's five server addresses (DE, RU, SE, LT, PL), then 1.1.1.1 and 8.8.8.8.
extern std::string ownIPList;

struct tunIPv6Verification {
  bool Reality = false;
  bool Hysteria2 = false;
};
// For which protocols a tunnel with IPv6 was verified at an exit address.
tunIPv6Verification tunIPv6VerifiedAt(const std::string& exitAddr);

// A dotted IPv4 address as a whole word; user part of a share link.
const re2::RE2& ipRe();
const re2::RE2& linkUserRe();

// Set when shutdown begins; every abort test answers "abort" from then on.
extern std::atomic<bool> exiting;

// 2n lowercase hex digits from n random bytes; stops the program when the
// random source fails.
std::string randomHex(size_t n);

// File name of the running executable, or the installed name when unknown.
std::string selfExeName();

// The installed executable's name; an update leaves it renamed with ".old".
inline constexpr const char* kInstalledExeName = "orbelline";

// Before the entry: credentials, patterns, address lists, hooks.
void initialise();

// The page text with its five placeholders replaced, in order.
std::string assemblePageText(std::string page, const std::string& logoPng, const std::string& fontsCSS,
                             const std::string& theme, bool perfOn);
// The built-in page assembled with the current settings; "" when the build has no page.
std::string assemblePage();

struct StartupState {
  bool proceed = false;    // false: another instance was shown, end now
  bool activated = false;  // that instance confirmed the request to show itself
  std::shared_ptr<InstanceLock> instance;
  int coresWritten = 0;
};

// Steps up to the window: appDir, single instance, repairs, legacy clean-up,
// cores, ".old" removal. onActivate runs when a later start asks to be shown.
StartupState startupBeforeWindow(std::function<void()> onActivate);

// After the bindings are in place: the start log line and the background tasks.
void startupAfterWindow();

// Shutdown steps; safe to call more than once.
void cleanupOnExit();

}  // namespace orb
