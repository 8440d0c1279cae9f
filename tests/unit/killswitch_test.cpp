// The kill switch's decisions and its nftables batch, with nft replaced by a
// recorder that can fail the way the real tool fails. The real table is proven
// by the leak test in the test world.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "base/process.h"
#include "base/push.h"
#include "base/settings.h"
#include "engine/conn.h"
#include "os/firewall.h"
#include "os/linux/nftables.h"
#include "os/process.h"
#include "system/killswitch.h"
#include "fakerunner.h"
#include "testutil.h"
#include "util/textutil.h"

namespace orb {
namespace {

using std::chrono::milliseconds;

TEST(KillSwitchNft, BlockBatchReplacesOurTableInOneGo) {
  std::string bad;
  std::string batch = nftBlockBatch(
      {{"203.0.113.10", "1.1.1.1", "1.1.1.1", "192.168.1.77/24", "2001:db8::5/64", "fe80::/10", "255.255.255.255"}},
      bad);
  const std::string rules =
      "    type filter hook %s priority 0; policy drop;\n"
      "    oif \"lo\" accept\n"
      "    ip daddr 203.0.113.10 accept\n"
      "    ip daddr 1.1.1.1 accept\n"
      "    ip daddr 192.168.1.0/24 accept\n"
      "    ip6 daddr 2001:db8::/64 accept\n"
      "    ip6 daddr fe80::/10 accept\n"
      "    ip daddr 255.255.255.255 accept\n";
  // Both chains must carry the same rules, differing only in the hook, so traffic forwarded for
  // others is held to the same list as the machine's own.
  auto chain = [&](const std::string& hook) {
    std::string r = rules;
    r.replace(r.find("%s"), 2, hook);
    return "  chain " + hook + " {\n" + r + "  }\n";
  };
  // nft refuses to delete a table that does not exist, so the batch adds it first: the delete then
  // works on a fresh system as well as over an earlier block. nft applies a batch as one
  // transaction, so there is no moment between the old rules and the new ones.
  EXPECT_EQ(batch,
            "add table inet orbelline\n"
            "delete table inet orbelline\n"
            "table inet orbelline {\n"
            "  comment \"Orbelline kill switch; lift by hand: nft delete table inet orbelline\"\n" +
                chain("output") + chain("forward") + "}\n");
  EXPECT_EQ(bad, "");
  EXPECT_EQ(nftLiftBatch(), "add table inet orbelline\ndelete table inet orbelline\n");
}

// A set tunnelIface and coreMark add one rule each, after loopback and before the addresses. The
// mark is written as eight hex digits, 0x2024 becoming 0x00002024.
TEST(KillSwitchNft, TunnelDeviceAndCoreMarkPassAfterLoopback) {
  std::string bad;
  FirewallBlock block{{"203.0.113.10"}};
  block.tunnelIface = "Orbelline";
  block.coreMark = 0x2024;
  std::string batch = nftBlockBatch(block, bad);
  const std::string rules =
      "    oif \"lo\" accept\n"
      "    oifname \"Orbelline\" accept\n"
      "    meta mark 0x00002024 accept\n"
      "    ip daddr 203.0.113.10 accept\n";
  // The searched text runs from the policy line to the start of the forward chain, so an extra,
  // missing or reordered rule in the output chain fails the match.
  EXPECT_NE(batch.find("policy drop;\n" + rules + "  }\n  chain forward"), std::string::npos) << batch;
  // An interface name goes into the rules text: anything but plain characters is refused.
  for (const char* name : {"Orbelline\" accept", "a b", "sixteen-chars-xx", "x\n"}) {
    // "sixteen-chars-xx" has only plain characters and is refused for its length: Linux allows 15
    // bytes in an interface name, and this one has 16.
    block.tunnelIface = name;
    EXPECT_EQ(nftBlockBatch(block, bad), "") << name;
    EXPECT_EQ(bad, name);
  }
}

TEST(KillSwitchNft, EntriesThatAreNotAddressesNeverReachTheTool) {
  for (const char* entry : {"", "garbage", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1", "::1/129", "1.2.3",
                            "1.2.3.4; flush ruleset", "1.2.3.4 accept\n  ip daddr 0.0.0.0/0", " 1.2.3.4",
                            "0.0.0.0/0", "::/0", "1.2.3.4/0"}) {
    SCOPED_TRACE(entry);
    std::string bad;
    EXPECT_EQ(nftBlockBatch({{"1.1.1.1", entry}}, bad), "");
    EXPECT_EQ(bad, entry);
    test::FakeRunner nft;
    FirewallResult r = firewallBlock({{"1.1.1.1", entry}});
    EXPECT_EQ(r.fault, FirewallFault::badInput);
    // A count of zero shows that the entries are checked before nft is started, not left for nft
    // to reject.
    EXPECT_EQ(nft.count(), 0u);
  }
}

// Two sources decide the fault. With exit -1 the run error is read: a file that was not found
// means missing, a timeout means failed. With exit 1 the tool's output is read: "Operation not
// permitted" means denied whatever text stands before it, and a syntax error means failed.
TEST(KillSwitchNft, FaultOfARun) {
  struct Case {
    int exit;
    const char* output;
    const char* runErr;
    FirewallFault want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "", "", FirewallFault::none},
           {-1, "", "No such file or directory", FirewallFault::missing},
           {-1, "", "timeout", FirewallFault::failed},
           {1, "Error: Could not process rule: Operation not permitted\nadd table inet orbelline\n", "",
            FirewallFault::denied},
           {1, "netlink: Error: cache initialization failed: Operation not permitted\n", "", FirewallFault::denied},
           {1, "Error: syntax error, unexpected newline\n", "", FirewallFault::failed},
           {139, "", "", FirewallFault::failed},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(nftFault(c.exit, c.output, c.runErr), c.want);
  }
}

// The service's own list comes first, with spaces trimmed and the empty item between two commas
// skipped. Then come loopback, the local subnets passed in, and the fixed multicast, broadcast and
// link-local ranges.
TEST(KillSwitch, AllowedDestinationsInOrder) {
  EXPECT_EQ(ksAllowed("203.0.113.10, 203.0.113.20,,1.1.1.1,8.8.8.8", {"198.51.100.0/24", "2001:db8:1::/64"}),
            (std::vector<std::string>{"203.0.113.10", "203.0.113.20", "1.1.1.1", "8.8.8.8", "127.0.0.1",
                                      "198.51.100.0/24", "2001:db8:1::/64", "224.0.0.0/4", "255.255.255.255",
                                      "fe80::/10", "ff00::/8"}));
}

TEST(KillSwitch, AutomaticRecoveryKeepsTheBlockOnlyTheUserLiftsIt) {
  struct Case {
    const char* what;
    bool enabled, connOn, recovering;
    const char* mode;
    // In the rows below the first flag is set when traffic is blocked with no tunnel let through,
    // the second only while a "tun" connection is up, and the third only together with the first
    // during recovery.
    KsPolicy want;
    bool connectLifts;  // a connect starting in this state lifts the block
  };
  for (const Case& c : std::vector<Case>{
           {"off: nothing, whatever happens", false, false, true, "", {}, false},
           {"off, connected", false, true, false, "tun", {}, false},
           {"disconnected: a user's connect lifts the block", true, false, false, "", {true, false, false}, true},
           {"lost, reconnecting: the block stays, the bases let through", true, false, true, "",
            {true, false, true}, false},
           {"connected by proxy", true, true, false, "proxy", {false, false, false}, true},
           {"proxy connection recovering (stall switch)", true, true, true, "proxy", {true, false, true}, false},
           {"whole computer up", true, true, false, "tun", {false, true, false}, true},
           {"whole computer restarting a core", true, true, true, "tun", {true, false, true}, false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ksPolicyFor(c.enabled, c.connOn, c.recovering, c.mode), c.want);
    // ksConnectLifts is given neither connOn nor the mode: in every row it is true exactly when
    // the switch is on and no recovery is running. A connect made by automatic recovery therefore
    // leaves the block standing.
    EXPECT_EQ(ksConnectLifts(c.enabled, c.recovering), c.connectLifts);
  }
}

TEST(KillSwitch, BaseHostsOfTheServiceAddresses) {
  EXPECT_EQ(ksBaseHosts({"https://download.orbelline.test", "https://www.orbelline.test/", "https://www.orbelline.test:8443/x",
                         "https://u@203.0.113.7/p?q", "https://[2001:db8::7]:443/", "", "https://"}),
            (std::vector<std::string>{"download.orbelline.test", "www.orbelline.test", "203.0.113.7", "2001:db8::7"}));
}

// This reads the real interfaces of the machine running the test, so it checks rules and not fixed
// values, and an empty list passes. Each subnet must also be accepted by nftBlockBatch, because
// one refused entry would cost the whole block.
TEST(KillSwitch, LocalSubnetsAreNetworksNotEverything) {
  for (const std::string& s : localSubnets()) {
    SCOPED_TRACE(s);
    size_t slash = s.find('/');
    ASSERT_NE(slash, std::string::npos);
    int len = std::stoi(s.substr(slash + 1));
    // The floor is /8 for IPv4 and /16 for IPv6, so that a strange netmask cannot open a large
    // part of the internet as "local".
    EXPECT_GE(len, s.find(':') == std::string::npos ? 8 : 16);
    std::string bad;
    EXPECT_NE(nftBlockBatch({{s}}, bad), "") << bad;
    // Link-local networks are left out here because ksAllowed adds fe80::/10 itself.
    EXPECT_NE(s.rfind("fe80", 0), 0u);
  }
}

// nft replaced: records every batch, the thread it ran on, and answers as told.
struct FakeNft {
  std::mutex mu;  // guards threads and answer
  std::vector<std::thread::id> threads;
  RunResult answer{0, "", ""};
  // Declared after the members its callback uses, so they exist before the first call and are
  // destroyed after the runner. The callback may run on a background thread, hence the lock.
  test::FakeRunner runner{[this](const std::vector<std::string>&) {
    std::lock_guard<std::mutex> l(mu);
    threads.push_back(std::this_thread::get_id());
    return answer;
  }};
  // The answer holds for every later run until it is set again; fail(0, "") makes nft succeed once
  // more.
  void fail(int exit, const std::string& output, const std::string& err = "") {
    std::lock_guard<std::mutex> l(mu);
    answer = {exit, output, err};
  }
  // Returns the batches run since the last call. A command that does not have exactly two
  // arguments becomes "?", so it still counts and fails any comparison instead of vanishing.
  std::vector<std::string> take() {
    std::vector<std::string> batches;
    for (const auto& argv : runner.take()) batches.push_back(argv.size() == 2 ? argv[1] : "?");
    return batches;
  }
};

// Also true for a batch that lets the tunnel through, as that one has the drop policy too.
bool isBlock(const std::string& b) { return b.find("policy drop") != std::string::npos; }
// Compared as a whole, since a block batch begins with the same two lines.
bool isLift(const std::string& b) { return b == nftLiftBatch(); }

// Runs the real kill switch code against the recorded nft, in a temporary app directory that holds
// the setting file. The connection state, ownIPList and the switch are globals, so SetUp puts them
// in a known state and TearDown puts them back.
struct KillSwitchWorld : ::testing::Test {
  test::TempAppDir dir;
  FakeNft nft;
  std::mutex pushMu;  // guards pushes
  std::vector<std::string> pushes;
  // Saved at construction, not in SetUp: TearDown also runs after a skipped SetUp and would
  // otherwise overwrite the list with an empty one.
  std::string savedOwn = ownIPList;

  void SetUp() override {
    if (::access("/usr/sbin/nft", X_OK) != 0 && ::access("/sbin/nft", X_OK) != 0 &&
        ::access("/usr/bin/nft", X_OK) != 0 && ::access("/bin/nft", X_OK) != 0)
      GTEST_SKIP() << "nft is not installed (scripts/deps installs nftables)";
    ownIPList = "203.0.113.10,203.0.113.20,1.1.1.1,8.8.8.8";
    setPushSink([this](const std::string& s) {
      std::lock_guard<std::mutex> l(pushMu);
      pushes.push_back(s);
    });
    resetLogForTest();
    setConn(false, false);
  }
  void TearDown() override {
    // Shut down while nft is still replaced and the sink still set. The sink captures this
    // fixture, so it must be removed before the fixture is destroyed.
    killSwitchShutdown();
    setPushSink(nullptr);
    setConn(false, false);
    ownIPList = savedOwn;
    ksEnabled = false;
  }
  // Changes the state only; nothing reaches the firewall until refresh() is called. The mode is
  // dropped when the connection is off.
  static void setConn(bool on, bool rec, const std::string& mode = "") {
    std::lock_guard<std::mutex> l(connMu);
    connState.connOn = on;
    connState.curMode = on ? mode : "";
    recovering = rec;
  }
  // Calls ksRefresh with connMu held. Don't call it from a scope that already holds connMu, as
  // std::mutex cannot be locked twice by one thread.
  static void refresh() {
    std::lock_guard<std::mutex> l(connMu);
    ksRefresh();
  }
  std::vector<std::string> takePushes() {
    std::lock_guard<std::mutex> l(pushMu);
    auto p = std::move(pushes);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    pushes.clear();
    return p;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
    return n;
  }
  // The file has to be written before ksStartup reads it. The first refresh runs in the
  // background, so the wait is needed before a test looks at the batches. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void start(const char* setting) {
    writeFlagFile("killswitch.txt", setting);
    ksStartup();
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
  }
};

TEST_F(KillSwitchWorld, FollowsTheConnectionState) {
  start("1");
  auto b = nft.take();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(isBlock(b[0]));
  // The service's addresses in their order, before anything local.
  size_t de = b[0].find("ip daddr 203.0.113.10 accept"), ru = b[0].find("ip daddr 203.0.113.20 accept"),
         dns = b[0].find("ip daddr 8.8.8.8 accept"), mc = b[0].find("ip daddr 224.0.0.0/4 accept");
  // find gives npos, the largest size_t, for a missing rule. The rising chain together with mc !=
  // npos therefore proves that all four rules are there.
  EXPECT_TRUE(de < ru && ru < dns && dns < mc && mc != std::string::npos) << b[0];
  EXPECT_TRUE(ksAppliedNow());

  struct Step {
    const char* what;
    bool on, rec;
    const char* mode;
    std::string want;  // "block", "tunnel" (block with the tunnel let through), "lift" or "" for no command
  };
  // The rows are one continuous story: each starts from the firewall state the row before it left,
  // so they cannot be reordered or run alone.
  for (const Step& s : std::vector<Step>{
           {"still disconnected: nothing to do", false, false, "", ""},
           {"connected: lifted", true, false, "proxy", "lift"},
           {"connected again: nothing to do", true, false, "proxy", ""},
           {"recovering: blocked", true, true, "proxy", "block"},
           {"recovered: lifted", true, false, "proxy", "lift"},
           {"whole computer: the tunnel let through", true, false, "tun", "tunnel"},
           {"whole computer again: nothing to do", true, false, "tun", ""},
           {"whole computer recovering: blocked", true, true, "tun", "block"},
           {"whole computer recovered: the tunnel let through", true, false, "tun", "tunnel"},
           {"disconnected: blocked", false, false, "", "block"},
       }) {
    SCOPED_TRACE(s.what);
    setConn(s.on, s.rec, s.mode);
    refresh();
    auto got = nft.take();
    if (s.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The tunnel counts as let through only when both its interface rule and the core's mark rule
    // are present.
    bool tunnel = got[0].find("oifname \"Orbelline\" accept") != std::string::npos &&
                  got[0].find("meta mark 0x00002024 accept") != std::string::npos;
    EXPECT_EQ(isBlock(got[0]), s.want != "lift");
    EXPECT_EQ(tunnel, s.want == "tunnel");
    EXPECT_EQ(ksAppliedNow(), s.want != "lift");
  }
  // Sign-out lifts it whatever the switch; the next refresh brings it back.
  killSwitchClear();
  EXPECT_FALSE(ksAppliedNow());
  refresh();
  EXPECT_TRUE(ksAppliedNow());
  // Exit lifts it, and nothing puts it back afterwards.
  nft.take();
  killSwitchShutdown();
  // Exactly one lift is expected; the take just before dropped the batches of the sign-out part.
  EXPECT_EQ(nft.take(), std::vector<std::string>{nftLiftBatch()});
  refresh();
  EXPECT_TRUE(nft.take().empty());
  EXPECT_FALSE(ksAppliedNow());
}

// After trimming, only "1" turns the switch on; "true" and "yes" count as off.
TEST_F(KillSwitchWorld, SettingFileReadAtStart) {
  struct Case {
    const char* content;
    bool enabled;
    const char* first;  // the first command of the start
  };
  for (const Case& c : std::vector<Case>{{"1", true, "block"},
                                         {" 1 \n", true, "block"},
                                         {"0", false, "lift"},
                                         {"true", false, "lift"},
                                         {"yes", false, "lift"},
                                         {"\x01\xff garbage", false, "lift"},
                                         {"", false, "lift"}}) {
    SCOPED_TRACE(c.content);
    start(c.content);
    EXPECT_EQ(ksEnabled.load(), c.enabled);
    auto b = nft.take();
    // Off at start still lifts once: a block a crashed run left goes away.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(isBlock(b[0]), std::string(c.first) == "block");
    EXPECT_EQ(isLift(b[0]), std::string(c.first) == "lift");
    // The state shown to the page is the trimmed file text, not ksEnabled: for "yes" it returns
    // "yes" although the switch is off.
    EXPECT_EQ(goKillSwitchState(), trim(c.content));
    // Each row is a whole run from start to exit. Whatever shutdown sent is dropped, so that the
    // next row sees only its own first command.
    killSwitchShutdown();
    nft.take();
  }
}

TEST_F(KillSwitchWorld, SwitchedOnBeforeTheFirstRefreshRan) {
  // The first refresh waits for a connect that holds connMu; meanwhile the
  // user turns the switch on. That refresh must block, not take the start's
  // guess about the firewall for the truth.
  writeFlagFile("killswitch.txt", "0");
  {
    // While this lock is held the startup refresh cannot get past connMu. Both calls below must
    // return without taking connMu on this thread, or the test would hang.
    std::lock_guard<std::mutex> l(connMu);
    ksStartup();
    goKillSwitch("1");
  }
  ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
  EXPECT_TRUE(ksAppliedNow());
  auto b = nft.take();
  ASSERT_FALSE(b.empty());
  // Only the last batch is fixed. How many ran before it depends on how the two requests were
  // merged.
  EXPECT_TRUE(isBlock(b.back()));
}

TEST_F(KillSwitchWorld, NormalUserWithTheSwitchOffIsNotNagged) {
  // Every start looks for a block a crashed run may have left; without rights
  // (or without nft) that look fails, and it is said once in the log only.
  for (auto [exit, output, err] : {std::tuple{1, "Error: Could not process rule: Operation not permitted\n", ""},
                                   std::tuple{-1, "", "exec: No such file or directory"}}) {
    SCOPED_TRACE(output);
    resetLogForTest();
    takePushes();
    nft.take();
    nft.fail(exit, output, err);
    start("0");
    EXPECT_EQ(nft.take().size(), 1u);
    EXPECT_FALSE(ksAppliedNow());
    refresh();
    refresh();
    EXPECT_TRUE(nft.take().empty()) << "not tried again at every refresh";
    // Turned on and off again: the failure to block is told, the off is not.
    goKillSwitch("1");
    // There is no wait between the two calls, so the "1" may be overtaken before it is applied.
    // Zero toasts and one toast are therefore both right.
    goKillSwitch("0");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    EXPECT_FALSE(ksAppliedNow());
    auto p = takePushes();
    ASSERT_LE(p.size(), 1u);
    for (const std::string& t : p) EXPECT_NE(t.find("Kill switch не включён"), std::string::npos) << t;
    EXPECT_GE(count(logBufferSnapshot(), "Kill switch: оставшаяся блокировка не проверена"), 1u);
    EXPECT_EQ(count(logBufferSnapshot(), "Kill switch: блокировка не снята"), 0u);
    killSwitchShutdown();
    // nft must work again before the next row, and before the shutdown in TearDown.
    nft.fail(0, "");
  }
}

TEST_F(KillSwitchWorld, AFailingApplyIsNeverReportedAsApplied) {
  struct Case {
    const char* what;
    int exit;
    const char* output;
    const char* err;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"no rights", 1, "Error: Could not process rule: Operation not permitted\n", "",
            "Kill switch не включён: нужны права администратора (запустите Orbelline от root)"},
           {"no tool", -1, "", "exec: No such file or directory",
            "Kill switch не включён: не найдена программа nft (пакет nftables)"},
           {"tool fails", 1, "Error: Could not process rule: No buffer space available\n", "",
            "Kill switch не включён: сетевой фильтр не принял правила (см. логи)"},
       }) {
    SCOPED_TRACE(c.what);
    // The row starts with a working nft and the switch off, so the failure set below hits the
    // user's request and not the startup.
    nft.fail(0, "");
    start("0");
    nft.take();
    takePushes();
    resetLogForTest();
    nft.fail(c.exit, c.output, c.err);

    // The user turns it on: not applied, logged, told to the page.
    goKillSwitch("1");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    EXPECT_FALSE(ksAppliedNow());
    std::string toast = "toast(\"" + std::string(c.message) + "\",'var(--bad)')";
    EXPECT_EQ(takePushes(), std::vector<std::string>{toast});
    // Refreshes that fail the same way are not logged again and do not nag.
    refresh();
    refresh();
    // Three runs: one for goKillSwitch and one for each refresh. While the switch is on, a block
    // that failed is tried again at every refresh, though it is logged only once.
    EXPECT_EQ(nft.take().size(), 3u);
    EXPECT_EQ(count(logBufferSnapshot(), "Kill switch: блокировка не включена"), 1u);
    EXPECT_TRUE(takePushes().empty());
    // Asking again is answered again.
    goKillSwitch("1");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    EXPECT_EQ(takePushes(), std::vector<std::string>{toast});

    // Off after a failed apply still lifts: an earlier block may still be there.
    nft.fail(0, "");
    nft.take();
    goKillSwitch("0");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    EXPECT_EQ(nft.take(), std::vector<std::string>{nftLiftBatch()});
    // A lift that fails leaves the block reported as in place; the next refresh lifts it.
    goKillSwitch("1");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    EXPECT_TRUE(ksAppliedNow());
    takePushes();
    nft.fail(c.exit, c.output, c.err);
    goKillSwitch("0");
    ASSERT_TRUE(ksRefreshIdle(milliseconds(5000)));
    // ksAppliedNow tells what is in the firewall, not what the switch says: with the lift failed,
    // the block is still there.
    EXPECT_TRUE(ksAppliedNow());
    auto p = takePushes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].find("Kill switch не снят: "), std::string::npos) << p[0];
    nft.fail(0, "");
    nft.take();
    refresh();
    // Here a block is known to be in place, so the failed lift is retried, unlike the lift at
    // start that merely looks for a leftover.
    EXPECT_EQ(nft.take(), std::vector<std::string>{nftLiftBatch()});
    EXPECT_FALSE(ksAppliedNow());
    killSwitchShutdown();
  }
}

TEST_F(KillSwitchWorld, TwentyTogglesInASecondEndInTheLastValue) {
  start("0");
  nft.take();
  for (int last : {1, 0}) {
    SCOPED_TRACE(last);
    for (int i = 0; i < 20; ++i) {
      // The values alternate so that the final toggle, i = 19, equals last. For last = 1 even i
      // sends "0" and odd i sends "1"; for last = 0 it is the reverse.
      goKillSwitch((i % 2 == 0) == (last == 1) ? "0" : "1");
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(ksRefreshIdle(milliseconds(10000)));
    EXPECT_EQ(goKillSwitchState(), last ? "1" : "0");
    EXPECT_EQ(ksAppliedNow(), last == 1);
    auto b = nft.take();
    ASSERT_FALSE(b.empty());
    // At most one command per toggle; toggles that arrive while one is being applied may share a
    // command.
    EXPECT_LE(b.size(), 20u);
    EXPECT_EQ(isBlock(b.back()), last == 1);
  }
  // The lock ends with the test body, before TearDown's shutdown can run nft and need the same
  // mutex.
  std::lock_guard<std::mutex> l(nft.mu);
  for (std::thread::id t : nft.threads) EXPECT_NE(t, std::this_thread::get_id()) << "nft ran on the caller's thread";
}

}  // namespace
}  // namespace orb
