#pragma once
// The one connect sequence: every manual and automatic connect ends here.
#include <cstdint>
#include <string>

#include "engine/result.h"

namespace orb {

// Binding: runs the connect as a user operation; the result is pushed.
std::string goConnect(const std::string& subscription, int index, const std::string& mode, int64_t req);

ConnectResult doConnect(const std::string& subscription, int index, const std::string& mode);
ConnectResult doReconnect(const std::string& subscription, int index, const std::string& mode);
// Caller holds connMu.
ConnectResult doConnectLocked(const std::string& subscription, int index, const std::string& mode, bool force);

}  // namespace orb
