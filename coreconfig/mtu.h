#pragma once
// The TUN adapter's MTU: the measured path MTU to the server minus the
// tunnel's overhead, clamped, and under the ceiling automatic lowering sets.
#include "account/catalogue.h"

namespace orb {

// pathMTU 0: not measured. cap 0: no ceiling.
int tunMTUFor(int pathMTU, const Variant& v, int cap);

}  // namespace orb
