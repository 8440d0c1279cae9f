/*
 * Holds the single connection record and ends or reports it. Teardown, cancel and disconnect
 * change connState under connMu, while recovering and stalled are atomics that can be read without
 * it. connGen numbers the sessions: teardown and disconnect move it on, so work started for an
 * earlier session learns from sessionIs that it is out of date. goConnState and connSnapshot only
 * try the lock, because a connect can hold it for many seconds.
 */
#include "engine/conn.h"

#include <thread>

#include "base/log.h"
#include "engine/ops.h"
#include "os/tasks.h"
#include "system/discord.h"
#include "system/killswitch.h"
#include "system/sysproxy.h"
#include "system/zapret.h"

namespace orb {

std::mutex connMu;
ConnState connState;
std::atomic<bool> recovering{false};
std::atomic<bool> stalled{false};

void teardownConn() {
  ConnState& s = connState;
  ++s.connGen;
  ++s.xrayGen;
  if (s.curMode == "proxy") clearSystemProxy();
  if (s.xrayCmd) {
    stopCore(s.xrayCmd, s.xrayDone);
    s.xrayCmd = nullptr;
    s.xrayDone = nullptr;
  }
  if (s.connCmd) {
    stopCore(s.connCmd, s.connDone);
    s.connCmd = nullptr;
  }
  s.connDone = nullptr;
  s.connOn = false;
  s.curIdx = -1;
  s.recoverIdx = -1;
  s.curSub.clear();
  s.curServer.clear();
  s.curExit.clear();
  s.curTunCfg.clear();
  stalled = false;
  dcUpdate(false, "", "");
}

// The Xray tier is stopped through the record and not through proc, so a connect must store
// xrayCmd as soon as that core runs.
ConnectResult cancelledConn(const Process& proc) {
  ConnState& s = connState;
  if (s.xrayCmd) {
    stopCore(s.xrayCmd, s.xrayDone);
    s.xrayCmd = nullptr;
    s.xrayDone = nullptr;
  }
  stopCore(proc);
  s.connCmd = nullptr;
  // Done whatever the mode: curMode is set when a connection is marked up, so during a connect it
  // can still name the previous one.
  clearSystemProxy();
  s.connOn = false;
  s.curIdx = -1;
  s.recoverIdx = -1;
  s.curSub.clear();
  if (autoRecovery) logln("VPN: авто-переподключение прервано — выполняется команда пользователя");
  else logln("VPN: подключение отменено пользователем");
  return cancelledResult();
}

std::string doDisconnect() {
  std::lock_guard<std::mutex> l(connMu);
  // Moves on even with no connection up. With one up, teardownConn adds another step, so 7 becomes
  // 9.
  ++connState.connGen;
  if (connState.connOn) {
    teardownConn();
    logln("VPN OFF");
  }
  recovering = false;
  ksRefresh();
  resumeZapretAfterVPN();
  return connectResultJSON(offResult(true));
}

std::string goDisconnect(int64_t req) {
  userOp(req, [](int64_t) { return doDisconnect(); });
  return "";
}

std::string goConnState() {
  if (ops.userWaiting()) return R"({"busy":true})";
  std::unique_lock<std::mutex> l(connMu, std::try_to_lock);
  if (!l.owns_lock()) return R"({"busy":true})";
  nlohmann::json j = {{"busy", false},          {"on", connState.connOn},
                      {"idx", connState.curIdx}, {"exit", connState.curExit},
                      {"mode", connState.curMode}, {"recovering", recovering.load()},
                      {"stalled", stalled.load()}};
  if (connState.connOn && !connState.proxyWarn.empty()) j["warn"] = connState.proxyWarn;
  return j.dump();
}

nlohmann::json connSnapshotLocked() {
  nlohmann::json j = {{"on", connState.connOn}, {"idx", connState.curIdx}, {"exit", connState.curExit},
                      {"mode", connState.curMode}};
  if (connState.connOn && !connState.proxyWarn.empty()) j["warn"] = connState.proxyWarn;
  return j;
}

nlohmann::json connSnapshot() {
  for (int i = 0; i < 30; ++i) {
    std::unique_lock<std::mutex> l(connMu, std::try_to_lock);
    if (l.owns_lock()) return connSnapshotLocked();
    std::this_thread::sleep_for(Ms(10));
  }
  // 30 tries 10 ms apart: gives up after about 0.3 s.
  return nullptr;
}

uint64_t sessionGen() {
  std::lock_guard<std::mutex> l(connMu);
  return connState.connGen;
}

bool sessionIs(uint64_t gen) {
  std::lock_guard<std::mutex> l(connMu);
  return connState.connOn && connState.connGen == gen;
}

}  // namespace orb
