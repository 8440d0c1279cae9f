#include <gtest/gtest.h>

#include <thread>

#include "account/servers.h"
#include "base/process.h"
#include "os/tasks.h"
#include "probe/direct.h"
#include "testutil.h"

namespace orb {
namespace {

TEST(DirectProbe, TraceCountry) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"fl=1\nip=1.2.3.4\nloc=ua\ntls=TLSv1.3\n", "UA"},
      {"loc= de \r\n", "DE"},
      {"ip=1.2.3.4\n", ""},
      {"xloc=DE\nloc=FI\n", "FI"},
      {"loc=RU\nloc=DE\n", "RU"},
      // Anything but two letters steers no routing.
      {"loc=\n", ""},
      {"loc=DEU\n", ""},
      {"loc=1A\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(traceCountry(c.text), c.want) << c.text;
}

TEST(DirectProbe, FirstIPv4) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"fl=1\nh=x\nip=203.0.113.10\nts=1\n", "203.0.113.10"},
      {"ip=2001:db8::1\nwarp=off 10.0.0.1\n", ""},  // "ip=" present: only its lines count
      {"  198.51.100.7\n", "198.51.100.7"},           // an echo page: the first address anywhere
      {"build 1234.5.6.7 then 10.0.0.1", "10.0.0.1"},
      {"nothing here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstIPv4(c.text), c.want) << c.text;
}

TEST(DirectProbe, LoadsAndEstimates) {
  auto t = parseLoads(R"({"loads":{"203.0.113.10":42,"203.0.113.20":7.5,"x":"9"}})");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t["203.0.113.10"], 42);
  EXPECT_TRUE(parseLoads(R"({"loads": {)").empty());
  EXPECT_TRUE(parseLoads(R"({"loads":[1]})").empty());
  struct Case {
    int64_t ms;
    bool ok;
    int want;
  } cases[] = {{300, true, 100}, {30, true, 15}, {0, true, 5}, {1, true, 5}, {500, false, 100}};
  for (const Case& c : cases) EXPECT_EQ(estimatedLoad(c.ms, c.ok), c.want) << c.ms;
}

TEST(DirectProbe, CountryListIsFirstVariantPerCountry) {
  std::vector<Variant> all = allVariants();
  std::vector<size_t> firsts = countryListFirsts(all);
  ASSERT_FALSE(firsts.empty());
  EXPECT_EQ(firsts[0], 0u);
  std::vector<std::string> keys;
  for (size_t i : firsts) keys.push_back(uiCountryOf(all[i]).key);
  // Smart routes join their direct country; Russia comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"de", "se2", "pl", "lt", "ru"}));
  for (const Variant& v : all) EXPECT_EQ(pingPort(v), v.Core == "hysteria" ? 443 : v.Port) << v.Name;
}

TEST(DirectProbe, PingsOfLocalPorts) {
  test::SerialServer srv([](int) {});
  std::string addr = "127.0.0.1:" + std::to_string(srv.port);
  // A loopback connect takes far less than half a millisecond.
  tcpPingRes a = tcpPingAddr(addr);
  EXPECT_TRUE(a.ok);
  EXPECT_GE(a.ms, 1);
  tcpPingRes b = tcpPing("127.0.0.1", srv.port);
  EXPECT_TRUE(b.ok);
  EXPECT_GE(b.ms, 0);
  uint16_t dead = test::deadLoopbackPort();
  tcpPingRes c = tcpPingAddr("127.0.0.1:" + std::to_string(dead));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.ms, 0);
  EXPECT_FALSE(tcpPing("127.0.0.1", dead).ok);
}

TEST(DirectProbe, UserCCReadersWaitForTheDetection) {
  std::string before = getUserCC();
  userCCAsking(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  std::string seen;
  std::thread reader([&] { seen = getUserCC(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  userCCAnswered("DE");
  reader.join();
  EXPECT_EQ(seen, "DE");
  // No answer: the reader goes on at the deadline with the country unknown.
  setUserCC("");
  userCCAsking(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(getUserCC(), "");
  userCCAnswered("");
  setUserCC(before);
}

// Shutdown's wait for probe tasks may run out; the country question's thread
// must still be joined, or the process aborts as it ends.
TEST(DirectProbeDeathTest, SlowProbeTasksLeaveNoThreadBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exiting = true;  // the question gives up at once
        startDetectUserCC();
        spawnProbeTask([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        bool idle = waitProbeTasks(Ms(10));
        bool ended = waitTasks(Ms(5000));
        std::exit(!idle && ended ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orb
