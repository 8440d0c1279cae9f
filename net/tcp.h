#pragma once
// A TCP connection with an absolute deadline that bounds every read and write,
// the way the probes need it: a dead or black-holed peer ends a call at the
// deadline instead of blocking it.
#include <chrono>
#include <string>
#include <string_view>

#include "os/socket.h"

namespace orb {

struct TcpConn {
  SocketHandle sock = kNoSocket;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  TcpConn() = default;
  explicit TcpConn(SocketHandle s) : sock(s) {}
  TcpConn(TcpConn&& o) noexcept;
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();
  explicit operator bool() const { return sock != kNoSocket; }
};

struct TcpDial {
  TcpConn conn;
  std::string err;  // "dial tcp <addr>: ..." when it failed
};

// Connects to "host:port" ("[v6]:port" for IPv6) within the limit.
TcpDial tcpDial(const std::string& addr, std::chrono::milliseconds limit);

void tcpSetDeadline(TcpConn& c, std::chrono::steady_clock::time_point deadline);

struct IoResult {
  size_t n = 0;
  bool eof = false;  // the peer closed the connection; err is "EOF" then
  std::string err;   // "" when n bytes were read
};

// At least one byte, or the reason why not (peer closed, deadline, error).
IoResult tcpReadSome(TcpConn& c, char* buf, size_t cap);
// Exactly n bytes; "" or the error.
std::string tcpReadExact(TcpConn& c, char* buf, size_t n);
std::string tcpWriteAll(TcpConn& c, std::string_view data);
void tcpClose(TcpConn& c);

}  // namespace orb
