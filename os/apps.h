#pragma once
// Programs installed for the desktop, and the processes that show a window.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orb {

struct InstalledApp {
  std::string exe;   // file name of the program's image, as its processes carry it
  std::string name;  // display name
  std::string icon;  // the entry's icon: a themed name or a file, "" when none
};

// The programs a desktop menu shows, in the menu's order of sources; the first
// entry of each file name (compared without case) wins.
std::vector<InstalledApp> installedApps();
// Newest modification time (ns) of the places entries come from: a change of
// the entries moves it.
int64_t installedAppsStamp();
// Ids of the processes owning a window the desktop lists (taskbar windows);
// empty when there is no display.
std::set<uint64_t> windowProcessIds();

}  // namespace orb
