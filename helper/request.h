#pragma once
// The helper's requests: one JSON object per line, each of a fixed kind whose
// arguments are checked here, before anything acts on them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/firewall.h"

namespace orb {

// One request line, its newline included: room for a TUN configuration with
// a long split list. Every other request is far smaller and held to
// kHelperSmallRequestMax (a kill-switch block of the deployment's servers, the
// local subnets and the bases fits well).
inline constexpr size_t kHelperRequestMax = 1024 * 1024 + 1024;
inline constexpr size_t kHelperSmallRequestMax = 64 * 1024;

enum class HelperOp {
  hello, ksApply, ksClear, hostsBlock, hostsUnblock, tunStart, tunStop, tunState, vpnStop,
  zapretPause, zapretResume, zapretExclude, install,
};

struct HelperRequest {
  HelperOp op = HelperOp::hello;
  FirewallBlock block;               // ks-apply
  std::vector<std::string> domains;  // hosts-block, hosts-unblock
  std::string config;                // tun-start: the checked configuration, as a JSON text
  std::vector<std::string> names;    // vpn-stop: program file names and service units
  std::string spare;                 // vpn-stop: the asking client's own folder, whose programs stay
  std::vector<std::string> addrs;    // zapret-exclude: our servers' IPv4 addresses
  std::string package;               // install: the package file the install step was handed
};

struct ParsedRequest {
  std::optional<HelperRequest> req;
  std::string err;  // why the line was refused, when there is no request
};
ParsedRequest parseHelperRequest(std::string_view line);

// What a peer has sent and no request has taken yet.
struct RequestReader {
  std::string pending;
  size_t scanned = 0;  // bytes of pending known to hold no newline
};
enum class ReadStep {
  more,     // no whole line yet
  line,     // line holds the next request (without its newline)
  tooLong,  // no newline within kHelperRequestMax bytes: the peer is cut off
};
ReadStep takeRequest(RequestReader& r, std::string& line);

// The checks of the arguments, each on its own.
bool isAllowedDest(std::string_view text);     // an IPv4 or IPv6 address or prefix, length 1 and up
bool isInterfaceName(std::string_view text);   // [A-Za-z0-9_.-]{1,15}
bool isHostName(std::string_view text);        // letters, digits, '-' and '.', as in a DNS name
bool isStopName(std::string_view text);        // a program file name or a unit name: [A-Za-z0-9_.@-]{1,64}
bool isPackagePath(std::string_view text);
bool isDottedIPv4(std::string_view text);      // four decimal parts of 0 to 255, as zapret's lists take them

// Our server addresses one zapret-exclude request may carry.
inline constexpr size_t kHelperExcludeMax = 1024;     // an absolute path without ".", ".." or empty parts, no control bytes

}  // namespace orb
