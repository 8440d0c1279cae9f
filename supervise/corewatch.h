#pragma once
// Core watch (startCoreWatch is declared with the connection record in
// engine/conn.h): restarts of the dead tier of two-tier TUN and the
// emergency disconnect for every other unexpected end of a core.
#include <cstdint>
#include <string>

namespace orb {

// Caller holds connMu. Restart sing-box of two-tier TUN from curTunCfg and
// confirm the same exit (12 s); true when it carries the connection again.
bool restartTunLocked(uint64_t gen);
// Caller holds connMu. Restart the xray tier from "conn.json" and confirm the
// same exit through 127.0.0.1:10808 (port 6 s, exit 12 s).
bool restartConnLocked(uint64_t gen);

// Caller holds connMu. Tears the connection down, tells the page
// {"ok":false,"off":true} and, unless a user command waits, starts automatic
// reconnection to the same server.
void failClosed(const std::string& reason);

}  // namespace orb
