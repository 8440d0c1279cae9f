#pragma once
// TCP sockets for the clients that speak their own protocols (the SOCKS probes
// and their TLS). Sockets are non-blocking once connected; every wait takes an
// absolute time point, so callers bound each step without threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

struct SocketOpen {
  SocketHandle sock = kNoSocket;
  std::string err;  // "" on success
};

// Resolves host (address or name) and connects to the first address that
// answers within limit overall.
SocketOpen socketConnect(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// Waits until the socket can be read (or written) without blocking. "" when
// ready, "i/o timeout" when the time point passed first, else the error.
std::string socketWait(SocketHandle s, bool forWrite, std::chrono::steady_clock::time_point until);

struct SocketIo {
  size_t n = 0;             // bytes moved
  bool wouldBlock = false;  // nothing to move now; wait and try again
  bool closed = false;      // receive only: the peer closed its side
  std::string err;          // anything else
};
SocketIo socketRecv(SocketHandle s, void* buf, size_t len);
SocketIo socketSend(SocketHandle s, const void* buf, size_t len);

void socketClose(SocketHandle s);

// The addresses a host name resolves to, as text, in the resolver's order
// (an address given as the name comes back as it is); empty when it does not
// resolve. Bounded by the system resolver's own time-outs.
std::vector<std::string> hostAddresses(const std::string& host);

// True when the text is an IPv4 address in dotted form or an IPv6 address.
bool isIPAddress(std::string_view text);

}  // namespace orb
