/*
 * Opens TCP connections and moves bytes over non-blocking descriptors, waiting with poll against a
 * steady-clock deadline. A caller takes the handle from socketConnect, tries socketRecv or
 * socketSend, and on wouldBlock calls socketWait before trying again. Failures come back as text,
 * and an empty text means success. No state is kept between calls, so whoever holds the handle
 * must pass it to socketClose.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orb {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Go-style lower-case error texts ("connection refused"), as the probes report them.
std::string errText(int e) {
  std::string s = std::strerror(e);
  // A capital followed by another capital is kept, so "Connection refused" is lowered but a text
  // opening with an acronym is not.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Milliseconds left until the point, rounded up so a wait never ends early; -1 when passed.
int msLeft(TimePoint until) {
  // The maximum time point means no deadline; the wait loops simply poll again should this long
  // wait run out.
  if (until == TimePoint::max()) return INT32_MAX;
  auto now = std::chrono::steady_clock::now();
  if (now >= until) return -1;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  // With 1 us left this gives (1 + 999) / 1000 = 1 ms; rounding down would give 0 and make the
  // callers' loops spin until the deadline.
  long long ms = (us + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

std::string connectOne(int fd, const sockaddr* addr, socklen_t len, TimePoint until) {
  if (::connect(fd, addr, len) == 0) return "";
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return "connect: " + errText(errno);
  for (;;) {
    int left = msLeft(until);
    if (left < 0) return "i/o timeout";
    pollfd p{static_cast<int>(fd), POLLOUT, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "poll: " + errText(errno);
    if (r == 0) continue;  // the deadline check above ends the loop
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    // POLLOUT only tells that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) soErr = errno;
    return soErr == 0 ? "" : "connect: " + errText(soErr);
  }
}

}  // namespace

SocketOpen socketConnect(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  SocketOpen out;
  // Fixed before the lookup, so time spent resolving is taken from what the connects have left.
  TimePoint until = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string portText = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &list);
  if (gai != 0) {
    out.err = "lookup " + host + ": " + ::gai_strerror(gai);
    return out;
  }
  std::string lastErr = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + errText(errno);
      continue;
    }
    // All addresses share one deadline; a refused one leaves its remaining time to the next.
    std::string e = connectOne(fd, a->ai_addr, a->ai_addrlen, until);
    if (e.empty()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      out.sock = fd;
      break;
    }
    ::close(fd);
    lastErr = e;
    // This text means the shared deadline has passed, so later addresses would have no time
    // either. The kernel's own timeout reads "connect: ..." and moves on to the next address.
    if (e == "i/o timeout") break;
  }
  ::freeaddrinfo(list);
  if (out.sock == kNoSocket) out.err = lastErr;
  return out;
}

std::string socketWait(SocketHandle s, bool forWrite, TimePoint until) {
  for (;;) {
    int left = msLeft(until);
    if (left < 0) return "i/o timeout";
    pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "poll: " + errText(errno);
    // Errors and hang-ups count as ready: the next transfer reports them.
    if (r > 0) return "";
  }
}

SocketIo socketRecv(SocketHandle s, void* buf, size_t len) {
  SocketIo io;
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(s), buf, len, 0);
    if (n > 0) {
      io.n = static_cast<size_t>(n);
    } else if (n == 0) {
      // A zero-length read also returns 0, which says nothing about the peer, so it is not taken
      // for end of stream.
      io.closed = len > 0;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.err = "read: " + errText(errno);
    }
    return io;
  }
}

SocketIo socketSend(SocketHandle s, const void* buf, size_t len) {
  SocketIo io;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away must give an error, not SIGPIPE.
    ssize_t n = ::send(static_cast<int>(s), buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
      // May be less than len when the send buffer fills; the caller sends the rest.
      io.n = static_cast<size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.err = "write: " + errText(errno);
    }
    return io;
  }
}

void socketClose(SocketHandle s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

std::vector<std::string> hostAddresses(const std::string& host) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* bytes = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                        : a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                   : nullptr;
    if (!bytes || !::inet_ntop(a->ai_family, bytes, buf, sizeof buf)) continue;
    std::string text = buf;
    // Keeps the resolver's order and lists an address once.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

bool isIPAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  std::string t(text);
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, t.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, t.c_str(), bytes) == 1;
}

}  // namespace orb
