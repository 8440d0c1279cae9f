#pragma once
// Kill switch: while it is enabled and no healthy connection is up, the machine
// may send only to the service's servers, the two resolvers, loopback, its
// local networks, multicast and broadcast. A block that could not be put in
// place is never reported as in place.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace orb {

// Mirrors killswitch.txt: set at start-up and by goKillSwitch.
extern std::atomic<bool> ksEnabled;

// What the block lets through, in order: ownIPList, loopback, the given local
// subnets, IPv4 multicast and broadcast, IPv6 link-local and multicast.
std::vector<std::string> ksAllowed(const std::string& ownIPs, const std::vector<std::string>& subnets);

// The rules one state of the connection asks for. An automatic recovery
// (recovering set: a core restart, the stall switch, a reconnection) keeps the
// block, with the service's bases let through as well, since its connect may
// have to fetch the key; only a connect the user asked for lifts it.
struct KsPolicy {
  bool block = false;     // outbound traffic dropped except to the allowed list
  bool tunnel = false;    // the block stands with the whole-computer tunnel let through
  bool bases = false;     // the service's bases are allowed too
  bool operator==(const KsPolicy&) const = default;
};
KsPolicy ksPolicyFor(bool enabled, bool connOn, bool recovering, const std::string& mode);
// Whether a connect starting now lifts the block to reach what it needs.
bool ksConnectLifts(bool enabled, bool recovering);
// The host names of the service's bases ("https://host[:port]/..." → "host").
std::vector<std::string> ksBaseHosts(const std::vector<std::string>& bases);

// Lifts the block when it is (or may be) in place.
void killSwitchClear();
// Blocks when enabled and either no connection is up or it is recovering;
// otherwise lifts. The caller holds connMu (every connect, recovery,
// disconnect, late-cancel and fail-closed step does); recovery calls it
// whenever the recovering flag changes.
void ksRefresh();
// The same from a task of its own that takes connMu; for callers that must
// not wait (the page binding) or hold no connMu (start-up). Requests that
// arrive while one runs are merged: the last state wins.
void ksRefreshAsync(bool byUser = false);

// Start-up: ksEnabled from the setting, the firewall's state taken as
// unknown so the first refresh acts in either case, then a refresh.
void ksStartup();
// Shutdown: ends the refresh task and lifts the block; nothing applies it
// again afterwards. Called without connMu.
void killSwitchShutdown();

// Whether the block is believed to be in place (state shown to tests).
bool ksAppliedNow();
// Waits until no refresh request is pending or running; false at the limit.
bool ksRefreshIdle(std::chrono::milliseconds limit);

// Page bindings.
std::string goKillSwitch(const std::string& value);
std::string goKillSwitchState();

}  // namespace orb
