#include "helper/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "helper/request.h"
#include "os/hosts.h"

namespace orb {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Texts from nft or the file system may hold any bytes.
std::string dumpLine(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

const char* faultName(FirewallFault f) {
  switch (f) {
    case FirewallFault::none: return "none";
    case FirewallFault::denied: return "denied";
    case FirewallFault::missing: return "missing";
    case FirewallFault::badInput: return "badInput";
    case FirewallFault::failed: return "failed";
  }
  return "failed";
}

const char* opName(HelperOp op) {
  switch (op) {
    case HelperOp::hello: return "hello";
    case HelperOp::ksApply: return "ks-apply";
    case HelperOp::ksClear: return "ks-clear";
    case HelperOp::hostsBlock: return "hosts-block";
    case HelperOp::hostsUnblock: return "hosts-unblock";
    case HelperOp::tunStart: return "tun-start";
    case HelperOp::tunStop: return "tun-stop";
    case HelperOp::tunState: return "tun-state";
    case HelperOp::vpnStop: return "vpn-stop";
    case HelperOp::zapretPause: return "zapret-pause";
    case HelperOp::zapretResume: return "zapret-resume";
    case HelperOp::zapretExclude: return "zapret-exclude";
    case HelperOp::install: return "install";
  }
  return "?";
}

bool mayChange(const HelperState& st, const HelperPeer& p) {
  if (p.uid == 0) return true;
  if (st.ownerConn) return st.ownerUid == p.uid;
  return !st.holderUid || *st.holderUid == p.uid;
}

void claim(HelperState& st, const HelperPeer& p) {
  if (st.ownerConn || !mayChange(st, p)) return;
  st.ownerConn = p.conn;
  st.ownerUid = p.uid;
  st.holderUid.reset();
}

// With nothing of ours left on the machine, nobody holds anything.
void settle(HelperState& st) {
  if (!st.ksApplied && !st.hostsBlocked) st.holderUid.reset();
}

void note(const HelperActions& act, const HelperPeer& p, const std::string& what) {
  if (act.log) act.log("uid " + std::to_string(p.uid) + " pid " + std::to_string(p.pid) + ": " + what);
}

json refused(const std::string& err) { return {{"ok", false}, {"fault", "refused"}, {"err", err}}; }

}  // namespace

std::string helperAnswer(HelperState& st, const HelperPeer& peer, std::string_view line, const HelperActions& act) {
  ParsedRequest parsed = parseHelperRequest(line);
  if (!parsed.req) {
    note(act, peer, "refused: " + parsed.err);
    return dumpLine(refused(parsed.err));
  }
  const HelperRequest& r = *parsed.req;
  if (r.op == HelperOp::hello) {
    claim(st, peer);
    bool owner = st.ownerConn == peer.conn;
    note(act, peer, std::string("hello, ") + (owner ? "owner" : "not owner"));
    return dumpLine({{"ok", true}, {"version", act.version}, {"owner", owner}});
  }
  // A request refused for its arguments claims nothing.
  std::vector<std::string> programs, units;
  for (const std::string& n : r.names) {
    bool program = std::find(act.vpnPrograms.begin(), act.vpnPrograms.end(), n) != act.vpnPrograms.end();
    bool unit = std::find(act.vpnUnits.begin(), act.vpnUnits.end(), n) != act.vpnUnits.end();
    if (!program && !unit) {
      note(act, peer, std::string(opName(r.op)) + ": refused, not on the stop list: " + n);
      return dumpLine(refused("names: not a program or service the helper stops: " + n));
    }
    (program ? programs : units).push_back(n);
  }
  for (const std::string& d : r.domains)
    if (std::find(act.hostsDomains.begin(), act.hostsDomains.end(), d) == act.hostsDomains.end()) {
      note(act, peer, std::string(opName(r.op)) + ": refused, name not ours: " + d);
      return dumpLine(refused("domains: not a name the helper blocks: " + d));
    }
  if (!mayChange(st, peer)) {
    note(act, peer, std::string(opName(r.op)) + ": refused, owned by uid " +
                        std::to_string(st.ownerConn ? st.ownerUid : st.holderUid.value_or(0)));
    return dumpLine(refused("the helper's state belongs to another user"));
  }
  claim(st, peer);
  json reply;
  if (r.op == HelperOp::tunStart) {
    // One tunnel at a time: a new configuration replaces the running core.
    if (st.tunConn) act.tunStop();
    uint64_t pid = 0;
    std::string err = act.tunStart(r.config, pid);
    if (err.empty()) st.tunConn = peer.conn;
    else st.tunConn.reset();
    reply = {{"ok", err.empty()}, {"fault", err.empty() ? "none" : "failed"}, {"err", err}, {"pid", pid}};
    note(act, peer, "tun-start: " + (err.empty() ? "core pid " + std::to_string(pid) : err));
  } else if (r.op == HelperOp::tunStop) {
    if (st.tunConn) act.tunStop();
    st.tunConn.reset();
    reply = {{"ok", true}};
    note(act, peer, "tun-stop");
  } else if (r.op == HelperOp::tunState) {
    TunStatus t = act.tunState();
    reply = {{"ok", true}, {"running", t.running}, {"code", t.exitCode}, {"pid", t.pid}, {"out", t.output}};
  } else if (r.op == HelperOp::vpnStop) {
    std::vector<std::string> stopped = act.vpnStop(programs, units, peer, r.spare);
    reply = {{"ok", true}, {"stopped", stopped}};
    std::string list;
    for (const std::string& x : stopped) list += (list.empty() ? "" : ", ") + x;
    note(act, peer, "vpn-stop: " + (list.empty() ? std::string("nothing running") : "stopped " + list));
  } else if (r.op == HelperOp::zapretPause || r.op == HelperOp::zapretResume) {
    bool pause = r.op == HelperOp::zapretPause;
    int n = pause ? act.zapretPause() : act.zapretResume();
    reply = {{"ok", true}, {pause ? "paused" : "started", n}};
    note(act, peer, std::string(opName(r.op)) + ": " + std::to_string(n) + " engine(s)");
  } else if (r.op == HelperOp::zapretExclude) {
    HelperExclusion z = act.zapretExclude(r.addrs);
    reply = {{"ok", true}, {"file", z.file}, {"added", z.added}, {"openErr", z.openErr}, {"writeErr", z.writeErr}};
    note(act, peer, "zapret-exclude: " + (z.file.empty() ? std::string("no lists folder") : z.file) + ", " +
                        std::to_string(z.added) + " added" + z.openErr + z.writeErr);
  } else if (r.op == HelperOp::install) {
    std::string output;
    std::string err = act.install(r.package, peer.uid, output);
    reply = {{"ok", err.empty()}, {"fault", err.empty() ? "none" : "refused"}, {"err", err}, {"out", output}};
    note(act, peer, "install " + r.package + ": " + (err.empty() ? std::string("installed") : "refused: " + err));
  } else if (r.op == HelperOp::ksApply || r.op == HelperOp::ksClear) {
    bool apply = r.op == HelperOp::ksApply;
    FirewallResult fr = apply ? act.block(r.block) : act.lift();
    if (fr.ok()) st.ksApplied = apply;
    reply = {{"ok", fr.ok()}, {"fault", faultName(fr.fault)}, {"err", fr.detail}};
    note(act, peer, std::string(opName(r.op)) + ": " + (fr.ok() ? "ok" : std::string(faultName(fr.fault)) + " " + fr.detail));
  } else {
    bool enable = r.op == HelperOp::hostsBlock;
    std::string why;
    FileEditResult fe = act.hosts(enable, r.domains, why);
    if (fe.stage == EditStage::done && why.empty()) st.hostsBlocked = enable;
    reply = {{"ok", true},           {"stage", editStageName(fe.stage)}, {"detail", fe.err},
             {"changed", fe.changed}, {"inPlace", fe.inPlace},           {"refused", why}};
    note(act, peer, std::string(opName(r.op)) + ": " + editStageName(fe.stage) + (fe.changed ? ", changed" : "") +
                        (why.empty() ? "" : ", refused: " + why) + (fe.err.empty() ? "" : " " + fe.err));
  }
  settle(st);
  return dumpLine(reply);
}

void helperPeerGone(HelperState& st, const HelperPeer& peer, const HelperActions& act) {
  if (st.tunConn == peer.conn) {
    act.tunStop();
    st.tunConn.reset();
    note(act, peer, "its connection ended; TUN core stopped");
  }
  if (st.ownerConn != peer.conn) return;
  st.ownerConn.reset();
  // Fail closed: what the owner left in place stays, and stays its user's.
  if (st.ksApplied || st.hostsBlocked) {
    st.holderUid = st.ownerUid;
    note(act, peer, "owner gone; its block stays in place");
  }
}

namespace {

struct Conn {
  int fd = -1;
  HelperPeer peer;
  RequestReader in;
  Clock::time_point partialSince{};
};

// Small replies to a peer that reads them: one that lets them pile up is cut off.
bool sendReply(int fd, const std::string& reply) {
  std::string out = reply + "\n";
  ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(out.size());
}

}  // namespace

void serveHelper(int listenFd, int stopFd, const HelperActions& act, const HelperLimits& limits) {
  HelperState st;
  std::map<int, Conn> conns;  // by fd
  uint64_t nextConn = 1;
  auto drop = [&](std::map<int, Conn>::iterator it) {
    helperPeerGone(st, it->second.peer, act);
    ::close(it->first);
    return conns.erase(it);
  };
  for (;;) {
    std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    int timeout = -1;
    Clock::time_point now = Clock::now();
    for (auto& [fd, c] : conns) {
      fds.push_back({fd, POLLIN, 0});
      if (!c.in.pending.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.partialSince + limits.partialLimit - now).count();
        int ms = static_cast<int>(std::max<long long>(0, left)) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      if (act.log) act.log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (ready > 0 && fds[0].revents) break;
    now = Clock::now();
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        size_t ofUser = static_cast<size_t>(std::count_if(
            conns.begin(), conns.end(), [&](const auto& e) { return e.second.peer.uid == cred.uid; }));
        if (!known || conns.size() >= limits.maxConns || ofUser >= limits.maxPerUser) {
          if (act.log) act.log("uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid) + ": too many connections, closed");
          ::close(fd);
        } else {
          Conn c;
          c.fd = fd;
          c.peer = {nextConn++, cred.uid, cred.pid};
          conns.emplace(fd, std::move(c));
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      auto it = conns.find(fds[i].fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (fds[i].revents) {
        char buf[16 * 1024];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(it);
          continue;
        }
        if (n > 0) {
          if (c.in.pending.empty()) c.partialSince = now;
          c.in.pending.append(buf, static_cast<size_t>(n));
        }
        bool keep = true;
        std::string line;
        for (ReadStep s; keep && (s = takeRequest(c.in, line)) != ReadStep::more;) {
          if (s == ReadStep::tooLong) {
            note(act, c.peer, "refused: request too long; connection closed");
            sendReply(c.fd, dumpLine(refused("request too long")));
            keep = false;
            break;
          }
          // Past the small requests' limit only a TUN configuration may go:
          // anything else is cut off, as a line over the reader's limit.
          if (line.size() >= kHelperSmallRequestMax && line.find("\"tun-start\"") == std::string::npos) {
            note(act, c.peer, "refused: request too long; connection closed");
            sendReply(c.fd, dumpLine(refused("request too long")));
            keep = false;
            break;
          }
          keep = sendReply(c.fd, helperAnswer(st, c.peer, line, act));
          // The rest, if any, began as this request was taken.
          c.partialSince = Clock::now();
        }
        if (!keep) {
          drop(it);
          continue;
        }
      }
      if (!c.in.pending.empty() && Clock::now() - c.partialSince >= limits.partialLimit) {
        note(act, c.peer, "request not finished in time; connection closed");
        drop(it);
      }
    }
  }
  for (auto it = conns.begin(); it != conns.end();) it = drop(it);
}

}  // namespace orb
