#include "engine/ops.h"

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "engine/conn.h"
#include "os/tasks.h"
#include "system/killswitch.h"
#include "system/zapret.h"

namespace orb {

opControl ops;
std::mutex opMu;
std::atomic<bool> opWaiting{false};
std::atomic<bool> autoRecovery{false};
std::atomic<int> stallSwitches{0};

namespace {
constexpr const char* kInternalError = "внутренняя ошибка, логи отправлены";

// Operations whose task has not yet pushed its result.
std::mutex runningMu;
std::condition_variable runningCv;
int running = 0;
}  // namespace

// The caller holds lock. busyHook is called under it, and just on a change, so the hook must not
// call back into opControl: the mutex is not recursive.
void opControl::setWaitingLocked(bool w) {
  if (waiting == w) return;
  waiting = w;
  if (busyHook) busyHook(w);
}

// Raising cancelBelow to the previous number cancels the operations issued earlier: with seq at 4
// the new one gets 5 and cancelBelow becomes 4. If others are still pending, waiting turns on.
int64_t opControl::issue() {
  std::lock_guard<std::mutex> l(lock);
  int64_t old = seq;
  seq = old + 1;
  cancelBelow = old;
  if (pending > 0) setWaitingLocked(true);
  ++pending;
  return seq;
}

bool opControl::cancelAll() {
  std::lock_guard<std::mutex> l(lock);
  if (pending == 0) return false;
  // Covers the newest number too, unlike issue; an operation issued later gets a higher number and
  // is not affected.
  cancelBelow = seq;
  setWaitingLocked(true);
  return true;
}

// A false return has already taken the operation out of pending, so end must not follow it.
bool opControl::begin(int64_t id) {
  std::lock_guard<std::mutex> l(lock);
  if (cancelBelow < id) {
    current = id;
    setWaitingLocked(false);
    return true;
  }
  finishLocked();
  return false;
}

void opControl::end(int64_t id) {
  std::lock_guard<std::mutex> l(lock);
  if (current == id) current = 0;
  finishLocked();
}

void opControl::finishLocked() {
  if (pending > 0) --pending;
  if (pending == 0) setWaitingLocked(false);
}

bool opControl::userWaiting() {
  std::lock_guard<std::mutex> l(lock);
  return pending > 0;
}

bool opControl::cancelled(int64_t id) {
  std::lock_guard<std::mutex> l(lock);
  return cancelBelow >= id;
}

bool abortNow() {
  if (opWaiting || exiting) return true;
  // A running user operation is itself pending, so userWaiting is asked just during a recovery;
  // otherwise the operation would abort itself.
  if (autoRecovery) return ops.userWaiting();
  return false;
}

bool recoveryMustYield() { return opWaiting || exiting || ops.userWaiting(); }

bool sleepAbortable(Ms d, const AbortTest& test) {
  auto end = Clock::now() + scaled(d);
  for (;;) {
    if (test && test()) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    auto step = std::min<Clock::duration>(end - now, Ms(100));
    std::this_thread::sleep_for(step);
  }
}

void userOp(int64_t req, std::function<std::string(int64_t id)> body, std::function<void()> after) {
  int64_t id = ops.issue();
  stallSwitches = 0;
  {
    std::lock_guard<std::mutex> l(runningMu);
    ++running;
  }
  startTask([id, req, body = std::move(body), after = std::move(after)] {
    std::string result;
    {
      std::lock_guard<std::mutex> l(opMu);
      if (!ops.begin(id)) {
        result = connectResultJSON(cancelledResult());
      } else {
        try {
          result = body(id);
        } catch (const std::exception& e) {
          logln("ВНУТРЕННЯЯ ОШИБКА команды: %v", e.what());
          result = connectResultJSON(errorResult(kInternalError));
        } catch (...) {
          logln("ВНУТРЕННЯЯ ОШИБКА команды: %v", "unknown fault");
          result = connectResultJSON(errorResult(kInternalError));
        }
        ops.end(id);
      }
    }
    std::string final = mergeResult(result, {{"req", req}, {"st", connSnapshot()}});
    push("obConnRes(" + final + ")");
    autoSend();
    if (after) after();
    std::lock_guard<std::mutex> l(runningMu);
    --running;
    runningCv.notify_all();
  });
}

bool waitUserOpsIdle(Ms limit) {
  std::unique_lock<std::mutex> l(runningMu);
  return runningCv.wait_for(l, limit, [] { return running == 0; });
}

std::string goCancelConnect() {
  if (ops.cancelAll()) logln("VPN: запрошена отмена подключения");
  return "";
}

ConnectResult cancelLate(int64_t id, const ConnectResult& result) {
  if (!ops.cancelled(id)) return result;
  if (!result.ok || result.already) return result;
  {
    std::lock_guard<std::mutex> l(connMu);
    if (connState.connOn) {
      ++connState.connGen;
      teardownConn();
      logln("VPN OFF (отмена пришла после подключения)");
    }
    ksRefresh();
    resumeZapretAfterVPN();
  }
  return cancelledResult();
}

}  // namespace orb
