#pragma once

namespace orb {

// The operating system as the service's reports name it ("windows", "linux").
const char* platformName();

// Whether this process may create a network adapter and change routing (root,
// or the network-administration capability).
bool canConfigureNetwork();

// The ending program files carry on this system (".exe" on Windows, none here):
// the split lists store program file names as the system shows them.
const char* programSuffix();

}  // namespace orb
