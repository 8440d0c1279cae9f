#pragma once
// Where things live on this machine.
#include <string>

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

}  // namespace orb
