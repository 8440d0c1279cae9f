#pragma once
// The core executables the client owns and the clean-up of cores left behind
// by an earlier run.
#include <string>
#include <vector>

#include "os/fs.h"

namespace orb {

// File names of the cores in appDir.
inline constexpr const char* kXrayName = "xray";
inline constexpr const char* kSingBoxName = "sing-box";
inline constexpr const char* kHysteriaName = "hysteria";
// The core of an earlier version of the client.
inline constexpr const char* kLegacyAwgName = "awg";

std::string xrayPath();
std::string singBoxPath();
std::string hysteriaPath();

// Accepts only an absolute path whose last element is "OrbellineTester"
// (any case) and that no link redirects; gives the resolved path.
struct VerifiedDir {
  std::string path;
  Error err;
};
VerifiedDir verifiedOwnedAppDir(const std::string& path);

// Removes the files of an earlier version from the verified directory.
Error cleanupLegacyCoreFiles(const std::string& dir);

// Whether path is one of the owned core executables directly inside directory.
// The directory must be absolute with no "." or ".." element.
bool ownedCorePath(const std::string& directory, const std::string& path);

// Terminates running cores whose executable lies in the verified appDir.
void killStaleCores();

// Puts the built-in cores into appDir (mode 0755): a file that already equals
// the built-in one (by the digest made at build time) is left as it is.
// Logs when the build carries none. Returns how many are in place.
int writeCoreFiles();

}  // namespace orb
