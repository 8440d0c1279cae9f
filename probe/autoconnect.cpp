#include "probe/autoconnect.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "account/keyres.h"
#include "account/servers.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/connect_tun.h"
#include "engine/ops.h"
#include "probe/direct.h"
#include "probe/pathmtu.h"
#include "probe/variantprobe.h"
#include "supervise/stall.h"
#include "supervise/tasks.h"
#include "system/discord.h"

namespace orb {

namespace {
constexpr int kFirstAutoProbePort = 10820;
}  // namespace

bool autoEligible(const Variant& v, const std::string& userCC, const std::string& countryKey) {
  if (v.Group == kRussiaGroup) return false;
  if (v.Group == kSmartGroup && userCC == "UA") return false;
  if (countryKey.empty()) return true;
  return (v.Proto == "reality" || v.Proto == "hysteria2") && uiCountryOf(v).key == countryKey;
}

autoPlan autoCandidates(const std::vector<Variant>& all, const std::string& userCC, const std::string& countryKey) {
  autoPlan p;
  for (size_t i = 0; i < all.size(); ++i) {
    const Variant& v = all[i];
    if (!autoEligible(v, userCC, countryKey)) continue;
    p.cands.push_back(static_cast<int>(i));
    if (!countryKey.empty() && v.Group == kDirectGroup) {
      int t = protoTier(v.Proto);
      if (p.mainTier < 0 || t < p.mainTier) p.mainTier = t;
    }
  }
  return p;
}

void sortAutoCands(std::vector<autoCand>& cands) {
  // Verified tier 1 at 40 ms, verified tier 0 at 200 ms and unverified tier 0 at 10 ms sort as
  // second, first, third. Full ties keep the order in which the probes finished.
  std::stable_sort(cands.begin(), cands.end(), [](const autoCand& a, const autoCand& b) {
    if (a.ok != b.ok) return a.ok;
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.ms < b.ms;
  });
}

std::vector<int> autoConnectList(const std::vector<autoCand>& sorted, const std::vector<Variant>& all,
                                 const std::string& userCC, const std::string& countryKey) {
  auto group = [&all](int idx) -> const std::string& { return all[static_cast<size_t>(idx)].Group; };
  std::vector<int> list;
  auto add = [&list](int idx) {
    if (std::find(list.begin(), list.end(), idx) == list.end()) list.push_back(idx);
  };

  int fallback = -1;
  for (const autoCand& c : sorted)
    if (group(c.idx) == kSmartGroup) {
      fallback = c.idx;
      break;
    }
  if (fallback < 0 && userCC != "UA")
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].Group == kSmartGroup && autoEligible(all[i], userCC, countryKey)) {
        fallback = static_cast<int>(i);
        break;
      }

  int direct = 0;
  for (const autoCand& c : sorted)
    if (c.ok && group(c.idx) == kDirectGroup && direct < 3) {
      add(c.idx);
      ++direct;
    }
  for (const autoCand& c : sorted)
    if (c.ok && group(c.idx) == kSmartGroup) {
      add(c.idx);
      break;
    }
  if (fallback >= 0) add(fallback);
  if (list.empty())
    for (size_t k = 0; k < sorted.size() && k < 3; ++k) add(sorted[k].idx);
  return list;
}

namespace {

// The servers to try, best first; stopped when the choice itself ended the command.
struct AutoChoice {
  std::optional<ConnectResult> stopped;
  std::vector<autoCand> cands;  // sorted
  std::vector<int> list;
};

// Probes the candidates in parallel within the budget, starting early on a
// tick once the evidence is enough.
AutoChoice chooseServers(const std::vector<Variant>& all, const std::string& uuid, const std::string& cc,
                         const std::string& countryKey) {
  autoPlan plan = autoCandidates(all, cc, countryKey);
  ParallelProbe p;
  p.candidates = plan.cands;
  p.firstPort = kFirstAutoProbePort;
  p.places = 8;
  p.pingFirst = true;
  p.abort = [] { return opWaiting || exiting; };
  p.budget = Ms(13000);
  p.tick = Ms(300);
  p.spawn = spawnProbeTask;
  p.enough = [&all, &countryKey, &plan](const std::vector<ProbeHit>& hits, Clock::duration elapsed) {
    if (opWaiting || exiting) return true;
    auto verifiedDirect = [&](int tier) {
      int n = 0;
      for (const ProbeHit& h : hits) {
        const Variant& v = all[static_cast<size_t>(h.idx)];
        if (h.ok && v.Group == kDirectGroup && (tier < 0 || protoTier(v.Proto) == tier)) ++n;
      }
      return n;
    };
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (!countryKey.empty() && plan.mainTier >= 0 && verifiedDirect(plan.mainTier) > 0) {
      logln("Авто (страна %s): основной способ проверен за %.1fс", countryKey, seconds);
      return true;
    }
    if (elapsed < scaled(Ms(3000))) return false;
    if (int n = verifiedDirect(-1); n > 3) {
      logln("Авто: %d проверенных прямых за %.1fс — старт без ожидания остальных", n, seconds);
      return true;
    }
    return false;
  };
  ProbeRun run = probeInParallel(all, uuid, p);
  if (run.timedOut) logln("Авто: лимит подбора 13с — беру лучший из уже проверенных");

  AutoChoice c;
  for (const ProbeHit& h : run.hits)
    if (h.ping.ok || h.ok)
      c.cands.push_back({h.idx, h.ping.ok ? static_cast<int>(h.ping.ms) : 999,
                         protoTier(all[static_cast<size_t>(h.idx)].Proto), h.ok});
  if (opWaiting || exiting) {
    c.stopped = cancelledResult();
    return c;
  }
  if (c.cands.empty()) {
    c.stopped = errorResult("нет доступных серверов (проверьте интернет)");
    return c;
  }
  sortAutoCands(c.cands);
  c.list = autoConnectList(c.cands, all, cc, countryKey);
  return c;
}

// The last server that came up but opened no web sites, to come back to.
struct AutoTried {
  std::optional<ConnectResult> done;
  int fallbackIdx = -1;
  ConnectResult fallbackRes;
};

// Connects to the chosen servers in order until one works (in whole-computer
// mode: until web sites open, lowering the MTU once if needed).
AutoTried connectBest(const std::string& subscription, const std::string& mode, const std::vector<Variant>& all,
                      const AutoChoice& choice) {
  AutoTried t;
  const std::vector<autoCand>& cands = choice.cands;
  for (int idx : choice.list) {
    if (opWaiting) {
      t.done = cancelledResult();
      return t;
    }
    const Variant& v = all[static_cast<size_t>(idx)];
    auto c = std::find_if(cands.begin(), cands.end(), [idx](const autoCand& a) { return a.idx == idx; });
    int ms = c == cands.end() ? 0 : c->ms;
    bool ok = c != cands.end() && c->ok;
    logln("Авто: выбран %s (пинг %dмс, %s)", v.Name, ms, ok ? "проверен" : "только порт");
    ConnectResult r = doConnect(subscription, idx, mode);
    if (r.cancelled) {
      t.done = r;
      return t;
    }
    if (!r.ok) continue;
    if (mode != "tun" || opWaiting || tunBrowseOK() || opWaiting) {
      t.done = r;
      return t;
    }
    if (mtuCap == 0) {
      if (std::optional<ConnectResult> lowered = autoLowerMTU(subscription, idx, mode)) {
        t.done = *lowered;
        return t;
      }
    }
    logln("Авто: %s — сайты не грузятся, пробую следующий сервер", v.Name);
    t.fallbackIdx = idx;
    t.fallbackRes = r;
  }
  return t;
}

// No server opened web sites: back to the last one that came up, with the warning.
ConnectResult fallBack(const std::string& subscription, const std::string& mode, const std::vector<Variant>& all,
                       const AutoTried& t) {
  if (t.fallbackIdx < 0) return errorResult("не удалось подобрать рабочий сервер");
  bool still;
  {
    std::lock_guard<std::mutex> l(connMu);
    still = connState.connOn && connState.curIdx == t.fallbackIdx;
  }
  ConnectResult result = t.fallbackRes;
  if (!still) {
    if (opWaiting || exiting) return cancelledResult();
    logln("Авто: остальные серверы не поднялись — возвращаюсь на %s", all[static_cast<size_t>(t.fallbackIdx)].Name);
    result = doConnect(subscription, t.fallbackIdx, mode);
    if (!result.ok) return result;
  }
  result.browsewarn = true;
  return result;
}

}  // namespace

ConnectResult doAutoConnectIn(const std::string& subscription, const std::string& mode, const std::string& countryKey) {
  std::vector<Variant> all = allVariants();
  dcSetPhase("auto", "");

  uuidRes key = getUUID(subscription);
  if (!key.err.empty()) return errorResult(key.err);

  const std::string cc = getUserCC();
  AutoChoice choice = chooseServers(all, key.uuid, cc, countryKey);
  if (choice.stopped) return *choice.stopped;
  AutoTried tried = connectBest(subscription, mode, all, choice);
  if (tried.done) return *tried.done;
  return fallBack(subscription, mode, all, tried);
}

std::optional<ConnectResult> autoLowerMTU(const std::string& subscription, int index, const std::string& mode) {
  std::vector<Variant> all = allVariants();
  const std::string name =
      index >= 0 && static_cast<size_t>(index) < all.size() ? all[static_cast<size_t>(index)].Name : "";
  for (int value : {1200, 1080}) {
    if (opWaiting) {
      mtuCap = 0;
      return std::nullopt;
    }
    mtuCap = value;
    logln("Авто: %s — сайты не грузятся, пробую щадящий MTU=%d (сеть режет крупные пакеты)", name, value);
    ConnectResult r = doReconnect(subscription, index, mode);
    if (r.cancelled) return r;
    if (!r.ok) continue;
    if (opWaiting) return r;
    if (!tunBrowseOK()) continue;
    logln("Авто: подобран рабочий MTU=%d — сайты открываются (щадящий режим)", value);
    pushToast(format("Ваш провайдер режет крупные пакеты — включён щадящий режим (MTU %d). Скорость может быть "
                     "немного ниже, зато сайты работают.",
                     value),
              "var(--acc)");
    return r;
  }
  mtuCap = 0;
  return std::nullopt;
}

namespace {

std::string runAuto(const std::string& subscription, const std::string& mode, const std::string& countryKey,
                    int64_t req) {
  // The result and the session the choice made, recorded right after it returns, for the after-step.
  auto made = std::make_shared<madeConnection>();
  std::function<void()> after;
  if (mode == "tun")
    after = [made] {
      if (!made->result.browsewarn) return;
      if (sessionIs(made->gen) && !opWaiting && !exiting) push("obBrowseWarn()");
    };
  userOp(
      req,
      [subscription, mode, countryKey, made](int64_t id) {
        ConnectResult r = cancelLate(id, doAutoConnectIn(subscription, mode, countryKey));
        made->gen = sessionGen();
        std::string text = connectResultJSON(r);
        made->result = r;
        return text;
      },
      after);
  return "";
}

}  // namespace

std::string goAutoConnect(const std::string& subscription, const std::string& mode, int64_t req) {
  return runAuto(subscription, mode, "", req);
}

std::string goAutoConnectIn(const std::string& subscription, const std::string& mode, const std::string& countryKey,
                            int64_t req) {
  return runAuto(subscription, mode, countryKey, req);
}

}  // namespace orb
