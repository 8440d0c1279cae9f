#include "probe/autoconnect.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>

#include "account/keyres.h"
#include "account/servers.h"
#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "coreconfig/mtu.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/connect_tun.h"
#include "engine/ops.h"
#include "probe/direct.h"
#include "probe/variantprobe.h"
#include "supervise/stall.h"
#include "supervise/tasks.h"
#include "system/discord.h"

namespace orb {

namespace {

constexpr int kFirstAutoProbePort = 10820;
constexpr const char* kDirect = "Прямые";
constexpr const char* kSmart = "Умные маршруты";

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Probed candidates of one selection, shared with its probe tasks, which may
// outlive it.
struct Selection {
  std::counting_semaphore<8> places{8};
  std::shared_ptr<ProbeGroup> cores = std::make_shared<ProbeGroup>();
  std::mutex mu;  // guards found, finished and ended
  std::condition_variable cv;
  std::vector<autoCand> found;
  size_t finished = 0;
  bool ended = false;
};

}  // namespace

bool autoEligible(const Variant& v, const std::string& userCC, const std::string& countryKey) {
  if (v.Group == "Россия") return false;
  if (v.Group == kSmart && userCC == "UA") return false;
  if (countryKey.empty()) return true;
  return (v.Proto == "reality" || v.Proto == "hysteria2") && uiCountryOf(v).key == countryKey;
}

autoPlan autoCandidates(const std::vector<Variant>& all, const std::string& userCC, const std::string& countryKey) {
  autoPlan p;
  for (size_t i = 0; i < all.size(); ++i) {
    const Variant& v = all[i];
    if (!autoEligible(v, userCC, countryKey)) continue;
    p.cands.push_back(static_cast<int>(i));
    if (!countryKey.empty() && v.Group == kDirect) {
      int t = protoTier(v.Proto);
      if (p.mainTier < 0 || t < p.mainTier) p.mainTier = t;
    }
  }
  return p;
}

void sortAutoCands(std::vector<autoCand>& cands) {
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
    if (group(c.idx) == kSmart) {
      fallback = c.idx;
      break;
    }
  if (fallback < 0 && userCC != "UA")
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].Group == kSmart && autoEligible(all[i], userCC, countryKey)) {
        fallback = static_cast<int>(i);
        break;
      }

  int direct = 0;
  for (const autoCand& c : sorted)
    if (c.ok && group(c.idx) == kDirect && direct < 3) {
      add(c.idx);
      ++direct;
    }
  for (const autoCand& c : sorted)
    if (c.ok && group(c.idx) == kSmart) {
      add(c.idx);
      break;
    }
  if (fallback >= 0) add(fallback);
  if (list.empty())
    for (size_t k = 0; k < sorted.size() && k < 3; ++k) add(sorted[k].idx);
  return list;
}

ConnectResult doAutoConnectIn(const std::string& subscription, const std::string& mode, const std::string& countryKey) {
  std::vector<Variant> all = allVariants();
  dcSetPhase("auto", "");

  uuidRes key = getUUID(subscription);
  if (!key.err.empty()) return errorResult(key.err);

  const std::string cc = getUserCC();
  autoPlan plan = autoCandidates(all, cc, countryKey);

  auto sel = std::make_shared<Selection>();
  for (size_t k = 0; k < plan.cands.size(); ++k) {
    const int idx = plan.cands[k];
    const Variant v = all[static_cast<size_t>(idx)];
    const int port = kFirstAutoProbePort + static_cast<int>(k);
    const std::string uuid = key.uuid;
    spawnProbeTask([sel, v, idx, port, uuid] {
      sel->places.acquire();
      bool skip;
      {
        std::lock_guard<std::mutex> l(sel->mu);
        skip = sel->ended || opWaiting || exiting;
      }
      if (!skip) {
        tcpPingRes ping = tcpPingAddr(v.Addr + ":" + std::to_string(v.Port));
        bool ok = probeVariantSOCKS(uuid, port, v, sel->cores);
        std::lock_guard<std::mutex> l(sel->mu);
        if ((ping.ok || ok) && !sel->ended)
          sel->found.push_back({idx, ping.ok ? static_cast<int>(ping.ms) : 999, protoTier(v.Proto), ok});
      }
      sel->places.release();
      std::lock_guard<std::mutex> l(sel->mu);
      ++sel->finished;
      sel->cv.notify_all();
    });
  }

  // Selection wait: all probes done, the budget, or an early start on a tick.
  const auto t0 = Clock::now();
  const auto budgetEnd = t0 + scaled(Ms(13000));
  const Ms tick = scaled(Ms(300));
  const auto early = t0 + scaled(Ms(3000));
  std::vector<autoCand> cands;
  {
    std::unique_lock<std::mutex> l(sel->mu);
    auto nextTick = t0 + tick;
    for (;;) {
      if (sel->cv.wait_until(l, std::min(nextTick, budgetEnd), [&] { return sel->finished == plan.cands.size(); }))
        break;
      auto now = Clock::now();
      if (now >= budgetEnd) {
        logln("Авто: лимит подбора 13с — беру лучший из уже проверенных");
        break;
      }
      if (now < nextTick) continue;
      nextTick += tick;
      if (opWaiting || exiting) break;
      auto verifiedDirect = [&](int tier) {
        int n = 0;
        for (const autoCand& c : sel->found)
          if (c.ok && all[static_cast<size_t>(c.idx)].Group == kDirect && (tier < 0 || c.tier == tier)) ++n;
        return n;
      };
      if (!countryKey.empty() && plan.mainTier >= 0 && verifiedDirect(plan.mainTier) > 0) {
        logln("Авто (страна %s): основной способ проверен за %.1fс", countryKey, secondsSince(t0));
        break;
      }
      if (now < early) continue;
      if (int n = verifiedDirect(-1); n > 3) {
        logln("Авто: %d проверенных прямых за %.1fс — старт без ожидания остальных", n, secondsSince(t0));
        break;
      }
    }
    sel->ended = true;
    cands = sel->found;
  }
  // Probes still running have nothing more to give: their cores go now.
  stopProbeGroup(*sel->cores);

  if (opWaiting || exiting) return cancelledResult();
  if (cands.empty()) return errorResult("нет доступных серверов (проверьте интернет)");
  sortAutoCands(cands);
  std::vector<int> list = autoConnectList(cands, all, cc, countryKey);

  int fallbackIdx = -1;
  ConnectResult fallbackRes;
  for (int idx : list) {
    if (opWaiting) return cancelledResult();
    const Variant& v = all[static_cast<size_t>(idx)];
    auto c = std::find_if(cands.begin(), cands.end(), [idx](const autoCand& a) { return a.idx == idx; });
    int ms = c == cands.end() ? 0 : c->ms;
    bool ok = c != cands.end() && c->ok;
    logln("Авто: выбран %s (пинг %dмс, %s)", v.Name, ms, ok ? "проверен" : "только порт");
    ConnectResult r = doConnect(subscription, idx, mode);
    if (r.cancelled) return r;
    if (!r.ok) continue;
    if (mode != "tun" || opWaiting) return r;
    if (tunBrowseOK() || opWaiting) return r;
    if (mtuCap == 0) {
      if (std::optional<ConnectResult> lowered = autoLowerMTU(subscription, idx, mode)) return *lowered;
    }
    logln("Авто: %s — сайты не грузятся, пробую следующий сервер", v.Name);
    fallbackIdx = idx;
    fallbackRes = r;
  }

  if (fallbackIdx < 0) return errorResult("не удалось подобрать рабочий сервер");
  bool still;
  {
    std::lock_guard<std::mutex> l(connMu);
    still = connState.connOn && connState.curIdx == fallbackIdx;
  }
  ConnectResult result = fallbackRes;
  if (!still) {
    if (opWaiting || exiting) return cancelledResult();
    logln("Авто: остальные серверы не поднялись — возвращаюсь на %s", all[static_cast<size_t>(fallbackIdx)].Name);
    result = doConnect(subscription, fallbackIdx, mode);
    if (!result.ok) return result;
  }
  result.browsewarn = true;
  return result;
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
