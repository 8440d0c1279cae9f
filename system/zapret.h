#pragma once
// Coexistence with the DPI-bypass tool zapret. Pausing and the exclusion list
// come with the zapret work; until then nothing is ever paused, so there is
// nothing to resume.
namespace orb {

void zapretExcludeOurIPs();
void pauseZapretForVPN();
void resumeZapretAfterVPN();

}  // namespace orb
