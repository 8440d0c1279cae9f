/*
 * Holds the steps the connect branches share: recording a connection that came up and wording one
 * that failed. markConnectionUpLocked fills connState, gives the session a new number and then
 * starts the watches with that number, so it must run under connMu with the cores already running.
 * The failure helpers leave connState alone.
 */
#include "engine/connstep.h"

#include <memory>

#include "base/log.h"
#include "base/process.h"
#include "engine/conn.h"
#include "supervise/health.h"
#include "system/discord.h"

namespace orb {

ConnectResult markConnectionUpLocked(const UpConnection& up) {
  ConnState& s = connState;
  s.curSplit = up.split;
  s.connOn = true;
  s.curMode = up.mode;
  s.curIdx = up.index;
  s.curSub = up.subscription;
  s.recoverIdx = up.index;
  s.curServer = up.server;
  s.curExit = up.exitIP;
  // Advanced before the watches start, since they are given this number. goConnect reads the same
  // counter after the connect to tie its later check to this session.
  ++s.connGen;
  s.connDone = std::make_shared<Signal>();
  // A second core means two-tier TUN: each core gets its own signal and its own counter, so the
  // Xray tier is numbered apart from the session.
  if (up.xray) {
    s.curTunCfg = up.tunCfg;
    ++s.xrayGen;
    s.xrayDone = std::make_shared<Signal>();
    startCoreWatch(up.core, s.connGen, s.connDone, "tun");
    startCoreWatch(up.xray, s.xrayGen, s.xrayDone, "conn");
  } else {
    startCoreWatch(up.core, s.connGen, s.connDone, "all");
  }
  startHealthWatch(s.connGen, up.mode);
  logln("VPN ON (%s) %s exit=%s", up.mode, up.server, up.exitIP);
  dcUpdate(true, up.server, up.exitIP);
  ConnectResult r;
  r.ok = true;
  r.server = up.server;
  r.exit = up.exitIP;
  r.idx = up.index;
  return r;
}

std::string coreLines(capBuf& capture, const std::string& uuid) {
  return coreFailureLines(capture.String(), {uuid, socksUser, socksPass});
}

ConnectResult connectFailure(FailedCore which, const std::string& hint, bool exited) {
  struct Words {
    const char* inTheWay;  // after "Мешает программа: <name>"
    const char* ended;
    const char* other;
  };
  static const Words proxy = {". Отключите её и попробуйте снова.", "Ядро подключения завершилось с ошибкой. Логи отправлены.",
                              "не подключилось (см. логи)"};
  static const Words xrayTier = {". Отключите её и попробуйте снова.",
                                 "Ядро подключения завершилось с ошибкой. Логи отправлены.",
                                 "не подключилось (трафик мимо VPN). Логи отправлены."};
  static const Words tunTier = {". Отключите её (трафик идёт мимо VPN) и попробуйте снова.",
                                "Ядро туннеля завершилось с ошибкой. Логи отправлены.",
                                "не подключилось (трафик мимо VPN). Логи отправлены."};
  const Words& w = which == FailedCore::proxy ? proxy : which == FailedCore::xrayTier ? xrayTier : tunTier;
  // A conflicting program is named first, even if the core also ended; the exit of the core comes
  // next, and the general text is last.
  ConnectResult r = errorResult(!hint.empty() ? "Мешает программа: " + hint + w.inTheWay
                                : exited      ? std::string(w.ended)
                                              : std::string(w.other));
  r.conflict = hint;
  return r;
}

}  // namespace orb
