#include "engine/connect_tun.h"

#include <memory>
#include <mutex>

#include "base/appdir.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "coreconfig/mtu.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/tunconf.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "net/http.h"
#include "os/fs.h"
#include "os/platform.h"
#include "probe/direct.h"
#include "supervise/health.h"
#include "system/conflicts.h"
#include "system/discord.h"

namespace orb {

std::atomic<bool> noIPv6{false};

namespace {

ConnectResult failResult(const std::string& err, const std::string& hint) {
  ConnectResult r = errorResult(err);
  r.conflict = hint;
  return r;
}

void emptyCapture(capBuf& c) {
  std::lock_guard<std::mutex> l(c.mu);
  c.head.clear();
  c.tail.clear();
  c.total = 0;
}

// Terminates a core that no watch holds and waits until it is reaped.
void stopUnwatched(const Process& p) {
  if (!p) return;
  procTerminate(p);
  procWait(p, std::chrono::seconds(10));
  procWaitOutput(p, Ms(500));
}

Process startSingBox(const std::shared_ptr<capBuf>& capture) {
  StartSpec spec;
  spec.path = singBoxPath();
  spec.args = {"run", "-c", appPath("sb.json")};
  spec.workDir = appDir();
  spec.output = [capture](std::string_view b) { capture->Write(b); };
  return startProcess(spec).proc;
}

// Success of both ways: the state, the watches, the log and the background check.
ConnectResult tunSuccessLocked(const std::string& subscription, int index, const Variant& v, const splitCfg& split,
                             const std::string& exitIP, const Process& singBox, const Process& xray,
                             const std::string& cfg) {
  ConnState& s = connState;
  s.curSplit = split;
  s.connOn = true;
  s.curMode = "tun";
  s.curIdx = index;
  s.curSub = subscription;
  s.recoverIdx = index;
  s.curServer = v.Name;
  s.curExit = exitIP;
  ++s.connGen;
  s.connDone = std::make_shared<Signal>();
  if (xray) {
    s.curTunCfg = cfg;
    ++s.xrayGen;
    s.xrayDone = std::make_shared<Signal>();
    startCoreWatch(singBox, s.connGen, s.connDone, "tun");
    startCoreWatch(xray, s.xrayGen, s.xrayDone, "conn");
  } else {
    startCoreWatch(singBox, s.connGen, s.connDone, "all");
  }
  startHealthWatch(s.connGen, "tun");
  logln("VPN ON (tun) %s exit=%s", v.Name, exitIP);
  dcUpdate(true, v.Name, exitIP);
  spawnProbeTask(diagThroughTunnel);
  ConnectResult r;
  r.ok = true;
  r.server = v.Name;
  r.exit = exitIP;
  r.idx = index;
  return r;
}

// Failure of the TUN tier (both ways), after the cores are stopped.
ConnectResult tunFailure(const Variant& v, const std::string& uuid, const std::string& lastIP, bool exited,
                       capBuf& capture) {
  std::string hint = conflictHint();
  if (exited) logln("VPN: ядро туннеля завершилось при запуске — сообщаю об ошибке сразу, без 18 секунд ожидания");
  logln("VPN FAIL %s: ip=%q want=%s | конфликт: %s | sing-box: %s", v.Name, lastIP, v.Exit,
        hint.empty() ? "нет" : hint,
        head(coreFailureLines(capture.String(), {uuid, socksUser, socksPass}), 1400));
  std::string msg = !hint.empty() ? "Мешает программа: " + hint + ". Отключите её (трафик идёт мимо VPN) и попробуйте снова."
                    : exited      ? "Ядро туннеля завершилось с ошибкой. Логи отправлены."
                                  : "не подключилось (трафик мимо VPN). Логи отправлены.";
  return failResult(msg, hint);
}

ConnectResult connectSingleLocked(const std::string& subscription, int index, const std::string& uuid,
                                const Variant& v, const std::vector<Variant>& geo, const splitCfg& split) {
  ConnState& s = connState;
  int mtu = tunMTUFor(v);
  // The file carries the user's key. A core started on an old or missing file
  // would connect somewhere else, so a failed write starts nothing.
  if (Error e = writeKeyBearingFile("sb.json", tunSingleConfig(uuid, mtu, geo, v, split)); !e.empty()) {
    logln("VPN: не записать конфигурацию TUN: %v", e);
    return errorResult("не удалось записать настройки туннеля");
  }
  auto capture = std::make_shared<capBuf>();
  Process sb = startSingBox(capture);
  if (!sb) return errorResult("не запустить sing-box");
  s.connCmd = sb;
  logln("VPN(TUN) connect: %s", v.Name);

  StartWait w = waitStartPort(Ms(2000), "", {sb});
  if (w.aborted) return cancelledConn(sb);
  ExitMatch m;
  bool exited = w.exited;
  if (!exited) {
    m = waitForExitAbort(v.Exit, Ms(18000), [sb] { return procExited(sb); });
    if (abortNow()) return cancelledConn(sb);
    exited = !m.matched && procExited(sb);
  }
  if (m.matched) return tunSuccessLocked(subscription, index, v, split, m.ip, sb, nullptr, "");
  stopUnwatched(sb);
  s.connCmd = nullptr;
  return tunFailure(v, uuid, m.ip, exited, *capture);
}

ConnectResult connectTwoTierLocked(const std::string& subscription, int index, const std::string& uuid,
                                 const Variant& v, const std::vector<Variant>& geo, const splitCfg& split) {
  ConnState& s = connState;
  if (Error e = writeKeyBearingFile("conn.json", xrayTunConfigGeo(uuid, geo, v, fragEnabled()));
      !e.empty()) {
    logln("VPN: не записать конфигурацию TUN: %v", e);
    return errorResult("не удалось записать настройки туннеля");
  }
  auto xcap = std::make_shared<capBuf>();
  StartSpec xs;
  xs.path = xrayPath();
  xs.args = {"run", "-c", appPath("conn.json")};
  xs.output = [xcap](std::string_view b) { xcap->Write(b); };
  Process xray = startProcess(xs).proc;
  if (!xray) return errorResult("не запустить xray");
  s.xrayCmd = xray;
  logln("VPN(TUN) xray connect: %s", v.Name);

  StartWait xw = waitStartPort(Ms(8000), "127.0.0.1:10808", {xray});
  if (xw.aborted) return cancelledConn(nullptr);
  ExitResult xr;
  bool xExited = false;
  if (xw.exited) {
    xr.err = "xray завершился сразу после запуска";
    xExited = true;
  } else {
    xr = socksExitAbortable("127.0.0.1:10808", Ms(18000), {xray}, SocksAuth::credentials);
    if (abortNow()) return cancelledConn(nullptr);
    if (!xr.err.empty()) xExited = procExited(xray);
  }
  if (!xr.err.empty() || xr.ip != v.Exit) {
    stopUnwatched(xray);
    s.xrayCmd = nullptr;
    std::string hint = conflictHint();
    if (xExited) logln("VPN: ядро xray завершилось при запуске — жду не 18 секунд, а сразу сообщаю об ошибке");
    logln("VPN FAIL %s: xray ip=%q want=%s | конфликт: %s | %s", v.Name, xr.ip, v.Exit, hint.empty() ? "нет" : hint,
          head(coreFailureLines(xcap->String(), {uuid, socksUser, socksPass}), 1400));
    std::string msg = !hint.empty() ? "Мешает программа: " + hint + ". Отключите её и попробуйте снова."
                      : xExited     ? "Ядро подключения завершилось с ошибкой. Логи отправлены."
                                    : "не подключилось (трафик мимо VPN). Логи отправлены.";
    return failResult(msg, hint);
  }

  auto capture = std::make_shared<capBuf>();
  bool ipv6 = tunIPv6OK(v) && !noIPv6;
  bool hasGeo = !geo.empty();
  std::string cfg;
  Process sb;
  ExitMatch m;
  bool exited = false;
  for (int attempt = 1;; ++attempt) {
    emptyCapture(*capture);
    int mtu = tunMTUFor(v);
    cfg = tunTwoTierConfig(mtu, split.Mode, split.Apps, split.Except, ipv6, hasGeo);
    if (Error e = writeKeyBearingFile("sb.json", cfg); !e.empty()) {
      stopUnwatched(xray);
      s.xrayCmd = nullptr;
      logln("VPN: не записать конфигурацию TUN: %v", e);
      return errorResult("не удалось записать настройки туннеля");
    }
    sb = startSingBox(capture);
    if (!sb) {
      stopUnwatched(xray);
      s.xrayCmd = nullptr;
      s.connCmd = nullptr;
      return errorResult("не запустить sing-box");
    }
    s.connCmd = sb;
    logln("VPN(TUN) connect: %s", v.Name);

    StartWait w = waitStartPort(Ms(2000), "", {sb, xray});
    if (w.aborted) return cancelledConn(sb);
    m = ExitMatch{};
    exited = w.exited;
    if (!exited) {
      m = waitForExitAbort(v.Exit, Ms(18000), [sb, xray] { return procExited(sb) || procExited(xray); });
      if (abortNow()) return cancelledConn(sb);
      exited = !m.matched && (procExited(sb) || procExited(xray));
    }
    if (m.matched && attempt == 2) {
      noIPv6 = true;
      logln("VPN: туннель поднялся только без IPv6 — до перезапуска приложения IPv6 в туннеле не используется");
    }
    if (m.matched || attempt != 1 || !ipv6 || !procExited(sb) || procExited(xray)) break;
    if (tunTwoTierConfig(mtu, split.Mode, split.Apps, split.Except, false, hasGeo) == cfg) break;
    procWait(sb, std::chrono::seconds(10));
    procWaitOutput(sb, Ms(500));
    s.connCmd = nullptr;
    logln("VPN: sing-box завершился при запуске туннеля с IPv6 — повторяю без IPv6 | %s",
          head(coreFailureLines(capture->String(), {uuid, socksUser, socksPass}), 600));
    ipv6 = false;
  }
  if (m.matched) return tunSuccessLocked(subscription, index, v, split, m.ip, sb, xray, cfg);
  stopUnwatched(sb);
  stopUnwatched(xray);
  s.connCmd = nullptr;
  s.xrayCmd = nullptr;
  return tunFailure(v, uuid, m.ip, exited, *capture);
}

}  // namespace

bool twoTierProto(const std::string& p) {
  return p == "grpc" || p == "xhttp" || p == "trojan" || p == "reality" || p == "xhttp_reality";
}

bool tunIPv6OK(const Variant& v) {
  tunIPv6Verification ok = tunIPv6VerifiedAt(v.Exit);
  if (v.Core == "xray" && v.Proto == "reality") return ok.Reality;
  if (v.Core == "hysteria" && v.Proto == "hysteria2") return ok.Hysteria2;
  return false;
}

std::string tunRefusal() {
  if (canConfigureNetwork()) return "";
  static std::once_flag logged;
  std::call_once(logged, [] {
    logln("VPN: режим «Весь компьютер» недоступен — приложению нужны права администратора (root или CAP_NET_ADMIN)");
  });
  return "Режим «Весь компьютер» требует прав администратора: запустите приложение от имени администратора (root) "
         "или выберите «Только браузеры».";
}

ConnectResult connectTunLocked(const std::string& subscription, int index, const std::string& uuid, const Variant& v,
                               const std::vector<Variant>& geo, const splitCfg& split) {
  if (!twoTierProto(v.Proto) && sbOutbound(uuid, v).empty())
    return errorResult("этот способ подключения работает только в режиме «Только браузеры»");
  if (twoTierProto(v.Proto)) return connectTwoTierLocked(subscription, index, uuid, v, geo, split);
  return connectSingleLocked(subscription, index, uuid, v, geo, split);
}

bool tunBrowseOK() {
  const Deploy& d = deploy();
  const std::string pages[] = {"https://" + d.googleHome + "/generate_204", "https://" + d.cloudflareMain + "/cdn-cgi/trace",
                               "https://" + d.gstatic + "/generate_204"};
  // A newer command or the shutdown wins: the caller gives way either way.
  auto giveWay = [] { return opWaiting.load() || exiting.load(); };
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
  if (sessionIs(gen) && !opWaiting && !exiting) push("obBrowseWarn()");
}

}  // namespace orb
