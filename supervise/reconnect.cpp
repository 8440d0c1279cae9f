#include "supervise/reconnect.h"

#include <mutex>

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/ops.h"
#include "supervise/tasks.h"
#include "system/killswitch.h"

namespace orb {

void autoReconnect(const std::string& subscription, int server, const std::string& mode, uint64_t gen) {
  if (subscription.empty() || mode.empty()) {
    pushToast("Соединение с VPN разорвано. Переподключитесь.", "var(--bad)");
    return;
  }
  for (int n = 1; n <= 3; ++n) {
    if (exiting || !superviseSleep(Ms(4000))) return;
    std::unique_lock<std::mutex> l(connMu);
    ConnState& s = connState;
    // The user acted, or another recovery or connect already made a connection.
    if (gen != s.connGen || s.connOn || opWaiting || exiting || ops.userWaiting()) return;
    logln("VPN: авто-переподключение (попытка %d/3)…", n);
    ConnectResult res;
    {
      // recovering keeps the kill switch's block through the attempt; it is
      // set and cleared under connMu, so a user's connect in a pause still
      // lifts it. Not told to the page, which shows the connection as lost.
      autoRecovery = true;
      recovering = true;
      ksRefresh();
      struct ClearRecovery {
        ~ClearRecovery() {
          autoRecovery = false;
          if (recovering.exchange(false)) ksRefresh();
        }
      } clearRecovery;
      res = doConnectLocked(subscription, server, mode, false);
    }
    gen = s.connGen;
    bool ok = res.ok;
    if (ok) {
      push("obConnRes(" + mergeResult(connectResultJSON(res), {{"st", connSnapshotLocked()}}) + ")");
      pushToast("VPN восстановлен автоматически.", "var(--ok)");
    }
    bool userNow = ops.userWaiting();
    l.unlock();
    if (ok || userNow) return;
  }
  pushToast("Авто-переподключение не удалось. Нажмите «Подключиться» вручную.", "var(--bad)");
}

}  // namespace orb
