#pragma once
// The hand-made SOCKS5 client every traffic check goes through: straight to a
// core's loopback SOCKS port, never through the system proxy or the TUN
// adapter. Stateless; each call opens its own connection and closes it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/tcp.h"
#include "net/tls.h"

namespace orb {

// Whether the run's credentials (socksUser/socksPass) may be offered. Only the
// inbounds configured with them (the TUN mode's) get them: a probe or test
// core's port is fixed, and whoever listens there first would receive them.
enum class SocksAuth { none, credentials };

// Method negotiation on an open connection. With none only "no authentication"
// is offered, and a port that picks anything else fails; with credentials
// they are sent when the port selects user name/password. "" on success,
// "socks fail" or "socks auth fail", or a failed write's own error.
std::string socksGreet(TcpConn& c, SocksAuth auth = SocksAuth::none);

struct IPResult {
  std::string ip;   // exit address as the resolver's trace page shows it
  std::string err;  // Russian message for the user when no address
};
// The exit check: the resolver's trace page through the port.
IPResult socksGetIPT(const std::string& socksAddr, std::chrono::milliseconds budget,
                     SocksAuth auth = SocksAuth::none);

struct SocksTls {
  TlsConn conn;     // the caller owns and closes it; the handshake's deadline stays in force
  std::string err;  // the connect error itself, "socks fail", "connect fail" or "TLS fail"
};
// A verified TLS connection to host:443 through the port.
SocksTls socksDialTLS(const std::string& socksAddr, const std::string& host, std::chrono::milliseconds budget,
                      SocksAuth auth = SocksAuth::none);

// The server test's measures, through a test core (no authentication).
// Time to open a tunnelled TCP connection, whole milliseconds; -1 on any failure.
int socksPing(const std::string& socksAddr);

struct SitesResult {
  bool pass = false;    // at least 5 of the 6 answered
  std::string summary;  // "answered/6"
};
SitesResult socksSites(const std::string& socksAddr);

// Download speed in Mbit/s over a 4-second window; 0 when not measurable.
double socksSpeed(const std::string& socksAddr);

// The speed test's arithmetic, apart from the clock: times in seconds since
// the window opened, totals in bytes so far.
struct SpeedTally {
  uint64_t total = 0;
  bool marked = false;  // warm-up mark taken
  double markAt = 0;
  uint64_t markTotal = 0;

  // After every read attempt, failed ones included.
  void onRead(double at, uint64_t totalNow);
  // The result when the test ends at the given time.
  double mbits(double endAt) const;
};

namespace detail {
// A CONNECT reply read whole (head, bound address, port).
enum class Reply { ok, noReply, refused };
Reply readConnectReply(TcpConn& c);
// The exit address of a trace page: its first "ip=" line's, "" when none.
std::string traceIP(std::string_view text);

// The same checks trusting only the authorities in caFile ("" = the system
// store); for the tests that bring their own authority.
IPResult socksGetIPTTrusting(const std::string& socksAddr, std::chrono::milliseconds budget, const std::string& caFile,
                             SocksAuth auth = SocksAuth::none);
SocksTls socksDialTLSTrusting(const std::string& socksAddr, const std::string& host, std::chrono::milliseconds budget,
                              const std::string& caFile, SocksAuth auth = SocksAuth::none);
SitesResult socksSitesTrusting(const std::string& socksAddr, const std::string& caFile);
double socksSpeedTrusting(const std::string& socksAddr, const std::string& caFile);
}  // namespace detail

}  // namespace orb
