#pragma once
// The helper's state and its answers: who owns it, and what a peer may ask.
// The trust rules live here, apart from the socket loop, so they are tested
// without root.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/firewall.h"
#include "os/fs.h"

namespace orb {

// A connected peer as the kernel names it (SO_PEERCRED), and our number for
// its connection.
struct HelperPeer {
  uint64_t conn = 0;
  uint32_t uid = 0;
  int32_t pid = 0;
};

struct HelperState {
  // The connection that owns the state, and its user. Ownership ends with it.
  std::optional<uint64_t> ownerConn;
  uint32_t ownerUid = 0;
  // Whose block stays in place after its owner's connection ended: only that
  // user (or root) may take the state again, so another user cannot lift a
  // block that fails closed.
  std::optional<uint32_t> holderUid;
  bool ksApplied = false;     // our nft table, as far as this helper put it there
  bool hostsBlocked = false;  // our hosts block, likewise
  // The connection whose TUN core runs: the core lives no longer than it, so
  // a client that dies never leaves a tunnel behind.
  std::optional<uint64_t> tunConn;
};

// The TUN core as the helper's actions report it.
struct TunStatus {
  bool running = false;
  int exitCode = -1;    // once ended: the exit code, or 128 + signal
  uint64_t pid = 0;
  std::string output;   // what the core wrote since the last look
};

// Our addresses appended to zapret's exclusion list: the file, how many, and
// why not (opening or writing it failed).
struct HelperExclusion {
  std::string file;
  int added = 0;
  std::string openErr, writeErr;
};

// What the answers act through: the os functions in the helper, stand-ins in
// tests.
struct HelperActions {
  std::function<FirewallResult(const FirewallBlock&)> block;
  std::function<FirewallResult()> lift;
  std::function<FileEditResult(bool enable, const std::vector<std::string>& domains, std::string& refused)> hosts;
  // The only names a hosts block may carry (the deployment's Roblox names):
  // another name would let a user send any site of the machine to 127.0.0.1.
  std::vector<std::string> hostsDomains;
  // The TUN core: started with a checked configuration, stopped, looked at.
  std::function<std::string(const std::string& config, uint64_t& pid)> tunStart;  // "" or why not
  std::function<void()> tunStop;
  std::function<TunStatus()> tunState;
  // Stops the running processes of these programs and the active units of
  // these names; gives what it stopped. Only names on the deployment's lists
  // below reach it.
  // The asking client (its process, and its own folder when it names one) is
  // never among them, whatever its file name.
  std::function<std::vector<std::string>(const std::vector<std::string>& programs, const std::vector<std::string>& units,
                                         const HelperPeer& asker, const std::string& spare)>
      vpnStop;
  std::vector<std::string> vpnPrograms;  // the deployment's stop list
  std::vector<std::string> vpnUnits;     // the deployment's VPN services
  // zapret's engines: the helper finds, stops and records them itself and
  // starts them again as the users they ran as; each gives its count.
  std::function<int()> zapretPause;   // 0 when already paused or none runs
  std::function<int()> zapretResume;
  // Appends these addresses to the exclusion list beside a running engine.
  std::function<HelperExclusion(const std::vector<std::string>& addrs)> zapretExclude;
  // Installs the package at this path, a file of this user's, if it is a
  // release the service's manifest offers; "" or why not, and dpkg's output.
  std::function<std::string(const std::string& package, uint32_t uid, std::string& output)> install;
  std::string version;
  // One line per request, for the journal.
  std::function<void(const std::string&)> log;
};

// The reply (one JSON object, no newline) to one request line of the peer.
std::string helperAnswer(HelperState& st, const HelperPeer& peer, std::string_view line, const HelperActions& act);

// The peer's connection ended.
void helperPeerGone(HelperState& st, const HelperPeer& peer, const HelperActions& act);

struct HelperLimits {
  size_t maxConns = 64;     // connections at once
  size_t maxPerUser = 8;    // of them, one user's
  // A request begun and not finished within this is cut off, so a peer that
  // stalls mid-line holds nothing but its own connection, and not for long.
  std::chrono::milliseconds partialLimit{5000};
};

// Serves the listening socket until stopFd becomes readable. One thread: each
// request runs to its end before the next, which serialises every change.
void serveHelper(int listenFd, int stopFd, const HelperActions& act, const HelperLimits& limits);

}  // namespace orb
