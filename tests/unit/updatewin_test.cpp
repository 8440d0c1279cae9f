#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/updatewin.h"

namespace orb {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(UpdateWindow, RepaintsOnNewPercentOrAfterSeventyMsOneAtATime) {
  RepaintGate g;
  int64_t t = 1000 * kMs;
  EXPECT_TRUE(repaintWanted(g, 0, t));  // the first report always draws
  EXPECT_FALSE(repaintWanted(g, 1, t));  // one already waits to be drawn
  repaintDone(g, t);
  // A hundred reports of the same percent within 50 ms: nothing more.
  int asked = 0;
  for (int i = 0; i < 100; i++) asked += repaintWanted(g, 0, t + i * kMs / 2);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(repaintWanted(g, 1, t + 10 * kMs));
  repaintDone(g, t + 11 * kMs);
  EXPECT_FALSE(repaintWanted(g, 1, t + 81 * kMs));
  EXPECT_TRUE(repaintWanted(g, 1, t + 82 * kMs));  // the animation moves on
}

TEST(UpdateWindow, BarOfTheStandardWindowAndClampedPercents) {
  struct Case {
    int width, percent, segments, firstX, lit;
  };
  for (const Case& c : std::vector<Case>{{340, 50, 34, 35, 17},
                                         {340, 100, 34, 35, 34},
                                         {340, 150, 34, 35, 34},
                                         {340, -5, 34, 35, 0},
                                         {340, 2, 34, 35, 0},
                                         {340, 3, 34, 35, 1},
                                         {345, 50, 34, 37, 17},
                                         {346, 50, 35, 34, 17}}) {
    UpdateBar b = updateBar(c.width, c.percent);
    EXPECT_EQ(b.segments, c.segments) << c.width << " " << c.percent;
    EXPECT_EQ(b.firstX, c.firstX) << c.width << " " << c.percent;
    EXPECT_EQ(b.lit, c.lit) << c.width << " " << c.percent;
  }
}

TEST(UpdateWindow, WithoutBackendNothingOpensAndProgressIsClamped) {
  setUpdateWindowBackend({});
  EXPECT_FALSE(showUpdateWindow("1.2.3"));
  setUpdateProgress(50, "x");  // no window: nothing happens
  closeUpdateWindow(true);
  std::vector<std::pair<int, std::string>> seen;
  setUpdateWindowBackend({[](const std::string&) { return true; },
                          [&](int p, const std::string& t) { seen.emplace_back(p, t); }, [](bool) {}});
  EXPECT_TRUE(showUpdateWindow("1.2.3"));
  setUpdateProgress(150, "a");
  setUpdateProgress(-5, "b");
  setUpdateWindowBackend({});
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{100, "a"}, {0, "b"}}));
}

}  // namespace
}  // namespace orb
