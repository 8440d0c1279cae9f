#include "engine/corewait.h"

#include <thread>

#include "net/tcp.h"
#include "os/socket.h"
#include "probe/direct.h"
#include "probe/socks.h"

namespace orb {

bool tcpAccepts(const std::string& address, Ms limit) {
  // The connection closes itself when the dial result goes out of scope.
  return tcpDial(address, limit).err.empty();
}

// Process exit is tested before the port, so a dead core is reported even if something else
// accepts on the address. An accepted connection and a spent limit both give {false, false}; with
// an empty address the loop just watches the processes.
StartWait waitStartPort(Ms limit, const std::string& address, const std::vector<Process>& procs) {
  auto start = Clock::now();
  auto deadline = deadlineIn(limit);
  while (!abortNow()) {
    for (const Process& p : procs)
      if (p && procExited(p)) return {false, true};
    if (!address.empty() && tcpAccepts(address, Ms(150))) return {false, false};
    auto now = Clock::now();
    if (now >= deadline) return {false, false};
    // A core opens its port within tens of milliseconds; fine steps at first
    // keep that from costing a whole coarse step.
    Ms step = now - start < Ms(1000) ? Ms(5) : Ms(100);
    // Cut to the time left, so the pause is not asked to run past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, step));
  }
  return {true, false};
}

bool waitPort(const std::string& address, Ms limit, const AbortTest& abort) {
  auto deadline = deadlineIn(limit);
  while (Clock::now() < deadline) {
    if (abort && abort()) return false;
    if (tcpAccepts(address, Ms(300))) return true;
    std::this_thread::sleep_for(Ms(60));
  }
  return false;
}

SocksCheck checkSocksExit(const Process& proc, const std::string& address, Ms limit, SocksAuth auth,
                          const std::string& endedErr, const std::function<void()>& beforeExit) {
  SocksCheck c;
  StartWait w = waitStartPort(Ms(8000), address, {proc});
  if (w.aborted) {
    c.cancelled = true;
    return c;
  }
  if (w.exited) {
    c.exit.err = endedErr;
    c.exited = true;
    return c;
  }
  if (beforeExit) beforeExit();
  c.exit = socksExitAbortable(address, limit, {proc}, auth);
  if (abortNow()) c.cancelled = true;
  else if (!c.exit.err.empty()) c.exited = procExited(proc);
  return c;
}

ExitResult socksExitAbortable(const std::string& address, Ms limit, const std::vector<Process>& procs,
                              SocksAuth auth) {
  auto res = runAbortable<IPResult>([address, limit, auth] { return socksGetIPT(address, netLimit(limit), auth); },
                                    [&procs] {
                                      if (abortNow()) return true;
                                      for (const Process& p : procs)
                                        if (p && procExited(p)) return true;
                                      return false;
                                    });
  if (!res) return {"", "проверка прервана"};
  return {res->ip, res->err};
}

ExitMatch waitForExitAbort(const std::string& expected, Ms limit, const AbortTest& test) {
  AbortTest stop = [&test] { return abortNow() || (test && test()); };
  auto deadline = deadlineIn(limit);
  std::string last;
  while (Clock::now() < deadline && !abortNow()) {
    if (test && test()) break;
    auto seen = runAbortable<std::string>(
        [] {
          IPResult r = socksGetIPT("127.0.0.1:10810", Ms(4000), SocksAuth::credentials);
          if (r.err.empty() && isIPAddress(r.ip)) return r.ip;
          return currentIPFast();
        },
        stop);
    if (!seen) break;
    if (!seen->empty()) {
      if (*seen == expected) return {*seen, true};
      last = *seen;
    }
    if (sleepAbortable(Ms(1000), stop)) break;
  }
  return {last, false};
}

TunnelAddr tunnelSOCKSAddress(const std::string& mode) {
  if (mode == "tun") return {"127.0.0.1:10810", "", SocksAuth::credentials};
  if (mode == "proxy") return {"127.0.0.1:10808", ""};
  return {"", "unknown tunnel mode"};
}

}  // namespace orb
