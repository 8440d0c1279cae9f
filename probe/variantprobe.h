#pragma once
// End-to-end proof that one server works: a throw-away core of its own on a
// local port, then an exit check through it that must show the server's exit.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account/catalogue.h"
#include "engine/ops.h"
#include "os/process.h"
#include "probe/direct.h"
#include "util/clock.h"

namespace orb {

// Starts the variant's core on 127.0.0.1:port ("probe<port>.json" or
// "probe<port>.yaml" in appDir), checks the exit, stops the core and removes the
// file. True when the exit address equals the variant's Exit.
bool probeVariantSOCKS(const std::string& key, int port, const Variant& v);
// The probe cores of one selection: once stopped, every core of the group ends
// at once (its check fails) and a later start of the group ends straight away,
// so a finished selection leaves no core behind and frees its ports.
struct ProbeGroup {
  std::mutex mu;  // guards the fields below
  bool stopped = false;
  std::set<Process> procs;
};
void stopProbeGroup(ProbeGroup& g);
bool probeVariantSOCKS(const std::string& key, int port, const Variant& v, const std::shared_ptr<ProbeGroup>& group);

// A candidate whose probe ran.
struct ProbeHit {
  int idx = -1;
  bool ok = false;  // the exit check passed
  tcpPingRes ping;  // a direct TCP connect to the server
};

// Probes several variants at once, each through a core of its own.
struct ParallelProbe {
  std::vector<int> candidates;  // variant indices; the k-th probes on firstPort + k
  int firstPort = 0;
  int places = 1;          // probes at once, at most 16
  bool pingFirst = false;  // ping every candidate before its probe; else only one that passed
  AbortTest abort;         // asked before each probe starts; true skips it
  Ms budget{0};
  // With a tick: asked on each one whether the hits so far are enough to stop.
  Ms tick{0};
  std::function<bool(const std::vector<ProbeHit>& hits, Clock::duration elapsed)> enough;
  std::function<void(std::function<void()>)> spawn;  // starts a probe task
};

struct ProbeRun {
  std::vector<ProbeHit> hits;  // in the order the probes ended
  bool aborted = false;        // a probe was skipped, or failed while the user acted or shutdown began
  bool timedOut = false;       // the budget ran out first
};

// Returns when every probe has ended, the budget is spent or enough says so;
// probes still running then have their cores stopped and record nothing.
ProbeRun probeInParallel(const std::vector<Variant>& all, const std::string& key, const ParallelProbe& p);

// At shutdown: ends every probe core still running, so their checks fail at
// once; a probe that starts afterwards ends its core straight away.
void killProbeCores();
// Other throw-away cores (server tests) that the shutdown ends the same way.
void trackProbeProcess(const Process& p);
void untrackProbeProcess(const Process& p);

}  // namespace orb
