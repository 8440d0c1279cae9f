#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/push.h"
#include "engine/conn.h"
#include "engine/ops.h"
#include "testutil.h"

namespace orb {
namespace {

using nlohmann::json;

// Collects obConnRes pushes.
struct PushLog {
  std::mutex mu;
  std::vector<json> results;
  PushLog() {
    // The sink captures this, so the destructor has to remove it before the mutex and the list go
    // away.
    setPushSink([this](const std::string& s) {
      const std::string pre = "obConnRes(";
      if (s.rfind(pre, 0) != 0) return;
      std::lock_guard<std::mutex> l(mu);
      // Cuts the ten-character prefix and the closing parenthesis: obConnRes({"ok":true}) leaves
      // {"ok":true}. Text after the parenthesis would make the parse throw.
      results.push_back(json::parse(s.substr(pre.size(), s.size() - pre.size() - 1)));
    });
  }
  ~PushLog() { setPushSink(nullptr); }
  // Returns a copy and leaves the list as it is, so a second call would contain the earlier
  // results too.
  std::vector<json> take() {
    std::lock_guard<std::mutex> l(mu);
    return results;
  }
};

class OpsTest : public ::testing::Test {
 protected:
  test::TempAppDir app;
  void SetUp() override {
    ops.busyHook = [](bool v) { opWaiting = v; };
    setLogSender([](const std::string&, const std::string&) {});
  }
  void TearDown() override {
    ASSERT_TRUE(waitUserOpsIdle(Ms(10000)));
    setLogSender(nullptr);
  }
};

TEST_F(OpsTest, ControllerNewestWins) {
  opControl c;
  std::vector<bool> hook;
  c.busyHook = [&](bool v) { hook.push_back(v); };
  EXPECT_FALSE(c.cancelAll());  // nothing pending: nothing happens
  EXPECT_TRUE(hook.empty());
  int64_t a = c.issue();
  EXPECT_TRUE(c.begin(a));
  int64_t b = c.issue();  // cancels a, which must now give way
  EXPECT_TRUE(c.cancelled(a));
  EXPECT_FALSE(c.cancelled(b));
  EXPECT_EQ(hook, std::vector<bool>{true});
  int64_t cc = c.issue();  // b has not begun: it is refused at begin
  c.end(a);
  EXPECT_FALSE(c.begin(b));
  EXPECT_TRUE(c.begin(cc));
  // Issuing cc while b already waited adds no second true. The one false has come by the time cc
  // has begun, though userWaiting stays true until cc ends.
  EXPECT_EQ(hook, (std::vector<bool>{true, false}));
  EXPECT_TRUE(c.userWaiting());
  c.end(cc);
  EXPECT_FALSE(c.userWaiting());
  EXPECT_EQ(c.current, 0);
  // cancelAll cancels the running one too.
  int64_t d = c.issue();
  EXPECT_TRUE(c.begin(d));
  EXPECT_TRUE(c.cancelAll());
  EXPECT_TRUE(c.cancelled(d));
  c.end(d);
  EXPECT_FALSE(c.waiting);
}

// The second call cancels the first during its three-second sleep, while the second sleeps to the
// end. Both must still answer, each under its own request number.
TEST_F(OpsTest, TwoOperationsTenMillisecondsApart) {
  PushLog pushes;
  std::atomic<int> ran{0};
  auto body = [&](int64_t) {
    ++ran;
    // A step that polls the abort test like every connect step does.
    if (sleepAbortable(Ms(3000), abortNow)) return std::string(R"({"cancelled":true,"ok":false})");
    return std::string(R"({"ok":true})");
  };
  userOp(1, body);
  std::this_thread::sleep_for(Ms(10));
  userOp(2, body);
  ASSERT_TRUE(waitUserOpsIdle(Ms(10000)));
  auto res = pushes.take();
  ASSERT_EQ(res.size(), 2u);
  // Keyed by request number, so the checks do not depend on the order of arrival.
  std::map<int, json> byReq;
  for (auto& r : res) byReq[r["req"].get<int>()] = r;
  EXPECT_EQ(byReq[1]["cancelled"], true);
  EXPECT_EQ(byReq[1]["ok"], false);
  EXPECT_EQ(byReq[2]["ok"], true);
  EXPECT_TRUE(byReq[2].contains("st"));
  EXPECT_FALSE(opWaiting);
}

TEST_F(OpsTest, InternalFaultStillAnswersOnceAndNextRuns) {
  PushLog pushes;
  userOp(5, [](int64_t) -> std::string { throw std::runtime_error("boom"); });
  ASSERT_TRUE(waitUserOpsIdle(Ms(5000)));
  userOp(6, [](int64_t) { return std::string(R"({"ok":true})"); });
  ASSERT_TRUE(waitUserOpsIdle(Ms(5000)));
  auto res = pushes.take();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0]["req"], 5);
  EXPECT_EQ(res[0]["err"], "внутренняя ошибка, логи отправлены");
  // The exception text goes to the log, while the pushed answer carries just a general message.
  EXPECT_NE(logBufferSnapshot().find("ВНУТРЕННЯЯ ОШИБКА команды: boom"), std::string::npos);
  EXPECT_EQ(res[1]["ok"], true);
}

TEST_F(OpsTest, AbortableHelpers) {
  EXPECT_FALSE(sleepAbortable(Ms(50), nullptr));
  auto t0 = Clock::now();
  EXPECT_TRUE(sleepAbortable(Ms(5000), [] { return true; }));
  EXPECT_LT(Clock::now() - t0, Ms(1000));

  auto quick = runAbortable<int>([] { return 7; }, [] { return false; });
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);
  // The test fires while the function still runs: nothing comes back, and the
  // abandoned function finishes on its own.
  std::atomic<bool> finished{false};
  t0 = Clock::now();
  auto gaveUp = runAbortable<int>(
      [&] {
        std::this_thread::sleep_for(Ms(300));
        finished = true;
        return 1;
      },
      [] { return true; });
  EXPECT_FALSE(gaveUp);
  // The function sleeps 300 ms, so returning within 200 ms proves that runAbortable did not wait
  // for it.
  EXPECT_LT(Clock::now() - t0, Ms(200));
  // The abandoned function still writes to finished in this stack frame, so the test must outlast
  // it: 500 ms against the 300 ms sleep.
  std::this_thread::sleep_for(Ms(500));
  EXPECT_TRUE(finished);
}

TEST_F(OpsTest, AbortNowDuringRecovery) {
  opWaiting = false;
  autoRecovery = true;
  EXPECT_FALSE(abortNow());
  int64_t id = ops.issue();  // a user click while recovery holds the connection
  EXPECT_TRUE(abortNow());
  EXPECT_TRUE(recoveryMustYield());
  autoRecovery = false;
  // Once begun, the operation no longer counts as waiting, so the abort test turns false for its
  // own steps.
  EXPECT_TRUE(ops.begin(id));
  EXPECT_FALSE(abortNow());  // the user's own steps are not aborted
  ops.end(id);
}

TEST(MergeResult, Cases) {
  // The text null is valid JSON but not an object, so it gets the same error result as unparsable
  // text, and the extra members are still added.
  EXPECT_EQ(mergeResult("null", {{"req", 5}}), R"({"err":"внутренняя ошибка ответа","ok":false,"req":5})");
  EXPECT_EQ(mergeResult(R"({"ok":true,"req":1})", {{"req", 7}}), R"({"ok":true,"req":7})");
  EXPECT_EQ(mergeResult("not json", {}), R"({"err":"внутренняя ошибка ответа","ok":false})");
  EXPECT_EQ(mergeResult(R"({"ok":true})", {{"st", nullptr}}), R"({"ok":true,"st":null})");
}

TEST_F(OpsTest, StateReadoutsNeverWait) {
  {
    // Stands for a connection change in progress. The readouts run on this same thread, so one
    // that waited for connMu could not return.
    std::lock_guard<std::mutex> l(connMu);
    EXPECT_EQ(goConnState(), R"({"busy":true})");
    auto t0 = Clock::now();
    EXPECT_TRUE(connSnapshot().is_null());
    EXPECT_LT(Clock::now() - t0, Ms(1000));
  }
  json st = json::parse(goConnState());
  EXPECT_EQ(st["busy"], false);
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["idx"], -1);
  EXPECT_EQ(doDisconnect(), R"({"off":true,"ok":true})");
  EXPECT_EQ(logBufferSnapshot().find("VPN OFF"), std::string::npos);
}

}  // namespace
}  // namespace orb
