#pragma once
// Roblox guard: while it is on and the live connection does not carry the
// game's traffic, the game's web names are blocked by a marked block at the
// top of the hosts file and its processes are closed, and the user is told
// why. The hosts file is shared with the user and other programs: the block
// is written and removed only while it is exactly ours.
#include <string>
#include <vector>

#include "util/hostsedit.h"

namespace orb {

// The setting (robloxguard.txt exactly "1").
bool robloxGuardOn();

// Lower-case program file names of Roblox: the 13 Windows ones (run under
// Wine they keep these names), then the deployment's other runtimes.
const std::vector<std::string>& robloxProcessNames();

// Some name, lower-cased, is a Roblox program's.
bool anyRobloxInApps(const std::vector<std::string>& names);

// Whether the live connection carries Roblox's traffic.
bool robloxGuardEligible(bool connected, const std::string& mode, const std::string& splitMode,
                         const std::vector<std::string>& apps, const std::vector<std::string>& except);

// What the user is told when Roblox had to be closed; "" when eligible.
std::string robloxWarningText(bool connected, const std::string& mode, bool eligible);

std::string robloxHostsPath();

// Reads, edits and rewrites the hosts file under the hosts lock; true when
// the file was changed. Failures are logged (each once while it repeats).
bool robloxHostsChange(bool enable);
// The same on another file (tests, the start-up repair).
bool robloxHostsChangeAt(const std::string& path, bool enable);

// Start-up, before any guard runs: a block a crashed run left behind is
// removed when the guard is off (with it on, the guard decides).
void robloxRepairAtStart();

// The guard task: started once the page host exists, for the life of the
// process; stopped by the shutdown (which then removes the block).
void startRobloxGuard();
void stopRobloxGuard();

// Distinct Roblox program names running now, in order of first appearance.
std::vector<std::string> runningRoblox();

// Brings the window forward and shows the text in the page.
void robloxWarn(const std::string& text);

// Page bindings.
std::string goRobloxGuard(const std::string& value);
std::string goRobloxGuardState();

}  // namespace orb
