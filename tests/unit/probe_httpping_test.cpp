/*
 * Times HTTP requests through a SOCKS5 port that demands a password, with both ends played by
 * local servers. httpPingVia connects to SocksStandIn, which checks the credentials and then
 * relays bytes to a StandIn web server. The request log of that web server shows how far each
 * attempt got, which is how the tests tell a refused login from a bad status.
 */
#include <gtest/gtest.h>

#include "account_standin.h"
#include "probe/httpping.h"
#include "testutil.h"

namespace orb {
namespace {

using test::StandIn;
using test::StandInReply;
using test::StandInRequest;

// Loops because recv may return fewer bytes than asked for. Returns false on an error or when the
// peer closes early; a length of zero succeeds at once, which suits an empty name or password.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A local SOCKS5 port that asks for a user name and password, as the cores'
// authenticated inbounds do, and carries each connection to its target.
struct SocksStandIn {
  std::string user, pass;
  std::string addr;

  SocksStandIn(std::string u, std::string p) : user(std::move(u)), pass(std::move(p)) {
    addr = "127.0.0.1:" + std::to_string(server.port);
  }

  // Goes through the SOCKS5 steps in order: greeting, method choice, login, connect request, then
  // the relay. A malformed or unsupported step ends it with a return.
  void serve(int c) {
    unsigned char h[2];
    if (!readFull(c, h, 2) || h[0] != 5) return;
    std::string methods(h[1], '\0');
    if (!readFull(c, methods.data(), methods.size())) return;
    // Method 2 is user name and password; 0xff tells the client that none of its offered methods
    // is acceptable.
    unsigned char choice[2] = {5, methods.find('\x02') != std::string::npos ? uint8_t(2) : uint8_t(0xff)};
    ::send(c, choice, 2, MSG_NOSIGNAL);
    if (choice[1] != 2) return;
    unsigned char v[2];
    if (!readFull(c, v, 2)) return;
    std::string u(v[1], '\0');
    // The last read takes the password length into v[0], over the version byte, which is no longer
    // needed.
    if (!readFull(c, u.data(), u.size()) || !readFull(c, v, 1)) return;
    std::string pw(v[0], '\0');
    if (!readFull(c, pw.data(), pw.size())) return;
    unsigned char status[2] = {1, static_cast<unsigned char>(u == user && pw == pass ? 0 : 1)};
    ::send(c, status, 2, MSG_NOSIGNAL);
    if (status[1]) return;
    unsigned char req[4];
    if (!readFull(c, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!readFull(c, ip, 4)) return;
      host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
    } else if (req[3] == 3) {
      unsigned char n;
      if (!readFull(c, &n, 1)) return;
      host.assign(n, '\0');
      if (!readFull(c, host.data(), n)) return;
    } else {
      return;
    }
    unsigned char port[2];
    if (!readFull(c, port, 2)) return;
    sockaddr_in t{};
    t.sin_family = AF_INET;
    // The port arrives high byte first: 31 and 144 give 31 * 256 + 144 = 8080.
    t.sin_port = htons(static_cast<uint16_t>(port[0] << 8 | port[1]));
    // inet_pton resolves no names, so a target sent as a host name gets through just when it is a
    // dotted IPv4 address.
    if (::inet_pton(AF_INET, host.c_str(), &t.sin_addr) != 1) return;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(up);
      return;
    }
    unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(c, ok, sizeof ok, MSG_NOSIGNAL);
    char buf[16384];
    // Moves one block per turn in whichever direction has data, the client first if both do. It
    // stops when either side closes or nothing happens for five seconds.
    for (;;) {
      pollfd ps[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(ps, 2, 5000) <= 0) break;
      int from = (ps[0].revents & (POLLIN | POLLHUP)) ? c : up;
      int to = from == c ? up : c;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(up);
  }

  test::SerialServer server{[this](int c) { serve(c); }, 8};  // last: stops before the rest goes
};

TEST(HttpPing, ThroughAnAuthenticatedSocksPort) {
  StandIn target([](const StandInRequest&) { return StandInReply{200, "fl=1\nip=203.0.113.10\n", {}, false}; });
  SocksStandIn socks("user1", "pass1");
  pingRes r = httpPingVia(socks.addr, "user1", "pass1", target.base + "/cdn-cgi/trace");
  EXPECT_TRUE(r.ok);
  EXPECT_GE(r.ms, 1);
  auto reqs = target.requests();
  ASSERT_EQ(reqs.size(), 3u) << "a warm-up and two timed requests";
  for (const auto& q : reqs) EXPECT_EQ(q.path, "/cdn-cgi/trace");
}

TEST(HttpPing, FailuresGiveNothing) {
  StandIn good([](const StandInRequest&) { return StandInReply{200, "ok", {}, false}; });
  StandIn notFound([](const StandInRequest&) { return StandInReply{404, "", {}, false}; });
  SocksStandIn socks("user1", "pass1");
  struct Case {
    const char* name;
    std::string socksAddr, pass, url;
  };
  std::vector<Case> cases = {
      {"wrong password", socks.addr, "nope", good.base + "/cdn-cgi/trace"},
      {"status 404", socks.addr, "pass1", notFound.base + "/cdn-cgi/trace"},
      {"no SOCKS port", test::deadBase().substr(7), "pass1", good.base + "/cdn-cgi/trace"},
  };
  for (const Case& c : cases) {
    pingRes r = httpPingVia(c.socksAddr, "user1", c.pass, c.url);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.ms, 0) << c.name;
  }
  // The wrong password is refused before the relay starts and the dead port accepts no connection,
  // so neither case reaches the web server.
  EXPECT_EQ(good.count(), 0u);
  EXPECT_EQ(notFound.count(), 1u) << "a failed warm-up ends the measurement";
}

}  // namespace
}  // namespace orb
