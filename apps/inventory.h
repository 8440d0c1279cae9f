#pragma once
// The programs the split-tunnel picker offers: installed, running with a
// window, and named in the split settings; cached in "apps_cache.json".
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/apps.h"

namespace orb {

struct appEntry {
  std::string N;   // program file name, the name the split lists store
  std::string D;   // display name
  std::string Ic;  // icon as a PNG data URI, or ""
  bool R = false;  // a process of that name runs now
};

std::string appsJSON(const std::vector<appEntry>& rows);

// Updates, redistributables, hot fixes (by display name).
bool isUpdateName(const std::string& name);
// Installers, crash reporters, VPN and proxy tools, this client (lower-case file name).
bool badExe(const std::string& lowerName);

// Lower-case image names of all running processes.
std::set<std::string> runningSet();

// Where the list comes from; tests give their own.
struct AppSources {
  std::function<std::vector<InstalledApp>()> installed;
  std::function<std::set<uint64_t>()> windowPids;
  std::function<std::string(const std::string& icon)> icon;  // data URI or ""
};
AppSources systemAppSources();

// Rows for running programs that own a listed window.
std::vector<appEntry> runningApps(const AppSources& src);
// Rows made from the split settings' "apps" list.
std::vector<appEntry> savedAppsFallback();
std::string enumAppsJSON(const AppSources& src);

// Binding: the cached list (or "[]"); starts a background refresh when the cache
// is missing, 6 hours old or older than the desktop entries.
std::string goListApps();
// Waits (bounded) for a refresh started by goListApps; for tests.
bool waitAppsRefresh(int ms);

}  // namespace orb
