#pragma once
// The whole-computer mode's branch of the connect sequence: sing-box owns the
// TUN adapter, alone (one tier) or in front of an Xray tier (two tiers).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "apps/split.h"
#include "coreconfig/inputs.h"
#include "engine/result.h"

namespace orb {

// IPv6 in the tunnel is off until restart: set once when a tunnel came up only
// on the retry without it.
extern std::atomic<bool> noIPv6;

// Protocols carried by the Xray tier behind sing-box.
bool twoTierProto(const std::string& proto);

// Whether the tunnel to this server may be tried with IPv6 (verified exits only).
bool tunIPv6OK(const Variant& v);
// One tier: IPv6 only for Hysteria 2 verified at the exit (noIPv6 is not consulted).
bool singleTierIPv6OK(const Variant& v);

// "" when the mode can run on this machine; else the message for the user. The
// reason is logged once per run. Asked before anything is torn down.
std::string tunRefusal();

// Caller holds connMu; the common first part of the connect has run and
// gathered the inputs.
ConnectResult connectTunLocked(const std::string& subscription, int index, const std::string& uuid, const Variant& v,
                               const std::vector<Variant>& geo, const splitCfg& split, const ConfigInputs& in);

// Whether web sites open now (through the tunnel, which holds the route); true
// at once when a newer command or the shutdown waits.
bool tunBrowseOK();

// After-step of a whole-computer connect, outside opMu: warns the page when the
// tunnel is up but sites do not open. gen is the session the connect made.
void tunBrowseCheck(const ConnectResult& result, uint64_t gen);

}  // namespace orb
