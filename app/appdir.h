#pragma once
// The application directory: every setting and state file lives there.
#include <string>

namespace orb {

inline constexpr const char* kAppVersion = "1.11.39.55";
inline constexpr const char* kProductName = "Orbelline";
inline constexpr const char* kAppDirName = "OrbellineTester";

// The per-user data folder joined with "OrbellineTester", or the temporary
// directory joined with it when the environment names no data folder.
std::string defaultAppDir();

// Set once at start (tests set their own); read from every thread.
std::string appDir();
void setAppDir(const std::string& dir);

// A file name inside appDir.
std::string appPath(const std::string& name);

}  // namespace orb
