#pragma once

namespace orb {

// The operating system as the service's reports name it ("windows", "linux").
const char* platformName();

}  // namespace orb
