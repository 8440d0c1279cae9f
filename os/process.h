#pragma once
// Child processes: started hidden (no console, no terminal), output captured,
// always reaped. A Process is an opaque handle shared by whoever watches it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/fs.h"

namespace orb {

struct ProcessState;
using Process = std::shared_ptr<ProcessState>;

// Receives stdout and stderr together, in arrival order, on a thread of its own.
using OutputSink = std::function<void(std::string_view)>;

struct StartSpec {
  std::string path;               // executable
  std::vector<std::string> args;  // without the program name
  std::string workDir;            // "" inherits
  OutputSink output;              // empty discards the output
  // The program's PATH is the fixed system folders, not ours: a tool that
  // runs another by name (setsid, xdg-open) finds the system's too.
  bool systemPath = false;
};

struct StartResult {
  Process proc;     // null when starting failed
  std::string err;  // why it failed
};

StartResult startProcess(const StartSpec& spec);

// Starts a program that lives on its own (not our child, in a session of its
// own, output to /dev/null), as the user's own tools run; only its start is
// waited for. cmdLine is what processCommandLine gave: the whole command line,
// program first; "" runs the program without arguments.
Error launchDetached(const std::string& path, const std::string& cmdLine, const std::string& workDir);

// Who a program started again runs as, and which file it must be.
struct LaunchAs {
  uint32_t uid[3] = {0, 0, 0};  // real, effective, saved
  uint32_t gid[3] = {0, 0, 0};
  std::vector<uint32_t> groups;
  FileIdentity image;  // path must still name this very file (device, inode, owner)
};
// launchDetached as that user and groups, running the file only if path still
// names the same file, owned as it was and writable by nobody but its owner:
// what is run is the file checked, not whatever the path names a moment
// later. Another user's program gets a bare environment, not ours.
Error launchDetachedAs(const std::string& path, const std::string& cmdLine, const std::string& workDir,
                       const LaunchAs& as);

// Waits at most limit for a process this client did not start to end. ""
// when it has ended (or was gone already); an error when it runs another
// image than image (a reused pid is not waited for) or the limit passed.
Error waitProcessGone(uint64_t id, const std::string& image, std::chrono::milliseconds limit);

// Replaces this process's environment with exactly these variables (what the
// programs it starts from now on inherit).
void replaceEnvironment(const std::vector<std::pair<std::string, std::string>>& vars);

// A process run on our behalf by another (the privileged helper's TUN core):
// the handle works as any other. procTerminate calls stop; whoever watches
// it reports its end with remoteProcessEnded, which also ends its output.
Process remoteProcess(uint64_t id, std::function<void()> stop);
void remoteProcessEnded(const Process& p, int exitCode);

// True when the handle is null, was never started, or the process has ended.
bool procExited(const Process& p);
// Ends the process at once (the equivalent of terminating with exit code 1).
// Harmless after it has ended: the signal goes through a handle on this very
// process, never through a pid that may have been reused.
void procTerminate(const Process& p);
// Waits until the process has ended and been reaped; false when the limit passed.
bool procWait(const Process& p, std::chrono::milliseconds limit);
// Exit status once ended: the exit code, or 128 + signal; -1 while running.
int procExitCode(const Process& p);
// Waits until every byte the process wrote has reached the sink (after it ended).
bool procWaitOutput(const Process& p, std::chrono::milliseconds limit);
uint64_t procId(const Process& p);

struct ProcInfo {
  uint64_t id = 0;
  std::string name;       // short name of the image
  std::string imagePath;  // full path of the image, "" when unreadable
};

// Every process of the machine that can be seen.
std::vector<ProcInfo> processSnapshot();
// Ends a process that this client did not start (found in a snapshot), but
// only if accept(its image path) still holds: the path is read and the signal
// sent through one handle on that process, so a pid reused meanwhile is never
// hit. An ended process is no error.
struct TerminateResult {
  bool matched = false;  // the image was accepted and the process told to end
  std::string err;       // why that failed
};
TerminateResult terminateProcessIf(uint64_t id, const std::function<bool(const std::string& imagePath)>& accept);

// The folders system tools are taken from, in order; PATH is never searched.
inline constexpr const char* kSystemToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// The absolute path of a system tool in the first of those folders that holds
// it as an executable file, "" when none does (or name is not a bare name).
std::string systemTool(const std::string& name);

// One shell-out: runs argv[0] with the rest, waits at most limit, returns the
// exit code (-1 when it could not start or was stopped at the limit) and the
// combined output. Every system tool goes through it so tests can record calls.
// A bare argv[0] is the systemTool of that name, run with the system PATH.
struct RunResult {
  int exit = -1;
  std::string output;
  std::string err;  // start failure or "timeout"
};
using Runner = std::function<RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;
RunResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
// The runner system code uses; tests replace it.
Runner& commandRunner();

}  // namespace orb
