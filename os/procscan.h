#pragma once
// Other programs' processes, known by their program's own file name (never by
// the kernel's truncated short name), and stopping them politely.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"

namespace orb {

struct RunningProcess {
  uint64_t id = 0;
  uint32_t uid = 0;          // real user id of the owner
  std::string fileName;      // see programFileName; "" when nothing can be read
  std::string imagePath;     // "" when the image link cannot be read (another user's process)
  bool trusted = false;      // the name came from the image itself or from a Windows program run by Wine
};

// The name a user knows the program by: the image's file name; for a Windows
// program run by Wine (the image is Wine's loader) the file name of argv[0]
// when it ends in ".exe"; when the image cannot be read, argv[0]'s file name
// (untrusted: good for telling the user, never for stopping).
struct ProgramName {
  std::string name;
  bool trusted = false;
};
ProgramName programFileName(const std::string& imagePath, const std::string& argv0);

// One process as a scan sees it; the views are good only during the call.
struct ProcessEntry {
  uint64_t id = 0;
  std::string_view imagePath;
  std::string_view fileName;
  bool trusted = false;
};
// Calls visit for every visible process, with no allocation per process: the
// scans that run all day (the Roblox guard every 1.2 s, the conflict report)
// keep only what they match.
void forEachProcess(const std::function<void(const ProcessEntry&)>& visit, const std::string& procRoot = "/proc");

// Every visible process; uid only withOwners. procRoot is for tests with a
// fixture tree.
std::vector<RunningProcess> runningProcesses(const std::string& procRoot = "/proc", bool withOwners = true);

// The process's whole command line as one text, the way launchDetached takes
// it back (on Linux: arguments quoted as a shell would need, never run through
// one); "" when it cannot be read.
std::string processCommandLine(uint64_t id, const std::string& procRoot = "/proc");
// The arguments of such a text; false when its quoting is broken.
bool splitCommandLine(const std::string& text, std::vector<std::string>& args);

// Every process descended from id (children, their children, ...), parents
// before their children; read from each process's parent link at this moment.
std::vector<uint64_t> descendantsOf(uint64_t id, const std::string& procRoot = "/proc");

// Who a process runs as, read from its status.
struct ProcessCredentials {
  uint32_t uid[3] = {0, 0, 0};  // real, effective, saved
  uint32_t gid[3] = {0, 0, 0};
  std::vector<uint32_t> groups;
  // It holds capabilities in our user namespace that its image does not give
  // (no file capabilities): a privileged process started it and it dropped
  // to its user itself, keeping them, as daemons that need the network do.
  bool startedPrivileged = false;
};
std::optional<ProcessCredentials> processCredentials(uint64_t id, const std::string& procRoot = "/proc");
// The file the process runs (even when replaced on disk since), or nothing.
std::optional<FileIdentity> processImageIdentity(uint64_t id, const std::string& procRoot = "/proc");

uint32_t currentUserId();
uint64_t currentProcessId();
// The running program's own image path.
std::string currentImagePath();

// Asks the process to end (TERM), waits up to grace, then ends it (KILL); the
// name is read and every signal sent through one handle on that process, and
// only while accept(its fresh record) holds, so a reused pid is never hit.
struct StopResult {
  bool matched = false;  // accepted and told to end
  bool killed = false;   // it outlived the grace
  std::string err;
};
StopResult stopProcessIf(uint64_t id, const std::function<bool(const RunningProcess&)>& accept,
                         std::chrono::milliseconds grace);

}  // namespace orb
