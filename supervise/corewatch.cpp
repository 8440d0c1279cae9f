#include "supervise/corewatch.h"

#include <algorithm>
#include <mutex>

#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "engine/conn.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "os/fs.h"
#include "probe/socks.h"
#include "supervise/health.h"
#include "supervise/reconnect.h"
#include "supervise/tasks.h"
#include "system/discord.h"
#include "system/killswitch.h"
#include "system/sysproxy.h"

namespace orb {

namespace {

// Reaps a restarted core that did not prove itself; nobody watches it yet.
void dropCore(Process& proc, SignalPtr& done) {
  stopCore(proc);
  proc = nullptr;
  done = nullptr;
}

// Both tiers' restart loops: up to three attempts, each preceded by the
// user's right of way; the attempt's own waits give way to the user as well.
void restartTierLocked(bool tun, uint64_t gen) {
  for (int n = 1; n <= 3; ++n) {
    if (recoveryMustYield()) {
      failClosed("восстановление отменено");
      return;
    }
    bool ok = tun ? restartTunLocked(gen) : restartConnLocked(connState.connGen);
    if (ok) {
      setRecovering(false);
      if (tun)
        pushToast(format("Туннель перезапущен автоматически (попытка %d). Соединение не прерывалось.", n),
                  "var(--acc)");
      else
        pushToast(format("Соединение восстановлено автоматически (попытка %d).", n), "var(--acc)");
      return;
    }
    if (tun) logln("VPN: TUN-ядро не поднялось (попытка %d/3)", n);
    else logln("VPN: соединение не восстановилось (попытка %d/3)", n);
    // After the last attempt nothing is left to wait for: fail closed at once.
    if (n < 3) sleepAbortable(Ms(2000), recoveryMustYield);
  }
  failClosed(tun ? "TUN-ядро не восстанавливается" : "ядро соединения не восстанавливается");
}

void coreWatch(const Process& proc, uint64_t gen, const SignalPtr& done, const std::string& role) {
  while (!procWait(proc, std::chrono::hours(24))) {
  }
  // Raised before connMu is taken: a teardown holding it waits on this signal.
  if (done) done->raise();
  if (exiting) return;
  std::lock_guard<std::mutex> l(connMu);
  autoRecovery = true;
  struct ClearRecovery {
    ~ClearRecovery() { autoRecovery = false; }
  } clearRecovery;
  ConnState& s = connState;
  if (exiting || !s.connOn || !proc) return;
  bool current = false;
  if (role == "all" || role == "tun") current = gen == s.connGen && proc == s.connCmd;
  else if (role == "conn") current = gen == s.xrayGen && proc == s.xrayCmd;
  // Stopped by a disconnect, a reconnect or an earlier restart: not ours to act on.
  if (!current) return;

  if (role == "tun" && s.curMode == "tun" && s.xrayCmd) {
    logln("VPN: TUN-ядро внезапно завершилось — перезапускаю (соединение живо, exit не меняется)");
    s.connCmd = nullptr;
    setRecovering(true);
    restartTierLocked(true, gen);
    return;
  }
  if (role == "conn" && s.curMode == "tun") {
    logln("VPN: ядро соединения внезапно завершилось — перезапускаю (TUN жив)");
    s.xrayCmd = nullptr;
    setRecovering(true);
    restartTierLocked(false, gen);
    return;
  }
  // No desktop proxy may point at a dead port, not even for the teardown.
  if (s.curMode == "proxy") clearSystemProxy();
  failClosed("ядро внезапно завершилось");
}

}  // namespace

void startCoreWatch(const Process& proc, uint64_t gen, const SignalPtr& done, const std::string& role) {
  superviseTask([proc, gen, done, role] { coreWatch(proc, gen, done, role); });
}

bool restartTunLocked(uint64_t gen) {
  ConnState& s = connState;
  if (gen != s.connGen || !s.connOn || s.curMode != "tun" || !s.xrayCmd || s.curTunCfg.empty()) return false;
  std::string cfg = appPath("sb.json");
  if (Error e = writeKeyBearingFile("sb.json", s.curTunCfg, false); !e.empty()) {
    logln("VPN: не восстановить конфигурацию TUN: %v", e);
    return false;
  }
  StartResult started = startCore({singBoxPath(), "run", cfg, true, nullptr, true});
  if (!started.proc) {
    logln("VPN: TUN-ядро не стартовало: %v", started.err);
    return false;
  }
  Process proc = started.proc;
  s.connCmd = proc;
  s.connDone = std::make_shared<Signal>();
  if (!s.curExit.empty()) {
    // The exit polls pause a second after a failed round; a round tried before
    // the check port opens would cost that second every restart.
    auto start = Clock::now();
    waitStartPort(Ms(12000), "127.0.0.1:10810", {proc});
    Ms left = std::max(Ms(0), Ms(12000) - std::chrono::duration_cast<Ms>((Clock::now() - start) / timeScale()));
    ExitMatch m = waitForExitAbort(s.curExit, left,
                                   [proc] { return exiting || ops.userWaiting() || procExited(proc); });
    if (!m.matched || recoveryMustYield()) {
      dropCore(s.connCmd, s.connDone);
      return false;
    }
  }
  startCoreWatch(proc, gen, s.connDone, "tun");
  dcUpdate(true, s.curServer, s.curExit);
  return true;
}

bool restartConnLocked(uint64_t gen) {
  ConnState& s = connState;
  if (gen != s.connGen || !s.connOn || s.curMode != "tun") return false;
  StartResult started = startCore({xrayPath(), "run", appPath("conn.json"), true, nullptr});
  if (!started.proc) {
    logln("VPN: xray не стартовал: %v", started.err);
    return false;
  }
  Process proc = started.proc;
  s.xrayCmd = proc;
  ++s.xrayGen;
  s.xrayDone = std::make_shared<Signal>();
  AbortTest test = [proc] { return recoveryMustYield() || procExited(proc); };
  waitPort("127.0.0.1:10808", Ms(6000), test);
  auto r = runAbortable<IPResult>([] { return socksGetIPT("127.0.0.1:10808", netLimit(Ms(12000)), SocksAuth::credentials); }, test);
  IPResult res = r ? *r : IPResult{"", "проверка прервана"};
  bool same = s.curExit.empty() || res.ip == s.curExit;
  if (!res.err.empty() || !same || recoveryMustYield()) {
    dropCore(s.xrayCmd, s.xrayDone);
    return false;
  }
  startCoreWatch(proc, s.xrayGen, s.xrayDone, "conn");
  dcUpdate(true, s.curServer, s.curExit);
  return true;
}

void failClosed(const std::string& reason) {
  ConnState& s = connState;
  std::string mode = s.curMode, sub = s.curSub;
  int idx = s.recoverIdx;
  recovering = false;
  teardownConn();
  s.curMode.clear();
  if (exiting) return;
  logln("VPN: %s — аварийное отключение (fail-closed)", reason);
  dcUpdate(false, "", "");
  ksRefresh();
  push("obConnRes(" + connectResultJSON(offResult(false)) + ")");
  // The user's command decides what happens next.
  if (ops.userWaiting()) return;
  uint64_t gen = s.connGen;
  superviseTask([sub, idx, mode, gen] { autoReconnect(sub, idx, mode, gen); });
}

}  // namespace orb
