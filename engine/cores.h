#pragma once
// The core executables the client owns: starting and stopping one, and the
// clean-up of cores left behind by an earlier run.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "os/fs.h"
#include "os/process.h"
#include "util/clock.h"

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

// One-shot signal raised by a core watch when its process has ended.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise();
  bool wait(Ms limit);  // true when raised within the limit
};
using SignalPtr = std::shared_ptr<Signal>;

// A core as the client starts it: exe verb -c config.
struct CoreStart {
  std::string exe;
  std::string verb;    // "run"; the Hysteria 2 client's is "client"
  std::string config;  // full path
  bool inAppDir = true;  // working directory appDir, else the client's own
  std::shared_ptr<capBuf> capture;  // gets the core's output; null discards it
  // The TUN tier: it needs the right to configure the network. Without it,
  // the privileged helper runs root's copy of the core with this config.
  bool tunTier = false;
};
StartResult startCore(const CoreStart& c);

// Stops a core: terminate, then wait on its watch signal (at most 4 s) or,
// without a watch, until it is reaped (at most 10 s) and its output is in.
void stopCore(const Process& proc, const SignalPtr& done = nullptr);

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
