#pragma once
// Where things live on this machine.
#include <string>
#include <vector>

namespace orb {

// The per-user data folder the application directory goes into, or "" when
// the environment names none.
std::string userDataBase();
// The system temporary directory.
std::string tempDir();
// Full path of the running executable, "" when unknown.
std::string selfExePath();
// The computer's host name, "" when unknown.
std::string hostName();
// Folder for per-session runtime files (instance lock, sockets), "" when none.
std::string runtimeDir();
// The platform's path separator.
char pathSeparator();
// The system's hosts file.
std::string hostsFilePath();
// Whether the process has administrator rights (root).
bool isPrivileged();

// A process running as root for another user: started through sudo or
// pkexec, or with folders of another user in its environment.
struct RootForUser {
  bool forUser = false;
  std::vector<std::string> dropped;  // the environment entries replaced or removed
};
// Run first in main, before any other thread: as root, HOME, the XDG base
// folders, the runtime folder and TMPDIR that another user could change (a
// folder of theirs, or inside one) are replaced by root's own (HOME from the
// password database, /run/user/0 when it is root's) or removed, and so is the
// session bus address of a process started for another user. Folders of
// root's own are kept. Not root: nothing changes.
RootForUser adoptRootEnvironment();
// What the last adoptRootEnvironment found.
const RootForUser& rootForUser();

}  // namespace orb
