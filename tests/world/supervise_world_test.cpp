// Supervision paths the console cannot reach on its own: the two-tier TUN
// restarts (the tiers started by hand, the way the TUN connect leaves them)
// and the stall switch's limits with the health probe under the test's
// control. Runs inside testworld/run, built with the stand-in core.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/catalogue.h"
#include "app/startup.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "coreconfig/tunconf.h"
#include "engine/configinputs.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "os/fs.h"
#include "os/process.h"
#include "probe/socks.h"
#include "supervise/health.h"
#include "supervise/stall.h"
#include "worldutil.h"

namespace orb {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using world::demo;
using world::env;
using world::slurp;

constexpr int kDE = 0;

// The ASSERT leaves only this function: a failed command marks the test as failed, but the caller
// runs on. The argument string goes through the shell, so "server DE up" arrives as three
// arguments.
void ctl(const std::string& args) { ASSERT_EQ(std::system((env("TW_CTL") + " " + args).c_str()), 0) << args; }

// Drives the recovery code by killing cores or faking dead probes, then watches two outputs: the
// log file, searched by count, and the scripts pushed to the page, kept whole in pushes. Recovery
// runs beside the test body, so tests poll with waitFor, read pushes under mu and read connection
// state under connMu.
class SuperviseWorld : public ::testing::Test {
 protected:
  std::string dir;
  std::mutex mu;
  std::vector<std::string> pushes;

  void SetUp() override {
    if (env("TW_DIR").empty()) GTEST_SKIP() << "runs inside testworld/run";
    static int n = 0;
    dir = env("TW_DIR") + "/supervise-app-" + std::to_string(++n) + "/OrbellineTester";
    makeDirs(dir, 0700);
    setAppDir(dir);
    resetLogForTest();
    static bool once = (initialise(), true);
    (void)once;
    ASSERT_EQ(writeCoreFiles(), 3);
    setPushSink([this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      pushes.push_back(s);
    });
  }
  void TearDown() override {
    if (env("TW_DIR").empty()) return;
    // Disconnecting comes first, while the sink still works. The probes and DE's behaviour are
    // then put back because both outlive the fixture and would affect the next test.
    doDisconnect();
    setSocksProbes(nullptr, nullptr);
    ctl("server DE up");
    setPushSink(nullptr);
  }
  std::string sub() { return demo()["sub"].get<std::string>(); }
  std::string log() { return slurp(dir + "/Orbelline.log"); }
  // Counts occurrences in the whole log of this test, not lines. The log is read afresh on each
  // call, so it can be polled.
  size_t count(const std::string& text) {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }
  // Compares the complete script, so a toast that says "попытка 2" does not match one that says
  // "попытка 1".
  bool pushed(const std::string& script) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(pushes.begin(), pushes.end(), script) != pushes.end();
  }
  size_t pushedCount(const std::string& script) {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<size_t>(std::count(pushes.begin(), pushes.end(), script));
  }
  template <class F>
  bool waitFor(F cond, milliseconds limit) {
    // The condition is tried once more after the deadline, so a change during the last 10 ms sleep
    // still counts. It is called without any lock held here; conditions such as pushed take mu
    // themselves, so the caller must not hold it.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return cond();
  }

  // The state a two-tier TUN connect leaves: xray on 10808 behind sing-box,
  // whose check port 10810 leads to it; both watched.
  void upTwoTier() {
    const Variant v = allVariants()[kDE];
    std::string uuid = demo()["uuid"].get<std::string>();
    const ConfigInputs in = gatherConfigInputs(splitCfg{});
    ASSERT_EQ(writeFileWhole(appPath("conn.json"), xrayTunConfigGeo(in, uuid, {}, v, false), 0644), "");
    std::string sb = tunTwoTierConfig(in, 1400, "all", {}, {}, false, false);
    ASSERT_EQ(writeFileWhole(appPath("sb.json"), sb, 0644), "");
    // Held to the end of the function, through the port and exit waits, so that other holders of
    // connMu see either no connection or the complete one.
    std::lock_guard<std::mutex> l(connMu);
    ConnState& s = connState;
    Process xray = startProcess({xrayPath(), {"run", "-c", appPath("conn.json")}, dir, nullptr}).proc;
    Process box = startProcess({singBoxPath(), {"run", "-c", appPath("sb.json")}, dir, nullptr}).proc;
    ASSERT_TRUE(xray && box);
    ASSERT_TRUE(waitPort("127.0.0.1:10808", Ms(8000), nullptr));
    ASSERT_TRUE(waitPort("127.0.0.1:10810", Ms(8000), nullptr));
    // Open ports only show that both cores listen. This check waits until the exit address equals
    // the variant's, which proves the path works before the state is marked as on.
    ExitMatch m = waitForExitAbort(v.Exit, Ms(18000), nullptr);
    ASSERT_TRUE(m.matched) << m.ip;
    // The generations are raised before the watches start, because each watch is given the current
    // number and a later raise marks it as outdated.
    ++s.connGen;
    ++s.xrayGen;
    s.connOn = true;
    s.curMode = "tun";
    s.curIdx = s.recoverIdx = kDE;
    s.curSub = sub();
    s.curServer = v.Name;
    s.curExit = v.Exit;
    s.curTunCfg = sb;
    // In this mode connCmd is sing-box and xrayCmd is xray; tier() and the kills in the tests
    // depend on this assignment.
    s.connCmd = box;
    s.xrayCmd = xray;
    s.connDone = std::make_shared<Signal>();
    s.xrayDone = std::make_shared<Signal>();
    // Each tier has its own generation and signal: sing-box goes with connGen and connDone, xray
    // with xrayGen and xrayDone. This lets one be replaced while the other keeps running.
    startCoreWatch(box, s.connGen, s.connDone, "tun");
    startCoreWatch(xray, s.xrayGen, s.xrayDone, "conn");
  }
  // Returns a copy of the handle taken under the lock, since a restart may swap the stored one at
  // any moment. True selects sing-box, false xray.
  Process tier(bool tun) {
    std::lock_guard<std::mutex> l(connMu);
    return tun ? connState.connCmd : connState.xrayCmd;
  }
};

TEST_F(SuperviseWorld, SingBoxKilledIsRestartedWithTheSameExit) {
  upTwoTier();
  Process old = tier(true);
  uint64_t gen = sessionGen();
  kill(static_cast<pid_t>(procId(old)), SIGKILL);
  // This push marks the end of a recovery, so the checks below look at a settled state.
  ASSERT_TRUE(waitFor([&] { return pushed(R"(obConnState({"recovering":false}))"); }, milliseconds(20000)));
  EXPECT_TRUE(pushed(R"(obConnState({"recovering":true}))"));
  EXPECT_TRUE(pushed(R"x(toast("Туннель перезапущен автоматически (попытка 1). Соединение не прерывалось.","var(--acc)"))x"));
  EXPECT_EQ(count("VPN: TUN-ядро внезапно завершилось — перезапускаю (соединение живо, exit не меняется)"), 1u);
  EXPECT_FALSE(pushed(R"(obConnRes({"off":true,"ok":false}))"));
  Process now = tier(true);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_FALSE(procExited(now));
  EXPECT_TRUE(sessionIs(gen)) << "the connection itself was not replaced";
  EXPECT_FALSE(recovering);
  // The restarted tier is watched too: a second crash is restarted the same way.
  kill(static_cast<pid_t>(procId(now)), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return pushedCount(R"(obConnState({"recovering":false}))") == 2; }, milliseconds(20000)));
  EXPECT_TRUE(sessionIs(gen));
}

TEST_F(SuperviseWorld, XrayTierKilledIsRestarted) {
  upTwoTier();
  Process old = tier(false);
  uint64_t xgen;
  {
    std::lock_guard<std::mutex> l(connMu);
    // Read before the kill: a restarted xray tier must show a higher number afterwards.
    xgen = connState.xrayGen;
  }
  kill(static_cast<pid_t>(procId(old)), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return pushed(R"(obConnState({"recovering":false}))"); }, milliseconds(20000)));
  EXPECT_TRUE(pushed(R"x(toast("Соединение восстановлено автоматически (попытка 1).","var(--acc)"))x"));
  EXPECT_EQ(count("VPN: ядро соединения внезапно завершилось — перезапускаю (TUN жив)"), 1u);
  // Held until the test ends, so tier(), which takes the same lock, cannot be used below; the
  // fields are read directly.
  std::lock_guard<std::mutex> l(connMu);
  EXPECT_TRUE(connState.connOn);
  EXPECT_GT(connState.xrayGen, xgen);
  ASSERT_TRUE(connState.xrayCmd);
  EXPECT_NE(connState.xrayCmd, old);
  EXPECT_FALSE(procExited(connState.xrayCmd));
}

TEST_F(SuperviseWorld, XrayTierBackWithAnotherExitFailsClosedAfterThreeAttempts) {
  upTwoTier();
  // The handle is kept now because the failed recovery clears connCmd, and the test still has to
  // see this process end.
  Process box = tier(true);
  // Set before the kill, so that every restarted xray comes up with the wrong exit and no attempt
  // can be accepted.
  ctl("server DE wrongexit");
  kill(static_cast<pid_t>(procId(tier(false))), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return pushed(R"(obConnRes({"off":true,"ok":false}))"); }, milliseconds(30000)));
  // Each numbered line, 1/3 to 3/3, must appear exactly once: no attempt is skipped or repeated
  // before the shutdown.
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(count("VPN: соединение не восстановилось (попытка " + std::to_string(n) + "/3)"), 1u) << n;
  EXPECT_EQ(count("VPN: ядро соединения не восстанавливается — аварийное отключение (fail-closed)"), 1u);
  EXPECT_FALSE(pushed(R"x(toast("Соединение восстановлено автоматически (попытка 1).","var(--acc)"))x"));
  std::lock_guard<std::mutex> l(connMu);
  EXPECT_FALSE(connState.connOn);
  EXPECT_EQ(connState.curMode, "");
  EXPECT_FALSE(connState.connCmd || connState.xrayCmd);
  EXPECT_TRUE(procExited(box)) << "the TUN tier must not outlive a failed recovery";
  EXPECT_FALSE(recovering);
}

TEST_F(SuperviseWorld, DisconnectDuringRestartCancelsRecovery) {
  upTwoTier();
  // The restarted sing-box never confirms the exit while DE is black-holed.
  ctl("server DE blackhole");
  kill(static_cast<pid_t>(procId(tier(true))), SIGKILL);
  // Waits for the log line so that the disconnect really lands in the middle of a restart and not
  // before the crash is noticed.
  ASSERT_TRUE(waitFor([&] { return count("TUN-ядро внезапно завершилось") == 1; }, milliseconds(10000)));
  auto t0 = Clock::now();
  userOp(5, [](int64_t) { return doDisconnect(); });
  ASSERT_TRUE(waitUserOpsIdle(milliseconds(20000)));
  // The exit check cannot succeed here, so a quick return shows that the disconnect does not wait
  // for recovery to use up its attempts.
  EXPECT_LT(Clock::now() - t0, milliseconds(3000));
  EXPECT_EQ(count("VPN: восстановление отменено — аварийное отключение (fail-closed)"), 1u);
  EXPECT_TRUE(pushed(R"(obConnRes({"off":true,"ok":false}))"));
  // Gives an unwanted reconnect time to show itself; checking the log at once would pass even if
  // one were still pending.
  std::this_thread::sleep_for(milliseconds(1500));  // past the 4-second pause, scaled
  EXPECT_EQ(count("авто-переподключение"), 0u);
  std::lock_guard<std::mutex> l(connMu);
  EXPECT_FALSE(connState.connOn);
  EXPECT_FALSE(connState.connCmd || connState.xrayCmd);
}

// Benchmark, run on request (--gtest_also_run_disabled_tests): client overhead
// of a sing-box restart, against the stand-in's own start-to-port time and one
// exit check through its check port.
TEST_F(SuperviseWorld, DISABLED_TwoTierRestartFigure) {
  upTwoTier();
  const Variant v = allVariants()[kDE];
  std::vector<double> restart, outside;
  for (int i = 0; i < 10; ++i) {
    // Counting first makes the wait look for a new push: in the third round two are already there,
    // and only a third one ends it.
    size_t before = pushedCount(R"(obConnState({"recovering":false}))");
    auto t0 = Clock::now();
    kill(static_cast<pid_t>(procId(tier(true))), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return pushedCount(R"(obConnState({"recovering":false}))") > before; },
                        milliseconds(20000)));
    restart.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The same start and check by hand, with the client's tier stopped.
  {
    std::lock_guard<std::mutex> l(connMu);
    ++connState.connGen;  // its watch must not restart it
    // Only sing-box is stopped. xray keeps running, so the hand-started sing-box in the next loop
    // still has a working path behind its check port.
    stopCore(connState.connCmd, connState.connDone);
  }
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    Process box = startProcess({singBoxPath(), {"run", "-c", appPath("sb.json")}, dir, nullptr}).proc;
    while (!tcpAccepts("127.0.0.1:10810", Ms(150))) std::this_thread::sleep_for(Ms(1));
    IPResult r = socksGetIPT("127.0.0.1:10810", Ms(4000), SocksAuth::credentials);
    outside.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(r.ip, v.Exit);
    // The process must be gone before the next round, or the port probe could be answered by the
    // old one and the time would come out too short.
    procTerminate(box);
    procWait(box, Ms(4000));
  }
  // Takes its argument by value, so sorting leaves the samples alone. With ten samples it returns
  // x[5], the sixth smallest, not the mean of the middle two.
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  // The overhead is the difference of the two medians, not a median of paired differences; the two
  // loops are separate runs.
  std::printf("FIGURE sing-box killed → restarted tunnel confirmed: median %.1f ms; stand-in start + one exit check: "
              "median %.1f ms; client overhead %.1f ms (n=10)\n",
              median(restart), median(outside), median(restart) - median(outside));
}

// The probe says "no traffic" while failing is set; everything else is real.
std::atomic<bool> failing{false};
// Ignores the address and credentials it is given, so one flag decides the result for both probes.
// The flag is atomic because probes may run on another thread while the test sets it.
bool controlledProbe(const std::string&, SocksAuth) { return !failing; }

TEST_F(SuperviseWorld, StallSwitchLimits) {
  // Switches are limited over a time window, so any left from earlier in the process would use up
  // part of this test's allowance.
  resetStallHistory();
  setSocksProbes(controlledProbe, controlledProbe);
  failing = true;
  ASSERT_EQ(json::parse(connectResultJSON(doConnect(sub(), kDE, "proxy")))["ok"], true);
  // Ends before the server names, so counting it covers a switch between any two servers.
  const std::string switching = "VPN: автосмена сервера: ";
  const std::string giveUp =
      "VPN: связь не отвечает и после двух автоматических смен сервера — сам больше не меняю; подключитесь заново вручную";
  const std::string giveUpToast =
      R"x(toast("Связь не отвечает и после смены сервера. Проверьте интернет или подключитесь заново.","var(--bad)"))x";
  const milliseconds lap(60000);

  // First switch: no switch in the window, so the current server is tried first.
  ASSERT_TRUE(waitFor([&] { return count("VPN ON (proxy)") == 2; }, lap));
  EXPECT_EQ(count(switching + "🇩🇪 Германия — Reality → 🇩🇪 Германия — Reality"), 1u);
  EXPECT_EQ(stallSwitches, 1);
  // Second: the server that just failed goes last.
  ASSERT_TRUE(waitFor([&] { return count("VPN ON (proxy)") == 3; }, lap));
  EXPECT_EQ(count(switching), 2u);
  EXPECT_NE(json::parse(connSnapshot().dump())["idx"], kDE);
  // Third trigger: the give-up line and the toast; the fourth: the line only.
  ASSERT_TRUE(waitFor([&] { return count(giveUp) == 2; }, lap));
  EXPECT_EQ(pushedCount(giveUpToast), 1u);
  EXPECT_EQ(count(switching), 2u);
  // A user command clears the counter; the history still holds two switches.
  userOp(6, [this](int64_t) {
    json st = connSnapshot();
    return connectResultJSON(doConnect(sub(), st["idx"].get<int>(), "proxy"));
  });
  ASSERT_TRUE(waitUserOpsIdle(milliseconds(10000)));
  ASSERT_TRUE(waitFor([&] { return count(switching) == 3; }, lap));
  // Four lines are the first connect and three switches; the user's command in between added none.
  ASSERT_TRUE(waitFor([&] { return count("VPN ON (proxy)") == 4; }, lap));
  // Three switches in the window: no fourth.
  ASSERT_TRUE(waitFor(
      [&] {
        // At least one, not exactly one, because the line may be written again while the probes
        // keep failing.
        return count("VPN: связь не отвечает, но сервер уже менялся автоматически три раза за 15 минут — больше не меняю") >= 1;
      },
      lap));
  // The window outlasts the user's command: two earlier switches and one after it reach the limit
  // of three, although the cleared counter alone would allow another.
  EXPECT_EQ(count(switching), 3u);
  EXPECT_EQ(pushedCount(giveUpToast), 1u);
  EXPECT_TRUE(pushed(R"(obConnState({"stalled":true}))"));
}

}  // namespace
}  // namespace orb
