#pragma once
// The two ends every connect way shares: recording a connection as up, and
// the failure of a core that was started.
#include <string>

#include "apps/split.h"
#include "base/log.h"
#include "engine/result.h"
#include "os/process.h"

namespace orb {

struct UpConnection {
  std::string mode;  // "proxy" or "tun"
  std::string subscription;
  int index = -1;
  std::string server;
  std::string exitIP;
  splitCfg split;
  Process core;        // the only core, or sing-box in front of the Xray tier
  Process xray;        // the Xray tier of two-tier TUN; null otherwise
  std::string tunCfg;  // sing-box's configuration of two-tier TUN, for its restart
};

// Caller holds connMu: the state, the core and health watches, the log line
// and the Discord status of a connection that came up.
ConnectResult markConnectionUpLocked(const UpConnection& up);

// What a core wrote that tells why it failed, with the user's key and the
// local credentials cut out.
std::string coreLines(capBuf& capture, const std::string& uuid);

// Which core failed: each has its own words for the user.
enum class FailedCore { proxy, xrayTier, tunTier };

// The result when a started core did not connect: the program in the way when
// one was found (hint), else whether the core ended by itself.
ConnectResult connectFailure(FailedCore which, const std::string& hint, bool exited);

}  // namespace orb
