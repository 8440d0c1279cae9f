#pragma once
// Automatic reconnection after a connection was lost without the user asking.
#include <cstdint>
#include <string>

namespace orb {

// Up to three connects to the same server, 4 s apart; ends silently as soon as
// the user acts, anything else changes the connection (gen no longer
// connGen), or the application exits. Runs in its own background task.
void autoReconnect(const std::string& subscription, int server, const std::string& mode, uint64_t gen);

}  // namespace orb
