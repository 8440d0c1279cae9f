// The stall switch's pure decisions: trigger points, candidate order, the
// rolling rate limit and the protocol rank.
#include <gtest/gtest.h>

#include "supervise/health.h"
#include "supervise/stall.h"

namespace orb {
namespace {

// Checks the decisions behind a stall switch with plain values, the current time included, so no
// connection or waiting is needed. stallTriggerAt says at which counts to act, protoTier and
// stallOrder settle which candidate comes first, and stallRateOK limits how often it may happen
// within a window.
TEST(StallTrigger, FixedPointsThenEveryTenth) {
  std::vector<int> fired;
  for (int k = 1; k <= 52; ++k)
    if (stallTriggerAt(k)) fired.push_back(k);
  EXPECT_EQ(fired, (std::vector<int>{3, 7, 11, 21, 31, 41, 51}));
}

// xhttp_reality takes the tier of xhttp, 2, and not that of reality, 1. Empty or unlisted text
// falls to the last tier, 4.
TEST(ProtoTier, ByProtocolText) {
  struct Case {
    const char* proto;
    int tier;
  } cases[] = {{"trojan", 0}, {"reality", 1},   {"grpc", 2}, {"xhttp", 2},
               {"xhttp_reality", 2}, {"hysteria2", 3}, {"", 4}, {"vmess", 4}};
  for (const Case& c : cases) EXPECT_EQ(protoTier(c.proto), c.tier) << c.proto;
}

TEST(StallOrder, CurrentThenCountryThenRankPingIndex) {
  struct Case {
    const char* what;
    // The fields are index, rank, ping and same country: {6, 3, 80, true} goes before {5, 0, 1,
    // false} despite its worse rank and ping.
    std::vector<stallCand> cands;
    // An index as in the candidates, not a position in the list; -1 matches none of them.
    int cur;
    std::vector<int> want;
  } cases[] = {
      {"current first even with the worst rank and ping",
       {{4, 0, 10, false}, {2, 4, 999, true}, {7, 1, 5, true}},
       2,
       {2, 7, 4}},
      {"same country before a better rank elsewhere",
       {{5, 0, 1, false}, {6, 3, 80, true}},
       0,
       {6, 5}},
      {"rank, then ping, then index",
       {{9, 1, 30, false}, {8, 1, 30, false}, {3, 1, 10, false}, {1, 0, 500, false}},
       -1,
       {1, 3, 8, 9}},
      {"a failed ping (999) goes after measured ones of its rank",
       {{2, 1, 999, false}, {3, 1, 200, false}},
       -1,
       {3, 2}},
      {"no candidates", {}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stallOrder(c.cands, c.cur), c.want) << c.what;
}

TEST(StallRate, ThreeInTheRollingWindow) {
  using std::chrono::minutes;
  const Clock::time_point now = Clock::now();
  const Clock::duration window = minutes(15);
  struct Case {
    const char* what;
    std::vector<Clock::duration> ago;
    size_t kept;
    bool allowed;
  } cases[] = {
      {"empty", {}, 0, true},
      {"two recent", {minutes(1), minutes(14)}, 2, true},
      {"three recent", {minutes(1), minutes(2), minutes(3)}, 3, false},
      {"the oldest exactly 15 minutes old is gone", {minutes(15), minutes(2), minutes(3)}, 2, true},
      {"old ones pruned", {minutes(40), minutes(16), minutes(5)}, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<Clock::time_point> h;
    for (auto a : c.ago) h.push_back(now - a);
    // Entries as old as the window go before the count: ages 15, 2 and 3 leave two, below the
    // limit of 3, so a switch is allowed. The call does not add the present moment to the history.
    stallRate r = stallRateOK(h, now, 3, window);
    EXPECT_EQ(r.history.size(), c.kept) << c.what;
    EXPECT_EQ(r.allowed, c.allowed) << c.what;
    for (auto t : r.history) EXPECT_LT(now - t, window) << c.what;
  }
}

}  // namespace
}  // namespace orb
