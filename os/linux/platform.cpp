#include "os/platform.h"

namespace orb {

const char* platformName() { return "linux"; }

}  // namespace orb
