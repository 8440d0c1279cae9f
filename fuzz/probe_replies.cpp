// What a probe reads from outside: the resolver's trace page, an address
// page, and a SOCKS5 server's replies (method choice, authentication,
// CONNECT), the latter from a local socket holding the server's bytes.
#include "base/process.h"
#include "fuzz/support.h"
#include "net/tcp.h"
#include "os/socket.h"
#include "probe/direct.h"
#include "probe/socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orb;
  std::string text = fuzz::text(data, size);

  std::string cc = traceCountry(text);
  FUZZ_CHECK(cc.empty() || (cc.size() == 2 && cc[0] >= 'A' && cc[0] <= 'Z' && cc[1] >= 'A' && cc[1] <= 'Z'));
  std::string ip = detail::traceIP(text);
  FUZZ_CHECK(ip.empty() || isIPAddress(ip));
  std::string v4 = firstIPv4(text);
  FUZZ_CHECK(v4.size() <= 15);

  // The same bytes as the SOCKS server's side of the conversation: greeting
  // (with the user name and password asked for or not), then CONNECT.
  static const bool credentials = [] {
    socksUser = "fuzzuser";
    socksPass = "fuzzpass";
    return true;
  }();
  (void)credentials;
  fuzz::Peer p;
  if (!fuzz::peerSending(text, p, true)) return 0;
  TcpConn c(p.ours);
  p.ours = -1;  // the connection closes it
  tcpSetDeadline(c, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (socksGreet(c).empty()) detail::readConnectReply(c);
  return 0;
}
