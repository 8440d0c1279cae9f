#pragma once
// Discord presence. The IPC client comes with the Discord work; until then
// presence is never shown, and phase changes go nowhere.
#include <string>

namespace orb {

void dcSetPhase(const std::string& phase, const std::string& server);
void dcUpdate(bool connected, const std::string& server, const std::string& exitIP);

}  // namespace orb
