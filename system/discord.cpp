#include "system/discord.h"

namespace orb {

void dcSetPhase(const std::string&, const std::string&) {}
void dcUpdate(bool, const std::string&, const std::string&) {}

}  // namespace orb
