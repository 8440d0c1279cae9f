#include "supervise/health.h"

#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "probe/socks.h"
#include "supervise/stall.h"
#include "supervise/tasks.h"
#include "system/killswitch.h"

namespace orb {

namespace {
std::mutex probeMu;  // guards the two references below
SocksProbe healthRef = healthProbe;
SocksProbe stallRef = healthProbe;
}  // namespace

void setSocksProbes(SocksProbe health, SocksProbe stall) {
  std::lock_guard<std::mutex> l(probeMu);
  healthRef = health ? std::move(health) : SocksProbe(healthProbe);
  stallRef = stall ? std::move(stall) : SocksProbe(healthProbe);
}

SocksProbe healthProbeRef() {
  std::lock_guard<std::mutex> l(probeMu);
  return healthRef;
}

SocksProbe stallProbeRef() {
  std::lock_guard<std::mutex> l(probeMu);
  return stallRef;
}

bool healthProbe(const std::string& socksAddr, SocksAuth auth) {
  const Ms budget = netLimit(Ms(6000));
  if (socksDialTLS(socksAddr, deploy().gstatic, budget, auth).err.empty()) return true;
  return socksDialTLS(socksAddr, deploy().resolverHost, budget, auth).err.empty();
}

void setRecovering(bool on) {
  if (recovering.exchange(on) == on) return;
  ksRefresh();
  push(std::string("obConnState({\"recovering\":") + (on ? "true" : "false") + "})");
}

// The k > 11 guard matters: (1 - 11) % 10 is 0 in C++, so without it the very first failure would
// match.
bool stallTriggerAt(int k) { return k == 3 || k == 7 || k == 11 || (k > 11 && (k - 11) % 10 == 0); }

namespace {

enum class Check { notCurrent, busy, current };

// Never waits for connMu: a connect or a restart may hold it for long.
Check connCheck(uint64_t gen) {
  std::unique_lock<std::mutex> l(connMu, std::try_to_lock);
  if (!l.owns_lock()) return Check::busy;
  return connState.connOn && connState.connGen == gen ? Check::current : Check::notCurrent;
}

bool othersAtWork(Check c) { return c == Check::busy || recovering || ops.userWaiting(); }

void healthWatch(uint64_t gen, const std::string& addr, SocksAuth auth) {
  int fails = 0;
  bool episode = false;
  for (;;) {
    if (!superviseSleep(Ms(30000)) || exiting) return;
    Check c = connCheck(gen);
    if (c == Check::notCurrent) return;
    // A cycle in which someone else works on the connection is not counted.
    if (othersAtWork(c)) {
      fails = 0;
      continue;
    }
    bool passed = healthProbeRef()(addr, auth);
    c = connCheck(gen);
    if (c == Check::notCurrent) return;
    if (othersAtWork(c)) continue;
    if (passed) {
      stallSwitches = 0;
      if (episode) {
        stalled = false;
        logln("VPN: связь через туннель снова отвечает");
        push("obConnState({\"stalled\":false})");
      }
      fails = 0;
      episode = false;
      continue;
    }
    int k = fails + 1;
    if (k >= 2 && !episode) {
      stalled = true;
      logln("VPN: туннель поднят, но трафик через него не проходит (2 проверки подряд без ответа)");
      push("obConnState({\"stalled\":true})");
      autoSend();
      episode = true;
    }
    if (episode && stallTriggerAt(k) && autoSwitchEnabled()) superviseTask([gen] { stallSwitch(gen); });
    fails = k;
  }
}

}  // namespace

void startHealthWatch(uint64_t gen, const std::string& mode) {
  std::string addr = mode == "proxy" ? "127.0.0.1:10808" : "127.0.0.1:10810";
  // The proxy mode's inbound has no credentials; the TUN mode's check-in has.
  SocksAuth auth = mode == "proxy" ? SocksAuth::none : SocksAuth::credentials;
  stalled = false;
  superviseTask([gen, addr, auth] { healthWatch(gen, addr, auth); });
}

}  // namespace orb
