#pragma once
// The application directory: every setting and state file lives there.
#include <string>
#include <string_view>

#include "os/fs.h"

namespace orb {

// Defined in base/version.cpp alone, which each executable gets from the
// build: a client of another version is a re-link, not a rebuild.
extern const char* const kAppVersion;
inline constexpr const char* kProductName = "Orbelline";
inline constexpr const char* kAppDirName = "OrbellineTester";

// The per-user data folder joined with "OrbellineTester", or the temporary
// directory joined with it when the environment names no data folder.
std::string defaultAppDir();

struct AppDirChoice {
  std::string dir;   // "" when no safe directory could be had
  std::string note;  // why the usual place was not taken, for the log; "" when it was
};
// The directory to use, created 0700 (or tightened to it) and safe from other
// users: the usual place when it is, else a new private directory.
AppDirChoice chooseAppDir();

// Set once at start (tests set their own); read from every thread.
std::string appDir();
void setAppDir(const std::string& dir);

// A file name inside appDir.
std::string appPath(const std::string& name);

// Core configurations carry the user's key or links: every writer of one goes
// through here (written whole, owner only). A short-lived one (a probe's, a
// test's) need not reach the disk before its core reads it.
Error writeKeyBearingFile(const std::string& name, std::string_view text, bool durable = true);
// The names of core configurations: "conn.json", "conn-hy.json", "sb.json",
// "probe<n>.json|yaml", "cfg_<n>.json|yaml".
bool keyBearingConfigName(std::string_view name);
// Removes every core configuration from appDir (at sign-out).
Error removeKeyBearingConfigs();

}  // namespace orb
