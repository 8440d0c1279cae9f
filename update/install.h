#pragma once
// The install step: a program of its own, started detached by the client with
// the verified package. It waits for the client to end, checks the package
// again from the file itself, installs it with dpkg and starts the client
// again in the same desktop session; a failed install starts the old one.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/process.h"
#include "update/manifest.h"

namespace orb {

inline constexpr const char* kInstallStepName = "orbelline-install";
inline constexpr const char* kDpkgPath = "/usr/bin/dpkg";

struct InstallArgs {
  std::string package;  // <appDir>/update-<digits>/<package file>
  std::string appDir;
  int64_t size = 0;
  std::string sha256;  // lowercase hex
  uint64_t pid = 0;    // the client, waited for
  std::string restart;  // the client's executable, started again
  std::map<std::string, std::string> env;  // the desktop session's variables
};

// The session variables handed over, and only these.
const std::vector<std::string>& installEnvNames();

// Written by the install step into appDir when a package would not install,
// holding its SHA-256: the old client it starts again does not take the same
// package at its start, which would end it again and again. The page's
// button still may.
inline constexpr const char* kFailedInstallFile = "update-failed.txt";
// Whether the start-up check should leave this release alone.
bool installFailedBefore(const std::string& appDir, const std::string& sha256);

// The step's command line (program name not included) and its reading back.
// Every value is checked: absolute plain paths, the package in an update
// folder of appDir, a size and hash the download accepts, a pid, session
// variables from the list with values that are plain paths or display names.
std::vector<std::string> installStepArgs(const InstallArgs& a);
Error parseInstallArgs(const std::vector<std::string>& args, InstallArgs& out);

// Copies the package into copyPath (created here, owner only) while hashing
// what is read, from one descriptor of the file itself: it must be a regular
// file (no link) owned by owner in an update folder (no link, owned by owner,
// writable by nobody else), of the size and SHA-256 given. On any mismatch
// the copy is removed. What is installed is the copy, which nobody else can
// change.
Error verifiedPackageCopy(const InstallArgs& a, uint32_t owner, const std::string& copyPath);

// The helper's side of an install asked for by a user's install step: the
// package is that user's file, and nothing about it is taken from them. The
// manifest is fetched here; the package is copied (through one descriptor,
// no link followed) into a folder of root's under workParent, and installed
// only when its size and SHA-256 are those of a release of the manifest
// (stable or beta) newer than the installed version.
struct HelperInstallSpec {
  std::string package;
  uint32_t owner = 0;  // the asking user: the package and its folder are theirs
  std::string workParent;
  std::string installedVersion;
  std::function<fetchedVer()> fetch;
  std::function<RunResult(const std::vector<std::string>& argv)> run;
};
// "" when installed, else why not; dpkg's output (its end) in output.
Error helperInstallPackage(const HelperInstallSpec& s, std::string& output);

// The whole step; the process's exit code. Lines go to appDir's log.
int runInstallStep(const InstallArgs& a);

// What the client does around the start of the step, set by the application
// (this layer cannot reach the shutdown or the Roblox guard).
struct InstallSink {
  std::function<void()> prepare;  // before the start: the client's machinery down
  std::function<void()> resume;   // the step did not start: back to normal operation
  std::function<void()> end;      // the step started: end the process soon, exit code 0
};
void setInstallSink(InstallSink sink);

// Starts the step for the verified package at path (of size and sha256).
// "" when it started; the client then ends through the sink's end.
Error startInstallStep(const std::string& path, int64_t size, const std::string& sha256);

}  // namespace orb
