#include "supervise/stall.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account/keyres.h"
#include "account/servers.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "probe/direct.h"
#include "probe/variantprobe.h"
#include "supervise/health.h"
#include "supervise/reconnect.h"
#include "supervise/tasks.h"
#include "system/killswitch.h"

namespace orb {

std::atomic<bool> stallRunning{false};

namespace {
std::mutex stallMu;  // guards stallHistory
std::vector<Clock::time_point> stallHistory;  // when the stall switch began a switch

constexpr int kFirstProbePort = 10860;
}  // namespace

void resetStallHistory() {
  std::lock_guard<std::mutex> l(stallMu);
  stallHistory.clear();
}

int protoTier(const std::string& p) {
  if (p == "trojan") return 0;
  if (p == "reality") return 1;
  if (p == "grpc" || p == "xhttp" || p == "xhttp_reality") return 2;
  if (p == "hysteria2") return 3;
  return 4;
}

std::vector<int> stallOrder(std::vector<stallCand> cands, int curIdx) {
  auto group = [curIdx](const stallCand& c) { return c.Idx == curIdx ? 0 : c.SameCountry ? 1 : 2; };
  std::stable_sort(cands.begin(), cands.end(), [&](const stallCand& a, const stallCand& b) {
    // Tuples compare field by field, so the group outweighs speed: with curIdx 5, server 5 at tier
    // 3 and 999 ms still comes before server 2 of the same country at tier 0 and 40 ms.
    return std::make_tuple(group(a), a.Tier, a.Ms, a.Idx) < std::make_tuple(group(b), b.Tier, b.Ms, b.Idx);
  });
  std::vector<int> out;
  for (const stallCand& c : cands) out.push_back(c.Idx);
  return out;
}

stallRate stallRateOK(const std::vector<Clock::time_point>& history, Clock::time_point now, size_t max,
                      Clock::duration window) {
  stallRate r;
  for (const auto& t : history)
    if (now - t < window) r.history.push_back(t);
  r.allowed = r.history.size() < max;
  return r;
}

stallProbed stallCandidates(const std::vector<Variant>& variants, const std::string& key, int curIdx,
                            const AbortTest& abort) {
  const bool validCur = curIdx >= 0 && static_cast<size_t>(curIdx) < variants.size();
  const std::string refCountry = validCur ? uiCountryOf(variants[static_cast<size_t>(curIdx)]).key : "";
  const std::string cc = getUserCC();

  std::vector<int> order;
  if (validCur) order.push_back(curIdx);
  for (int i = 0; i < static_cast<int>(variants.size()); ++i)
    if (i != curIdx) order.push_back(i);
  std::vector<int> kept;
  for (int i : order) {
    const Variant& v = variants[static_cast<size_t>(i)];
    if (v.Group == kRussiaGroup || (v.Group == kSmartGroup && cc == "UA")) continue;
    if (i == curIdx || v.Proto == "reality" || v.Proto == "hysteria2") kept.push_back(i);
  }

  ParallelProbe p;
  p.candidates = kept;
  p.firstPort = kFirstProbePort;
  p.places = 6;
  p.abort = abort;
  p.budget = Ms(24000);
  p.spawn = superviseTask;
  ProbeRun run = probeInParallel(variants, key, p);
  std::vector<stallCand> found;
  for (const ProbeHit& h : run.hits) {
    if (!h.ok) continue;
    const Variant& v = variants[static_cast<size_t>(h.idx)];
    found.push_back({h.idx, protoTier(v.Proto), h.ping.ok ? static_cast<int>(h.ping.ms) : 999,
                     uiCountryOf(v).key == refCountry});
  }
  return {stallOrder(found, curIdx), run.aborted};
}

namespace {

void stallSwitchBody(uint64_t gen) {
  // Concurrent probe tasks take turns at the test.
  auto testMu = std::make_shared<std::mutex>();
  AbortTest abortTest = [gen, testMu] {
    std::lock_guard<std::mutex> t(*testMu);
    if (opWaiting || exiting || ops.userWaiting()) return true;
    std::unique_lock<std::mutex> l(connMu, std::try_to_lock);
    if (!l.owns_lock()) return true;
    return !(connState.connOn && connState.connGen == gen);
  };

  std::string mode, sub, server;
  int curIdx = -1;
  {
    std::lock_guard<std::mutex> l(connMu);
    const ConnState& s = connState;
    if (!s.connOn || s.connGen != gen || recovering || ops.userWaiting()) return;
    mode = s.curMode;
    sub = s.curSub;
    server = s.curServer;
    curIdx = s.curIdx;
  }

  bool recentSwitch = false;
  {
    std::lock_guard<std::mutex> l(stallMu);
    stallRate r = stallRateOK(stallHistory, Clock::now(), 3, scaled(Ms(15 * 60 * 1000)));
    stallHistory = r.history;
    if (!r.allowed) {
      logln("VPN: связь не отвечает, но сервер уже менялся автоматически три раза за 15 минут — больше не меняю");
      return;
    }
    recentSwitch = !r.history.empty();
  }
  if (stallSwitches >= 2) {
    logln("VPN: связь не отвечает и после двух автоматических смен сервера — сам больше не меняю; подключитесь заново вручную");
    int two = 2;
    if (stallSwitches.compare_exchange_strong(two, 3))
      pushToast("Связь не отвечает и после смены сервера. Проверьте интернет или подключитесь заново.",
                "var(--bad)");
    return;
  }
  uuidRes key = getUUID(sub);
  if (!key.err.empty() || key.uuid.empty()) return;
  logln("VPN: связь через туннель не отвечает около полутора минут — проверяю серверы (текущее подключение пока не трогаю)");

  const std::vector<Variant> all = allVariants();
  stallProbed probed = stallCandidates(all, key.uuid, curIdx, abortTest);
  std::vector<int> order = probed.order;
  // After a recent switch the server that failed is the last resort.
  if (recentSwitch) {
    auto it = std::find(order.begin(), order.end(), curIdx);
    if (it != order.end()) {
      order.erase(it);
      order.push_back(curIdx);
    }
  }
  if (probed.aborted || abortTest()) return;
  if (order.empty()) {
    logln("VPN: сейчас не отвечает ни один сервер (похоже, пропал интернет) — подключение оставлено как есть");
    return;
  }
  const bool proxy = mode == "proxy";
  if (stallProbeRef()(proxy ? "127.0.0.1:10808" : "127.0.0.1:10810", proxy ? SocksAuth::none : SocksAuth::credentials)) {
    logln("VPN: связь через туннель вернулась сама — сервер не меняю");
    return;
  }
  if (abortTest()) return;
  {
    std::lock_guard<std::mutex> l(stallMu);
    stallHistory.push_back(Clock::now());
  }
  ++stallSwitches;

  std::unique_lock<std::mutex> l(connMu);
  ConnState& s = connState;
  if (s.connGen != gen || !s.connOn || opWaiting || exiting || ops.userWaiting()) return;
  autoRecovery = true;
  // Cleared under connMu on the normal way; the guard covers a fault.
  struct ClearRecovery {
    bool armed = true;
    ~ClearRecovery() {
      if (armed) autoRecovery = false;
    }
  } clearRecovery;
  pushToast("Связь через VPN пропала — переключаюсь на рабочий сервер…", "#e0b34a");
  setRecovering(true);

  bool success = false, cancelled = false;
  ConnectResult res;
  int chosen = -1;
  for (size_t i = 0; i < order.size() && i < 2; ++i) {
    int cand = order[i];
    logln("VPN: автосмена сервера: %s → %s", server, all[static_cast<size_t>(cand)].Name);
    res = doConnectLocked(sub, cand, mode, cand == curIdx);
    if (res.ok) {
      success = true;
      chosen = cand;
      break;
    }
    if (res.cancelled || opWaiting || exiting || ops.userWaiting()) {
      cancelled = true;
      break;
    }
  }
  nlohmann::json snap = connSnapshotLocked();
  uint64_t genNow = s.connGen;
  if (recovering.exchange(false)) ksRefresh();
  autoRecovery = false;
  clearRecovery.armed = false;
  l.unlock();

  if (success) {
    push("obConnRes(" + mergeResult(connectResultJSON(res), {{"st", snap}, {"quiet", true}}) + ")");
    pushToast("Связь пропала — подключение восстановлено: " + plainServerName(all[static_cast<size_t>(chosen)]),
              "var(--ok)");
    autoSend();
    return;
  }
  if (!cancelled && snap["on"] != true && !exiting) {
    logln("VPN: автосмена сервера не удалась — пробую вернуть прежний сервер");
    push("obConnRes(" + connectResultJSON(offResult(false)) + ")");
    autoSend();
    superviseTask([sub, curIdx, mode, genNow] { autoReconnect(sub, curIdx, mode, genNow); });
  }
}

}  // namespace

void stallSwitch(uint64_t gen) {
  bool idle = false;
  // A second call returns at once instead of queuing, since the running one already covers the
  // stall; the guard below reopens the way even after an exception.
  if (!stallRunning.compare_exchange_strong(idle, true)) return;
  struct ClearRunning {
    ~ClearRunning() { stallRunning = false; }
  } clearRunning;
  try {
    stallSwitchBody(gen);
  } catch (const std::exception& e) {
    logln("ВНУТРЕННЯЯ ОШИБКА автосмены сервера: %v", e.what());
  }
}

}  // namespace orb
