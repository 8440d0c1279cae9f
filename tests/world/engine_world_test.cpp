// Connect paths that no page action reaches on its own (a forced reconnect, a
// cancel landing after success, a fault in the operation body, a report while
// connected), driven against the real stand-in cores and service. Runs inside
// testworld/run, built with the stand-in core as the client's cores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "account/subs.h"
#include "app/startup.h"
#include "base/appdir.h"
#include "base/log.h"
#include "base/push.h"
#include "base/settings.h"
#include "data/deploy.h"
#include "engine/conn.h"
#include "engine/connect.h"
#include "engine/cores.h"
#include "engine/ops.h"
#include "os/desktopproxy.h"
#include "os/fs.h"
#include "os/process.h"
#include "system/killswitch.h"
#include "worldutil.h"

namespace orb {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr int kDE = 0;  // "🇩🇪 Германия — Reality", served by xray

using world::demo;
using world::env;
using world::slurp;

bool proxyOn() {
  DesktopProxyRead r = readDesktopProxy();
  return !r.stores.empty() && r.stores[0].enabled && r.stores[0].server == "127.0.0.1:10809";
}

// Gives each test its own application folder and collects the connection answers pushed to the
// page. Tests either call doConnect directly and read its return value, or go through userOp and
// read the pushed answer with takeResults. The sink may run on another thread, so results is
// touched only under mu.
class EngineWorld : public ::testing::Test {
 protected:
  std::string dir;
  std::mutex mu;
  std::vector<json> results;  // obConnRes pushes

  void SetUp() override {
    // A skip here still lets TearDown run, which is why TearDown repeats the check before it
    // touches the engine.
    if (env("TW_DIR").empty()) GTEST_SKIP() << "runs inside testworld/run";
    // The counter lives as long as the process: the first test gets engine-app-1, the next
    // engine-app-2, so log searches never match lines left by an earlier test.
    static int n = 0;
    dir = env("TW_DIR") + "/engine-app-" + std::to_string(++n) + "/OrbellineTester";
    makeDirs(dir, 0700);
    setAppDir(dir);
    resetLogForTest();
    // Runs initialise() once per process, after the first folder is set; later tests only switch
    // the folder. The comma expression makes the value true whatever initialise() returns.
    static bool once = (initialise(), true);
    (void)once;
    ASSERT_EQ(writeCoreFiles(), 3);
    setPushSink([this](const std::string& s) {
      if (s.rfind("obConnRes(", 0) != 0) return;
      std::lock_guard<std::mutex> l(mu);
      // Strips the call around the JSON: the prefix is 10 characters and the closing bracket 1.
      // For obConnRes({"ok":true}), 22 characters long, substr(10, 11) leaves {"ok":true}.
      results.push_back(json::parse(s.substr(10, s.size() - 11)));
    });
  }
  void TearDown() override {
    if (env("TW_DIR").empty()) return;
    // Disconnects while the sink is still set, then removes the sink, because its lambda holds
    // this and must not outlive the fixture.
    doDisconnect();
    setPushSink(nullptr);
  }
  std::string sub() { return demo()["sub"].get<std::string>(); }
  std::string log() { return slurp(dir + "/Orbelline.log"); }
  // Waits for user commands to finish before taking the lock, then empties the list, so a second
  // call in the same test sees only newer answers.
  std::vector<json> takeResults() {
    EXPECT_TRUE(waitUserOpsIdle(milliseconds(30000)));
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(results, {});
  }
};

TEST_F(EngineWorld, ForcedReconnectReplacesTheCore) {
  json first = json::parse(connectResultJSON(doConnect(sub(), kDE, "proxy")));
  ASSERT_EQ(first["ok"], true) << first;
  // Keeps a handle to the first core, so the test can tell later that it was replaced and that its
  // process has ended.
  Process old = connState.connCmd;
  ASSERT_TRUE(old);

  // Without force the same server is a short cut; with it, a fresh core.
  EXPECT_EQ(json::parse(connectResultJSON(doConnect(sub(), kDE, "proxy")))["already"], true);
  EXPECT_EQ(connState.connCmd, old);
  json again = json::parse(connectResultJSON(doReconnect(sub(), kDE, "proxy")));
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_FALSE(again.contains("already"));
  EXPECT_EQ(again["exit"], first["exit"]);
  EXPECT_NE(connState.connCmd, old);
  EXPECT_TRUE(procExited(old)) << "the replaced core is still running";
  EXPECT_TRUE(proxyOn());
  EXPECT_NE(log().find("VPN переподключение к тому же серверу…"), std::string::npos);

  json off = json::parse(doDisconnect());
  EXPECT_EQ(off["off"], true);
  EXPECT_FALSE(proxyOn());
}

TEST_F(EngineWorld, CancelArrivingAfterSuccessUndoesTheConnection) {
  Process core;
  // The body writes to a local of the test by reference; takeResults waits for the command to end
  // before core is read.
  userOp(7, [this, &core](int64_t id) {
    ConnectResult r = doConnect(sub(), kDE, "proxy");
    // The handle must be taken before cancelLate, which takes the connection down again.
    core = connState.connCmd;
    goCancelConnect();  // the user's cancel, a moment too late
    return connectResultJSON(cancelLate(id, r));
  });
  auto res = takeResults();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["ok"], false);
  EXPECT_EQ(res[0]["cancelled"], true);
  EXPECT_EQ(res[0]["req"], 7);
  EXPECT_EQ(res[0]["st"]["on"], false);
  ASSERT_TRUE(core);
  EXPECT_TRUE(procExited(core));
  EXPECT_FALSE(proxyOn());
  EXPECT_NE(log().find("VPN OFF (отмена пришла после подключения)"), std::string::npos);
}

TEST_F(EngineWorld, LateCancelPutsTheKillSwitchBack) {
  if (env("TW_ROOT") != "1") GTEST_SKIP() << "the kill switch needs the world as root (nftables)";
  // nft exits with a non-zero code when the table does not exist, so the exit code alone tells
  // whether the block is in place.
  auto blockInPlace = [] {
    return runCommand({"nft", "list", "table", "inet", "orbelline"}, milliseconds(10000)).exit == 0;
  };
  ksEnabled = true;
  // Starts as true so that the check below fails if the body never gets as far as sampling it.
  bool blockedWhileUp = true;
  userOp(9, [this, &blockedWhileUp, &blockInPlace](int64_t id) {
    ConnectResult r = doConnect(sub(), kDE, "proxy");
    blockedWhileUp = blockInPlace();
    goCancelConnect();
    return connectResultJSON(cancelLate(id, r));
  });
  auto res = takeResults();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["cancelled"], true);
  EXPECT_FALSE(blockedWhileUp) << "connected: the block is lifted";
  EXPECT_TRUE(blockInPlace()) << "the connection undone by the late cancel: the block is back";
  EXPECT_TRUE(ksAppliedNow());
  // The setting is global and would carry over into later tests; ksRefresh, called under connMu,
  // then takes the table away.
  ksEnabled = false;
  {
    std::lock_guard<std::mutex> l(connMu);
    ksRefresh();
  }
  EXPECT_FALSE(blockInPlace());
}

TEST_F(EngineWorld, FaultInTheBodyStillAnswersOnce) {
  // The return type is written out because the body has no return statement and would otherwise
  // deduce void.
  userOp(8, [this](int64_t) -> std::string {
    doConnect(sub(), kDE, "proxy");
    throw std::runtime_error("сбой после подключения");
  });
  auto res = takeResults();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["err"], "внутренняя ошибка, логи отправлены");
  EXPECT_EQ(res[0]["req"], 8);
  // The answer carries the state as it really is: still connected.
  EXPECT_EQ(res[0]["st"]["on"], true);
  EXPECT_NE(log().find("ВНУТРЕННЯЯ ОШИБКА команды: сбой после подключения"), std::string::npos);
  // The next command works as usual.
  userOp(9, [](int64_t) { return doDisconnect(); });
  res = takeResults();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["off"], true);
  EXPECT_FALSE(proxyOn());
}

TEST_F(EngineWorld, UnwritableConfigurationStartsNoCore) {
  // A folder where the configuration file belongs cannot be replaced by a file.
  ASSERT_EQ(makeDirs(dir + "/conn.json/keep", 0700), "");
  json r = json::parse(connectResultJSON(doConnect(sub(), kDE, "proxy")));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "не удалось записать настройки подключения (см. логи)");
  EXPECT_FALSE(connState.connCmd);
  EXPECT_FALSE(proxyOn());
  EXPECT_NE(log().find("настройки не записаны"), std::string::npos);
}

TEST_F(EngineWorld, StatisticsReportedWhileConnected) {
  std::string stats = env("TW_DIR") + "/service/stat.jsonl";
  // Remembers the file's length so that only text appended by this test is parsed; records from
  // earlier tests may already be there.
  size_t before = slurp(stats).size();
  writeAccountFile("sub.txt", sub());
  ASSERT_EQ(json::parse(connectResultJSON(doConnect(sub(), kDE, "proxy")))["ok"], true);
  ASSERT_TRUE(statReportOnce(deploy().bases));
  std::string added = slurp(stats).substr(before);
  ASSERT_FALSE(added.empty());
  json rec = json::parse(added.substr(0, added.find('\n')));
  EXPECT_EQ(rec["report"]["uuid"], demo()["uuid"]);
  EXPECT_EQ(rec["report"]["platform"], "linux");
  EXPECT_GE(rec["report"]["ping"].get<int>(), 0);
  EXPECT_FALSE(rec["report"]["device"].get<std::string>().empty());

  doDisconnect();
  EXPECT_FALSE(statReportOnce(deploy().bases));
  // With 300 bytes before and 180 added, the length must still be 480: a report attempted while
  // disconnected writes nothing.
  EXPECT_EQ(slurp(stats).size(), before + added.size());
}

}  // namespace
}  // namespace orb
