#pragma once
// Stall switch: when the tunnel is up but carries nothing, prove other servers
// through throw-away cores and move to one that shows its exit, without
// dropping the current connection first.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "engine/ops.h"
#include "util/clock.h"

namespace orb {

// One answering candidate.
struct stallCand {
  int Idx = -1;
  int Tier = 4;             // protocol rank, lower preferred
  int Ms = 999;             // direct TCP connect time; 999 when that failed
  bool SameCountry = false;  // same country as the current server
};

extern std::atomic<bool> stallRunning;  // set while a stall switch runs

// "trojan" 0, "reality" 1, "grpc"/"xhttp"/"xhttp_reality" 2, "hysteria2" 3, else 4.
int protoTier(const std::string& proto);

// Stable order: the current server, then the same country, then the rest;
// within each by Tier, Ms, Idx. Gives the indices.
std::vector<int> stallOrder(std::vector<stallCand> cands, int curIdx);

// Keeps the entries younger than window; allowed when fewer than max remain.
struct stallRate {
  std::vector<Clock::time_point> history;
  bool allowed = false;
};
stallRate stallRateOK(const std::vector<Clock::time_point>& history, Clock::time_point now, size_t max,
                      Clock::duration window);

struct stallProbed {
  std::vector<int> order;  // answering candidates, best first
  bool aborted = false;
};
// Probes the current server and every Reality and Hysteria 2 server (never the
// "Россия" group; no smart routes for Ukraine) through cores on 10860 and up,
// at most six at once, for at most 24 s.
stallProbed stallCandidates(const std::vector<Variant>& variants, const std::string& key, int curIdx,
                            const AbortTest& abort);

// Started by the health watch with the generation of the connection it watches.
void stallSwitch(uint64_t gen);

// Tests: forgets the switches made so far.
void resetStallHistory();

}  // namespace orb
