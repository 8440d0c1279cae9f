#pragma once
// A TLS client over an already connected TCP connection (for the probes: the
// tunnel a SOCKS port opened). The server's certificate is always verified
// against the given host name with the system's trusted authorities; every
// step runs under the TCP connection's deadline.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/tcp.h"

struct ssl_st;

namespace orb {

// The TCP connection under a TLS session and what its last transfer reported.
struct TlsLink {
  TcpConn tcp;
  std::string lastErr;
  bool eof = false;
};

struct SslFree {
  void operator()(ssl_st* s) const;
};

struct TlsConn {
  // On the heap: the TLS engine keeps a pointer to it, so it must not move.
  std::unique_ptr<TlsLink> link;
  std::unique_ptr<ssl_st, SslFree> ssl;  // declared last: freed before the link
  explicit operator bool() const { return link && ssl; }
};

struct TlsStart {
  TlsConn conn;
  std::string err;
};

// Takes over the connection, sends host as the server name and shakes hands
// under the connection's deadline.
TlsStart tlsClient(TcpConn tcp, const std::string& host);

void tlsSetDeadline(TlsConn& c, std::chrono::steady_clock::time_point deadline);
IoResult tlsReadSome(TlsConn& c, char* buf, size_t cap);
std::string tlsWriteAll(TlsConn& c, std::string_view data);
// Says goodbye (without waiting for the answer) and closes the TCP connection.
void tlsClose(TlsConn& c);

namespace detail {
// Trusts only the authorities in caFile instead of the system's; for the tests
// that bring their own authority. "" is the system store.
TlsStart tlsClientTrusting(TcpConn tcp, const std::string& host, const std::string& caFile);
}  // namespace detail

}  // namespace orb
