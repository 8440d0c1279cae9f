#pragma once

namespace orb {

// The operating system as the service's reports name it ("windows", "linux").
const char* platformName();

// Whether this process may create a network adapter and change routing (root,
// or the network-administration capability).
bool canConfigureNetwork();

}  // namespace orb
