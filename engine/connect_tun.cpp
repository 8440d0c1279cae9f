/*
 * Brings up the whole-computer tunnel and checks afterwards that sites open through it.
 * connectTunLocked picks the path by protocol: sing-box alone, or an Xray core that must first
 * show the server's exit address, with sing-box started in front of it. Both paths write the
 * configuration, start the core, store it in connState and wait for the expected exit; then they
 * mark the connection up or stop what they started. All of this runs under connMu, which the
 * caller holds. tunBrowseCheck runs later without that lock and relies on the session number to
 * notice that its connection is gone.
 */
#include "engine/connect_tun.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "engine/configinputs.h"
#include "engine/conn.h"
#include "engine/connstep.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "net/http.h"
#include "os/fs.h"
#include "os/platform.h"
#include "os/privhelper.h"
#include "probe/direct.h"
#include "probe/pathmtu.h"
#include "supervise/health.h"
#include "system/conflicts.h"
#include "system/discord.h"

namespace orb {

std::atomic<bool> noIPv6{false};

namespace {

// The file name is fixed and shared by both paths, so sb.json must have been written successfully
// just before this call.
Process startSingBox(const std::shared_ptr<capBuf>& capture) {
  return startCore({singBoxPath(), "run", appPath("sb.json"), true, capture, true}).proc;
}

// Failure of the TUN tier (both ways), after the cores are stopped.
ConnectResult tunFailure(const Variant& v, const std::string& uuid, const std::string& lastIP, bool exited,
                         capBuf& capture) {
  std::string hint = conflictHint();
  if (exited) logln("VPN: ядро туннеля завершилось при запуске — сообщаю об ошибке сразу, без 18 секунд ожидания");
  logln("VPN FAIL %s: ip=%q want=%s | конфликт: %s | sing-box: %s", v.Name, lastIP, v.Exit,
        hint.empty() ? "нет" : hint,
        head(coreLines(capture, uuid), 1400));
  return connectFailure(FailedCore::tunTier, hint, exited);
}

// A tunnel that came up; what it carries is looked at in the background.
ConnectResult tunUpLocked(const UpConnection& up) {
  ConnectResult r = markConnectionUpLocked(up);
  spawnProbeTask(diagThroughTunnel);
  return r;
}

ConnectResult tunConfigNotWritten(const Error& e) {
  logln("VPN: не записать конфигурацию TUN: %v", e);
  return errorResult("не удалось записать настройки туннеля");
}

struct TunCheck {
  bool cancelled = false;
  bool exited = false;  // a core ended before the exit showed
  ExitMatch exit;
};

// Waits until the exit seen through the tunnel is the server's, or one of the
// cores ends, or the user acts.
TunCheck checkTunExit(const Variant& v, const std::vector<Process>& cores) {
  // Two waits in a row: up to 2 s for the start, then up to 18 s for the exit address. A core that
  // ends cuts either one short, so a crash is reported at once.
  TunCheck c;
  auto anyEnded = [cores] {
    for (const Process& p : cores)
      if (procExited(p)) return true;
    return false;
  };
  StartWait w = waitStartPort(Ms(2000), "", cores);
  if (w.aborted) {
    c.cancelled = true;
    return c;
  }
  c.exited = w.exited;
  if (c.exited) return c;
  c.exit = waitForExitAbort(v.Exit, Ms(18000), anyEnded);
  // The user's action outranks the other outcomes. A matched exit outranks a core that ended, so
  // exited is set only when no match was seen.
  if (abortNow()) c.cancelled = true;
  else c.exited = !c.exit.matched && anyEnded();
  return c;
}

ConnectResult connectSingleLocked(const std::string& subscription, int index, const std::string& uuid,
                                  const Variant& v, const std::vector<Variant>& geo, const splitCfg& split,
                                  ConfigInputs in) {
  // There is no second try here: IPv6 is decided once from the protocol and the exit, and a failed
  // start is final.
  ConnState& s = connState;
  int mtu = measuredTunMTU(v);
  bool ipv6 = singleTierIPv6OK(v);
  // in is this function's own copy, so the host's answer does not reach the caller's inputs.
  in.hostIPv6 = hostIPv6For(ipv6, mtu);
  // The file carries the user's key. A core started on an old or missing file
  // would connect somewhere else, so a failed write starts nothing.
  if (Error e = writeKeyBearingFile("sb.json", tunSingleConfig(in, uuid, mtu, geo, v, split, ipv6)); !e.empty())
    return tunConfigNotWritten(e);
  auto capture = std::make_shared<capBuf>();
  Process sb = startSingBox(capture);
  if (!sb) return errorResult("не запустить sing-box");
  s.connCmd = sb;
  logln("VPN(TUN) connect: %s", v.Name);

  TunCheck check = checkTunExit(v, {sb});
  if (check.cancelled) return cancelledConn(sb);
  if (check.exit.matched) return tunUpLocked({"tun", subscription, index, v.Name, check.exit.ip, split, sb, nullptr, ""});
  stopCore(sb);
  s.connCmd = nullptr;
  return tunFailure(v, uuid, check.exit.ip, check.exited, *capture);
}

// Reached when the SOCKS check gave an error or an address other than v.Exit. sing-box has not
// been started yet, so only the Xray core needs stopping.
ConnectResult xrayTierFailedLocked(const Variant& v, const std::string& uuid, const Process& xray, const SocksCheck& c,
                                   capBuf& capture) {
  stopCore(xray);
  connState.xrayCmd = nullptr;
  std::string hint = conflictHint();
  if (c.exited) logln("VPN: ядро xray завершилось при запуске — жду не 18 секунд, а сразу сообщаю об ошибке");
  logln("VPN FAIL %s: xray ip=%q want=%s | конфликт: %s | %s", v.Name, c.exit.ip, v.Exit, hint.empty() ? "нет" : hint,
        head(coreLines(capture, uuid), 1400));
  return connectFailure(FailedCore::xrayTier, hint, c.exited);
}

// The TUN tier in front of a running Xray tier; tried once more without IPv6
// when sing-box ends at once with it.
struct TunTier {
  // When this is set, both cores are already stopped and out of connState, and the caller just
  // returns it. When it is empty, both are still recorded there, and the caller must either mark
  // the connection up or stop them.
  std::optional<ConnectResult> stopped;  // set when the tier could not be tried to the end
  Process sb;
  TunCheck check;
  std::string cfg;
  std::shared_ptr<capBuf> capture = std::make_shared<capBuf>();
};

// Makes at most two attempts with the same Xray core; only the sing-box side is rewritten and
// restarted.
TunTier startTunTierLocked(const Variant& v, const std::string& uuid, const std::vector<Variant>& geo,
                           const splitCfg& split, ConfigInputs in, const Process& xray) {
  ConnState& s = connState;
  TunTier t;
  std::string& cfg = t.cfg;
  bool ipv6 = tunIPv6OK(v) && !noIPv6;
  bool hasGeo = !geo.empty();
  for (int attempt = 1;; ++attempt) {
    // Both attempts share the buffer, so it is emptied to let a failure log show the lines of the
    // latest one.
    t.capture->Reset();
    int mtu = measuredTunMTU(v);
    // Asked again in each round, because ipv6 may have been dropped and the MTU measured anew.
    in.hostIPv6 = hostIPv6For(ipv6, mtu);
    cfg = tunTwoTierConfig(in, mtu, split.Mode, split.Apps, split.Except, ipv6, hasGeo);
    if (Error e = writeKeyBearingFile("sb.json", cfg); !e.empty()) {
      stopCore(xray);
      s.xrayCmd = nullptr;
      t.stopped = tunConfigNotWritten(e);
      return t;
    }
    t.sb = startSingBox(t.capture);
    if (!t.sb) {
      stopCore(xray);
      s.xrayCmd = nullptr;
      s.connCmd = nullptr;
      t.stopped = errorResult("не запустить sing-box");
      return t;
    }
    s.connCmd = t.sb;
    logln("VPN(TUN) connect: %s", v.Name);

    t.check = checkTunExit(v, {t.sb, xray});
    if (t.check.cancelled) {
      t.stopped = cancelledConn(t.sb);
      return t;
    }
    // The second attempt always runs without IPv6, so a match here means that dropping it helped.
    // Later connects then start with ipv6 false and make a single attempt.
    if (t.check.exit.matched && attempt == 2) {
      noIPv6 = true;
      logln("VPN: туннель поднялся только без IPv6 — до перезапуска приложения IPv6 в туннеле не используется");
    }
    // A retry needs all of these: first attempt, no match, IPv6 asked for, sing-box ended, Xray
    // still running. If sing-box keeps running but shows the wrong exit, the result is returned as
    // it is; if Xray has ended, a new sing-box would have nothing behind it.
    if (t.check.exit.matched || attempt != 1 || !ipv6 || !procExited(t.sb) || procExited(xray)) return t;
    // When the text without IPv6 is identical to the one just tried, another start would only
    // repeat the same configuration.
    if (tunTwoTierConfig(in, mtu, split.Mode, split.Apps, split.Except, false, hasGeo) == cfg) return t;
    stopCore(t.sb);
    s.connCmd = nullptr;
    logln("VPN: sing-box завершился при запуске туннеля с IPv6 — повторяю без IPv6 | %s",
          head(coreLines(*t.capture, uuid), 600));
    ipv6 = false;
  }
}

ConnectResult connectTwoTierLocked(const std::string& subscription, int index, const std::string& uuid,
                                   const Variant& v, const std::vector<Variant>& geo, const splitCfg& split,
                                   const ConfigInputs& in) {
  ConnState& s = connState;
  if (Error e = writeKeyBearingFile("conn.json", xrayTunConfigGeo(in, uuid, geo, v, fragEnabled()));
      !e.empty()) {
    return tunConfigNotWritten(e);
  }
  auto xcap = std::make_shared<capBuf>();
  Process xray = startCore({xrayPath(), "run", appPath("conn.json"), false, xcap}).proc;
  if (!xray) return errorResult("не запустить xray");
  s.xrayCmd = xray;
  logln("VPN(TUN) xray connect: %s", v.Name);

  // Xray is proved on its own first: its SOCKS port must lead to the server's exit before sing-box
  // takes over the machine's traffic. A failure can then be blamed on the right tier.
  SocksCheck xc = checkSocksExit(xray, "127.0.0.1:10808", Ms(18000), SocksAuth::credentials,
                                 "xray завершился сразу после запуска");
  // No sing-box exists yet, hence the null; cancelledConn finds the Xray core through s.xrayCmd.
  if (xc.cancelled) return cancelledConn(nullptr);
  if (!xc.exit.err.empty() || xc.exit.ip != v.Exit) return xrayTierFailedLocked(v, uuid, xray, xc, *xcap);

  TunTier t = startTunTierLocked(v, uuid, geo, split, in, xray);
  if (t.stopped) return *t.stopped;
  // t.cfg is the text of the attempt that worked, and it is kept in connState.curTunCfg while the
  // connection is up.
  if (t.check.exit.matched)
    return tunUpLocked({"tun", subscription, index, v.Name, t.check.exit.ip, split, t.sb, xray, t.cfg});
  stopCore(t.sb);
  stopCore(xray);
  s.connCmd = nullptr;
  s.xrayCmd = nullptr;
  return tunFailure(v, uuid, t.check.exit.ip, t.check.exited, *t.capture);
}

}  // namespace

bool twoTierProto(const std::string& p) {
  return p == "grpc" || p == "xhttp" || p == "trojan" || p == "reality" || p == "xhttp_reality";
}

// Of the protocols twoTierProto lists, only reality on the xray core can get true here; for
// example, a grpc server goes straight to an attempt without IPv6.
bool tunIPv6OK(const Variant& v) {
  tunIPv6Verification ok = tunIPv6VerifiedAt(v.Exit);
  if (v.Core == "xray" && v.Proto == "reality") return ok.Reality;
  if (v.Core == "hysteria" && v.Proto == "hysteria2") return ok.Hysteria2;
  return false;
}

bool singleTierIPv6OK(const Variant& v) { return v.Proto == "hysteria2" && tunIPv6VerifiedAt(v.Exit).Hysteria2; }

std::string tunRefusal() {
  // Without the rights, the helper runs the tunnel's core for us.
  if (canConfigureNetwork() || useHelper()) return "";
  static std::once_flag logged;
  // Only the log line is limited to once; the message is returned on every refused call.
  std::call_once(logged, [] {
    logln("VPN: режим «Весь компьютер» недоступен — приложению нужны права администратора (root или CAP_NET_ADMIN)");
  });
  return "Режим «Весь компьютер» требует прав администратора: запустите приложение от имени администратора (root) "
         "или выберите «Только браузеры».";
}

ConnectResult connectTunLocked(const std::string& subscription, int index, const std::string& uuid, const Variant& v,
                               const std::vector<Variant>& geo, const splitCfg& split, const ConfigInputs& in) {
  // Two-tier protocols skip this test because Xray carries their link to the server. Any other
  // protocol needs a sing-box outbound, and without one it is refused before a file is written or
  // a core started.
  if (!twoTierProto(v.Proto) && sbOutbound(uuid, v).empty())
    return errorResult("этот способ подключения работает только в режиме «Только браузеры»");
  if (twoTierProto(v.Proto)) return connectTwoTierLocked(subscription, index, uuid, v, geo, split, in);
  return connectSingleLocked(subscription, index, uuid, v, geo, split, in);
}

bool tunBrowseOK() {
  const Deploy& d = deploy();
  const std::string pages[] = {"https://" + d.googleHome + "/generate_204", "https://" + d.cloudflareMain + "/cdn-cgi/trace",
                               "https://" + d.gstatic + "/generate_204"};
  // A newer command or the shutdown wins: the caller gives way either way.
  auto giveWay = [] { return opWaiting.load() || exiting.load(); };
  // Up to four rounds over three pages, twelve requests in all, with the first round after 0.6 s.
  // One answer is enough to stop.
  for (int pause : {600, 2000, 3000, 3000}) {
    if (giveWay() || sleepAbortable(Ms(pause), giveWay)) return true;
    for (const std::string& url : pages) {
      if (giveWay()) return true;
      HttpRequest req;
      req.url = url;
      req.timeout = netLimit(Ms(4000));
      req.noProxy = true;
      req.maxBody = 256;
      req.abort = &opWaiting;
      HttpResponse r = httpDo(req);
      // Any HTTP status counts, even an error page: it shows that a server was reached and
      // replied.
      if (r.status != 0) return true;
    }
  }
  return false;
}

void tunBrowseCheck(const ConnectResult& result, uint64_t gen) {
  if (!result.ok || result.already) return;
  if (!sessionIs(gen)) return;
  if (opWaiting || exiting) return;
  if (tunBrowseOK()) return;
  // The probing can take many seconds, so the session and the waiting flags are checked again;
  // otherwise the warning could appear for a connection that has since been replaced.
  if (sessionIs(gen) && !opWaiting && !exiting) push("obBrowseWarn()");
}

}  // namespace orb
