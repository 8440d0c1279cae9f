// TUN MTU from the measured path MTU, with ping replaced by a fake path.
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "cc_fixtures.h"
#include "fakerunner.h"
#include "os/process.h"
#include "probe/pathmtu.h"
#include "util/textutil.h"

namespace orb {
namespace {

using namespace cctest;

// A network whose path to each address carries payloads up to a limit
// (-1: the address does not answer ping at all).
struct FakePath {
  std::map<std::string, int> maxPayload;
  test::FakeRunner runner{[this](const std::vector<std::string>& argv) {
    RunResult r;
    const std::string& addr = argv.back();
    int size = std::stoi(argv[argv.size() - 2]);
    auto it = maxPayload.find(addr);
    if (it != maxPayload.end() && it->second >= size) {
      r.exit = 0;
      r.output = "64 bytes from " + addr + ": icmp_seq=1 TTL=57 time=20 ms\n";
    } else {
      r.exit = 1;
      r.output = "ping: local error: message too long, mtu=1400\n";
    }
    return r;
  }};
  FakePath() {
    std::lock_guard<std::mutex> lock(pathMTUCache.mu);
    pathMTUCache.byAddr.clear();
  }
  ~FakePath() {
    mtuCap = 0;
    std::lock_guard<std::mutex> lock(pathMTUCache.mu);
    pathMTUCache.byAddr.clear();
  }
};

Variant at(const std::string& addr, const std::string& proto) {
  Variant v = deReality();
  v.Addr = addr;
  v.Proto = proto;
  return v;
}

TEST(Mtu, PingCommandLine) {
  FakePath net;
  net.maxPayload["192.0.2.1"] = 1472;
  EXPECT_TRUE(pingDF("192.0.2.1", 1372));
  EXPECT_FALSE(pingDF("192.0.2.9", 100));
  EXPECT_FALSE(pingDF("-f", 100));  // never an option on the command line
  ASSERT_EQ(net.runner.count(), 2u);
  EXPECT_EQ(net.runner.calls()[0],
            (std::vector<std::string>{"ping", "-c", "1", "-W", "1", "-M", "do", "-s", "1372", "192.0.2.1"}));
}

TEST(Mtu, ChoiceTable) {
  struct Case {
    int payload;  // largest payload that passes; -1 no ping at all
    int cap;
    int reality, grpc;
  };
  const Case cases[] = {
      {1472, 0, 1360, 1280},  // path 1500
      {1372, 0, 1260, 1200},  // path 1400
      {1272, 0, 1160, 1100},  // path 1300
      {1072, 0, 1000, 1000},  // path 1100
      {772, 0, 1000, 1000},   // path 800: never below 1000
      {700, 0, 1280, 1280},   // answers 100 bytes only: unknown
      {-1, 0, 1280, 1280},    // no ping: unknown
      {1472, 1200, 1200, 1200},
      {1472, 1080, 1080, 1080},
      {-1, 1080, 1080, 1080},
      {-1, 1300, 1280, 1280},  // a ceiling above the default does not raise it
      {1072, 1200, 1000, 1000},
  };
  ScratchAppDir dir;  // the measurements are logged
  for (const Case& c : cases) {
    FakePath net;
    mtuCap = c.cap;
    if (c.payload >= 0) net.maxPayload["198.51.100.7"] = c.payload;
    EXPECT_EQ(measuredTunMTU(at("198.51.100.7", "reality")), c.reality) << c.payload << " cap " << c.cap;
    EXPECT_EQ(measuredTunMTU(at("198.51.100.7", "grpc")), c.grpc) << c.payload << " cap " << c.cap;
    for (const char* p : {"trojan", "hysteria2", "xhttp"})
      EXPECT_EQ(measuredTunMTU(at("198.51.100.7", p)), c.reality) << p;
  }
}

TEST(Mtu, SilentServerCostsOnePingAndOneLogLinePerRun) {
  FakePath net;
  ScratchAppDir dir;
  resetLogForTest();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(measuredTunMTU(at("203.0.113.99", "reality")), 1280);
  EXPECT_EQ(net.runner.count(), 1u);
  std::string log = logBufferSnapshot();
  const std::string line = "Path-MTU до 203.0.113.99 не определить (ICMP закрыт) → дефолт";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST(Mtu, MeasuredOnceAndLogged) {
  FakePath net;
  ScratchAppDir dir;
  resetLogForTest();
  net.maxPayload["203.0.113.98"] = 1300;  // 1272 passes → 1300
  EXPECT_EQ(measuredTunMTU(at("203.0.113.98", "reality")), 1160);
  EXPECT_EQ(net.runner.count(), 4u);  // 100, 1472, 1372, 1272
  EXPECT_EQ(measuredTunMTU(at("203.0.113.98", "grpc")), 1100);
  EXPECT_EQ(net.runner.count(), 4u);
  EXPECT_NE(logBufferSnapshot().find("Path-MTU до 203.0.113.98 = 1300"), std::string::npos);
}

TEST(Mtu, NineSizesAtMost) {
  FakePath net;
  net.maxPayload["203.0.113.97"] = 500;  // 100 passes, nothing from 772 up
  EXPECT_EQ(detectPathMTU("203.0.113.97"), 0);
  ASSERT_EQ(net.runner.count(), 9u);
  EXPECT_EQ(net.runner.calls().back()[8], "772");
}

}  // namespace
}  // namespace orb
