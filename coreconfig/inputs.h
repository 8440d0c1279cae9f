#pragma once
// What the configuration texts take from outside the server, the key and the
// split settings. The caller gathers it (a connect once, a test by hand) and
// the builders only read it, so no builder reads a file, a setting or the
// system.
#include <string>

namespace orb {

struct ConfigInputs {
  std::string userCC;                // "" while unknown; "" and "RU" keep Russian destinations direct
  std::string socksUser, socksPass;  // the authenticated local SOCKS listeners of TUN mode
  std::string ownExe;                // this program's file name, always tunnelled in mode "apps"
  bool robloxInApps = false;         // a Roblox program is among the split's chosen programs
  bool hostIPv6 = false;             // the host has IPv6 on (asked only when tunIPv6Possible)
};

}  // namespace orb
