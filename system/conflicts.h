#pragma once
// Other VPN clients and DPI tools on the same machine: the detector that names
// them, its cached report for the page, and the optional stop before a connect.
#include <cstdint>
#include <string>
#include <vector>

#include "os/netifs.h"
#include "os/procscan.h"

namespace orb {

struct Deploy;

struct Conflicts {
  std::vector<std::string> hard;  // the foreign VPN whose tunnel is up (at most one)
  std::vector<std::string> soft;  // DPI tools running
};

// Pure parts, given the machine's facts.
// The first foreign tunnel that is up and carries IPv4; "" when none.
std::string foreignTunnelIn(const std::vector<NetInterface>& ifs, const std::vector<std::string>& knownNames);
// Process file names (any case) and the foreign tunnel ("" none) -> labels.
Conflicts conflictsFrom(const std::vector<std::string>& fileNames, const std::string& tunnel, const Deploy& d);
// {"hard":[...],"soft":[...]}
std::string conflictReport(const Conflicts& c);

// Who we are, for the stop: never ourselves, another instance of us, what we
// keep in appDir (the cores), nor another user's process unless we are root.
struct Self {
  uint64_t pid = 0;
  uint32_t uid = 0;
  std::string image;   // our executable
  std::string appDir;
};
bool mayStop(const RunningProcess& p, const std::vector<std::string>& stopList, const Self& self);
// The part of that rule which holds whatever the list: a name read from the
// program itself, and none of the exceptions above.
bool mayStopAny(const RunningProcess& p, const Self& self);

// Effects.
// (found, interface name).
std::pair<bool, std::string> activeForeignTun();
Conflicts detectConflicts();
// The hard labels joined with ", "; "" when none.
std::string conflictHint();
// Stops the listed clients and their running services when the setting is on.
void killConflictingVPNs();

// Page bindings.
std::string goConflicts();  // the cached report at once; a changed one is pushed later
std::string goKillVpn(const std::string& value);
std::string goKillVpnState();

}  // namespace orb
