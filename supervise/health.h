#pragma once
// Health watch: whether traffic really passes through a connection that is up,
// and the one place that publishes the `recovering` flag.
#include <cstdint>
#include <functional>
#include <string>

#include "probe/socks.h"

namespace orb {

// A check through a SOCKS address ("127.0.0.1:port"): passed or not.
using SocksProbe = std::function<bool(const std::string& socksAddr, SocksAuth auth)>;
// Replaces the watch's probe and the stall switch's re-check (tests); an
// empty one restores healthProbe.
void setSocksProbes(SocksProbe health, SocksProbe stall);
// The ones in force now.
SocksProbe healthProbeRef();
SocksProbe stallProbeRef();

// One TLS handshake through the port to the static-content host, else to the
// resolver's host; 6 s each. Nothing is sent.
bool healthProbe(const std::string& socksAddr, SocksAuth auth);

// Publishes a change of `recovering`: kill switch refresh and
// obConnState({"recovering":on}). The same value again does nothing.
void setRecovering(bool on);

// After every successful connect, with its connGen and curMode. Clears
// `stalled` silently. The watch ends by itself once its connection is gone.
void startHealthWatch(uint64_t gen, const std::string& mode);

// Whether the k-th failed probe in a row of a declared stall calls the stall
// switch: 3, 7, 11, then every 10th (21, 31, ...).
bool stallTriggerAt(int k);

}  // namespace orb
