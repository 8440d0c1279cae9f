#include "engine/connect.h"

#include <memory>

#include "account/catalogue.h"
#include "account/keyres.h"
#include "apps/split.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "coreconfig/georoute.h"
#include "coreconfig/proxyconf.h"
#include "engine/conn.h"
#include "engine/connect_tun.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "supervise/health.h"
#include "system/conflicts.h"
#include "system/discord.h"
#include "system/killswitch.h"
#include "system/sysproxy.h"
#include "system/zapret.h"

namespace orb {

namespace {

// Runs the finishing steps on every way out of the sequence.
struct Finish {
  bool discordArmed = false;
  ~Finish() {
    bool up = connState.connOn;
    if (discordArmed && !up) dcSetPhase("idle", "");
    if (!up) resumeZapretAfterVPN();
    ksRefresh();
  }
};

ConnectResult connectProxyLocked(const std::string& subscription, int index, const std::string& uuid,
                               const Variant& v, const std::vector<Variant>& geo, const splitCfg& split) {
  ConnState& s = connState;
  std::string cfgPath, exe;
  Error written;
  if (v.Core == "xray") {
    cfgPath = appPath("conn.json");
    written = writeKeyBearingFile("conn.json", xrayConnectConfigGeo(uuid, geo, v));
    exe = xrayPath();
  } else {
    // sing-box, not the Hysteria 2 client, serves proxy mode for these servers.
    cfgPath = appPath("conn-hy.json");
    written = writeKeyBearingFile("conn-hy.json", hyConnectConfigGeo(uuid, geo, v));
    exe = singBoxPath();
  }
  // A core started on an old or missing file would connect somewhere else or not at all.
  if (!written.empty()) {
    logln("VPN(Proxy) FAIL %s: настройки не записаны: %v", v.Name, written);
    return errorResult("не удалось записать настройки подключения (см. логи)");
  }
  auto capture = std::make_shared<capBuf>();
  StartSpec spec;
  spec.path = exe;
  spec.args = {"run", "-c", cfgPath};
  spec.output = [capture](std::string_view b) { capture->Write(b); };
  StartResult started = startProcess(spec);
  if (!started.proc) return errorResult("не запустить ядро");
  Process proc = started.proc;
  s.connCmd = proc;
  logln("VPN(Proxy) connect: %s", v.Name);

  std::string err, proxyErr;
  bool exited = false;
  StartWait w = waitStartPort(Ms(8000), "127.0.0.1:10808", {proc});
  ExitResult exitRes;
  if (w.aborted) return cancelledConn(proc);
  if (w.exited) {
    err = "ядро завершилось сразу после запуска";
    exited = true;
  } else {
    proxyErr = setSystemProxy("127.0.0.1:10809");
    exitRes = socksExitAbortable("127.0.0.1:10808", Ms(20000), {proc}, SocksAuth::none);
    if (abortNow()) return cancelledConn(proc);
    if (!exitRes.err.empty()) {
      err = exitRes.err;
      exited = procExited(proc);
    }
  }
  if (!err.empty()) {
    clearSystemProxy();
    procTerminate(proc);
    procWait(proc, std::chrono::seconds(10));
    procWaitOutput(proc, Ms(500));
    s.connCmd = nullptr;
    std::string hint = conflictHint();
    logln("VPN(Proxy) FAIL %s: %v | конфликт: %s | %s", v.Name, err, hint.empty() ? "нет" : hint,
          tail(coreFailureLines(capture->String(), {uuid, socksUser, socksPass}), 200));
    std::string msg = !hint.empty() ? "Мешает программа: " + hint + ". Отключите её и попробуйте снова."
                      : exited      ? "Ядро подключения завершилось с ошибкой. Логи отправлены."
                                    : "не подключилось (см. логи)";
    ConnectResult r = errorResult(msg);
    r.conflict = hint;
    return r;
  }

  s.curSplit = split;
  s.connOn = true;
  s.curMode = "proxy";
  s.curIdx = index;
  s.curSub = subscription;
  s.recoverIdx = index;
  s.curServer = v.Name;
  s.curExit = exitRes.ip;
  ++s.connGen;
  s.connDone = std::make_shared<Signal>();
  startCoreWatch(proc, s.connGen, s.connDone, "all");
  startHealthWatch(s.connGen, "proxy");
  logln("VPN ON (proxy) %s exit=%s", v.Name, exitRes.ip);
  dcUpdate(true, v.Name, exitRes.ip);
  ConnectResult res;
  res.ok = true;
  res.server = v.Name;
  res.exit = exitRes.ip;
  res.idx = index;
  // The local ports still serve programs set up by hand; the user is told
  // that browsers go around the tunnel.
  s.proxyWarn = proxyErr.empty() ? "" : kSystemProxyWarning;
  if (!proxyErr.empty()) {
    logln("VPN(Proxy): системный прокси не включён (%v) — браузеры идут мимо VPN", proxyErr);
    res.warn = s.proxyWarn;
  }
  return res;
}

}  // namespace

ConnectResult doConnectLocked(const std::string& subscription, int index, const std::string& mode, bool force) {
  ConnState& s = connState;
  if (s.connOn && !force && index == s.curIdx && mode == s.curMode) {
    ConnectResult r;
    r.ok = true;
    r.already = true;
    r.server = s.curServer;
    r.exit = s.curExit;
    r.idx = s.curIdx;
    return r;
  }
  // Refused before anything is torn down: the working connection stays.
  if (mode == "tun")
    if (std::string why = tunRefusal(); !why.empty()) return errorResult(why);
  ++s.connGen;
  // A connect lifts the block so it can reach what it needs; one made by an
  // automatic recovery runs under the block the recovery holds.
  if (ksConnectLifts(ksEnabled, recovering)) killSwitchClear();
  Finish finish;
  if (s.connOn) {
    if (index == s.curIdx && mode == s.curMode) logln("VPN переподключение к тому же серверу…");
    else logln("VPN переключение сервера…");
    teardownConn();
  }
  killStaleCores();
  zapretExcludeOurIPs();
  pauseZapretForVPN();
  killConflictingVPNs();

  std::vector<Variant> all = allVariants();
  bool valid = index >= 0 && static_cast<size_t>(index) < all.size();
  dcSetPhase("connecting", valid ? all[static_cast<size_t>(index)].Name : "");
  finish.discordArmed = true;

  auto key = runAbortable<uuidRes>([subscription] { return getUUID(subscription); }, abortNow);
  if (!key) return cancelledConn(nullptr);
  if (!key->err.empty()) return errorResult(key->err);

  all = allVariants();
  if (index < 0 || static_cast<size_t>(index) >= all.size()) return errorResult("выбери сервер");
  const Variant& v = all[static_cast<size_t>(index)];
  splitCfg split = loadSplit();
  std::vector<Variant> geo = geoPlan(all, v);

  if (mode == "proxy") return connectProxyLocked(subscription, index, key->uuid, v, geo, split);
  return connectTunLocked(subscription, index, key->uuid, v, geo, split);
}

ConnectResult doConnect(const std::string& subscription, int index, const std::string& mode) {
  std::lock_guard<std::mutex> l(connMu);
  return doConnectLocked(subscription, index, mode, false);
}

ConnectResult doReconnect(const std::string& subscription, int index, const std::string& mode) {
  std::lock_guard<std::mutex> l(connMu);
  return doConnectLocked(subscription, index, mode, true);
}

std::string goConnect(const std::string& subscription, int index, const std::string& mode, int64_t req) {
  // The result and the session the connect made, recorded right after it returns, for the after-step.
  auto made = std::make_shared<madeConnection>();
  std::function<void()> after;
  if (mode == "tun") after = [made] { tunBrowseCheck(made->result, made->gen); };
  userOp(
      req,
      [subscription, index, mode, made](int64_t id) {
        ConnectResult r = doConnect(subscription, index, mode);
        made->gen = sessionGen();
        r = cancelLate(id, r);
        std::string text = connectResultJSON(r);
        made->result = r;
        return text;
      },
      after);
  return "";
}

}  // namespace orb
