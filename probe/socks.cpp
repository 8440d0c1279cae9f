#include "probe/socks.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/process.h"
#include "data/deploy.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/textutil.h"

namespace orb {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
// The trace page is a few hundred bytes; a peer streaming more is not a resolver.
constexpr size_t kTraceMax = 64 * 1024;

// CONNECT to 1.1.1.1:443 by address.
const std::string kConnectResolver("\x05\x01\x00\x01\x01\x01\x01\x01\x01\xBB", 10);

// Version 5, CONNECT, reserved 0, address type 3 (name), then a length byte, the name and port 443
// as 0x01BB. An 11-character name gives 4 + 1 + 11 + 2 = 18 bytes. The explicit length 4 keeps the
// zero byte, which would otherwise end the string. The caller must ensure 1 to 255 characters, as
// the size is cut to one byte.
std::string connectByName(const std::string& host) {
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(static_cast<char>(host.size()));
  req += host;
  req += std::string("\x01\xBB", 2);
  return req;
}

Ms since(Clock::time_point t0) { return std::chrono::duration_cast<Ms>(Clock::now() - t0); }

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

namespace detail {

// The 4-byte reply head, then the bound address and port, skipped by type.
Reply readConnectReply(TcpConn& c) {
  char head[4];
  if (!tcpReadExact(c, head, 4).empty()) return Reply::noReply;
  if (head[1] != 0) return Reply::refused;
  size_t skip = 0;
  switch (static_cast<unsigned char>(head[3])) {
    case 0x01: skip = 4; break;
    case 0x04: skip = 16; break;
    case 0x03: {
      char len = 0;
      if (!tcpReadExact(c, &len, 1).empty()) return Reply::noReply;
      // Goes through unsigned char, because where char is signed a length of 200 would turn
      // negative and then into a huge size.
      skip = static_cast<unsigned char>(len);
      break;
    }
    default: break;
  }
  skip += 2;
  // The longest tail is a 255-byte name plus 2 port bytes, 257 in all.
  char buf[256 + 2];
  if (!tcpReadExact(c, buf, skip).empty()) return Reply::noReply;
  return Reply::ok;
}

std::string traceIP(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (startsWith(line, "ip=")) {
      std::string ip = trim(line.substr(3));
      return isIPAddress(ip) ? ip : "";  // only the first such line counts
    }
    pos = nl + 1;
  }
  return "";
}

}  // namespace detail

std::string socksGreet(TcpConn& c, SocksAuth want) {
  const bool offer = want == SocksAuth::credentials;
  const std::string methods = offer ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (std::string e = tcpWriteAll(c, methods); !e.empty()) return e;
  char rep[2];
  if (!tcpReadExact(c, rep, 2).empty() || rep[0] != 0x05) return "socks fail";
  if (rep[1] == 0x00) return "";
  if (!offer || rep[1] != 0x02) return "socks fail";
  // Lengths are single bytes; the credentials made at start always fit.
  if (socksUser.size() > 255 || socksPass.size() > 255) return "socks auth fail";
  std::string auth(1, '\x01');
  auth.push_back(static_cast<char>(socksUser.size()));
  auth += socksUser;
  auth.push_back(static_cast<char>(socksPass.size()));
  auth += socksPass;
  if (std::string e = tcpWriteAll(c, auth); !e.empty()) return e;
  // Only the status byte counts; some servers answer with their own version byte.
  if (!tcpReadExact(c, rep, 2).empty() || rep[1] != 0x00) return "socks auth fail";
  return "";
}

namespace detail {

IPResult socksGetIPTTrusting(const std::string& socksAddr, milliseconds budget, const std::string& caFile,
                             SocksAuth auth) {
  IPResult out;
  Ms b = netLimit(budget);
  TcpDial d = tcpDial(socksAddr, b);
  if (!d.err.empty()) {
    out.err = "ядро не поднялось";
    return out;
  }
  TcpConn& c = d.conn;
  tcpSetDeadline(c, Clock::now() + b);
  if (!socksGreet(c, auth).empty()) {
    out.err = "socks fail";
    return out;
  }
  if (!tcpWriteAll(c, kConnectResolver).empty()) {
    out.err = "нет ответа";
    return out;
  }
  switch (readConnectReply(c)) {
    case Reply::noReply: out.err = "нет ответа"; return out;
    case Reply::refused: out.err = "туннель не встал (ключ неактивен?)"; return out;
    case Reply::ok: break;
  }
  const std::string& host = deploy().resolverHost;
  tcpSetDeadline(c, Clock::now() + b);
  TlsStart t = tlsClientTrusting(std::move(c), host, caFile);
  if (!t.err.empty()) {
    out.err = "TLS не встал";
    return out;
  }
  TlsConn& tls = t.conn;
  std::string text;
  if (tlsWriteAll(tls, "GET /cdn-cgi/trace HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").empty()) {
    char buf[4096];
    // Until the peer closes or the deadline passes; a read error just ends it.
    while (text.size() < kTraceMax) {
      IoResult r = tlsReadSome(tls, buf, sizeof buf);
      if (!r.err.empty()) break;
      text.append(buf, r.n);
    }
  }
  tlsClose(tls);
  out.ip = traceIP(text);
  if (out.ip.empty()) out.err = "пустой ответ (ключ неактивен/сервер недоступен)";
  return out;
}

SocksTls socksDialTLSTrusting(const std::string& socksAddr, const std::string& host, milliseconds budget,
                              const std::string& caFile, SocksAuth auth) {
  SocksTls out;
  Ms b = netLimit(budget);
  TcpDial d = tcpDial(socksAddr, b);
  if (!d.err.empty()) {
    out.err = d.err;
    return out;
  }
  TcpConn& c = d.conn;
  tcpSetDeadline(c, Clock::now() + b);
  if (!socksGreet(c, auth).empty()) {
    out.err = "socks fail";
    return out;
  }
  // A name longer than its length byte allows cannot be asked for.
  if (host.empty() || host.size() > 255 || !tcpWriteAll(c, connectByName(host)).empty() ||
      readConnectReply(c) != Reply::ok) {
    out.err = "connect fail";
    return out;
  }
  tcpSetDeadline(c, Clock::now() + b);
  TlsStart t = tlsClientTrusting(std::move(c), host, caFile);
  if (!t.err.empty()) {
    out.err = "TLS fail";
    return out;
  }
  out.conn = std::move(t.conn);
  return out;
}

// Asks the six sites in parallel, one thread each, so the check lasts about as long as the slowest
// site. A thread that fails at any step just adds nothing to answered.
SitesResult socksSitesTrusting(const std::string& socksAddr, const std::string& caFile) {
  const Deploy& dep = deploy();
  const std::pair<std::string, const char*> sites[] = {
      {dep.gstatic, "/generate_204"}, {dep.yandex, "/"},  {dep.discordSite, "/"},
      {dep.youtube, "/generate_204"}, {dep.tiktok, "/"}, {dep.instagram, "/"},
  };
  constexpr int kSites = static_cast<int>(std::size(sites));
  std::atomic<int> answered{0};
  std::vector<std::thread> tasks;
  tasks.reserve(kSites);
  for (const auto& [host, path] : sites) {
    tasks.emplace_back([&, host = host, path = path] {
      SocksTls s = socksDialTLSTrusting(socksAddr, host, seconds(6), caFile);
      if (!s.err.empty()) return;
      std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + kUserAgent +
                        "\r\nConnection: close\r\n\r\n";
      if (tlsWriteAll(s.conn, req).empty()) {
        char buf[64];
        // More than 11 bytes is enough to hold "HTTP/1.1 204", 12 characters. Only one read is
        // made, so a shorter first piece counts as no answer.
        IoResult r = tlsReadSome(s.conn, buf, sizeof buf);
        // Any status line will do: the site answered through the tunnel.
        if (r.err.empty() && r.n > 11 && startsWith(std::string_view(buf, r.n), "HTTP/")) answered.fetch_add(1);
      }
      tlsClose(s.conn);
    });
  }
  for (auto& t : tasks) t.join();
  SitesResult out;
  out.pass = answered.load() >= 5;
  out.summary = format("%d/%d", answered.load(), kSites);
  return out;
}

// Downloads for 4 seconds, connecting again when a download ends early. 90,000,000 bytes fill the
// window up to about 180 Mbit/s; a faster line finishes sooner and the next connection adds to the
// same tally. A failed dial ends the test with what was counted so far.
double socksSpeedTrusting(const std::string& socksAddr, const std::string& caFile) {
  // The window is a measurement, not a limit, so the test clock leaves it alone.
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point end = t0 + seconds(4);
  const std::string& host = deploy().speedHost;
  const std::string req = "GET /__down?bytes=90000000 HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " +
                          kUserAgent + "\r\nConnection: close\r\n\r\n";
  std::vector<char> buf(64 * 1024);
  SpeedTally tally;
  while (Clock::now() < end) {
    SocksTls s = socksDialTLSTrusting(socksAddr, host, seconds(6), caFile);
    if (!s.err.empty()) break;
    if (tlsWriteAll(s.conn, req).empty()) {
      // Replaces the dial's deadline so that a stalled read cannot outlast the window.
      tlsSetDeadline(s.conn, end);
      while (Clock::now() < end) {
        IoResult r = tlsReadSome(s.conn, buf.data(), buf.size());
        tally.onRead(secondsSince(t0), tally.total + r.n);
        if (!r.err.empty()) break;
      }
    }
    tlsClose(s.conn);
  }
  return tally.mbits(secondsSince(t0));
}

}  // namespace detail

void SpeedTally::onRead(double at, uint64_t totalNow) {
  total = totalNow;
  // The first read at or after 0.5 s sets the mark; bytes up to and including it are left out of
  // the main rate as warm-up.
  if (!marked && at >= 0.5) {
    marked = true;
    markAt = at;
    markTotal = total;
  }
}

// Marked at 0.5 s with 2,000,000 bytes and ended at 4.0 s with 37,000,000, the rate is 35,000,000
// * 8 / 3.5 s = 80 Mbit/s.
double SpeedTally::mbits(double endAt) const {
  if (marked && total > markTotal && endAt - markAt >= 0.4)
    return static_cast<double>(total - markTotal) * 8 / (endAt - markAt) / 1e6;
  // Too little came after the mark, so the average from the start is used: 1,000,000 bytes by 0.8
  // s, marked at 0.5 s, give 10 Mbit/s. Under 200,000 bytes or 0.3 s the result is 0.
  if (total >= 200000 && endAt >= 0.3) return static_cast<double>(total) * 8 / endAt / 1e6;
  return 0;
}

IPResult socksGetIPT(const std::string& socksAddr, milliseconds budget, SocksAuth auth) {
  return detail::socksGetIPTTrusting(socksAddr, budget, "", auth);
}

SocksTls socksDialTLS(const std::string& socksAddr, const std::string& host, milliseconds budget, SocksAuth auth) {
  return detail::socksDialTLSTrusting(socksAddr, host, budget, "", auth);
}

SitesResult socksSites(const std::string& socksAddr) { return detail::socksSitesTrusting(socksAddr, ""); }

double socksSpeed(const std::string& socksAddr) { return detail::socksSpeedTrusting(socksAddr, ""); }

int socksPing(const std::string& socksAddr) {
  TcpDial d = tcpDial(socksAddr, netLimit(seconds(5)));
  if (!d.err.empty()) return -1;
  TcpConn& c = d.conn;
  tcpSetDeadline(c, Clock::now() + netLimit(seconds(6)));
  if (!socksGreet(c).empty()) return -1;
  // Only the tunnelled connect is timed, not the greeting.
  Clock::time_point t0 = Clock::now();
  if (!tcpWriteAll(c, kConnectResolver).empty()) return -1;
  char head[4];
  if (!tcpReadExact(c, head, 4).empty() || head[1] != 0) return -1;
  return static_cast<int>(since(t0).count());
}

}  // namespace orb
