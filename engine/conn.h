#pragma once
// The record of the current connection, its teardown and its read-outs.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/split.h"
#include "engine/cores.h"
#include "engine/result.h"
#include "os/process.h"
#include "util/clock.h"

namespace orb {

struct ConnState {
  bool connOn = false;
  std::string curMode;
  int curIdx = -1;
  int recoverIdx = -1;
  std::string curSub;
  std::string curServer;
  std::string curExit;
  std::string curTunCfg;
  std::string proxyWarn;  // told to the user while this connection is up; "" when nothing is wrong
  splitCfg curSplit;
  uint64_t connGen = 0;
  uint64_t xrayGen = 0;
  Process connCmd;
  Process xrayCmd;
  SignalPtr connDone;
  SignalPtr xrayDone;
};

// Guards connState; held for a whole connect, teardown or disconnect.
extern std::mutex connMu;
extern ConnState connState;

extern std::atomic<bool> recovering;
extern std::atomic<bool> stalled;

// Caller holds connMu.
void teardownConn();
ConnectResult cancelledConn(const Process& proc);

std::string doDisconnect();
std::string goDisconnect(int64_t req);
std::string goConnState();
// {"on","idx","exit","mode"} or null when the lock stayed busy.
nlohmann::json connSnapshot();
// The same for a caller that holds connMu.
nlohmann::json connSnapshotLocked();

uint64_t sessionGen();
bool sessionIs(uint64_t gen);

// Watches one core of the connection (supervise/corewatch.cpp): raises done
// once the process has ended, then restarts the dead tier of two-tier TUN or
// fails closed. role: "all" (the only core), "tun" (sing-box of two-tier TUN,
// gen = connGen), "conn" (its xray tier, gen = xrayGen).
void startCoreWatch(const Process& proc, uint64_t gen, const SignalPtr& done, const std::string& role);

}  // namespace orb
