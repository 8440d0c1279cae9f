#pragma once
// Waiting on a started core and judging it from outside.
#include <functional>
#include <string>
#include <vector>

#include "engine/ops.h"
#include "os/process.h"
#include "probe/socks.h"
#include "util/clock.h"

namespace orb {

struct StartWait {
  bool aborted = false;
  bool exited = false;
};

// Right after a start: watches the processes and the port. Reaching the limit
// is not an error; the exit check that follows fails on its own.
StartWait waitStartPort(Ms limit, const std::string& address, const std::vector<Process>& procs);

// Whether the address accepted a TCP connection within the limit.
bool waitPort(const std::string& address, Ms limit, const AbortTest& abort);

struct ExitResult {
  std::string ip;
  std::string err;
};

// The public address seen through a local SOCKS port; gives way within 40 ms
// when the user acts or a process ends.
ExitResult socksExitAbortable(const std::string& address, Ms limit, const std::vector<Process>& procs,
                              SocksAuth auth);

struct SocksCheck {
  bool cancelled = false;
  bool exited = false;  // the core ended before the exit showed
  ExitResult exit;
};
// After a core's start: waits for its SOCKS port (at most 8 s), calls
// beforeExit unless the core ended, then asks the exit through the port.
// endedErr is the exit's error when the core ended while starting.
SocksCheck checkSocksExit(const Process& proc, const std::string& address, Ms limit, SocksAuth auth,
                          const std::string& endedErr, const std::function<void()>& beforeExit = nullptr);

struct ExitMatch {
  std::string ip;  // the last exit address seen ("" when none)
  bool matched = false;
};
// Polls the exit address through the TUN (its check SOCKS inbound, else the
// direct view) until it equals the expected one, the limit passes, or the
// test or the user's abort fires; each probe gives way within 40 ms.
ExitMatch waitForExitAbort(const std::string& expected, Ms limit, const AbortTest& test);

struct TunnelAddr {
  std::string addr;
  std::string err;
  SocksAuth auth = SocksAuth::none;  // the TUN mode's inbound is the one with credentials
};
TunnelAddr tunnelSOCKSAddress(const std::string& mode);

// "host:port" → a TCP connection attempt with the limit.
bool tcpAccepts(const std::string& address, Ms limit);

}  // namespace orb
