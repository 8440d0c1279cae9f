/*
 * Wraps a socket in an owning TcpConn with blocking-style reads and writes bounded by a deadline.
 * tcpDial parses the address and connects; the transfer functions then alternate between waiting
 * for readiness and trying the socket. Errors travel back as text, with an empty string for
 * success.
 */
#include "net/tcp.h"

#include <charconv>
#include <utility>

namespace orb {

// The source is left with kNoSocket, so its destructor cannot close the socket that moved here.
TcpConn::TcpConn(TcpConn&& o) noexcept : sock(std::exchange(o.sock, kNoSocket)), deadline(o.deadline) {}

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  // Without this test a self-move would close the connection's own socket.
  if (this != &o) {
    tcpClose(*this);
    sock = std::exchange(o.sock, kNoSocket);
    deadline = o.deadline;
  }
  return *this;
}

TcpConn::~TcpConn() { tcpClose(*this); }

TcpDial tcpDial(const std::string& addr, std::chrono::milliseconds limit) {
  TcpDial d;
  std::string host;
  uint16_t port = 0;
  // The last colon splits the address, so "[::1]:80" gives host "::1" and port 80. Ports such as
  // "70000" or "80x" are rejected.
  size_t colon = addr.rfind(':');
  bool ok = colon != std::string::npos && colon + 1 < addr.size();
  if (ok) {
    host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const char* b = addr.data() + colon + 1;
    const char* e = addr.data() + addr.size();
    auto [p, ec] = std::from_chars(b, e, port);
    ok = ec == std::errc() && p == e && !host.empty();
  }
  if (!ok) {
    d.err = "dial tcp " + addr + ": bad address";
    return d;
  }
  SocketOpen s = socketConnect(host, port, limit);
  if (s.sock == kNoSocket) {
    d.err = "dial tcp " + addr + ": " + s.err;
    return d;
  }
  d.conn = TcpConn(s.sock);
  return d;
}

void tcpSetDeadline(TcpConn& c, std::chrono::steady_clock::time_point deadline) { c.deadline = deadline; }

IoResult tcpReadSome(TcpConn& c, char* buf, size_t cap) {
  IoResult r;
  if (!c) {
    r.err = "use of closed connection";
    return r;
  }
  // Gives n 0 without eof, so an empty buffer is not mistaken for a closed peer.
  if (cap == 0) return r;
  for (;;) {
    // The deadline is checked before every attempt, even when data waits, so a
    // peer that streams forever cannot keep a reader past it.
    if (std::string e = socketWait(c.sock, false, c.deadline); !e.empty()) {
      r.err = e;
      return r;
    }
    SocketIo io = socketRecv(c.sock, buf, cap);
    if (io.wouldBlock) continue;
    if (!io.err.empty()) {
      r.err = io.err;
    } else if (io.closed) {
      r.eof = true;
      r.err = "EOF";
    } else {
      r.n = io.n;
    }
    return r;
  }
}

// A peer that closes after 3 of 10 bytes gives "unexpected EOF"; one that closes before the first
// byte gives plain "EOF".
std::string tcpReadExact(TcpConn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = tcpReadSome(c, buf + got, n - got);
    if (!r.err.empty()) return got > 0 && r.eof ? "unexpected EOF" : r.err;
    got += r.n;
  }
  return "";
}

// On an error part of the data may already have been sent, and the amount is not reported.
std::string tcpWriteAll(TcpConn& c, std::string_view data) {
  if (!c) return "use of closed connection";
  size_t done = 0;
  while (done < data.size()) {
    if (std::string e = socketWait(c.sock, true, c.deadline); !e.empty()) return e;
    SocketIo io = socketSend(c.sock, data.data() + done, data.size() - done);
    if (io.wouldBlock) continue;
    if (!io.err.empty()) return io.err;
    done += io.n;
  }
  return "";
}

void tcpClose(TcpConn& c) {
  socketClose(c.sock);
  // Marks the connection closed, so a later destructor does not close a reused descriptor.
  c.sock = kNoSocket;
}

}  // namespace orb
