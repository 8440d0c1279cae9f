#include "system/zapret.h"

namespace orb {

void zapretExcludeOurIPs() {}
void pauseZapretForVPN() {}
void resumeZapretAfterVPN() {}

}  // namespace orb
