#include "probe/variantprobe.h"

#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "base/appdir.h"
#include "base/process.h"
#include "coreconfig/outbounds.h"
#include "coreconfig/proxyconf.h"
#include "engine/cores.h"
#include "engine/corewait.h"
#include "engine/ops.h"
#include "os/fs.h"
#include "os/process.h"
#include "probe/socks.h"
#include "util/clock.h"

namespace orb {

namespace {
std::mutex liveMu;  // guards live
std::set<Process> live;

void track(const Process& p, ProbeGroup* g) {
  {
    std::lock_guard<std::mutex> l(liveMu);
    live.insert(p);
    // Shutdown may already have swept the set.
    if (exiting) procTerminate(p);
  }
  if (g) {
    std::lock_guard<std::mutex> l(g->mu);
    g->procs.insert(p);
    // A group stopped between the core's start and this insert would otherwise leave it running,
    // as stopProbeGroup did not see it.
    if (g->stopped) procTerminate(p);
  }
}

void stop(const Process& p, const std::string& file, ProbeGroup* g) {
  stopCore(p);
  {
    std::lock_guard<std::mutex> l(liveMu);
    live.erase(p);
  }
  if (g) {
    std::lock_guard<std::mutex> l(g->mu);
    g->procs.erase(p);
  }
  removeFile(file);
}
}  // namespace

void stopProbeGroup(ProbeGroup& g) {
  std::lock_guard<std::mutex> l(g.mu);
  g.stopped = true;
  for (const Process& p : g.procs) procTerminate(p);
}

bool probeVariantSOCKS(const std::string& key, int port, const Variant& v) {
  return probeVariantSOCKS(key, port, v, nullptr);
}

bool probeVariantSOCKS(const std::string& key, int port, const Variant& v, const std::shared_ptr<ProbeGroup>& group) {
  ProbeGroup* g = group.get();
  CoreStart core;
  std::string& file = core.config;
  Error written;
  if (v.Core == "xray") {
    const std::string name = "probe" + std::to_string(port) + ".json";
    file = appPath(name);
    written = writeKeyBearingFile(name, xrayProbeConfig(key, port, v), false);
    core.exe = xrayPath();
    core.verb = "run";
  } else if (v.Core == "hysteria") {
    const std::string name = "probe" + std::to_string(port) + ".yaml";
    file = appPath(name);
    written = writeKeyBearingFile(name, hysteriaYAML(key, v, port), false);
    core.exe = hysteriaPath();
    core.verb = "client";
  } else {
    return false;
  }
  if (!written.empty()) return false;
  StartResult started = startCore(core);
  if (!started.proc) {
    removeFile(file);
    return false;
  }
  Process proc = started.proc;
  track(proc, g);

  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto t0 = Clock::now();
  if (!waitPort(addr, Ms(6000), [&proc] { return procExited(proc) || opWaiting || exiting; })) {
    stop(proc, file, g);
    return false;
  }
  // Hysteria 2 opens its port before its connection to the server is up.
  if (v.Core == "hysteria") {
    auto ready = t0 + scaled(Ms(2500));
    if (Clock::now() < ready) std::this_thread::sleep_until(ready);
  }
  IPResult r = socksGetIPT(addr, netLimit(Ms(7000)));
  stop(proc, file, g);
  return r.err.empty() && r.ip == v.Exit;
}

ProbeRun probeInParallel(const std::vector<Variant>& all, const std::string& key, const ParallelProbe& p) {
  // Shared with the probe tasks, which may outlive this call.
  struct Shared {
    explicit Shared(int n) : places(n) {}
    std::counting_semaphore<16> places;
    std::shared_ptr<ProbeGroup> cores = std::make_shared<ProbeGroup>();
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::vector<ProbeHit> hits;
    size_t finished = 0;
    bool ended = false;
    bool aborted = false;
  };
  auto sh = std::make_shared<Shared>(p.places);
  for (size_t k = 0; k < p.candidates.size(); ++k) {
    const int idx = p.candidates[k];
    const Variant v = all[static_cast<size_t>(idx)];
    const int port = p.firstPort + static_cast<int>(k);
    p.spawn([sh, v, idx, port, key, abort = p.abort, pingFirst = p.pingFirst] {
      sh->places.acquire();
      bool skip;
      {
        std::lock_guard<std::mutex> l(sh->mu);
        skip = sh->ended;
      }
      bool aborted = !skip && abort && abort();
      ProbeHit hit;
      hit.idx = idx;
      const bool run = !skip && !aborted;
      if (run) {
        const std::string addr = v.Addr + ":" + std::to_string(v.Port);
        if (pingFirst) hit.ping = tcpPingAddr(addr);
        hit.ok = probeVariantSOCKS(key, port, v, sh->cores);
        if (hit.ok && !pingFirst) hit.ping = tcpPingAddr(addr);
        if (!hit.ok) aborted = opWaiting || exiting;
      }
      sh->places.release();
      std::lock_guard<std::mutex> l(sh->mu);
      if (run && !sh->ended) sh->hits.push_back(hit);
      if (aborted) sh->aborted = true;
      ++sh->finished;
      sh->cv.notify_all();
    });
  }

  ProbeRun out;
  const auto t0 = Clock::now();
  const auto budgetEnd = t0 + scaled(p.budget);
  auto allEnded = [&] { return sh->finished == p.candidates.size(); };
  {
    std::unique_lock<std::mutex> l(sh->mu);
    if (p.tick <= Ms(0)) {
      out.timedOut = !sh->cv.wait_until(l, budgetEnd, allEnded);
    } else {
      const Ms tick = scaled(p.tick);
      auto nextTick = t0 + tick;
      for (;;) {
        if (sh->cv.wait_until(l, std::min(nextTick, budgetEnd), allEnded)) break;
        auto now = Clock::now();
        if (now >= budgetEnd) {
          out.timedOut = true;
          break;
        }
        if (now < nextTick) continue;
        nextTick += tick;
        if (p.enough && p.enough(sh->hits, now - t0)) break;
      }
    }
    sh->ended = true;
    out.hits = sh->hits;
    out.aborted = sh->aborted;
  }
  // Probes still running have nothing more to give: their cores go now.
  stopProbeGroup(*sh->cores);
  return out;
}

void trackProbeProcess(const Process& p) { track(p, nullptr); }

void untrackProbeProcess(const Process& p) {
  std::lock_guard<std::mutex> l(liveMu);
  live.erase(p);
}

void killProbeCores() {
  std::lock_guard<std::mutex> l(liveMu);
  for (const Process& p : live) procTerminate(p);
}

}  // namespace orb
