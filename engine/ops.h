#pragma once
// User operations (connect, automatic connect, disconnect): one at a time, in
// the background, newest wins, exactly one result each.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/result.h"
#include "os/tasks.h"
#include "util/clock.h"

namespace orb {

struct opControl {
  std::mutex lock;  // guards the fields below; innermost lock, never held across a slow step
  int64_t seq = 0;
  int64_t cancelBelow = 0;
  int64_t current = 0;
  int64_t pending = 0;
  bool waiting = false;
  std::function<void(bool)> busyHook;

  int64_t issue();
  bool cancelAll();
  bool begin(int64_t id);
  void end(int64_t id);
  bool userWaiting();
  bool cancelled(int64_t id);

 private:
  void finishLocked();
  void setWaitingLocked(bool w);
};

extern opControl ops;

// Serialises the bodies of user operations.
extern std::mutex opMu;

extern std::atomic<bool> opWaiting;     // a newer user operation waits
extern std::atomic<bool> autoRecovery;  // an automatic recovery holds the connection
extern std::atomic<int> stallSwitches;  // automatic server changes since the last user operation

using AbortTest = std::function<bool()>;

bool abortNow();
bool recoveryMustYield();

// Sleeps the (scaled) duration in steps of at most 100 ms; true as soon as the
// test says abort, false when the time is up.
bool sleepAbortable(Ms d, const AbortTest& test);

// Runs fn in a background task; every 40 ms checks for its result, else the
// test. An abandoned task finishes on its own and its result is dropped;
// shutdown waits for it like for every task.
template <class T>
std::optional<T> runAbortable(std::function<T()> fn, const AbortTest& test) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  startTask([slot, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard<std::mutex> l(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(slot->mu);
  for (;;) {
    if (slot->cv.wait_for(l, std::chrono::milliseconds(40), [&] { return slot->value.has_value(); }))
      return std::move(slot->value);
    l.unlock();
    bool abort = test && test();
    l.lock();
    if (abort) {
      if (slot->value) return std::move(slot->value);
      return std::nullopt;
    }
  }
}

// Issues an operation and runs body(id) in the background under opMu; pushes
// exactly one obConnRes with "req" and "st", ships the log, then calls after.
void userOp(int64_t req, std::function<std::string(int64_t id)> body, std::function<void()> after = nullptr);

// What a connect operation made, kept by its body for its after-step (both run
// on the operation's task).
struct madeConnection {
  ConnectResult result;
  uint64_t gen = 0;
};

// Waits until every user operation issued so far has pushed its result (tests, shutdown).
bool waitUserOpsIdle(Ms limit);

std::string goCancelConnect();

// A success that arrived after the user cancelled becomes a cancellation.
ConnectResult cancelLate(int64_t id, const ConnectResult& result);

}  // namespace orb
