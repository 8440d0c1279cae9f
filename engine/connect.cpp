#include "engine/connect.h"

#include <memory>

#include "account/catalogue.h"
#include "account/keyres.h"
#include "apps/split.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "coreconfig/proxyconf.h"
#include "engine/configinputs.h"
#include "engine/conn.h"
#include "engine/connstep.h"
#include "engine/connect_tun.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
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
  // The object lives inside doConnectLocked, so this runs while the caller still holds connMu and
  // sees the final connOn. After a success zapret stays paused; after any other ending it is
  // resumed.
  ~Finish() {
    bool up = connState.connOn;
    if (discordArmed && !up) dcSetPhase("idle", "");
    if (!up) resumeZapretAfterVPN();
    ksRefresh();
  }
};

// The proxy core's configuration on disk: Xray's, or sing-box's for the
// Hysteria 2 servers (the Hysteria 2 client does not serve proxy mode).
struct ProxyCore {
  std::string exe;
  std::string cfgPath;
  Error written;
};

ProxyCore writeProxyConfig(const ConfigInputs& in, const std::string& uuid, const Variant& v,
                           const std::vector<Variant>& geo) {
  ProxyCore c;
  Error& written = c.written;
  if (v.Core == "xray") {
    c.cfgPath = appPath("conn.json");
    written = writeKeyBearingFile("conn.json", xrayConnectConfigGeo(in, uuid, geo, v));
    c.exe = xrayPath();
  } else {
    c.cfgPath = appPath("conn-hy.json");
    written = writeKeyBearingFile("conn-hy.json", hyConnectConfigGeo(in, uuid, geo, v));
    c.exe = singBoxPath();
  }
  return c;
}

ConnectResult proxyFailedLocked(const Variant& v, const std::string& uuid, const Process& proc, const SocksCheck& c,
                                capBuf& capture) {
  clearSystemProxy();
  stopCore(proc);
  connState.connCmd = nullptr;
  std::string hint = conflictHint();
  logln("VPN(Proxy) FAIL %s: %v | конфликт: %s | %s", v.Name, c.exit.err, hint.empty() ? "нет" : hint,
        tail(coreLines(capture, uuid), 200));
  return connectFailure(FailedCore::proxy, hint, c.exited);
}

ConnectResult connectProxyLocked(const std::string& subscription, int index, const std::string& uuid,
                                 const Variant& v, const std::vector<Variant>& geo, const splitCfg& split,
                                 const ConfigInputs& in) {
  ConnState& s = connState;
  ProxyCore core = writeProxyConfig(in, uuid, v, geo);
  // A core started on an old or missing file would connect somewhere else or not at all.
  if (!core.written.empty()) {
    logln("VPN(Proxy) FAIL %s: настройки не записаны: %v", v.Name, core.written);
    return errorResult("не удалось записать настройки подключения (см. логи)");
  }
  auto capture = std::make_shared<capBuf>();
  Process proc = startCore({core.exe, "run", core.cfgPath, false, capture}).proc;
  if (!proc) return errorResult("не запустить ядро");
  s.connCmd = proc;
  logln("VPN(Proxy) connect: %s", v.Name);

  // The desktop proxy goes on once the port is open, before the exit check.
  std::string proxyErr;
  SocksCheck check = checkSocksExit(proc, "127.0.0.1:10808", Ms(20000), SocksAuth::none,
                                    "ядро завершилось сразу после запуска",
                                    [&proxyErr] { proxyErr = setSystemProxy("127.0.0.1:10809"); });
  if (check.cancelled) return cancelledConn(proc);
  if (!check.exit.err.empty()) return proxyFailedLocked(v, uuid, proc, check, *capture);

  ConnectResult res = markConnectionUpLocked({"proxy", subscription, index, v.Name, check.exit.ip, split, proc, nullptr, ""});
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
  const ConfigInputs in = gatherConfigInputs(split);

  if (mode == "proxy") return connectProxyLocked(subscription, index, key->uuid, v, geo, split, in);
  return connectTunLocked(subscription, index, key->uuid, v, geo, split, in);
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
